/*
 * Keeps crypto state in in-memory maps. Writes come in through commit, which merges a batch into
 * the maps record by record, and the read methods return copies, so changing a result leaves the
 * store untouched. A record with a known key replaces the earlier one, and a missing record reads
 * as nullopt or an empty container rather than an error.
 */
#include "matrix/crypto/crypto_store.h"

namespace brelo::matrix::crypto {

// The two dropped lists count as content, so a batch that only deletes things is not empty.
bool CryptoBatch::empty() const {
  return !account && values.empty() && devices.empty() && trackedUsers.empty() && olmSessions.empty() &&
         inboundGroupSessions.empty() && outboundGroupSessions.empty() && droppedOutboundRooms.empty() &&
         messageIndexes.empty() && keyRequests.empty() && droppedKeyRequests.empty();
}

// A null account means "unchanged" and keeps the stored one. Records absent from the batch stay as
// they are.
void MemoryCryptoStore::commit(const CryptoBatch& b) {
  if (b.account) _account = b.account;
  for (const auto& [k, v] : b.values) _values[k] = v;
  for (const auto& d : b.devices) _devices[{d.userId, d.deviceId}] = d;
  for (const auto& [u, outdated] : b.trackedUsers) _tracked[u] = outdated;
  for (const auto& s : b.olmSessions) _olm[{s.senderKey, s.sessionId}] = s;
  for (const auto& s : b.inboundGroupSessions) _inbound[{s.roomId, s.sessionId}] = s;
  // Drops run before inserts, so one batch can replace a room's session: dropping room A while
  // adding session S2 for A ends with S2 stored. The reverse order would erase S2. Key requests
  // below follow the same rule.
  for (const auto& room : b.droppedOutboundRooms) _outbound.erase(room);
  for (const auto& s : b.outboundGroupSessions) _outbound[s.roomId] = s;
  for (const auto& i : b.messageIndexes) _indexes[{i.roomId, i.sessionId}][i.index] = i.eventId;
  for (const auto& id : b.droppedKeyRequests) _requests.erase(id);
  for (const auto& r : b.keyRequests) _requests[r.requestId] = r;
}

void MemoryCryptoStore::clear() { *this = MemoryCryptoStore(); }

std::optional<std::string> MemoryCryptoStore::value(const std::string& key) {
  auto it = _values.find(key);
  if (it == _values.end()) return std::nullopt;
  return it->second;
}

std::vector<StoredDevice> MemoryCryptoStore::devices() {
  std::vector<StoredDevice> out;
  for (const auto& [_, d] : _devices) out.push_back(d);
  return out;
}

std::vector<StoredOlmSession> MemoryCryptoStore::olmSessions(const std::string& senderKey) {
  std::vector<StoredOlmSession> out;
  // Keys compare by sender key first, so one sender's sessions are neighbours and the scan can
  // stop at the first other sender. With (A,1), (A,2), (B,1), asking for A returns two sessions
  // and ends at B.
  for (auto it = _olm.lower_bound({senderKey, ""}); it != _olm.end() && it->first.first == senderKey; ++it)
    out.push_back(it->second);
  return out;
}

std::optional<StoredInboundGroupSession> MemoryCryptoStore::inboundGroupSession(const std::string& roomId,
                                                                                const std::string& sessionId) {
  auto it = _inbound.find({roomId, sessionId});
  if (it == _inbound.end()) return std::nullopt;
  return it->second;
}

std::vector<StoredOutboundGroupSession> MemoryCryptoStore::outboundGroupSessions() {
  std::vector<StoredOutboundGroupSession> out;
  for (const auto& [_, s] : _outbound) out.push_back(s);
  return out;
}

std::map<std::int64_t, std::string> MemoryCryptoStore::messageIndexes(const std::string& roomId,
                                                                     const std::string& sessionId) {
  auto it = _indexes.find({roomId, sessionId});
  // Looking up with find instead of operator[] keeps a read from creating an entry for an unknown
  // session.
  return it == _indexes.end() ? std::map<std::int64_t, std::string>{} : it->second;
}

std::vector<StoredKeyRequest> MemoryCryptoStore::keyRequests() {
  std::vector<StoredKeyRequest> out;
  for (const auto& [_, r] : _requests) out.push_back(r);
  return out;
}

std::vector<std::pair<std::string, std::string>> MemoryCryptoStore::inboundGroupSessionIds() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [key, _] : _inbound) out.push_back(key);
  return out;
}

}  // namespace brelo::matrix::crypto
