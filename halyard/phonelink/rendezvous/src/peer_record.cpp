#include "halyard/phonelink/peer_record.h"

namespace halyard {

namespace {

template <class T>
const T* fieldOf(const CloudRecord& record, const char* name) {
  auto it = record.fields.find(name);
  return it == record.fields.end() ? nullptr : std::get_if<T>(&it->second);
}

std::optional<double> dateOf(const CloudRecord& record, const char* name) {
  const auto* date = fieldOf<CloudDate>(record, name);
  return date ? std::optional<double>(date->seconds) : std::nullopt;
}

void setDate(CloudRecord& record, const char* name, const std::optional<double>& date) {
  if (date)
    record.fields[name] = CloudDate{*date};
  else
    record.fields.erase(name);
}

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
  peer.pairingCommitment = bytesOf(record, "pairingCommitment");
  peer.pairingNonce = bytesOf(record, "pairingNonce");
  peer.pairingAnswers = bytesOf(record, "pairingAnswers");
  return peer;
}

void PeerRecord::write(uint32_t fields, CloudRecord& record) const {
  record.fields["deviceName"] = deviceName;
  record.fields["role"] = std::string(deviceRoleName(role));
  record.fields["pubKeyAgreement"] = CloudBytes{pubKeyAgreement};
  record.fields["pubKeySigning"] = CloudBytes{pubKeySigning};
  record.fields["heartbeatAt"] = CloudDate{heartbeatAt};
  if (fields & approval) setDate(record, "approvedAt", approvedAt);
  if (fields & endpoints) record.fields["endpoints"] = endpointList;
  if (fields & connectRequest) setDate(record, "connectRequestedAt", connectRequestedAt);
  if (fields & exchange) {
    setBytes(record, "pairingCommitment", pairingCommitment);
    setBytes(record, "pairingNonce", pairingNonce);
    setBytes(record, "pairingAnswers", pairingAnswers);
  }
}

std::vector<PeerEndpoint> parsePeerEndpoints(const std::vector<std::string>& texts) {
  std::vector<PeerEndpoint> out;
  for (const auto& text : texts)
    if (auto endpoint = PeerEndpoint::parse(text)) out.push_back(std::move(*endpoint));
  return out;
}

}  // namespace halyard
