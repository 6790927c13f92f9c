#pragma once
// The error of pairing and punching: a key store failure with its status, a socket failure
// with its text, no paired phone, or a key the cryptography refused.

#include <cstdint>
#include <string>

#include "common/result.h"

namespace halyard {

struct PairingError {
  enum class Kind { keychain, network, notPaired, crypto };

  Kind kind = Kind::notPaired;
  int32_t status = 0;   // keychain: the store's status
  std::string message;  // network and crypto: the text

  static PairingError keychain(int32_t status) { return {Kind::keychain, status, {}}; }
  static PairingError network(std::string message) { return {Kind::network, 0, std::move(message)}; }
  static PairingError notPaired() { return {Kind::notPaired, 0, {}}; }
  static PairingError crypto(std::string message) { return {Kind::crypto, 0, std::move(message)}; }

  // "keychain error -25300", the network text, "No paired device." or the crypto text.
  std::string description() const;
  bool operator==(const PairingError&) const = default;
};

template <class T>
using PairingResult = common::Result<T, PairingError>;

}  // namespace halyard
