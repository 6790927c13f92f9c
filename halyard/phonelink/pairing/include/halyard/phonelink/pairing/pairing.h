#pragma once
// The pairing keys and the remembered phone. This machine owns two long-lived key pairs (key
// agreement and signing) in its identity vault; after pairing it remembers the phone's public
// agreement key, and every phone-link connection is keyed by the channel key both sides derive
// by X25519 between their own private key and the other's public key. The channel key is never
// stored: it is derived again for each use.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "halyard/base/foundation/defaults.h"
#include "halyard/base/foundation/event_bus.h"
#include "halyard/phonelink/crypto/crypto.h"
#include "halyard/phonelink/pairing/identity_vault.h"
#include "halyard/phonelink/pairing/pairing_error.h"

namespace halyard {

enum class DeviceRole { mac, phone };
std::string_view deviceRoleName(DeviceRole role);
// "mac" or "phone" exactly; nothing for any other text.
std::optional<DeviceRole> deviceRoleFromName(std::string_view name);
DeviceRole otherRole(DeviceRole role);

// This machine's two private keys, made on first use and never replaced. Two first uses at once
// end with one identity: an add that meets the other's item returns the stored key.
class DeviceIdentity {
 public:
  explicit DeviceIdentity(IdentityVault& vault) : vault_(vault) {}
  PairingResult<crypto::KeyPair> loadKey();
  PairingResult<crypto::KeyPair> loadSigningKey();

 private:
  IdentityVault& vault_;
};

struct PairingCrypto {
  crypto::Key32 channelKey{};

  // The channel key between the own private key and the peer's raw public key.
  static PairingResult<PairingCrypto> derive(const crypto::Key32& ownPrivate, std::string_view peerPublic);

  // The pairing exchange's values. Each side first publishes `commitment` of its key and a fresh
  // 32-byte nonce, and reveals the nonce only once it holds the other side's commitment; the code
  // both users compare then depends on both nonces, so a key chosen to meet a given code (ground
  // offline against the static keys) is worth nothing, and a key or nonce changed after the other
  // side's nonce is known no longer matches its commitment.
  static constexpr size_t kNonceSize = 32;
  // SHA-256 of the commitment label, the writer's role name, its raw public key and its nonce.
  static std::string commitment(DeviceRole writer, std::string_view publicKey, std::string_view nonce);
  // Six decimal digits from SHA-256 of the code label, the Mac's key, the phone's key, the Mac's
  // nonce and the phone's nonce, in that order.
  static std::string shortCode(std::string_view macKey, std::string_view phoneKey, std::string_view macNonce,
                               std::string_view phoneNonce);
};

// The remembered phone. JSON: {"name","role","pubKeyAgreement" (Base64),"pairedAt" (seconds
// since 2001-01-01 UTC)}.
struct PairedDevice {
  std::string name;
  DeviceRole role = DeviceRole::phone;
  std::string pubKeyAgreement;  // 32 raw bytes
  double pairedAt = 0;          // seconds since 2001-01-01 00:00:00 UTC

  std::string toJson() const;
  static std::optional<PairedDevice> fromJson(std::string_view json);
  bool operator==(const PairedDevice&) const = default;
};

// The stored pairing in the user defaults; every save and clear posts "PairingStore.changed".
class PairingStore {
 public:
  PairingStore(Defaults& defaults, EventBus& bus, DeviceIdentity& identity)
      : defaults_(defaults), bus_(bus), identity_(identity) {}

  // Nothing when no phone is stored or the stored value does not read (it stays in place).
  std::optional<PairedDevice> load() const;
  void save(const PairedDevice& device);
  // Forgets the phone; the keys and the ever-paired flag stay.
  void clear();
  bool hasEverPaired() const;
  // Calls `handler` after every save and clear, for as long as the subscription lives.
  [[nodiscard]] EventBus::Subscription onChange(std::function<void()> handler) const;
  // The channel key of the stored pairing: notPaired without one, else the identity's and the
  // key agreement's errors.
  PairingResult<crypto::Key32> channelKey() const;

 private:
  Defaults& defaults_;
  EventBus& bus_;
  DeviceIdentity& identity_;
};

}  // namespace halyard
