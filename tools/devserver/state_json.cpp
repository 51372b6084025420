// The state of the devserver as JSON records, for persistence: one per user, device, key backup
// version and room (its receipts), and the legacy single document of older data folders.
#include <algorithm>

#include "homeserver.h"

namespace brelo::devserver {

// Reads an object keyed by type, whose entries each hold "content" and the "stream" position that
// sync compares with its token.
static std::map<std::string, AccountDataEntry> accountDataFrom(const Json& json) {
  std::map<std::string, AccountDataEntry> out;
  for (const auto& [type, entry] : json.items()) out[type] = {entry["content"], entry["stream"].get<std::int64_t>()};
  return out;
}

// Holds only the user's own fields. Devices, backups, transactions and account data are not in it,
// and loadJson fills those separately. The keys must stay the same as in userRecordFrom.
Json userRecordJson(const User& user) {
  return {{"id", user.id},
          {"password_hash", user.passwordHash},
          {"displayname", user.displayName},
          {"avatar_url", user.avatarUrl},
          {"profile_fields", user.profileFields},
          {"push_rules", user.pushRules},
          {"pushers", user.pushers},
          {"presence", user.presence},
          {"status_msg", user.statusMsg},
          {"last_active_ts", user.lastActiveTs},
          {"presence_stream", user.presenceStream},
          {"device_list_stream", user.deviceListStream},
          {"master_key", user.masterKey},
          {"self_signing_key", user.selfSigningKey},
          {"user_signing_key", user.userSigningKey},
          {"filters", user.filters},
          {"forgotten_rooms", user.forgottenRooms},
          {"next_backup_version", user.nextBackupVersion}};
}

// Every key read here has to be in the record, since a const Json cannot gain a missing member on
// lookup. A field added later needs a check such as the one deviceFrom makes for
// "to_device_batches", or records written before it cannot be read.
void userRecordFrom(const Json& u, User& user) {
  user.id = u["id"];
  user.passwordHash = u["password_hash"];
  user.displayName = u["displayname"];
  user.avatarUrl = u["avatar_url"];
  user.profileFields = u["profile_fields"];
  user.pushRules = u["push_rules"];
  user.pushers = u["pushers"].get<std::vector<Json>>();
  user.presence = u["presence"];
  user.statusMsg = u["status_msg"];
  user.lastActiveTs = u["last_active_ts"];
  user.presenceStream = u["presence_stream"];
  user.deviceListStream = u["device_list_stream"];
  user.masterKey = u["master_key"];
  user.selfSigningKey = u["self_signing_key"];
  user.userSigningKey = u["user_signing_key"];
  user.filters = u["filters"].get<std::map<std::string, Json>>();
  user.forgottenRooms = u["forgotten_rooms"].get<std::set<std::string>>();
  user.nextBackupVersion = u["next_backup_version"];
}

// The inbox keeps its order and stream positions, because sync removes acknowledged messages from
// the front until it meets a later one. The lazily loaded members already sent are not stored, so
// after a restore sync sends them again.
Json deviceJson(const Device& device) {
  Json inbox = Json::array();
  for (const auto& message : device.inbox) inbox.push_back({{"stream", message.stream}, {"event", message.event}});
  // The batches map has integer keys, so it becomes a list of pairs rather than an object: token
  // 120 covering messages up to 118 is written as [[120,118]].
  return {{"id", device.id},
          {"display_name", device.displayName},
          {"token_hash", device.tokenHash},
          {"last_seen_ts", device.lastSeenTs},
          {"device_keys", device.deviceKeys},
          {"one_time_keys", device.oneTimeKeys},
          {"fallback_keys", device.fallbackKeys},
          {"used_fallback", device.usedFallbackAlgorithms},
          {"inbox", inbox},
          {"to_device_batches", device.toDeviceBatches}};
}

// Expects a fresh device, as inbox messages are appended to those already there while the other
// fields are overwritten.
void deviceFrom(const Json& d, Device& device) {
  device.id = d["id"];
  device.displayName = d["display_name"];
  device.tokenHash = d["token_hash"];
  device.lastSeenTs = d["last_seen_ts"];
  device.deviceKeys = d["device_keys"];
  device.oneTimeKeys = d["one_time_keys"].get<std::map<std::string, Json>>();
  device.fallbackKeys = d["fallback_keys"].get<std::map<std::string, Json>>();
  device.usedFallbackAlgorithms = d["used_fallback"].get<std::set<std::string>>();
  for (const auto& m : d["inbox"]) device.inbox.push_back({m["stream"].get<std::int64_t>(), m["event"]});
  // Without this member the map stays empty. No token then acknowledges anything, so queued
  // messages remain in the inbox and are delivered again.
  if (d.contains("to_device_batches")) {
    device.toDeviceBatches = d["to_device_batches"].get<std::map<std::int64_t, std::int64_t>>();
  }
}

// The version itself is not in the record; the caller has to keep it, as loadJson does by using it
// as the key.
Json backupJson(const BackupVersion& backup) {
  return {{"algorithm", backup.algorithm}, {"auth_data", backup.authData}, {"etag", backup.etag}, {"keys", backup.keys}};
}

void backupFrom(const Json& b, BackupVersion& backup) {
  backup.algorithm = b["algorithm"];
  backup.authData = b["auth_data"];
  backup.etag = b["etag"];
  backup.keys = b["keys"].get<std::map<std::string, std::map<std::string, Json>>>();
}

// Nests receipts by user, type and thread. The thread is stored only as a key, and receiptsFrom
// copies it back into the receipt. A room without receipts gives an empty object, not null.
Json receiptsJson(const Room& room) {
  Json receipts = Json::object();
  for (const auto& [user, byType] : room.receipts) {
    for (const auto& [type, byThread] : byType) {
      for (const auto& [thread, receipt] : byThread) {
        receipts[user][type][thread] = {{"event_id", receipt.eventId}, {"ts", receipt.ts}, {"stream", receipt.stream}};
      }
    }
  }
  return receipts;
}

void receiptsFrom(const Json& json, Room& room) {
  for (const auto& [user, byType] : json.items()) {
    for (const auto& [type, byThread] : byType.items()) {
      for (const auto& [thread, receipt] : byThread.items()) {
        room.receipts[user][type][thread] = {receipt["event_id"], receipt["ts"], thread, receipt["stream"]};
        // Raises the room's position to its newest receipt: streams 40, 57 and 51 leave 57. Sync
        // skips a room whose positions are all at or before its token, so a lower value would hide
        // receipts.
        room.receiptStream = std::max<std::int64_t>(room.receiptStream, receipt["stream"]);
      }
    }
  }
}

// Besides adding the event to the room, this moves lastMemberChange up to the newest member event.
// Sync uses it to tell whether its cached sets of users sharing rooms still hold, and 0 makes it
// compute them each time.
void Homeserver::restoreEvent(Room& room, EventPtr event) {
  room.append(event);
  if (event->type() == "m.room.member") lastMemberChange = std::max(lastMemberChange, event->stream);
}

void Homeserver::restoreDevice(User& user, Device device) {
  // The user's id must already be set, since it is copied into the token entry. A device without a
  // token hash gets no entry, so an empty hash never becomes a key.
  if (!device.tokenHash.empty()) tokens[device.tokenHash] = {user.id, device.id};
  const std::string id = device.id;
  user.devices[id] = std::move(device);
}

// The state as one JSON document, as data folders before the incremental tables kept it; read once
// and written into the tables (see persistence.cpp).
void Homeserver::loadJson(const Json& state) {
  // Missing top-level members count as 0 or empty, but the fields inside each user and room are
  // required.
  _stream = state.value("stream", std::int64_t(0));
  for (const auto& u : state.value("users", Json::array())) {
    User& user = users[u["id"]];
    // Comes before the devices, because restoreDevice needs the user's id.
    userRecordFrom(u, user);
    user.transactions = u["transactions"].get<std::map<std::string, std::string>>();
    user.accountData = accountDataFrom(u["account_data"]);
    for (const auto& [room, entries] : u["room_account_data"].items()) user.roomAccountData[room] = accountDataFrom(entries);
    for (const auto& d : u["devices"]) {
      Device device;
      deviceFrom(d, device);
      restoreDevice(user, std::move(device));
    }
    for (const auto& [version, b] : u["backups"].items()) backupFrom(b, user.backups[version]);
  }
  for (const auto& r : state.value("rooms", Json::array())) {
    Room& room = rooms[r["id"]];
    room.id = r["id"];
    room.version = r["version"];
    room.published = r["published"];
    // Events go in one by one in their stored order, each filled in completely first, since
    // restoreEvent reads its type and stream.
    for (const auto& e : r["events"]) {
      auto event = std::make_shared<Event>();
      event->json = e["json"];
      event->stream = e["stream"];
      event->txnDevice = e["txn_device"];
      event->txnId = e["txn_id"];
      restoreEvent(room, event);
    }
    receiptsFrom(r["receipts"], room);
  }
  // Both alias maps are replaced as a whole, whereas users and rooms are added to those already
  // present.
  aliases = state.value("aliases", Json::object()).get<std::map<std::string, std::string>>();
  aliasCreators = state.value("alias_creators", Json::object()).get<std::map<std::string, std::string>>();
}

}  // namespace brelo::devserver
