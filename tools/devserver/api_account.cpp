// Accounts: versions, login, registration with user-interactive auth, logout, whoami, capabilities,
// profiles, presence, devices, account data, tags, push rules, pushers, filters and the TURN answer.
#include <algorithm>
#include <cctype>

#include "api.h"

namespace brelo::devserver {

namespace {

// Accepts a name of 1 to 200 bytes made of lower-case ASCII letters, digits and . _ = - / +, so
// "alice.b" passes while "Alice" and an empty name fail. Callers that want to accept capitals must
// lower-case the name first, as POST register does.
bool validLocalpart(const std::string& localpart) {
  if (localpart.empty() || localpart.size() > 200) return false;
  return std::all_of(localpart.begin(), localpart.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '=' || c == '-' ||
           c == '/' || c == '+';
  });
}

// Builds the JSON body of a 401 answer, which tells the client which flows exist and which session
// to quote in its next request. The "completed" list is left out until at least one stage is done.
Json uiaBody(const Json& flows, const std::string& session, const std::set<std::string>& completed,
             const Json& params) {
  Json body = {{"flows", flows}, {"params", params}, {"session", session}};
  if (!completed.empty()) body["completed"] = completed;
  return body;
}

// Drops expired sessions and then adds a fresh one, so the table is pruned only when somebody
// starts a session. Because entries may be erased here, callers look their session up again by the
// returned id instead of keeping an earlier iterator.
std::string newSession(Homeserver& hs, const std::string& userId) {
  // Old sessions are forgotten after an hour.
  const auto now = nowMs();
  for (auto it = hs.uiaSessions.begin(); it != hs.uiaSessions.end();) {
    if (now - it->second.createdTs > 3600 * 1000) {
      // erase returns the iterator after the removed entry, which is why only the other branch
      // advances it.
      it = hs.uiaSessions.erase(it);
    } else {
      ++it;
    }
  }
  std::string id = randomString(24);
  // The user id ties the session to one account; registration passes an empty one because no
  // account exists yet. Both users of the table check this field, so a session started for one
  // purpose is not accepted for the other.
  hs.uiaSessions[id] = {{}, now, userId, Json::object()};
  return id;
}

// Whether one flow is fully completed.
bool flowDone(const Json& flows, const std::set<std::string>& completed) {
  for (const auto& flow : flows) {
    bool all = true;
    for (const auto& stage : flow["stages"]) all = all && completed.count(stage.get<std::string>());
    if (all) return true;
  }
  return false;
}

// Handlers use the returned user instead of looking up the path's id. It dereferences
// request.user, so it belongs only in routes that require a signed-in user.
User& requireSelf(Request& request, const std::string& userId) {
  if (userId != request.user->id) fail(403, "M_FORBIDDEN", "Cannot act for another user");
  return *request.user;
}

void checkType(const std::string& type) {
  if (type.empty()) fail(400, "M_INVALID_PARAM", "Empty type");
}

// Single write path for global and per-room account data, tags included. Every write takes a new
// stream position, even when the content is the same as before.
void putAccountData(Homeserver& hs, User& user, const std::string& roomId, const std::string& type, Json content) {
  // These two types have their own state elsewhere: push rules live in user.pushRules and reach
  // account data only through pushRulesChanged. A direct write would leave the two copies
  // disagreeing.
  if (type == "m.fully_read" || type == "m.push_rules") {
    fail(405, "M_BAD_JSON", "Cannot set " + type + " through this API");
  }
  // An empty room id selects the global data. The index operators create a missing entry, so a
  // first write and an overwrite take the same path.
  auto& entry = roomId.empty() ? user.accountData[type] : user.roomAccountData[roomId][type];
  entry.content = std::move(content);
  entry.stream = hs.nextStream();
  hs.touchUser(user.id);
  // onChange is an optional callback, so it is tested before the call. It comes last, when the new
  // content and its stream position are already in place.
  if (hs.onChange) hs.onChange();
}

// Copies the whole rule set into the m.push_rules account data under a new stream position. Each
// handler that edits user.pushRules must call this afterwards, or the account data keeps showing
// the old rules.
void pushRulesChanged(Homeserver& hs, User& user) {
  user.accountData["m.push_rules"] = {{{"global", user.pushRules}}, hs.nextStream()};
  hs.touchUser(user.id);
  if (hs.onChange) hs.onChange();
}

// An unknown kind ends the request with 400, while a missing rule gives null and leaves the choice
// to the caller. The pointer leads into the user's own rule list, so writes through it change the
// stored rule, and inserting into or erasing from that list makes it stale.
Json* findRule(User& user, const std::string& kind, const std::string& ruleId) {
  if (!user.pushRules.contains(kind)) fail(400, "M_INVALID_PARAM", "Unknown rule kind");
  for (auto& rule : user.pushRules[kind]) {
    if (rule["rule_id"] == ruleId) return &rule;
  }
  return nullptr;
}

// Propagates a profile change to the member events of the joined rooms.
void updateMemberEvents(Homeserver& hs, User& user) {
  // The current member content is copied and only the two profile fields are changed, so whatever
  // else the event holds is carried into the new one. Each joined room gets its own event, and a
  // refusal in one room does not stop the others.
  for (Room* room : hs.roomsOf(user.id, "join")) {
    Json content = *room->stateContent("m.room.member", user.id);
    content["displayname"] = user.displayName;
    // A cleared avatar removes the key altogether, whereas a cleared display name is sent as an
    // empty string.
    if (user.avatarUrl.empty()) {
      content.erase("avatar_url");
    } else {
      content["avatar_url"] = user.avatarUrl;
    }
    try {
      hs.sendEvent(*room, {{"type", "m.room.member"}, {"sender", user.id}, {"state_key", user.id}, {"content", content}});
    } catch (const MatrixError&) {
      // A room whose rules refuse the change keeps the old profile.
    }
  }
}

}  // namespace

