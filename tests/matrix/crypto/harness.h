/*
 * Answers a crypto machine's key and to-device requests from plain maps, synchronously and with no
 * thread of its own. Peers meet only through the FakeKeyServer they refer to: one peer's requests
 * fill the maps and inboxes, and another peer sees the effect at its next query, claim or sync. A
 * peer has to upload its device keys, through pump or sync, before others can find its device.
 * Room events do not pass through the server: send returns them and the test hands them on.
 */
#pragma once
// A homeserver's key and to-device endpoints in memory, and peers driving a crypto machine
// through it: the machine's requests are answered as a server would, with no network.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/crypto/machine.h"

namespace brelo::matrix::crypto::testing {

using nlohmann::json;

struct FakeKeyServer {
  std::map<std::string, std::map<std::string, json>> deviceKeys;              // user → device → keys
  std::map<std::pair<std::string, std::string>, std::map<std::string, json>> oneTimeKeys, fallbackKeys;
  std::map<std::pair<std::string, std::string>, std::vector<json>> inbox;      // to-device
  std::map<std::string, int> keyVersion;                                       // user → changes
  std::vector<std::string> endpoints;                                          // requests seen
  std::vector<json> sentToDevice;                                              // every sendToDevice body

  // A device with no keys yet counts as 0; the lookup adds an empty entry for it, so the method
  // can't be const.
  std::int64_t otkCount(const std::string& user, const std::string& device) {
    return static_cast<std::int64_t>(oneTimeKeys[{user, device}].size());
  }

  json handle(const std::string& user, const std::string& device, const OutgoingRequest& r) {
    endpoints.push_back(r.request.endpoint);
    const json body = json::parse(r.request.body);
    if (r.kind == RequestKind::KeysUpload) {
      if (body.contains("device_keys")) {
        deviceKeys[user][device] = body["device_keys"];
        // Counts uploads, not differences: sending the same device keys again also makes peers see
        // a change at their next sync.
        ++keyVersion[user];
      }
      if (body.contains("one_time_keys"))
        for (const auto& [id, k] : body["one_time_keys"].items()) oneTimeKeys[{user, device}][id] = k;
      if (body.contains("fallback_keys")) {
        // New fallback keys replace the old ones, whereas one-time keys above are merged by id.
        fallbackKeys[{user, device}].clear();
        for (const auto& [id, k] : body["fallback_keys"].items()) fallbackKeys[{user, device}][id] = k;
      }
      return {{"one_time_key_counts", {{"signed_curve25519", otkCount(user, device)}}}};
    }
    if (r.kind == RequestKind::KeysQuery) {
      json out = {{"device_keys", json::object()}};
      // A user without uploaded keys gets an empty object; the devices named in the query do not
      // filter the answer.
      for (const auto& [u, _] : body["device_keys"].items()) out["device_keys"][u] = deviceKeys[u];
      return out;
    }
    if (r.kind == RequestKind::KeysClaim) {
      json out = {{"one_time_keys", json::object()}};
      for (const auto& [u, devices] : body["one_time_keys"].items())
        for (const auto& [d, _] : devices.items()) {
          auto& otks = oneTimeKeys[{u, d}];
          if (!otks.empty()) {
            out["one_time_keys"][u][d] = {{otks.begin()->first, otks.begin()->second}};
            // Erased only after being copied into the answer, so a one-time key goes to a single
            // claimer. With two keys left, a third claim gets the fallback key, which stays for
            // later claims; without a fallback the device is left out.
            otks.erase(otks.begin());
          } else if (!fallbackKeys[{u, d}].empty()) {
            const auto& [id, k] = *fallbackKeys[{u, d}].begin();
            out["one_time_keys"][u][d] = {{id, k}};
          }
        }
      return out;
    }
    // sendToDevice/{type}/{txn}
    const auto type = r.request.path.substr(std::string("/_matrix/client/v3/sendToDevice/").size());
    const auto eventType = type.substr(0, type.find('/'));
    sentToDevice.push_back(body);
    for (const auto& [u, devices] : body["messages"].items())
      for (const auto& [d, content] : devices.items()) {
        json event = {{"type", eventType == "m.room_key_request" ? "m.room_key_request" : "m.room.encrypted"},
                      {"sender", user},
                      {"content", content}};
        // The wildcard reaches the devices that have uploaded keys by now; a device that uploads
        // later does not get the event.
        if (d == "*") {
          for (const auto& [id, _] : deviceKeys[u]) inbox[{u, id}].push_back(event);
        } else {
          inbox[{u, d}].push_back(event);
        }
      }
    return json::object();
  }
};

struct Peer {
  Peer(FakeKeyServer& server, std::string user, std::string device, std::shared_ptr<CryptoStore> store = nullptr,
       OlmMachine::Clock clock = {})
      : server(server), user(std::move(user)), device(std::move(device)),
        store(store ? store : std::make_shared<MemoryCryptoStore>()) {
    // Built in the body from the members, since the parameters of the same names have been moved
    // from. The log callback holds this, so a Peer must stay where it was constructed.
    machine = std::make_unique<OlmMachine>(this->user, this->device, *this->store, std::string(32, 'k'), clock,
                                           [this](const std::string& m) { log.push_back(m); });
  }

