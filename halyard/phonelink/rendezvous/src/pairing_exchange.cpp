/*
 * Runs a commit-then-reveal exchange that ends in a short code for the users to compare. Each side
 * publishes a commitment to its key and nonce, and reveals the nonce only once it holds the
 * other's commitment. After begin, each record read from the other side goes through observe, and
 * writeTo puts the resulting state into our own record.
 */
#include "halyard/phonelink/rendezvous/pairing_exchange.h"

namespace halyard {

bool PairingExchange::begin() {
  auto nonce = crypto::randomBytes(PairingCrypto::kNonceSize);
  if (!nonce) return false;
  ownNonce_ = std::move(*nonce);
  ownCommitment_ = PairingCrypto::commitment(own_, ownKey_, ownNonce_);
  otherCommitment_.clear();
  otherKey_.clear();
  otherNonce_.clear();
  code_.clear();
  return true;
}

PairingExchange::Step PairingExchange::restart(std::string why) {
  why_ = std::move(why);
  if (!begin()) ownCommitment_.clear();  // publishes nothing the other side could take
  return Step::restarted;
}

// Only a fresh record can supply the first commitment, so one left from an earlier attempt is not
// taken up.
PairingExchange::Step PairingExchange::observe(const PeerRecord& other, bool fresh) {
  if (ownCommitment_.empty()) return Step::waiting;
  if (otherCommitment_.empty()) {
    // A nonce the other side gave another commitment of ours means it is about to begin again.
    if (!fresh || other.pairingCommitment.empty()) return Step::waiting;
    if (!other.pairingNonce.empty() && other.pairingAnswers != ownCommitment_) return Step::waiting;
    otherCommitment_ = other.pairingCommitment;
  } else if (other.pairingCommitment != otherCommitment_) {
    // Our nonce is out: a commitment made now could have been chosen knowing it.
    return restart("the other device's commitment changed");
  }
  // A nonce that answers another commitment of ours is ignored, and a result already verified
  // stands.
  if (other.pairingNonce.empty() || other.pairingAnswers != ownCommitment_)
    return verified() ? Step::verified : Step::waiting;
  if (verified()) {
    if (other.pubKeyAgreement == otherKey_ && other.pairingNonce == otherNonce_) return Step::verified;
    return restart("the other device's key or nonce changed");
  }
  if (PairingCrypto::commitment(otherRole(own_), other.pubKeyAgreement, other.pairingNonce) != otherCommitment_)
    return restart("the other device's key and nonce do not match its commitment");
  otherKey_ = other.pubKeyAgreement;
  otherNonce_ = other.pairingNonce;
  // The Mac's key and nonce come first on both devices, so the phone swaps own and other;
  // otherwise the two codes would differ.
  code_ = own_ == DeviceRole::mac ? PairingCrypto::shortCode(ownKey_, otherKey_, ownNonce_, otherNonce_)
                                  : PairingCrypto::shortCode(otherKey_, ownKey_, otherNonce_, ownNonce_);
  return Step::verified;
}

// Stricter than verified(): this very record must still carry the verified values and answer our
// present commitment.
bool PairingExchange::current(const PeerRecord& other) const {
  return verified() && other.pairingCommitment == otherCommitment_ && other.pairingNonce == otherNonce_ &&
         other.pubKeyAgreement == otherKey_ && other.pairingAnswers == ownCommitment_;
}

void PairingExchange::writeTo(PeerRecord& own) const {
  own.pairingCommitment = ownCommitment_;
  // Withheld until the other commitment is held, because a side that knew our nonce could choose
  // its own values to suit.
  own.pairingNonce = otherCommitment_.empty() ? std::string() : ownNonce_;
  own.pairingAnswers = otherCommitment_;
}

}  // namespace halyard