// Handles one round of the exchange per call. A round either throws a 401 carrying the session and
// progress so far, or completes the flow and returns, after which the caller does the guarded
// work. Callers must therefore put it before their first change, since the client sends the whole
// request again for each round.
void requireUserInteractiveAuth(Homeserver& hs, Request& request) {
  const Json& body = request.json();
  Json flows = Json::array({{{"stages", {"m.login.password"}}}});
  // An account without a password could never pass the password stage, so it is offered the dummy
  // stage instead. The two branches below test the same condition, so a client cannot choose the
  // stage that was not offered.
  if (request.user->passwordHash.empty()) flows = Json::array({{{"stages", {"m.login.dummy"}}}});
  if (body.contains("auth") && !body["auth"].is_object()) fail(400, "M_BAD_JSON", "auth must be an object");
  if (!body.contains("auth")) {
    auto session = newSession(hs, request.user->id);
    throw MatrixError(401, "", "", uiaBody(flows, session, {}, Json::object()));
  }
  const Json& auth = body["auth"];
  std::string session = auth.value("session", "");
  auto it = hs.uiaSessions.find(session);
  // An unknown or expired session, or one started by another user, is replaced by a new one
  // instead of being refused. The stage sent with this request then counts towards the new
  // session, so a client that sends its password straight away can finish in one request.
  if (it == hs.uiaSessions.end() || it->second.userId != request.user->id) {
    session = newSession(hs, request.user->id);
    it = hs.uiaSessions.find(session);
  }
  UiaSession& state = it->second;
  const std::string type = auth.value("type", "");
  if (type == "m.login.password" && !request.user->passwordHash.empty()) {
    std::string userId;
    // The user may be named inside an "identifier" object or by a top-level "user"; the object
    // wins when both are present.
    if (auth.contains("identifier") && auth["identifier"].is_object()) {
      userId = hs.userIdFor(auth["identifier"].value("user", ""));
    } else {
      userId = hs.userIdFor(auth.value("user", ""));
    }
    // The named account must be the signed-in one: valid credentials of a different user fail here
    // too. The 401 keeps the same session, so the client can try again without starting over.
    if (userId != request.user->id || !hs.checkPassword(*request.user, auth.value("password", ""))) {
      Json extra = uiaBody(flows, session, state.completed, Json::object());
      throw MatrixError(401, "M_FORBIDDEN", "Invalid username or password", extra);
    }
    state.completed.insert("m.login.password");
  } else if (type == "m.login.dummy" && request.user->passwordHash.empty()) {
    state.completed.insert("m.login.dummy");
  } else if (!type.empty()) {
    // Reached by a stage that is not offered to this account. An empty type skips all three
    // branches and falls through to the check below, which answers with the current progress.
    Json extra = uiaBody(flows, session, state.completed, Json::object());
    throw MatrixError(401, "M_UNRECOGNIZED", "Unsupported authentication type", extra);
  }
  if (!flowDone(flows, state.completed)) {
    throw MatrixError(401, "", "", uiaBody(flows, session, state.completed, Json::object()));
  }
  // A finished session is removed, so it authorises one request only. The reference "state" points
  // into this entry and must not be used after this line.
  hs.uiaSessions.erase(it);
}