  // Sends every request the machine has until it has none (bounded).
  void pump() {
    // Marking a request as sent can make the machine want another, so it is asked again after each
    // batch; ten rounds keep a machine that never settles from hanging the test.
    for (int round = 0; round < 10; ++round) {
      auto requests = machine->outgoingRequests();
      if (requests.empty()) return;
      for (const auto& r : requests) machine->markRequestAsSent(r.id, server.handle(user, device, r));
    }
  }

  // One sync: the inbox, device list changes since the last one, the one-time key count.
  SyncCryptoOutput sync() {
    SyncCryptoInput input;
    input.toDevice = std::move(server.inbox[{user, device}]);
    // A moved-from vector has no guaranteed content, so it is emptied to keep events from being
    // delivered twice.
    server.inbox[{user, device}].clear();
    // Unseen users start at version 0, so a first sync reports those who uploaded before it, this
    // peer's own user included. Two uploads between syncs (0 to 2) still give one entry.
    for (const auto& [u, v] : server.keyVersion)
      if (seenVersions[u] != v) {
        input.changedUsers.push_back(u);
        seenVersions[u] = v;
      }
    input.signedCurve25519Count = server.otkCount(user, device);
    auto out = machine->receiveSyncChanges(input);
    // Runs after the output is taken: what it sends to other devices waits in their inboxes until
    // they sync.
    pump();
    return out;
  }

  // What a client does before sending into a room: know the members' devices, make the
  // missing Olm sessions, share the room key.
  void share(const std::string& roomId, const std::vector<std::string>& members, EncryptionSettings settings = {}) {
    machine->updateTrackedUsers(members);
    // Fetches the members' device keys first, because missing sessions can only be worked out for
    // known devices.
    pump();
    if (auto claim = machine->missingSessions(members))
      machine->markRequestAsSent(claim->id, server.handle(user, device, *claim));
    for (const auto& r : machine->shareRoomKey(roomId, members, settings))
      machine->markRequestAsSent(r.id, server.handle(user, device, r));
    pump();
  }

  json send(const std::string& roomId, const std::string& eventId, const std::string& body) {
    auto content = machine->encryptRoomEvent(roomId, "m.room.message", {{"msgtype", "m.text"}, {"body", body}});
    return {{"event_id", eventId}, {"sender", user}, {"type", "m.room.encrypted"}, {"origin_server_ts", 1},
            {"room_id", roomId}, {"content", content}};
  }

  FakeKeyServer& server;
  std::string user;
  std::string device;
  // Declared before machine, so it is destroyed after the machine built on it.
  std::shared_ptr<CryptoStore> store;
  std::unique_ptr<OlmMachine> machine;
  std::map<std::string, int> seenVersions;
  std::vector<std::string> log;
};

}  // namespace brelo::matrix::crypto::testing
