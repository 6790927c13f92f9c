/*
 * Makes and loads this machine's key pairs, computes the values exchanged while pairing, and keeps
 * the paired phone as JSON in the user defaults. channelKey joins these parts: it loads the phone,
 * gets the own private key through the vault and hands both to derive. Key and vault failures come
 * back as PairingError values, while a pairing record that does not parse counts as no pairing.
 * save and clear change the defaults before posting, so a handler that calls load finds the new
 * value.
 */
#include "halyard/phonelink/pairing/pairing.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "halyard/phonelink/crypto/protocol_labels.h"

namespace halyard {
namespace {

using KeyMaker = std::optional<crypto::KeyPair> (*)();
using KeyReader = std::optional<crypto::KeyPair> (*)(const crypto::Key32&);

// The vault holds only the private half, and fromPrivate rebuilds the pair from it. Bytes that
// form no key give an error rather than a fresh key, so damage never changes the identity
// silently.
PairingResult<crypto::KeyPair> pairFromStored(const std::string& bytes, KeyReader fromPrivate) {
  const auto key = crypto::key32(bytes);
  auto pair = key ? fromPrivate(*key) : std::nullopt;
  if (!pair) return common::fail(PairingError::crypto("The stored pairing key is not a valid key."));
  return *pair;
}

PairingResult<crypto::KeyPair> loadOrMake(IdentityVault& vault, std::string_view account, KeyMaker make,
                                          KeyReader fromPrivate) {
  const VaultRead stored = vault.read(account);
  if (stored.status == 0 && stored.bytes) return pairFromStored(*stored.bytes, fromPrivate);
  // Only kItemNotFound may lead to a new key. A store that does not answer, for example, ends here
  // as "keychain error -25291", because its keys may still exist.
  if (stored.status != vault_status::kItemNotFound) return common::fail(PairingError::keychain(stored.status));

  const auto fresh = make();
  if (!fresh) return common::fail(PairingError::crypto("Could not make a pairing key."));
  const int32_t added = vault.add(account, crypto::view(fresh->privateKey));
  // The fresh key is handed out only once the vault has it; a key used before that could be gone
  // at the next launch.
  if (added == 0) return *fresh;
  if (added != vault_status::kDuplicateItem) return common::fail(PairingError::keychain(added));
  // Another first use stored its key between our read and our add: that one is the identity.
  const VaultRead winner = vault.read(account);
  // A status of 0 without bytes would make an error that carries the success code, so kIoError
  // takes its place.
  if (winner.status != 0 || !winner.bytes)
    return common::fail(PairingError::keychain(winner.status != 0 ? winner.status : vault_status::kIoError));
  return pairFromStored(*winner.bytes, fromPrivate);
}

}  // namespace

std::string PairingError::description() const {
  switch (kind) {
    case Kind::keychain: return "keychain error " + std::to_string(status);
    case Kind::network: return message;
    case Kind::notPaired: return "No paired device.";
    case Kind::crypto: return message;
  }
  return message;
}

std::string_view deviceRoleName(DeviceRole role) { return role == DeviceRole::mac ? "mac" : "phone"; }

std::optional<DeviceRole> deviceRoleFromName(std::string_view name) {
  if (name == "mac") return DeviceRole::mac;
  if (name == "phone") return DeviceRole::phone;
  return {};
}

DeviceRole otherRole(DeviceRole role) { return role == DeviceRole::mac ? DeviceRole::phone : DeviceRole::mac; }

// The two loaders differ only in account and curve functions, so the agreement and signing keys
// are made and stored independently of each other.
PairingResult<crypto::KeyPair> DeviceIdentity::loadKey() {
  return loadOrMake(vault_, kAgreementAccount, &crypto::x25519::generate, &crypto::x25519::fromPrivate);
}

PairingResult<crypto::KeyPair> DeviceIdentity::loadSigningKey() {
  return loadOrMake(vault_, kSigningAccount, &crypto::ed25519::generate, &crypto::ed25519::fromPrivate);
}

PairingResult<PairingCrypto> PairingCrypto::derive(const crypto::Key32& ownPrivate, std::string_view peerPublic) {
  if (peerPublic.size() != 32)
    return common::fail(PairingError::crypto("The other device's public key is not 32 bytes."));
  const auto own = crypto::x25519::fromPrivate(ownPrivate);
  const auto shared = own ? crypto::x25519::agree(ownPrivate, peerPublic) : std::nullopt;
  if (!shared) return common::fail(PairingError::crypto("The other device's public key is not usable."));
  // The raw X25519 result is not used as a key itself: HKDF with the fixed salt and label turns it
  // into the channel key. Both devices must use the same labels to arrive at the same 32 bytes.
  const auto channel = crypto::hkdfSha256(crypto::view(*shared), labels::kPairingSalt, labels::kChannel, 32);
  if (!channel) return common::fail(PairingError::crypto("Could not derive the channel key."));
  PairingCrypto out;
  // The dereference relies on the 32 bytes asked of HKDF above; another length there would break
  // it.
  out.channelKey = *crypto::key32(*channel);
  return out;
}

std::string PairingCrypto::commitment(DeviceRole writer, std::string_view publicKey, std::string_view nonce) {
  std::string message;
  // The parts are joined without separators, so both devices must use this exact order and
  // fixed-length keys and nonces. The role name makes the two sides' digests differ even for an
  // equal key and nonce. The result is 32 raw bytes, not hex.
  message.append(labels::kCommitment).append(deviceRoleName(writer)).append(publicKey).append(nonce);
  const auto digest = crypto::sha256(message);
  return std::string(digest.begin(), digest.end());
}

std::string PairingCrypto::shortCode(std::string_view macKey, std::string_view phoneKey, std::string_view macNonce,
                                     std::string_view phoneNonce) {
  std::string joined;
  joined.append(labels::kShortCode).append(macKey).append(phoneKey).append(macNonce).append(phoneNonce);
  const auto digest = crypto::sha256(joined);
  // Reads the first four digest bytes as a big-endian number and keeps its last six decimal
  // digits. Bytes 00 0F 42 47 give 1000007, which leaves 7 and prints as "000007"; the zero
  // padding keeps the code six digits long.
  const uint32_t value = static_cast<uint32_t>(digest[0]) << 24 | static_cast<uint32_t>(digest[1]) << 16 |
                         static_cast<uint32_t>(digest[2]) << 8 | static_cast<uint32_t>(digest[3]);
  char text[8];
  std::snprintf(text, sizeof text, "%06u", value % 1000000u);
  return text;
}

std::string PairedDevice::toJson() const {
  const nlohmann::json json = {{"name", name},
                               {"role", std::string(deviceRoleName(role))},
                               {"pubKeyAgreement", common::base64_encode(pubKeyAgreement)},
                               {"pairedAt", pairedAt}};
  // With the replace handler, a name holding invalid UTF-8 is stored with replacement characters;
  // the default handler would throw.
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<PairedDevice> PairedDevice::fromJson(std::string_view text) {
  // With exceptions turned off, malformed text comes back as a discarded value, which the next
  // line turns into nothing.
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return {};
  const auto field = [&](const char* key) -> const nlohmann::json* {
    const auto it = json.find(key);
    return it == json.end() ? nullptr : &*it;
  };
  const auto* name = field("name");
  const auto* role = field("role");
  const auto* key = field("pubKeyAgreement");
  const auto* pairedAt = field("pairedAt");
  // Types are checked before the get calls below, which throw on a mismatch. One missing or
  // mistyped field rejects the whole record.
  if (!name || !name->is_string() || !role || !role->is_string() || !key || !key->is_string() || !pairedAt ||
      !pairedAt->is_number())
    return {};
  const auto parsedRole = deviceRoleFromName(role->get<std::string>());
  auto bytes = common::base64_decode(key->get<std::string>());
  // The key's length is not checked here; derive refuses a key that is not 32 bytes.
  if (!parsedRole || !bytes) return {};
  return PairedDevice{name->get<std::string>(), *parsedRole, std::move(*bytes), pairedAt->get<double>()};
}

std::optional<PairedDevice> PairingStore::load() const {
  const auto bytes = defaults_.bytes(defaults_keys::pairedDevice);
  if (!bytes) return {};
  return PairedDevice::fromJson(*bytes);
}

void PairingStore::save(const PairedDevice& device) {
  defaults_.setBytes(defaults_keys::pairedDevice, device.toJson());
  defaults_.setBoolean(defaults_keys::hasEverPaired, true);
  bus_.post(notifications::pairingChanged);
}

void PairingStore::clear() {
  defaults_.remove(defaults_keys::pairedDevice);
  bus_.post(notifications::pairingChanged);
}

EventBus::Subscription PairingStore::onChange(std::function<void()> handler) const {
  return bus_.subscribe(std::string(notifications::pairingChanged),
                        [handler = std::move(handler)](const QVariantMap&) { handler(); });
}

bool PairingStore::hasEverPaired() const { return defaults_.boolean(defaults_keys::hasEverPaired).value_or(false); }

PairingResult<crypto::Key32> PairingStore::channelKey() const {
  const auto device = load();
  // Checked before loadKey, which makes and stores a key when there is none, so asking without a
  // paired phone creates nothing.
  if (!device) return common::fail(PairingError::notPaired());
  auto own = identity_.loadKey();
  if (!own) return common::fail(std::move(own).error());
  auto derived = PairingCrypto::derive(own->privateKey, device->pubKeyAgreement);
  if (!derived) return common::fail(std::move(derived).error());
  return derived->channelKey;
}

}  // namespace halyard
