#pragma once
// Everything the client knows of the account, and the sync processor that feeds it: a parsed
// /sync answer goes in, the room model is updated, and what changed comes out (for the streams
// the app listens to and for the store). No I/O.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "matrix/event.h"
#include "matrix/room.h"
#include "matrix/timeline.h"

namespace brelo::matrix {

// What one room gained in one change, as the store needs it.
struct RoomChanges {
  std::vector<Event> state;  // state events set (current state)
  TimelineDelta timeline;
  bool forgotten = false;  // the room left the account; the store drops it
};

// The outcome of one sync answer.
struct SyncChanges {
  std::string nextBatch;
  std::vector<Event> timeline;     // new remote timeline events of every room, in order
  std::vector<Event> toDevice;
  std::vector<Event> accountData;  // global account data received
  std::vector<Event> presence;
  std::set<std::string> typingRooms;
  std::set<std::string> receiptRooms;
  std::map<std::string, RoomChanges> rooms;  // every room touched
  std::set<std::string> joinedRooms;         // rooms whose membership became join in this sync
  int droppedEvents = 0;                     // events that did not parse and were skipped
};

// What the encryption layer needs of a sync answer before its rooms are applied: to-device
// events, device list changes and key counts.
struct SyncPreamble {
  std::vector<Event> toDevice;
  std::vector<std::string> deviceListsChanged;
  std::vector<std::string> deviceListsLeft;
  std::map<std::string, std::int64_t> oneTimeKeyCounts;
  std::optional<std::vector<std::string>> unusedFallbackKeyTypes;  // absent when the server said nothing
  int droppedEvents = 0;
};
SyncPreamble readSyncPreamble(const nlohmann::json& response);

// A stage every room event (state and timeline) of a sync goes through before the room model
// and the listeners see it: the event to keep in its place (a decrypted one), or nothing to
// drop it.
using RoomEventStage = std::function<std::optional<Event>(const Event&)>;

class ClientState {
 public:
  explicit ClientState(std::string userId = {}, std::string deviceId = {});

  const std::string& userId() const { return _userId; }
  const std::string& deviceId() const { return _deviceId; }
  void setIdentity(std::string userId, std::string deviceId);

  const std::string& nextBatch() const { return _nextBatch; }
  void setNextBatch(std::string token) { _nextBatch = std::move(token); }

  Room* room(const std::string& roomId);
  const Room* room(const std::string& roomId) const;
  Room& ensureRoom(const std::string& roomId);
  std::vector<Room*> rooms();
  std::vector<const Room*> rooms() const;
  void forgetRoom(const std::string& roomId);

  void setAccountData(const Event& event);
  const Event* accountData(const std::string& type) const;
  const std::map<std::string, Event>& allAccountData() const { return _accountData; }

  const Event* presenceOf(const std::string& userId) const;
  // "online", "offline", "unavailable" or "" when unknown.
  std::string presenceStateOf(const std::string& userId) const;

  // The partner of a direct chat, from the m.direct account data.
  std::optional<std::string> directPartner(const std::string& roomId) const;

  // The sync processor. Throws nothing for bad events (they are counted and dropped); an answer
  // that is not an object leaves the state unchanged and answers no changes.
  SyncChanges applySync(const nlohmann::json& response, const RoomEventStage& stage = {});
  // A /messages page read backwards: state events are history, not current state.
  TimelineDelta applyHistory(const std::string& roomId, const nlohmann::json& response, int* dropped = nullptr);
  // A /members answer: the full member list replaces the lazily loaded one. With the member
  // event ids taken when the request left (`memberEventIds`), a member whose state changed since
  // keeps the newer state.
  RoomChanges applyMembers(const std::string& roomId, const nlohmann::json& response,
                           const std::map<std::string, std::string>* membersAtRequest = nullptr);
  // user id → event id of each member event known now.
  std::map<std::string, std::string> memberEventIds(const std::string& roomId) const;

 private:
  void refreshDirect();
  void applyRoom(const std::string& roomId, const nlohmann::json& data, Membership membership,
                 const RoomEventStage& stage, SyncChanges& out);

  std::string _userId;
  std::string _deviceId;
  std::string _nextBatch;
  std::map<std::string, std::unique_ptr<Room>> _rooms;
  std::map<std::string, Event> _accountData;
  std::map<std::string, Event> _presence;
  std::map<std::string, std::string> _directByRoom;  // room → partner
};

}  // namespace brelo::matrix
