/*
 * Converts between the typed peer record and the cloud's generic fields, and computes the keyed
 * tag that vouches for a device's endpoints. Reading insists on the identity fields and leaves the
 * others optional. Writing touches the identity fields and the groups named in a mask, which lets
 * separate writers share one record. The tag is built from the typed values, so writer and reader
 * get the same bytes whatever the stored form.
 */
#include "halyard/phonelink/rendezvous/peer_record.h"

#include <bit>

namespace halyard {

namespace {

// Gives null both for a missing field and for one of another type. The pointer refers into the
// record, so it must not outlive it.
template <class T>
const T* fieldOf(const CloudRecord& record, const char* name) {
  auto it = record.fields.find(name);
  return it == record.fields.end() ? nullptr : std::get_if<T>(&it->second);
}

std::optional<double> dateOf(const CloudRecord& record, const char* name) {
  const auto* date = fieldOf<CloudDate>(record, name);
  return date ? std::optional<double>(date->seconds) : std::nullopt;
}

// An empty date erases the field, as the record is often the server's copy and would otherwise
// keep an old approval or request.
void setDate(CloudRecord& record, const char* name, const std::optional<double>& date) {
  if (date)
    record.fields[name] = CloudDate{*date};
  else
    record.fields.erase(name);
}

// Empty bytes are stored as no field at all, and bytesOf turns a missing field back into an empty
// string.
void setBytes(CloudRecord& record, const char* name, const std::string& bytes) {
  if (!bytes.empty())
    record.fields[name] = CloudBytes{bytes};
  else
    record.fields.erase(name);
}

std::string bytesOf(const CloudRecord& record, const char* name) {
  const auto* bytes = fieldOf<CloudBytes>(record, name);
  return bytes ? bytes->bytes : std::string();
}

}  // namespace

std::string peerRecordName(DeviceRole role) { return "peer-" + std::string(deviceRoleName(role)); }

std::optional<PeerRecord> PeerRecord::fromRecord(const CloudRecord& record) {
  const auto* name = fieldOf<std::string>(record, "deviceName");
  const auto* role = fieldOf<std::string>(record, "role");
  const auto* agreement = fieldOf<CloudBytes>(record, "pubKeyAgreement");
  const auto* signing = fieldOf<CloudBytes>(record, "pubKeySigning");
  const auto heartbeat = dateOf(record, "heartbeatAt");
  // The record is refused whole if one of these is missing or has the wrong type, so callers never
  // see a peer without keys or a heartbeat field.
  if (!name || !role || !agreement || !signing || !heartbeat) return std::nullopt;
  const auto parsedRole = deviceRoleFromName(*role);
  if (!parsedRole) return std::nullopt;
  PeerRecord peer;
  peer.deviceName = *name;
  peer.role = *parsedRole;
  peer.pubKeyAgreement = agreement->bytes;
  peer.pubKeySigning = signing->bytes;
  peer.heartbeatAt = *heartbeat;
  peer.approvedAt = dateOf(record, "approvedAt");
  peer.connectRequestedAt = dateOf(record, "connectRequestedAt");
  if (const auto* list = fieldOf<CloudStringList>(record, "endpoints")) peer.endpointList = *list;
  peer.endpointsAt = dateOf(record, "endpointsAt");
  peer.endpointsTag = bytesOf(record, "endpointsTag");
  peer.pairingCommitment = bytesOf(record, "pairingCommitment");
  peer.pairingNonce = bytesOf(record, "pairingNonce");
  peer.pairingAnswers = bytesOf(record, "pairingAnswers");
  return peer;
}

// The identity fields are written whatever the mask says. Groups outside the mask keep the values
// already in the record.
void PeerRecord::write(uint32_t fields, CloudRecord& record) const {
  record.fields["deviceName"] = deviceName;
  record.fields["role"] = std::string(deviceRoleName(role));
  record.fields["pubKeyAgreement"] = CloudBytes{pubKeyAgreement};
  record.fields["pubKeySigning"] = CloudBytes{pubKeySigning};
  record.fields["heartbeatAt"] = CloudDate{heartbeatAt};
  if (fields & approval) setDate(record, "approvedAt", approvedAt);
  if (fields & endpoints) {
    record.fields["endpoints"] = endpointList;
    setDate(record, "endpointsAt", endpointsAt);
    setBytes(record, "endpointsTag", endpointsTag);
  }
  if (fields & connectRequest) setDate(record, "connectRequestedAt", connectRequestedAt);
  if (fields & exchange) {
    setBytes(record, "pairingCommitment", pairingCommitment);
    setBytes(record, "pairingNonce", pairingNonce);
    setBytes(record, "pairingAnswers", pairingAnswers);
  }
}

namespace {

// Appends the eight bytes of the value, highest first: 1.0 has the bits 3FF0000000000000, so 3F
// and F0 come before six zero bytes. A missing date gives eight zero bytes, the same as the date
// 0.
void appendDouble(std::string& out, std::optional<double> value) {
  const uint64_t bits = value ? std::bit_cast<uint64_t>(*value) : 0;
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>(bits >> shift);
}

}  // namespace

// The leading label keeps this tag apart from other uses of the channel key. Endpoints "a" and "b"
// give the label and role name, a newline, "a,b", a newline and sixteen bytes of dates. Both
// devices must build identical bytes, so a change in order or separators breaks checking against a
// device without it.
crypto::Key32 peerEndpointsTag(const crypto::Key32& channelKey, const PeerRecord& record) {
  std::string message = "halyard.endpoints.v1";
  message.append(deviceRoleName(record.role)).append("\n");
  for (size_t i = 0; i < record.endpointList.size(); ++i) message.append(i ? "," : "").append(record.endpointList[i]);
  message.append("\n");
  appendDouble(message, record.endpointsAt);
  appendDouble(message, record.connectRequestedAt);
  return crypto::hmacSha256(crypto::view(channelKey), message);
}

bool endpointsVouched(const crypto::Key32& channelKey, const PeerRecord& record, DeviceRole writer) {
  const auto given = crypto::key32(record.endpointsTag);
  // The role check stops a device's own tagged record from passing as the other side's. A date is
  // required because the tag alone cannot tell a missing one from zero.
  return record.role == writer && record.endpointsAt && given &&
         crypto::equal(*given, peerEndpointsTag(channelKey, record));
}

std::vector<PeerEndpoint> parsePeerEndpoints(const std::vector<std::string>& texts) {
  std::vector<PeerEndpoint> out;
  // Texts that do not parse are dropped and the rest keep their order, so the result may be
  // shorter than the input or empty.
  for (const auto& text : texts)
    if (auto endpoint = PeerEndpoint::parse(text)) out.push_back(std::move(*endpoint));
  return out;
}

}  // namespace halyard
