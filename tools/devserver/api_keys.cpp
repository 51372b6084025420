// End-to-end encryption support: device and one-time keys, cross-signing keys and signatures,
// to-device messages and server-side key backup.
#include <algorithm>

#include "api.h"
#include "matrix/canonical_json.h"
#include "matrix/signing.h"

namespace brelo::devserver {

namespace {

// Returns the part before the first colon, so "signed_curve25519:AAAA" gives "signed_curve25519".
// An id without a colon comes back whole. keys/upload refuses such ids for one-time and fallback
// keys, which is what lets the grouping by algorithm below work.
std::string algorithmOf(const std::string& keyId) { return keyId.substr(0, keyId.find(':')); }

Json oneTimeKeyCounts(const Device& device) {
  Json counts = Json::object();
  // Set before counting, so that a device whose keys of this algorithm are all claimed still
  // reports 0 instead of leaving the entry out.
  counts["signed_curve25519"] = 0;
  for (const auto& [keyId, key] : device.oneTimeKeys) {
    const auto algorithm = algorithmOf(keyId);
    // An algorithm met for the first time starts from 0. Two "curve25519" keys and no signed ones
    // give {"curve25519": 2, "signed_curve25519": 0}.
    counts[algorithm] = counts.value(algorithm, 0) + 1;
  }
  return counts;
}

// Adds the signatures of `incoming` to `stored`.
void mergeSignatures(Json& stored, const Json& incoming) {
  // With nothing usable to add, `stored` stays exactly as it was, without even an empty signatures
  // object.
  if (!incoming.contains("signatures") || !incoming["signatures"].is_object()) return;
  if (!stored.contains("signatures") || !stored["signatures"].is_object()) stored["signatures"] = Json::object();
  for (const auto& [signer, keys] : incoming["signatures"].items()) {
    if (!keys.is_object()) continue;
    // Merges per signer and key id: other entries of the same signer stay, and an entry with the
    // same signer and key id takes the incoming value.
    for (const auto& [keyId, signature] : keys.items()) stored["signatures"][signer][keyId] = signature;
  }
}

// The public key of a cross-signing key object ({"keys": {"ed25519:PUB": "PUB"}}).
std::string crossSigningPublicKey(const Json& key) {
  // The empty string means "no key" to the callers, so a null or malformed object can be passed in
  // without a check first.
  if (!key.is_object() || !key.contains("keys") || !key["keys"].is_object()) return "";
  for (const auto& [keyId, value] : key["keys"].items()) {
    // Takes the first text value and not the key id, so the result has no "ed25519:" prefix.
    if (value.is_string()) return value;
  }
  return "";
}

// Refuses the request unless the key names this user, lists the wanted usage and holds a public
// key. The object test comes first because value() throws on JSON that is not an object.
void checkCrossSigningKey(const Json& key, const std::string& userId, const std::string& usage) {
  if (!key.is_object() || key.value("user_id", "") != userId || !key.contains("usage") || !key["usage"].is_array() ||
      std::find(key["usage"].begin(), key["usage"].end(), usage) == key["usage"].end() ||
      crossSigningPublicKey(key).empty()) {
    fail(400, "M_INVALID_PARAM", "Invalid " + usage + " key");
  }
}

// Missing fields count as unverified, index 0 and never forwarded. A verified key starting at
// index 5 beats an unverified one starting at 0, because verification is decided first. A full tie
// returns false, so storeSessions keeps the key it already has.
bool isBetterBackup(const Json& candidate, const Json& current) {
  // The better key is the verified one, then the one starting earlier, then the less forwarded one.
  const bool candidateVerified = candidate.value("is_verified", false);
  const bool currentVerified = current.value("is_verified", false);
  if (candidateVerified != currentVerified) return candidateVerified;
  const auto candidateIndex = candidate.value("first_message_index", std::int64_t(0));
  const auto currentIndex = current.value("first_message_index", std::int64_t(0));
  if (candidateIndex != currentIndex) return candidateIndex < currentIndex;
  return candidate.value("forwarded_count", std::int64_t(0)) < current.value("forwarded_count", std::int64_t(0));
}

// Finds the highest version by number, because as text "9" would sort after "10". The conversion
// relies on versions being made with std::to_string when a backup is created. Returns an empty
// string when the user has no backups.
std::string latestBackup(const User& user) {
  std::string latest;
  std::int64_t best = -1;
  for (const auto& [version, backup] : user.backups) {
    auto number = std::stoll(version);
    if (number > best) {
      best = number;
      latest = version;
    }
  }
  return latest;
}

// Counts sessions across all rooms on each call, so no separate total has to be kept in step with
// stores and deletions.
std::size_t backupCount(const BackupVersion& backup) {
  std::size_t count = 0;
  for (const auto& [room, sessions] : backup.keys) count += sessions.size();
  return count;
}

}  // namespace

// The handlers keep a reference to `hs`, so it must outlive the router. Helper lambdas shared by
// several routes are captured by copy, since they are locals that are gone by the time a request
// arrives.
void addKeyRoutes(Router& router, Homeserver& hs) {
  router.add("POST", "keys/upload", [&hs](Request& request) {
    const Json& body = request.json();
    User& user = *request.user;
    Device& device = *request.device;
    // Everything is checked before anything is kept: a refused upload changes nothing.
    const Json* deviceKeys = nullptr;
    // An explicit null is treated like a missing field, here and for the other key fields below.
    if (body.contains("device_keys") && !body["device_keys"].is_null()) {
      const Json& keys = body["device_keys"];
      // keys/query hands this object out under the account and device that uploaded it, so the ids
      // inside must agree with them.
      if (!keys.is_object() || stringAt(keys, "user_id") != user.id || stringAt(keys, "device_id") != device.id) {
        fail(400, "M_INVALID_PARAM", "device_keys must be for this user and device");
      }
      if (!keys.contains("algorithms") || !keys["algorithms"].is_array() || !keys.contains("keys") ||
          !keys["keys"].is_object()) {
        fail(400, "M_INVALID_PARAM", "device_keys need algorithms and keys");
      }
      for (const auto& [keyId, key] : keys["keys"].items()) {
        if (!key.is_string()) fail(400, "M_INVALID_PARAM", "Device key " + keyId + " must be text");
      }
      // Points into the request body and doubles as the sign that device keys were sent. The copy
      // is made only once all checks have passed.
      deviceKeys = &keys;
    }
    // Shared by one-time and fallback keys. The colon is required because algorithmOf splits
    // there, and the length limit counts bytes of the whole id, prefix included.
    auto checkKey = [](const std::string& keyId, const Json& key) {
      if (keyId.find(':') == std::string::npos || keyId.size() > 255) fail(400, "M_INVALID_PARAM", "Bad key id " + keyId);
      if (!key.is_string() && !key.is_object()) fail(400, "M_INVALID_PARAM", "Key " + keyId + " must be text or an object");
    };
    const Json* oneTimeKeys = nullptr;
    if (body.contains("one_time_keys") && !body["one_time_keys"].is_null()) {
      if (!body["one_time_keys"].is_object()) fail(400, "M_INVALID_PARAM", "one_time_keys must be an object");
      oneTimeKeys = &body["one_time_keys"];
      for (const auto& [keyId, key] : oneTimeKeys->items()) {
        checkKey(keyId, key);
        auto existing = device.oneTimeKeys.find(keyId);
        // Sending the same key again under its id is accepted, so a client can repeat an upload
        // whose answer it lost. A different key under an id still held is refused, since the id
        // would then stand for two keys.
        if (existing != device.oneTimeKeys.end() && existing->second != key) {
          fail(400, "M_INVALID_PARAM", "One time key " + keyId + " already exists");
        }
      }
    }
    std::vector<const Json*> fallbackSets;
    // Both field names are accepted and go through the same checks. If both are sent, the sets are
    // applied in this order, so the second wins for an algorithm found in both.
    for (const char* field : {"fallback_keys", "org.matrix.msc2732.fallback_keys"}) {
      if (!body.contains(field) || body[field].is_null()) continue;
      if (!body[field].is_object()) fail(400, "M_INVALID_PARAM", std::string(field) + " must be an object");
      for (const auto& [keyId, key] : body[field].items()) checkKey(keyId, key);
      fallbackSets.push_back(&body[field]);
    }

    if (deviceKeys) {
      Json stored = *deviceKeys;
      // The upload replaces the stored object, so the signatures gathered on the old one, such as
      // those from keys/signatures/upload, are carried over. Without this, a repeated upload would
      // lose them.
      if (!device.deviceKeys.is_null()) mergeSignatures(stored, device.deviceKeys);
      // Must be worked out before the stored object is overwritten. Only the "keys" part counts,
      // so an upload that differs just in its signatures does not announce a device list change.
      const bool changed = device.deviceKeys.is_null() || device.deviceKeys["keys"] != (*deviceKeys)["keys"];
      device.deviceKeys = std::move(stored);
      if (changed) hs.markDeviceListChanged(user);
    }
    if (oneTimeKeys) {
      // An id that is already present holds an equal key, as checked above, so the assignment
      // changes nothing for it.
      for (const auto& [keyId, key] : oneTimeKeys->items()) device.oneTimeKeys[keyId] = key;
    }
    for (const Json* keys : fallbackSets) {
      for (const auto& [keyId, key] : keys->items()) {
        const auto algorithm = algorithmOf(keyId);
        // One fallback key per algorithm: a new one replaces the old and is unused.
        for (auto it = device.fallbackKeys.begin(); it != device.fallbackKeys.end();) {
          // Erasing gives back the next iterator, which keeps the loop valid. If one upload brings
          // two keys of the same algorithm, the later one removes the earlier.
          it = algorithmOf(it->first) == algorithm ? device.fallbackKeys.erase(it) : std::next(it);
        }
        device.fallbackKeys[keyId] = key;
        // keys/claim puts the algorithm in this set when it hands the fallback key out. The new
        // key has not been handed out, so the mark is cleared.
        device.usedFallbackAlgorithms.erase(algorithm);
      }
    }
    hs.touchUser(user.id);
    Response r;
    // Counted after storing, so the answer includes the keys just uploaded.
    r.json = {{"one_time_key_counts", oneTimeKeyCounts(device)}};
    return r;
  });

  router.add("POST", "keys/query", [&hs](Request& request) {
    const Json& body = request.json();
    if (!body.contains("device_keys") || !body["device_keys"].is_object()) {
      fail(400, "M_MISSING_PARAM", "Missing device_keys");
    }
    Json deviceKeys = Json::object(), master = Json::object(), selfSigning = Json::object(),
         userSigning = Json::object();
    for (const auto& [userId, wanted] : body["device_keys"].items()) {
      // Tested before the user is looked up, so a malformed list is refused even for an unknown
      // user.
      if (!wanted.is_array()) fail(400, "M_BAD_JSON", "device_keys lists device ids");
      User* user = hs.findUser(userId);
      // Unknown users are left out of the answer and are not reported under failures.
      if (!user) continue;
      Json devices = Json::object();
      if (!wanted.is_array()) fail(400, "M_BAD_JSON", "device_keys lists device ids");
      // An empty list asks for all devices of the user, so an empty set here means no filter. With
      // ["A"] only device A is returned, provided it has uploaded keys.
      std::set<std::string> only;
      for (const auto& id : wanted) {
        if (!id.is_string()) fail(400, "M_BAD_JSON", "device_keys lists device ids");
        only.insert(id);
      }
      for (const auto& [deviceId, device] : user->devices) {
        if (device.deviceKeys.is_null() || (!only.empty() && !only.count(deviceId))) continue;
        // A copy, because the display name added below belongs to the answer only. It goes under
        // "unsigned", which Matrix signatures do not cover, so the device's own signature still
        // verifies.
        Json keys = device.deviceKeys;
        if (!device.displayName.empty()) keys["unsigned"] = {{"device_display_name", device.displayName}};
        devices[deviceId] = keys;
      }
      // Set even when no device matched: a known user gets an empty object, while an unknown one
      // has no entry.
      deviceKeys[userId] = devices;
      if (!user->masterKey.is_null()) {
        // Signatures by another user's user-signing key say whom that user trusts: only the signer
        // sees them (the owner's own signatures stay).
        Json key = user->masterKey;
        if (key.contains("signatures") && key["signatures"].is_object()) {
          for (auto it = key["signatures"].begin(); it != key["signatures"].end();) {
            // Works on the copy, so the stored key keeps all its signatures. If Alice's key is
            // signed by Alice, Bob and Carol, Bob receives the signatures of Alice and Bob, and
            // Alice receives only her own.
            const bool keep = it.key() == userId || it.key() == request.user->id;
            it = keep ? std::next(it) : key["signatures"].erase(it);
          }
        }
        master[userId] = std::move(key);
      }
      if (!user->selfSigningKey.is_null()) selfSigning[userId] = user->selfSigningKey;
      // The user-signing key is given only to its owner, unlike the master and self-signing keys.
      if (userId == request.user->id && !user->userSigningKey.is_null()) userSigning[userId] = user->userSigningKey;
    }
    Response r;
    r.json = {{"failures", Json::object()},
              {"device_keys", deviceKeys},
              {"master_keys", master},
              {"self_signing_keys", selfSigning},
              {"user_signing_keys", userSigning}};
    return r;
  });

  router.add("POST", "keys/claim", [&hs](Request& request) {
    const Json& body = request.json();
    if (!body.contains("one_time_keys") || !body["one_time_keys"].is_object()) {
      fail(400, "M_MISSING_PARAM", "Missing one_time_keys");
    }
    Json claimed = Json::object();
    for (const auto& [userId, devices] : body["one_time_keys"].items()) {
      User* user = hs.findUser(userId);
      if (!user || !devices.is_object()) continue;
      for (const auto& [deviceId, algorithmValue] : devices.items()) {
        auto found = user->devices.find(deviceId);
        // A device that is not found, or an algorithm that is not text, is passed over, and the
        // caller sees this only as a missing entry in the answer.
        if (found == user->devices.end() || !algorithmValue.is_string()) continue;
        Device& device = found->second;
        const std::string algorithm = algorithmValue;
        // A one-time key first; the fallback key only when none is left.
        bool given = false;
        for (auto it = device.oneTimeKeys.begin(); it != device.oneTimeKeys.end(); ++it) {
          if (algorithmOf(it->first) == algorithm) {
            // The id and key are copied into the answer before the erase, which destroys the entry
            // and makes `it` invalid. The break then leaves the loop before `it` is advanced.
            // Erasing is what makes the key one-time.
            claimed[userId][deviceId] = {{it->first, it->second}};
            device.oneTimeKeys.erase(it);
            hs.touchUser(userId);
            given = true;
            break;
          }
        }
        if (!given) {
          for (const auto& [keyId, key] : device.fallbackKeys) {
            if (algorithmOf(keyId) == algorithm) {
              claimed[userId][deviceId] = {{keyId, key}};
              // Unlike a one-time key, the fallback key stays stored and can be given to later
              // claimers too. The algorithm is marked as used until keys/upload brings a
              // replacement.
              device.usedFallbackAlgorithms.insert(algorithm);
              hs.touchUser(userId);
              break;
            }
          }
        }
      }
    }
    // The callback is optional, so it is tested before the call.
    if (hs.onChange) hs.onChange();
    Response r;
    r.json = {{"failures", Json::object()}, {"one_time_keys", claimed}};
    return r;
  });

  router.add("GET", "keys/changes", [&hs](Request& request) {
    auto parse = [](const std::string& token) -> std::int64_t {
      try {
        std::size_t used = 0;
        if (token.size() < 2 || token[0] != 's') throw std::invalid_argument("token");
        auto value = std::stoll(token.substr(1), &used);
        // The number must use up the rest of the token. "s12" gives 12, while for "s12x" only 2 of
        // 3 characters are used and the token is refused. A number too large for stoll throws as
        // well and ends in the same error.
        if (used != token.size() - 1) throw std::invalid_argument("token");
        return value;
      } catch (const std::exception&) {
        fail(400, "M_INVALID_PARAM", "Unknown token");
      }
    };
    if (!request.hasQuery("from") || !request.hasQuery("to")) fail(400, "M_MISSING_PARAM", "Missing from or to");
    const auto from = parse(request.queryValue("from"));
    const auto to = parse(request.queryValue("to"));
    Json changed = Json::array(), left = Json::array();
    std::set<std::string> nowShared = hs.usersSharingRoomsWith(request.user->id);
    std::set<std::string> thenShared;
    for (auto& [roomId, room] : hs.rooms) {
      // Rebuilds who shared a room with the requester at `from`. Rooms the requester had not
      // joined at that point add nobody.
      if (room.membershipAt(request.user->id, from + 1) != "join") continue;
      for (const auto& [key, event] : room.stateAt(from)) {
        // State is keyed by event type and state key. For membership events the state key is the
        // member's user id, which is what gets collected.
        if (key.first == "m.room.member" && stringAt(objectOrEmpty(objectAt(event->json, "content")), "membership") == "join") {
          thenShared.insert(key.second);
        }
      }
    }
    for (const auto& other : nowShared) {
      User* user = hs.findUser(other);
      // A user is listed if their device list moved after `from` and up to `to`, or if they share
      // a room now but did not at `from`. With s10 and s20, a change at 10 is left out and changes
      // at 11 and 20 are included. New acquaintances are listed whatever their stream position,
      // since the requester may hold no keys for them.
      if (user && ((user->deviceListStream > from && user->deviceListStream <= to) || !thenShared.count(other))) {
        changed.push_back(other);
      }
    }
    for (const auto& other : thenShared) {
      // The reverse case: users who shared a room at `from` and no longer do, so their devices
      // need no more tracking.
      if (!nowShared.count(other) && other != request.user->id) left.push_back(other);
    }
    const auto own = request.user->deviceListStream;
    // Covers a requester who is missing from nowShared, so that changes to their own devices are
    // still reported. The first test avoids listing them twice.
    if (!nowShared.count(request.user->id) && own > from && own <= to) changed.push_back(request.user->id);
    Response r;
    r.json = {{"changed", changed}, {"left", left}};
    return r;
  });

  router.add("POST", "keys/device_signing/upload", [&hs](Request& request) {
    const Json& body = request.json();
    User& user = *request.user;
    // Keys left out become null, which the steps below read as "leave the stored key alone".
    const Json master = body.value("master_key", Json());
    const Json selfSigning = body.value("self_signing_key", Json());
    const Json userSigning = body.value("user_signing_key", Json());
    // No authentication for the first upload, or for a repeat of exactly the stored keys.
    auto same = [](const Json& stored, const Json& sent) {
      // A key that was not sent counts as the same. One that was sent matches only if a key is
      // stored and both have the same public key.
      return sent.is_null() || (!stored.is_null() && crossSigningPublicKey(stored) == crossSigningPublicKey(sent));
    };
    const bool repeat = !user.masterKey.is_null() && same(user.masterKey, master) &&
                        same(user.selfSigningKey, selfSigning) && same(user.userSigningKey, userSigning);
    // Comes before any key is examined or stored. A user without a master key skips it, which is
    // the first upload.
    if (!user.masterKey.is_null() && !repeat) requireUserInteractiveAuth(hs, request);
    if (!master.is_null()) checkCrossSigningKey(master, user.id, "master");
    // Subkeys may be sent alone once a master key is stored, but the very first upload has to
    // bring one.
    if (master.is_null() && user.masterKey.is_null()) fail(400, "M_MISSING_PARAM", "Missing master key");
    if (!selfSigning.is_null()) checkCrossSigningKey(selfSigning, user.id, "self_signing");
    if (!userSigning.is_null()) checkCrossSigningKey(userSigning, user.id, "user_signing");
    // The subkeys must carry the master key's signature.
    const std::string masterPub = crossSigningPublicKey(master.is_null() ? user.masterKey : master);
    for (const Json* subkey : {&selfSigning, &userSigning}) {
      if (!subkey->is_null() && !matrix::hasValidSignature(*subkey, user.id, "ed25519:" + masterPub, masterPub)) {
        fail(400, "M_INVALID_SIGNATURE", "The key is not signed by the master key");
      }
    }
    if (!master.is_null()) {
      // A new master key makes the old subkeys meaningless.
      if (crossSigningPublicKey(master) != crossSigningPublicKey(user.masterKey)) {
        user.selfSigningKey = Json();
        user.userSigningKey = Json();
      }
      user.masterKey = master;
    }
    if (!selfSigning.is_null()) user.selfSigningKey = selfSigning;
    if (!userSigning.is_null()) user.userSigningKey = userSigning;
    hs.markDeviceListChanged(user);
    return Response{};
  });

  // Each signed object is judged on its own: a refused one is entered in `failures` with its
  // reason, and the others are still stored. The request as a whole is then answered normally.
  router.add("POST", "keys/signatures/upload", [&hs](Request& request) {
    const Json& body = request.json();
    User& me = *request.user;
    Json failures = Json::object();
    // A set, so a user with several newly signed keys is announced once, after the loop.
    std::set<User*> changedUsers;
    // The public key of one of the uploader's own keys, by key id ("ed25519:DEVICE" or "ed25519:PUB").
    auto ownKey = [&](const std::string& keyId) -> std::string {
      // Strips the 8 characters of "ed25519:". Ids of other algorithms give an empty string, which
      // makes the signature check below fail.
      const std::string id = keyId.rfind("ed25519:", 0) == 0 ? keyId.substr(8) : "";
      if (id.empty()) return "";
      auto device = me.devices.find(id);
      if (device != me.devices.end() && !device->second.deviceKeys.is_null()) {
        return stringAt(objectOrEmpty(objectAt(device->second.deviceKeys, "keys")), keyId);
      }
      for (const Json* key : {&me.masterKey, &me.selfSigningKey, &me.userSigningKey}) {
        // The id of a cross-signing key is the public key itself, so a match with one of the
        // uploader's three keys is the answer.
        if (!key->is_null() && crossSigningPublicKey(*key) == id) return id;
      }
      return "";
    };
    for (const auto& [userId, objects] : body.items()) {
      User* user = hs.findUser(userId);
      if (!user || !objects.is_object()) continue;
      for (const auto& [keyId, signed_] : objects.items()) {
        auto refuse = [&](const std::string& errcode, const std::string& error) {
          failures[userId][keyId] = {{"errcode", errcode}, {"error", error}};
        };
        // Only the uploader's own signatures are accepted, each made by one of their keys.
        if (!signed_.is_object() || !signed_.contains("signatures") || !signed_["signatures"].is_object() ||
            !signed_["signatures"].contains(me.id) || signed_["signatures"].size() != 1 ||
            !signed_["signatures"][me.id].is_object() || signed_["signatures"][me.id].empty()) {
          refuse("M_INVALID_SIGNATURE", "Signatures must be the uploader's");
          continue;
        }
        Json* target = nullptr;
        std::string requiredSigner;  // the public key that must have signed, "" = any own device
        // `keyId` is either a device id or the public key of a master key. Devices are tried
        // first.
        auto device = user->devices.find(keyId);
        if (device != user->devices.end() && !device->second.deviceKeys.is_null()) {
          if (userId != me.id) {
            refuse("M_FORBIDDEN", "Cannot sign another user's device");
            continue;
          }
          target = &device->second.deviceKeys;
          // Devices are signed by the owner's self-signing key, so one that was never uploaded
          // makes the request for this device fail.
          requiredSigner = crossSigningPublicKey(me.selfSigningKey);
          if (requiredSigner.empty()) {
            refuse("M_INVALID_SIGNATURE", "No self-signing key to sign devices with");
            continue;
          }
        } else if (!user->masterKey.is_null() && crossSigningPublicKey(user->masterKey) == keyId) {
          target = &user->masterKey;
          // For another user's master key the signer must be the uploader's user-signing key. For
          // their own master key requiredSigner stays empty, which lets one of their devices sign
          // it.
          if (userId != me.id) {
            requiredSigner = crossSigningPublicKey(me.userSigningKey);
            if (requiredSigner.empty()) {
              refuse("M_INVALID_SIGNATURE", "No user-signing key to sign users with");
              continue;
            }
          }
        } else {
          refuse("M_NOT_FOUND", "Unknown key");
          continue;
        }
        // The signed object must be the stored key itself.
        if (!matrix::canonicalSigningJson(signed_) || matrix::canonicalSigningJson(signed_) != matrix::canonicalSigningJson(*target)) {
          refuse("M_INVALID_SIGNATURE", "The signed object differs from the key");
          continue;
        }
        bool valid = true;
        for (const auto& [signingKeyId, signature] : signed_["signatures"][me.id].items()) {
          const std::string pub = ownKey(signingKeyId);
          // Without a required signer, the id after the prefix must be one of the uploader's
          // devices, as in "ed25519:DEVICE". Otherwise the public key found for the id must equal
          // the required one.
          const bool rightSigner = requiredSigner.empty() ? me.devices.count(signingKeyId.substr(8)) > 0
                                                          : pub == requiredSigner;
          // All signatures have to pass. One bad signature refuses the whole object, so no part of
          // it is merged.
          valid = valid && !pub.empty() && rightSigner && matrix::hasValidSignature(signed_, me.id, signingKeyId, pub);
        }
        if (!valid) {
          refuse("M_INVALID_SIGNATURE", "Invalid signature");
          continue;
        }
        // `target` points into the stored user, so this changes the stored key itself. It comes
        // after all the checks because it cannot be undone.
        mergeSignatures(*target, signed_);
        changedUsers.insert(user);
      }
    }
    for (User* user : changedUsers) hs.markDeviceListChanged(*user);
    Response r;
    r.json = {{"failures", failures}};
    return r;
  });

  router.add("PUT", "sendToDevice/{eventType}/{txnId}", [&hs](Request& request) {
    // The transaction id counts per device and event type: the same id from another device, or for
    // another type, is a different request.
    const auto key = request.device->id + "\nsendToDevice/" + request.params[0] + "\n" + request.params[1];
    // A repeat gets the same empty success, and the messages are not delivered a second time.
    if (request.user->transactions.count(key)) return Response{};
    const Json& body = request.json();
    if (!body.contains("messages") || !body["messages"].is_object()) fail(400, "M_MISSING_PARAM", "Missing messages");
    for (const auto& [userId, devices] : body["messages"].items()) {
      User* user = hs.findUser(userId);
      if (!user || !devices.is_object()) continue;
      for (const auto& [deviceId, content] : devices.items()) {
        // The sender comes from the authenticated request and not from the body.
        Json event = {{"content", content}, {"sender", request.user->id}, {"type", request.params[0]}};
        if (deviceId == "*") {
          // "*" reaches all devices of the user, including the sending one if the user writes to
          // themselves. Each copy gets its own stream number.
          for (auto& [id, device] : user->devices) device.inbox.push_back({hs.nextStream(), event});
        } else if (auto it = user->devices.find(deviceId); it != user->devices.end()) {
          // A device id that does not exist is dropped without an error to the sender.
          it->second.inbox.push_back({hs.nextStream(), event});
        }
        hs.touchUser(userId);
      }
    }
    // Recorded after the delivery, so a request refused for missing messages can be sent again
    // under the same transaction id.
    request.user->transactions[key] = "";
    hs.touchTransaction(request.user->id, key);
    if (hs.onChange) hs.onChange();
    return Response{};
  });

  // Key backup.
  auto versionJson = [](const std::string& version, const BackupVersion& backup) {
    return Json{{"algorithm", backup.algorithm},
                {"auth_data", backup.authData},
                {"count", backupCount(backup)},
                {"etag", std::to_string(backup.etag)},
                {"version", version}};
  };
  router.add("POST", "room_keys/version", [&hs](Request& request) {
    const Json& body = request.json();
    const auto algorithm = requireString(body, "algorithm");
    if (!body.contains("auth_data") || !body["auth_data"].is_object()) fail(400, "M_MISSING_PARAM", "Missing auth_data");
    User& user = *request.user;
    // The counter goes up with each new backup and a deletion leaves it alone, so the number of a
    // deleted version is not given out again.
    const auto version = std::to_string(user.nextBackupVersion++);
    // Starts with etag 0 and no keys.
    user.backups[version] = {algorithm, body["auth_data"], 0, {}};
    hs.touchUser(user.id);
    hs.touchBackup(user.id, version);
    Response r;
    r.json = {{"version", version}};
    return r;
  });
  router.add("GET", "room_keys/version", [versionJson](Request& request) {
    // The current backup is whichever remaining one has the highest number. If 1, 2 and 3 exist
    // and 3 is deleted, 2 becomes current again.
    auto latest = latestBackup(*request.user);
    if (latest.empty()) fail(404, "M_NOT_FOUND", "No current backup version");
    Response r;
    r.json = versionJson(latest, request.user->backups[latest]);
    return r;
  });
  router.add("GET", "room_keys/version/{version}", [versionJson](Request& request) {
    auto it = request.user->backups.find(request.params[0]);
    if (it == request.user->backups.end()) fail(404, "M_NOT_FOUND", "Unknown backup version");
    Response r;
    r.json = versionJson(it->first, it->second);
    return r;
  });
  router.add("PUT", "room_keys/version/{version}", [&hs](Request& request) {
    auto it = request.user->backups.find(request.params[0]);
    if (it == request.user->backups.end()) fail(404, "M_NOT_FOUND", "Unknown backup version");
    const Json& body = request.json();
    // Only auth_data can be replaced. The algorithm must repeat the stored one, because the
    // sessions already in the backup were written for it.
    if (requireString(body, "algorithm") != it->second.algorithm) fail(400, "M_INVALID_PARAM", "Algorithm differs");
    // The version in the body is optional. It is compared as JSON with the text from the path, so
    // "3" matches and the number 3 does not.
    if (body.contains("version") && body["version"] != request.params[0]) fail(400, "M_INVALID_PARAM", "Version differs");
    if (!body.contains("auth_data") || !body["auth_data"].is_object()) fail(400, "M_MISSING_PARAM", "Missing auth_data");
    it->second.authData = body["auth_data"];
    hs.touchBackup(request.user->id, request.params[0]);
    return Response{};
  });
  router.add("DELETE", "room_keys/version/{version}", [&hs](Request& request) {
    // erase returns how many entries it removed, so 0 means the version did not exist. The
    // sessions go with it.
    if (!request.user->backups.erase(request.params[0])) fail(404, "M_NOT_FOUND", "Unknown backup version");
    hs.touchBackup(request.user->id, request.params[0]);
    return Response{};
  });

  // Finds the backup named in the query. Reading works on an existing version of whatever age,
  // writing only on the latest. With versions 1 and 2, reading 1 succeeds, while writing to 1
  // gives 403 with current_version "2". The returned pointer leads into the user's backups and is
  // valid only while that version exists.
  auto backupFor = [](Request& request, bool forWriting) -> std::pair<std::string, BackupVersion*> {
    const auto version = request.queryValue("version");
    if (version.empty()) fail(400, "M_MISSING_PARAM", "Missing version");
    auto it = request.user->backups.find(version);
    if (it == request.user->backups.end()) {
      if (forWriting) {
        auto latest = latestBackup(*request.user);
        throw MatrixError(403, "M_WRONG_ROOM_KEYS_VERSION", "Wrong backup version", {{"current_version", latest}});
      }
      fail(404, "M_NOT_FOUND", "Unknown backup version");
    }
    if (forWriting && version != latestBackup(*request.user)) {
      throw MatrixError(403, "M_WRONG_ROOM_KEYS_VERSION", "Wrong backup version",
                        {{"current_version", latestBackup(*request.user)}});
    }
    return {version, &it->second};
  };
  auto storeSessions = [](BackupVersion& backup, const std::string& roomId, const Json& sessions) {
    if (!sessions.is_object()) fail(400, "M_BAD_JSON", "sessions must be an object");
    for (const auto& [sessionId, data] : sessions.items()) {
      if (!data.is_object() || !data.contains("session_data")) fail(400, "M_BAD_JSON", "Bad key data");
      auto& stored = backup.keys[roomId];
      auto it = stored.find(sessionId);
      // A session not yet stored is always taken. One that is stored is replaced only by a better
      // key, so a poorer copy from another device cannot push out a good one.
      if (it == stored.end() || isBetterBackup(data, it->second)) stored[sessionId] = data;
    }
    // Goes up once per call, whether or not a session was replaced. An upload to room_keys/keys
    // with three rooms therefore raises it by 3.
    backup.etag++;
  };
  auto putAnswer = [](BackupVersion& backup) {
    Response r;
    r.json = {{"count", backupCount(backup)}, {"etag", std::to_string(backup.etag)}};
    return r;
  };
  router.add("PUT", "room_keys/keys", [&hs, backupFor, storeSessions, putAnswer](Request& request) {
    auto [version, backup] = backupFor(request, true);
    const Json& body = request.json();
    if (!body.contains("rooms") || !body["rooms"].is_object()) fail(400, "M_MISSING_PARAM", "Missing rooms");
    // A room without "sessions" is handled as an empty set and stores nothing.
    for (const auto& [roomId, room] : body["rooms"].items()) storeSessions(*backup, roomId, room.value("sessions", Json::object()));
    hs.touchBackup(request.user->id, version);
    return putAnswer(*backup);
  });
  router.add("PUT", "room_keys/keys/{roomId}", [&hs, backupFor, storeSessions, putAnswer](Request& request) {
    auto [version, backup] = backupFor(request, true);
    storeSessions(*backup, request.params[0], request.json().value("sessions", Json::object()));
    hs.touchBackup(request.user->id, version);
    return putAnswer(*backup);
  });
  router.add("PUT", "room_keys/keys/{roomId}/{sessionId}", [&hs, backupFor, storeSessions, putAnswer](Request& request) {
    auto [version, backup] = backupFor(request, true);
    // Wraps the single session as {sessionId: data}, so it passes the same checks and the same
    // better-key rule as the bulk uploads.
    storeSessions(*backup, request.params[0], Json{{request.params[1], request.json()}});
    hs.touchBackup(request.user->id, version);
    return putAnswer(*backup);
  });
  router.add("GET", "room_keys/keys", [backupFor](Request& request) {
    auto [version, backup] = backupFor(request, false);
    Json rooms = Json::object();
    for (const auto& [roomId, sessions] : backup->keys) rooms[roomId] = {{"sessions", sessions}};
    Response r;
    r.json = {{"rooms", rooms}};
    return r;
  });
  router.add("GET", "room_keys/keys/{roomId}", [backupFor](Request& request) {
    auto [version, backup] = backupFor(request, false);
    Json sessions = Json::object();
    auto it = backup->keys.find(request.params[0]);
    // An unknown room gives an empty set of sessions, while asking for one single session that
    // does not exist gives 404.
    if (it != backup->keys.end()) sessions = it->second;
    Response r;
    r.json = {{"sessions", sessions}};
    return r;
  });
  router.add("GET", "room_keys/keys/{roomId}/{sessionId}", [backupFor](Request& request) {
    auto [version, backup] = backupFor(request, false);
    auto room = backup->keys.find(request.params[0]);
    if (room == backup->keys.end() || !room->second.count(request.params[1])) fail(404, "M_NOT_FOUND", "No such key");
    Response r;
    // The session is known to exist here, so the [] lookup does not insert an empty entry.
    r.json = room->second[request.params[1]];
    return r;
  });
  // One handler serves the three DELETE routes and tells them apart by the number of path
  // parameters: none clears the backup, one removes a room, two remove a session. It uses the
  // reading rule of backupFor, so older versions are accepted too.
  auto deleteKeys = [&hs, backupFor, putAnswer](Request& request) {
    auto [version, backup] = backupFor(request, false);
    if (request.params.empty()) {
      backup->keys.clear();
    } else if (request.params.size() == 1) {
      backup->keys.erase(request.params[0]);
    } else if (auto room = backup->keys.find(request.params[0]); room != backup->keys.end()) {
      // Leaves the room in place even when this was its last session; backupCount then adds 0 for
      // it. A room or session that is not there is no error.
      room->second.erase(request.params[1]);
    }
    // Goes up even when nothing was removed, so a changed etag does not prove that the keys
    // differ.
    backup->etag++;
    hs.touchBackup(request.user->id, version);
    return putAnswer(*backup);
  };
  router.add("DELETE", "room_keys/keys", deleteKeys);
  router.add("DELETE", "room_keys/keys/{roomId}", deleteKeys);
  router.add("DELETE", "room_keys/keys/{roomId}/{sessionId}", deleteKeys);
}

}  // namespace brelo::devserver