void addAccountRoutes(Router& router, Homeserver& hs) {
  // Registered under the api name "versions" instead of the default "client", and open without a
  // token so that a client can ask before it signs in.
  router.add(
      "GET", "versions",
      [](Request&) {
        Response r;
        r.json = {{"versions", {"r0.6.1", "v1.1", "v1.2", "v1.3", "v1.4", "v1.5", "v1.6", "v1.7", "v1.8", "v1.9",
                                "v1.10", "v1.11"}},
                  {"unstable_features", Json::object()}};
        return r;
      },
      Auth::None, "versions");

  router.add(
      "GET", "login",
      [](Request&) {
        Response r;
        r.json = {{"flows", Json::array({{{"type", "m.login.password"}}})}};
        return r;
      },
      Auth::None);

  router.add(
      "POST", "login",
      [&hs](Request& request) {
        const Json& body = request.json();
        const std::string type = requireString(body, "type");
        if (type != "m.login.password") fail(400, "M_UNKNOWN", "Unknown login type " + type);
        std::string user;
        // As in the interactive auth, the "identifier" object takes precedence over the top-level
        // "user". Only m.id.user is supported, so an identifier of another type is refused even if
        // a plain "user" is sent as well.
        if (body.contains("identifier") && body["identifier"].is_object()) {
          const Json& identifier = body["identifier"];
          if (identifier.value("type", "") != "m.id.user") fail(400, "M_UNKNOWN", "Unsupported identifier type");
          user = identifier.value("user", "");
        } else {
          user = body.value("user", "");
        }
        if (user.empty()) fail(400, "M_MISSING_PARAM", "Missing user");
        // The name is tried exactly as typed first, and the lower-cased form is only a fallback.
        User* found = hs.findUser(hs.userIdFor(user));
        if (!found) {
          // User ids are registered in lower case; a login typed with capitals finds them too.
          std::string lowered = user;
          std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
          found = hs.findUser(hs.userIdFor(lowered));
        }
        // The order matters: the null test must come before the account is dereferenced. An
        // unknown user, an account without a password and a wrong password all get the same 403,
        // so the answer does not tell which it was.
        if (!found || found->passwordHash.empty() || !hs.checkPassword(*found, body.value("password", ""))) {
          fail(403, "M_FORBIDDEN", "Invalid username or password");
        }
        std::string deviceId = body.value("device_id", "");
        auto token = hs.signIn(*found, deviceId, body.value("initial_device_display_name", ""));
        Response r;
        // The token table is keyed by the SHA-256 hex of the token, and the second half of its
        // value is the device id. Reading the id back from there gives the client the device the
        // token was recorded for, also when the request named none.
        r.json = {{"user_id", found->id},
                  {"access_token", token},
                  {"device_id", hs.tokens[sha256Hex(token)].second},
                  {"home_server", hs.serverName()}};
        return r;
      },
      Auth::None);

  router.add(
      "GET", "register/available",
      [&hs](Request& request) {
        auto username = request.queryValue("username");
        if (!validLocalpart(username)) fail(400, "M_INVALID_USERNAME", "Invalid user name");
        if (hs.findUser(hs.userIdFor(username))) fail(400, "M_USER_IN_USE", "User ID already taken");
        Response r;
        r.json = {{"available", true}};
        return r;
      },
      Auth::None);

  router.add(
      "GET", "register/m.login.registration_token/validity",
      [&hs](Request& request) {
        if (!request.hasQuery("token")) fail(400, "M_MISSING_PARAM", "Missing token");
        const auto& tokens = hs.options().registrationTokens;
        Response r;
        // With no registration tokens configured the search finds nothing, so any token is
        // reported as not valid.
        r.json = {{"valid", std::find(tokens.begin(), tokens.end(), request.queryValue("token")) != tokens.end()}};
        return r;
      },
      Auth::None);

  // Checks the name and password fields before the interactive stages, so a taken name is reported
  // before the client goes through them. The account is created only after the flow is complete,
  // and each round repeats the whole body.
  router.add(
      "POST", "register",
      [&hs](Request& request) {
        if (request.queryValue("kind", "user") == "guest") fail(403, "M_GUEST_ACCESS_FORBIDDEN", "Guest access is disabled");
        if (request.queryValue("kind", "user") != "user") fail(400, "M_INVALID_PARAM", "Unknown kind");
        const Json& body = request.json();
        std::string username = body.value("username", "");
        if (body.contains("username") && !body["username"].is_string()) fail(400, "M_INVALID_PARAM", "Bad username");
        // Lower-casing comes before validation, so "Alice" is checked and registered as "alice"
        // and not refused for its capital.
        std::transform(username.begin(), username.end(), username.begin(), [](unsigned char c) { return std::tolower(c); });
        if (!username.empty()) {
          if (!validLocalpart(username)) fail(400, "M_INVALID_USERNAME", "Invalid user name");
          if (hs.findUser(hs.userIdFor(username))) fail(400, "M_USER_IN_USE", "User ID already taken");
        }
        if (body.contains("password") && !body["password"].is_string()) fail(400, "M_INVALID_PARAM", "Bad password");

        const auto& tokens = hs.options().registrationTokens;
        // Configured tokens add a stage in front of the dummy one. Without them a single dummy
        // stage is enough, and the token stage is then refused as unsupported because it is in no
        // flow.
        Json flows = tokens.empty() ? Json::array({{{"stages", {"m.login.dummy"}}}})
                                    : Json::array({{{"stages", {"m.login.registration_token", "m.login.dummy"}}}});
        if (body.contains("auth") && !body["auth"].is_object()) fail(400, "M_BAD_JSON", "auth must be an object");
        if (!body.contains("auth")) {
          auto session = newSession(hs, "");
          throw MatrixError(401, "", "", uiaBody(flows, session, {}, Json::object()));
        }
        const Json& auth = body["auth"];
        std::string session = auth.value("session", "");
        auto it = hs.uiaSessions.find(session);
        // Registration sessions have an empty user id. A session that belongs to a signed-in
        // user's confirmation is treated like an unknown one and replaced.
        if (it == hs.uiaSessions.end() || !it->second.userId.empty()) {
          // A stage without a known session starts one.
          session = newSession(hs, "");
          it = hs.uiaSessions.find(session);
        }
        UiaSession& state = it->second;
        const std::string type = auth.value("type", "");
        bool allowed = false;
        // Collects whether the requested stage occurs in any offered flow. An empty type is let
        // through to the completion check, so a client can send just its session and get the
        // current progress back.
        for (const auto& flow : flows) {
          for (const auto& stage : flow["stages"]) allowed = allowed || stage == type;
        }
        if (!type.empty() && !allowed) {
          throw MatrixError(401, "M_UNRECOGNIZED", "Unsupported authentication stage",
                            uiaBody(flows, session, state.completed, Json::object()));
        }
        if (type == "m.login.registration_token") {
          std::string token = auth.value("token", "");
          if (std::find(tokens.begin(), tokens.end(), token) == tokens.end()) {
            throw MatrixError(401, "M_FORBIDDEN", "Invalid registration token",
                              uiaBody(flows, session, state.completed, Json::object()));
          }
          // Progress is stored in the session, not in the request. With tokens configured, the
          // first request completes the token stage and still gets a 401 listing it as completed;
          // a second one with the same session and the dummy stage then finishes the flow.
          state.completed.insert(type);
        } else if (type == "m.login.dummy") {
          // The dummy stage comes after the token when a token is asked for.
          if (!tokens.empty() && !state.completed.count("m.login.registration_token")) {
            throw MatrixError(401, "M_FORBIDDEN", "A registration token is needed first",
                              uiaBody(flows, session, state.completed, Json::object()));
          }
          state.completed.insert(type);
        }
        if (!flowDone(flows, state.completed)) {
          throw MatrixError(401, "", "", uiaBody(flows, session, state.completed, Json::object()));
        }
        // The session ends before the account is made, so it cannot be used for a second
        // registration. "state" refers to the erased entry and is not touched below.
        hs.uiaSessions.erase(it);
        // A client that gave no name gets a random one, "u" followed by a lower-cased random
        // string. The loop draws again until the name is free.
        if (username.empty()) {
          do {
            username = "u" + randomString(12);
            std::transform(username.begin(), username.end(), username.begin(),
                           [](unsigned char c) { return std::tolower(c); });
          } while (hs.findUser(hs.userIdFor(username)));
        }
        User& user = hs.createUser(username, body.value("password", ""));
        Response r;
        r.json = {{"user_id", user.id}};
        // With inhibit_login set the account is created without a device or token, and the answer
        // holds just the user id and server name.
        if (!body.value("inhibit_login", false)) {
          auto token = hs.signIn(user, body.value("device_id", ""), body.value("initial_device_display_name", ""));
          r.json["access_token"] = token;
          r.json["device_id"] = hs.tokens[sha256Hex(token)].second;
        }
        r.json["home_server"] = hs.serverName();
        return r;
      },
      Auth::None);

  // Signing out removes the device of the current token, not merely the token.
  router.add("POST", "logout", [&hs](Request& request) {
    hs.removeDevice(*request.user, request.device->id);
    return Response{};
  });
  router.add("POST", "logout/all", [&hs](Request& request) {
    std::vector<std::string> ids;
    // The ids are copied first because removing devices while walking the same map would
    // invalidate the loop's iterator.
    for (const auto& [id, device] : request.user->devices) ids.push_back(id);
    for (const auto& id : ids) hs.removeDevice(*request.user, id);
    return Response{};
  });

  router.add("GET", "account/whoami", [](Request& request) {
    Response r;
    r.json = {{"user_id", request.user->id}, {"is_guest", false}, {"device_id", request.device->id}};
    return r;
  });

  router.add("GET", "capabilities", [](Request&) {
    Json versions = Json::object();
    // Lists room versions "1" to "12" as stable. The keys are strings because JSON object keys
    // must be.
    for (int v = 1; v <= 12; ++v) versions[std::to_string(v)] = "stable";
    Response r;
    r.json = {{"capabilities",
               {{"m.change_password", {{"enabled", false}}},
                {"m.room_versions", {{"default", kDefaultRoomVersion}, {"available", versions}}},
                {"m.set_displayname", {{"enabled", true}}},
                {"m.set_avatar_url", {{"enabled", true}}},
                {"m.3pid_changes", {{"enabled", false}}},
                {"m.get_login_token", {{"enabled", false}}},
                {"m.profile_fields", {{"enabled", true}}}}}};
    return r;
  });

  // Profiles.
  auto profileOf = [&hs](const std::string& userId) -> User& {
    User* user = hs.findUser(userId);
    if (!user) fail(404, "M_NOT_FOUND", "Profile was not found");
    return *user;
  };
  // Empty names and avatars are left out, so a cleared field looks the same as one that was never
  // set. The single-field route builds on this and answers 404 in both cases.
  auto profileJson = [](const User& user) {
    Json out = Json::object();
    if (!user.avatarUrl.empty()) out["avatar_url"] = user.avatarUrl;
    if (!user.displayName.empty()) out["displayname"] = user.displayName;
    for (const auto& [key, value] : user.profileFields.items()) out[key] = value;
    return out;
  };
  router.add(
      "GET", "profile/{userId}",
      [profileOf, profileJson](Request& request) {
        Response r;
        r.json = profileJson(profileOf(request.params[0]));
        return r;
      },
      Auth::Optional);
  router.add(
      "GET", "profile/{userId}/{keyName}",
      [profileOf, profileJson](Request& request) {
        Json profile = profileJson(profileOf(request.params[0]));
        const auto& key = request.params[1];
        if (!profile.contains(key)) fail(404, "M_NOT_FOUND", "Profile field not found");
        Response r;
        r.json = {{key, profile[key]}};
        return r;
      },
      Auth::Optional);
  // The body must contain a member with the same name as the path's key; other members are
  // ignored. The display name and avatar have their own fields on the user and are passed on to
  // the joined rooms, while any other key is stored in profileFields.
  router.add("PUT", "profile/{userId}/{keyName}", [&hs](Request& request) {
    User& user = requireSelf(request, request.params[0]);
    const auto& key = request.params[1];
    const Json& body = request.json();
    if (!body.contains(key)) fail(400, "M_MISSING_PARAM", "Missing " + key);
    if (key.size() > 255) fail(400, "M_KEY_TOO_LARGE", "Key too long");
    if (key == "displayname" || key == "avatar_url") {
      if (!body[key].is_string()) fail(400, "M_INVALID_PARAM", key + " must be text");
      (key == "displayname" ? user.displayName : user.avatarUrl) = body[key].get<std::string>();
      updateMemberEvents(hs, user);
    } else {
      // The change is made on a copy and measured as serialised JSON, so a profile over 65536
      // bytes is refused with the stored fields unchanged. The limit covers all custom fields
      // together, not each one.
      Json candidate = user.profileFields;
      candidate[key] = body[key];
      if (candidate.dump().size() > 65536) fail(400, "M_PROFILE_TOO_LARGE", "Profile too large");
      user.profileFields = candidate;
    }
    hs.touchUser(request.user->id);
    return Response{};
  });
  // Deleting a field that is not set also succeeds. Only the display name and avatar cause new
  // member events.
  router.add("DELETE", "profile/{userId}/{keyName}", [&hs](Request& request) {
    User& user = requireSelf(request, request.params[0]);
    const auto& key = request.params[1];
    if (key == "displayname" || key == "avatar_url") {
      (key == "displayname" ? user.displayName : user.avatarUrl).clear();
      updateMemberEvents(hs, user);
    } else {
      user.profileFields.erase(key);
    }
    hs.touchUser(request.user->id);
    return Response{};
  });

  // Presence.
  router.add("GET", "presence/{userId}/status", [&hs](Request& request) {
    User* user = hs.findUser(request.params[0]);
    if (!user) fail(404, "M_NOT_FOUND", "Unknown user");
    Response r;
    r.json = {{"presence", user->presence}};
    // A zero timestamp means no activity was recorded, and the field is then omitted. The lower
    // bound of 0 keeps a clock that was set back from producing a negative age.
    if (user->lastActiveTs) r.json["last_active_ago"] = std::max<std::int64_t>(0, nowMs() - user->lastActiveTs);
    if (!user->statusMsg.empty()) r.json["status_msg"] = user->statusMsg;
    r.json["currently_active"] = user->presence == "online";
    return r;
  });
  router.add("PUT", "presence/{userId}/status", [&hs](Request& request) {
    User& user = requireSelf(request, request.params[0]);
    const Json& body = request.json();
    auto presence = requireString(body, "presence");
    if (presence != "online" && presence != "offline" && presence != "unavailable") {
      fail(400, "M_INVALID_PARAM", "Unknown presence");
    }
    user.presence = presence;
    // A request without status_msg keeps the earlier message; clearing it takes an explicit empty
    // string.
    if (body.contains("status_msg") && body["status_msg"].is_string()) user.statusMsg = body["status_msg"];
    user.lastActiveTs = nowMs();
    // The new stream position marks this presence as changed, so it has to be assigned before
    // onChange announces the change.
    user.presenceStream = hs.nextStream();
    hs.touchUser(request.user->id);
    if (hs.onChange) hs.onChange();
    return Response{};
  });

  // Devices.
  auto deviceJson = [](const Device& device) {
    Json out = {{"device_id", device.id}, {"last_seen_ts", device.lastSeenTs}};
    if (!device.displayName.empty()) out["display_name"] = device.displayName;
    return out;
  };
  router.add("GET", "devices", [deviceJson](Request& request) {
    Json list = Json::array();
    for (const auto& [id, device] : request.user->devices) list.push_back(deviceJson(device));
    Response r;
    r.json = {{"devices", list}};
    return r;
  });
  router.add("GET", "devices/{deviceId}", [deviceJson](Request& request) {
    auto it = request.user->devices.find(request.params[0]);
    if (it == request.user->devices.end()) fail(404, "M_NOT_FOUND", "Unknown device");
    Response r;
    r.json = deviceJson(it->second);
    return r;
  });
  router.add("PUT", "devices/{deviceId}", [&hs](Request& request) {
    auto it = request.user->devices.find(request.params[0]);
    if (it == request.user->devices.end()) fail(404, "M_NOT_FOUND", "Unknown device");
    const Json& body = request.json();
    if (body.contains("display_name") && body["display_name"].is_string()) {
      it->second.displayName = body["display_name"];
      // The device list is marked as changed only when a name was actually sent; a body without a
      // text display_name succeeds and changes nothing.
      hs.markDeviceListChanged(*request.user);
    }
    return Response{};
  });
  router.add("DELETE", "devices/{deviceId}", [&hs](Request& request) {
    // The device is looked up before the interactive auth, so an unknown id gives 404 at once and
    // no session is started for it.
    if (!request.user->devices.count(request.params[0])) fail(404, "M_NOT_FOUND", "Unknown device");
    requireUserInteractiveAuth(hs, request);
    hs.removeDevice(*request.user, request.params[0]);
    return Response{};
  });
  router.add("POST", "delete_devices", [&hs](Request& request) {
    const Json& body = request.json();
    if (!body.contains("devices") || !body["devices"].is_array()) fail(400, "M_MISSING_PARAM", "Missing devices");
    // The list's shape is checked first, and nothing is removed until this returns. On the first
    // round it throws the 401, and the client repeats the body with "auth" added.
    requireUserInteractiveAuth(hs, request);
    for (const auto& id : body["devices"]) {
      // Entries that are not strings are skipped and do not fail the request.
      if (id.is_string()) hs.removeDevice(*request.user, id);
    }
    return Response{};
  });

  // Account data and tags.
  router.add("GET", "user/{userId}/account_data/{type}", [](Request& request) {
    User& user = requireSelf(request, request.params[0]);
    auto it = user.accountData.find(request.params[1]);
    // Account data that was never set gives 404, not an empty object, so a client can tell the two
    // apart.
    if (it == user.accountData.end()) fail(404, "M_NOT_FOUND", "Account data not found");
    Response r;
    r.json = it->second.content;
    return r;
  });
  router.add("PUT", "user/{userId}/account_data/{type}", [&hs](Request& request) {
    User& user = requireSelf(request, request.params[0]);
    checkType(request.params[1]);
    // The empty room id makes putAccountData write to the global data.
    putAccountData(hs, user, "", request.params[1], request.json());
    return Response{};
  });
  router.add("GET", "user/{userId}/rooms/{roomId}/account_data/{type}", [&hs](Request& request) {
    User& user = requireSelf(request, request.params[0]);
    // The room is checked before the index operator below, which would otherwise create an entry
    // for whatever id the path names.
    hs.requireRoom(request.params[1]);
    auto& entries = user.roomAccountData[request.params[1]];
    auto it = entries.find(request.params[2]);
    if (it == entries.end()) fail(404, "M_NOT_FOUND", "Room account data not found");
    Response r;
    r.json = it->second.content;
    return r;
  });
  router.add("PUT", "user/{userId}/rooms/{roomId}/account_data/{type}", [&hs](Request& request) {
    User& user = requireSelf(request, request.params[0]);
    hs.requireRoom(request.params[1]);
    checkType(request.params[2]);
    putAccountData(hs, user, request.params[1], request.params[2], request.json());
    return Response{};
  });
  router.add("GET", "user/{userId}/rooms/{roomId}/tags", [](Request& request) {
    User& user = requireSelf(request, request.params[0]);
    // A room without tags answers with an empty object, unlike the account data routes, which
    // answer 404.
    Json tags = Json::object();
    auto& entries = user.roomAccountData[request.params[1]];
    auto it = entries.find("m.tag");
    if (it != entries.end()) tags = objectOrEmpty(objectAt(it->second.content, "tags"));
    Response r;
    r.json = {{"tags", tags}};
    return r;
  });
  router.add("PUT", "user/{userId}/rooms/{roomId}/tags/{tag}", [&hs](Request& request) {
    User& user = requireSelf(request, request.params[0]);
    hs.requireRoom(request.params[1]);
    const Json& body = request.json();
    if (body.contains("order") && !body["order"].is_number()) fail(400, "M_INVALID_PARAM", "order must be a number");
    auto& entries = user.roomAccountData[request.params[1]];
    // Tags are stored together in one m.tag entry, so adding one means copying the content,
    // changing the copy and writing it back whole. With {"tags":{"a":{}}} stored, putting "b"
    // yields both "a" and "b"; starting from an empty object would lose "a".
    Json content = entries.count("m.tag") ? entries["m.tag"].content : Json{{"tags", Json::object()}};
    // The request body itself becomes the tag's value, so any members besides "order" are kept
    // too.
    content["tags"][request.params[2]] = body;
    putAccountData(hs, user, request.params[1], "m.tag", content);
    return Response{};
  });
  router.add("DELETE", "user/{userId}/rooms/{roomId}/tags/{tag}", [&hs](Request& request) {
    User& user = requireSelf(request, request.params[0]);
    auto& entries = user.roomAccountData[request.params[1]];
    Json content = entries.count("m.tag") ? entries["m.tag"].content : Json{{"tags", Json::object()}};
    // Erasing a tag that is not there does nothing, but the content is still written back under a
    // new stream position.
    content["tags"].erase(request.params[2]);
    putAccountData(hs, user, request.params[1], "m.tag", content);
    return Response{};
  });

  // Filters.
  router.add("POST", "user/{userId}/filter", [&hs](Request& request) {
    User& user = requireSelf(request, request.params[0]);
    checkFilter(request.json());
    // The id is the number of filters stored so far: the first gets "0", the next "1". This stays
    // unique only as long as filters are never removed, since a smaller count would reuse an
    // existing id.
    std::string id = std::to_string(user.filters.size());
    user.filters[id] = request.json();
    hs.touchUser(request.user->id);
    Response r;
    r.json = {{"filter_id", id}};
    return r;
  });
  router.add("GET", "user/{userId}/filter/{filterId}", [](Request& request) {
    User& user = requireSelf(request, request.params[0]);
    auto it = user.filters.find(request.params[1]);
    if (it == user.filters.end()) fail(404, "M_NOT_FOUND", "Unknown filter");
    Response r;
    r.json = it->second;
    return r;
  });

  // Push rules.
  router.add("GET", "pushrules/", [](Request& request) {
    Response r;
    r.json = {{"global", request.user->pushRules}};
    return r;
  });
  router.add("GET", "pushrules/global/", [](Request& request) {
    Response r;
    r.json = request.user->pushRules;
    return r;
  });
  router.add("GET", "pushrules/global/{kind}/{ruleId}", [](Request& request) {
    Json* rule = findRule(*request.user, request.params[0], request.params[1]);
    if (!rule) fail(404, "M_NOT_FOUND", "Unknown push rule");
    Response r;
    r.json = *rule;
    return r;
  });
  router.add("DELETE", "pushrules/global/{kind}/{ruleId}", [&hs](Request& request) {
    Json* rule = findRule(*request.user, request.params[0], request.params[1]);
    if (!rule) fail(404, "M_NOT_FOUND", "Unknown push rule");
    // Server-default rules can be switched off through the enabled route but not deleted.
    if (rule->value("default", false)) fail(400, "M_INVALID_PARAM", "Cannot delete a server-default rule");
    auto& list = request.user->pushRules[request.params[0]];
    // Erasing from a JSON array takes an index, which the pointer from findRule does not give, so
    // the rule is searched for again. The loop must stop after the erase because the later
    // elements have moved.
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (list[i]["rule_id"] == request.params[1]) {
        list.erase(i);
        break;
      }
    }
    pushRulesChanged(hs, *request.user);
    return Response{};
  });
  // Creates or replaces a user rule. The body is checked completely before the list is touched, so
  // a refused request leaves the rules as they were.
  router.add("PUT", "pushrules/global/{kind}/{ruleId}", [&hs](Request& request) {
    const auto& kind = request.params[0];
    const auto& ruleId = request.params[1];
    // Ids that begin with a dot are reserved for the server's own rules, such as .m.rule.master.
    if (!ruleId.empty() && ruleId[0] == '.') fail(400, "M_INVALID_PARAM", "Cannot change a server-default rule");
    const Json& body = request.json();
    if (!body.contains("actions") || !body["actions"].is_array()) fail(400, "M_MISSING_PARAM", "Missing actions");
    findRule(*request.user, kind, ruleId);  // checks the kind
    Json rule = {{"rule_id", ruleId}, {"default", false}, {"enabled", true}, {"actions", body["actions"]}};
    // An action is either a string such as "notify" or an object with a text set_tweak, such as
    // {"set_tweak":"sound"}.
    for (const auto& action : body["actions"]) {
      if (!action.is_string() && !(action.is_object() && matrix::stringPtrAt(action, "set_tweak"))) {
        fail(400, "M_BAD_JSON", "An action is a name or a tweak");
      }
    }
    // Content rules need a pattern, and override and underride rules carry conditions. Other kinds
    // store just the common fields, and any further members of the body are dropped.
    if (kind == "content") {
      if (!body.contains("pattern")) fail(400, "M_MISSING_PARAM", "Missing pattern");
      if (!body["pattern"].is_string()) fail(400, "M_BAD_JSON", "pattern must be text");
      rule["pattern"] = body["pattern"];
    } else if (kind == "override" || kind == "underride") {
      if (body.contains("conditions") && !body["conditions"].is_array()) fail(400, "M_BAD_JSON", "conditions must be a list");
      rule["conditions"] = arrayOrEmpty(arrayAt(body, "conditions"));
    }
    auto& list = request.user->pushRules[kind];
    // Existing rule: replace in place; otherwise place before/after or at the front of the user rules.
    for (auto& existing : list) {
      if (existing["rule_id"] == ruleId) {
        // Replacing a rule keeps its enabled state, so a rule the user switched off stays off when
        // its actions are edited. It also keeps its place: "before" and "after" have no effect on
        // an existing rule.
        rule["enabled"] = existing.value("enabled", true);
        existing = rule;
        pushRulesChanged(hs, *request.user);
        return Response{};
      }
    }
    // A new rule goes before the server's rules of its kind; only the master rule stays above it.
    std::size_t position = kind == "override" && !list.empty() && list[0]["rule_id"] == ".m.rule.master" ? 1 : 0;
    // Turns a query parameter into the index of the rule it names. An absent parameter gives no
    // value and keeps the default position, while a name that is not in this kind's list ends the
    // request with 404.
    auto anchor = [&](const std::string& key) -> std::optional<std::size_t> {
      if (!request.hasQuery(key)) return std::nullopt;
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i]["rule_id"] == request.queryValue(key)) return i;
      }
      fail(404, "M_NOT_FOUND", "Unknown anchor rule");
    };
    if (auto before = anchor("before")) position = *before;
    // With rules [A, B], before=B gives position 1 and after=B gives 2, the end of the list. When
    // both are sent, both must exist and "after" decides, being applied last.
    if (auto after = anchor("after")) position = *after + 1;
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(position), rule);
    pushRulesChanged(hs, *request.user);
    return Response{};
  });
  router.add("GET", "pushrules/global/{kind}/{ruleId}/enabled", [](Request& request) {
    Json* rule = findRule(*request.user, request.params[0], request.params[1]);
    if (!rule) fail(404, "M_NOT_FOUND", "Unknown push rule");
    Response r;
    r.json = {{"enabled", rule->value("enabled", true)}};
    return r;
  });
  router.add("PUT", "pushrules/global/{kind}/{ruleId}/enabled", [&hs](Request& request) {
    Json* rule = findRule(*request.user, request.params[0], request.params[1]);
    if (!rule) fail(404, "M_NOT_FOUND", "Unknown push rule");
    const Json& body = request.json();
    if (!body.contains("enabled") || !body["enabled"].is_boolean()) fail(400, "M_MISSING_PARAM", "Missing enabled");
    (*rule)["enabled"] = body["enabled"];
    pushRulesChanged(hs, *request.user);
    return Response{};
  });
  router.add("GET", "pushrules/global/{kind}/{ruleId}/actions", [](Request& request) {
    Json* rule = findRule(*request.user, request.params[0], request.params[1]);
    if (!rule) fail(404, "M_NOT_FOUND", "Unknown push rule");
    Response r;
    r.json = {{"actions", (*rule)["actions"]}};
    return r;
  });
  router.add("PUT", "pushrules/global/{kind}/{ruleId}/actions", [&hs](Request& request) {
    Json* rule = findRule(*request.user, request.params[0], request.params[1]);
    if (!rule) fail(404, "M_NOT_FOUND", "Unknown push rule");
    const Json& body = request.json();
    if (!body.contains("actions") || !body["actions"].is_array()) fail(400, "M_MISSING_PARAM", "Missing actions");
    (*rule)["actions"] = body["actions"];
    pushRulesChanged(hs, *request.user);
    return Response{};
  });

  // Pushers.
  router.add("GET", "pushers", [](Request& request) {
    Response r;
    r.json = {{"pushers", request.user->pushers}};
    return r;
  });
  router.add("POST", "pushers/set", [&hs](Request& request) {
    const Json& body = request.json();
    const std::string pushkey = requireString(body, "pushkey");
    const std::string appId = requireString(body, "app_id");
    auto& pushers = request.user->pushers;
    // An explicit null "kind" asks for removal; a missing "kind" does not, and fails the
    // required-field check below.
    const bool remove = body.contains("kind") && body["kind"].is_null();
    // A pusher is identified by its app id and push key: setting it again replaces it. (Without
    // "append", other users' pushers of the same key would go too; this server has no push gateway
    // traffic to keep apart, and each user only lists their own.)
    pushers.erase(std::remove_if(pushers.begin(), pushers.end(),
                                 [&](const Json& p) { return p["pushkey"] == pushkey && p["app_id"] == appId; }),
                  pushers.end());
    if (!remove) {
      // These fields are needed only when a pusher is set, so a removal request can consist of the
      // push key, the app id and the null kind.
      for (const char* key : {"kind", "app_display_name", "device_display_name", "lang"}) requireString(body, key);
      if (!body.contains("data") || !body["data"].is_object()) fail(400, "M_MISSING_PARAM", "Missing data");
      Json pusher = {{"pushkey", pushkey},
                     {"kind", body["kind"]},
                     {"app_id", appId},
                     {"app_display_name", body["app_display_name"]},
                     {"device_display_name", body["device_display_name"]},
                     {"lang", body["lang"]},
                     {"data", body["data"]}};
      // The optional tag is copied only when sent, so the listing does not show a null for pushers
      // without one.
      if (body.contains("profile_tag")) pusher["profile_tag"] = body["profile_tag"];
      pushers.push_back(pusher);
    }
    hs.touchUser(request.user->id);
    return Response{};
  });

  // TURN: a static answer from the options.
  router.add("GET", "voip/turnServer", [&hs](Request&) {
    const auto& options = hs.options();
    Response r;
    r.json = {{"username", options.turnUsername},
              {"password", options.turnPassword},
              {"uris", options.turnUris},
              {"ttl", 86400}};
    return r;
  });
}

}  // namespace brelo::devserver
