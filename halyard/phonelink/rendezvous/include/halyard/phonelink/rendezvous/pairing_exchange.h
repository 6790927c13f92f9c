#pragma once
// One side's part of the commit-then-reveal exchange that gives both devices their pairing code,
// carried in the two rendezvous records (the record fields pairingCommitment, pairingNonce and
// pairingAnswers). Both sides follow the same rules:
//
// 1. Begin: a fresh 32-byte nonce; publish only the commitment to the own key and that nonce.
// 2. Take the other side's commitment from a fresh record that has revealed nothing yet, or
//    whose nonce answers our current commitment; from then on publish the own nonce too, with
//    the commitment it answers.
// 3. Once the other side's nonce answers our commitment, check its key and nonce against the
//    commitment taken; the code comes from both keys and both nonces.
// 4. Begin again (step 1) when, after step 2, the other side's commitment changes, or its
//    reveal does not match, or a verified key or nonce changes. Approvals belong to one exchange.
//
// Whoever fools one side must commit before that side's nonce is out, so it cannot choose what
// the code on that side will be.

#include <string>

#include "halyard/phonelink/pairing/pairing.h"
#include "halyard/phonelink/rendezvous/peer_record.h"

namespace halyard {

class PairingExchange {
 public:
  enum class Step { waiting, verified, restarted };

  PairingExchange(DeviceRole own, std::string ownKey) : own_(own), ownKey_(std::move(ownKey)) {}

  // Step 1; false when the random source fails.
  bool begin();
  // What the other side's record means for this exchange (`fresh`: its heartbeat is recent).
  // `restarted` has begun a new exchange already; `why` says what made it.
  Step observe(const PeerRecord& other, bool fresh);
  // The exchange's fields of the own record.
  void writeTo(PeerRecord& own) const;

  bool verified() const { return !code_.empty(); }
  // Whether `other` shows the verified exchange itself (its commitment, its nonce answering
  // ours): an approval it carries was given to this exchange's code.
  bool current(const PeerRecord& other) const;
  // Both valid once verified.
  const std::string& code() const { return code_; }
  const std::string& otherKey() const { return otherKey_; }
  const std::string& ownCommitment() const { return ownCommitment_; }
  const std::string& restartReason() const { return why_; }

 private:
  Step restart(std::string why);

  DeviceRole own_;
  std::string ownKey_;
  std::string ownNonce_;
  std::string ownCommitment_;
  std::string otherCommitment_;  // taken: our nonce is published from then on
  std::string otherKey_;
  std::string otherNonce_;
  std::string code_;
  std::string why_;
};

}  // namespace halyard
