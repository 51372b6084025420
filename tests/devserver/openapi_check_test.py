"""Checks the answers of the devserver's main endpoints against the OpenAPI definitions of the
Matrix client-server API (the copy whose folder is given on the command line)."""

import base64
import os
import sys
import urllib.parse

import jsonschema
import yaml

from devserver_process import DevServer

_documents = {}


def load(path):
    if path not in _documents:
        with open(path, encoding="utf-8") as handle:
            _documents[path] = yaml.safe_load(handle)
    return _documents[path]


def resolve(node, base, depth=0):
    """Inlines every $ref (into other files and into the same document)."""
    if depth > 60:
        return {}
    if isinstance(node, dict):
        if "$ref" in node:
            ref = node["$ref"]
            file_part, _, pointer = ref.partition("#")
            target_file = os.path.normpath(os.path.join(os.path.dirname(base), file_part)) if file_part else base
            target = load(target_file)
            for part in [p for p in pointer.split("/") if p]:
                target = target[part]
            resolved = resolve(target, target_file, depth + 1)
            siblings = {k: resolve(v, base, depth + 1) for k, v in node.items() if k != "$ref"}
            if isinstance(resolved, dict):
                merged = dict(resolved)
                merged.update({k: v for k, v in siblings.items() if k not in ("description", "title")})
                return merged
            return resolved
        return {k: resolve(v, base, depth + 1) for k, v in node.items()}
    if isinstance(node, list):
        return [resolve(item, base, depth + 1) for item in node]
    return node


class Checker:
    def __init__(self, api_folder):
        self.folder = api_folder
        self.checked = 0
        self.failures = []

    def schema(self, file_name, template, method, status):
        path = os.path.join(self.folder, file_name)
        document = load(path)
        operation = document["paths"][template][method.lower()]
        responses = operation["responses"]
        response = resolve(responses[str(status)] if str(status) in responses else responses[status], path)
        return response["content"]["application/json"]["schema"]

    def check(self, file_name, template, method, status, answer):
        actual_status, body = answer
        where = "%s %s %s" % (method, template, file_name)
        if actual_status != status:
            self.failures.append("%s: status %s, expected %s: %r" % (where, actual_status, status, body))
            return body
        schema = self.schema(file_name, template, method, status)
        validator = jsonschema.Draft202012Validator(schema)
        errors = sorted(validator.iter_errors(body), key=lambda e: list(e.path))
        for error in errors[:5]:
            self.failures.append("%s: %s at %s" % (where, error.message, "/".join(map(str, error.path))))
        self.checked += 1
        return body


def q(value):
    return urllib.parse.quote(value, safe="")


def run(program, spec_folder):
    api = os.path.join(spec_folder, "data", "api", "client-server")
    c = Checker(api)
    V3 = "/_matrix/client/v3"
    with DevServer(program, extra=["--server-rooms"]) as server:
        req = server.request
        c.check("versions.yaml", "/versions", "GET", 200, req("GET", "/_matrix/client/versions"))
        c.check("login.yaml", "/login", "GET", 200, req("GET", V3 + "/login"))
        c.check("registration.yaml", "/register", "POST", 401,
                req("POST", V3 + "/register", {"username": "ana", "password": "pw"}))
        c.check("registration.yaml", "/register", "POST", 400,
                req("POST", V3 + "/register", {"username": "Bad Name!", "password": "pw"}))
        ana = server.register("ana", "pw")
        server.register("bob", "pw")
        c.check("registration.yaml", "/register/available", "GET", 200,
                req("GET", V3 + "/register/available?username=carol"))
        login = c.check("login.yaml", "/login", "POST", 200,
                        req("POST", V3 + "/login", {"type": "m.login.password",
                                                    "identifier": {"type": "m.id.user", "user": "bob"},
                                                    "password": "pw"}))
        c.check("login.yaml", "/login", "POST", 403,
                req("POST", V3 + "/login", {"type": "m.login.password", "identifier": {"type": "m.id.user", "user": "bob"},
                                            "password": "wrong"}))
        a = ana["access_token"]
        b = login["access_token"]
        c.check("whoami.yaml", "/account/whoami", "GET", 200, req("GET", V3 + "/account/whoami", token=a))
        c.check("capabilities.yaml", "/capabilities", "GET", 200, req("GET", V3 + "/capabilities", token=a))
        c.check("profile.yaml", "/profile/{userId}/{keyName}", "PUT", 200,
                req("PUT", V3 + "/profile/%s/fr.levarlette.version" % q("@ana:localhost"),
                    {"fr.levarlette.version": "1.0"}, token=a))
        c.check("profile.yaml", "/profile/{userId}", "GET", 200, req("GET", V3 + "/profile/%s" % q("@ana:localhost")))
        c.check("profile.yaml", "/profile/{userId}/{keyName}", "GET", 200,
                req("GET", V3 + "/profile/%s/displayname" % q("@ana:localhost")))
        c.check("presence.yaml", "/presence/{userId}/status", "PUT", 200,
                req("PUT", V3 + "/presence/%s/status" % q("@ana:localhost"), {"presence": "online"}, token=a))
        c.check("presence.yaml", "/presence/{userId}/status", "GET", 200,
                req("GET", V3 + "/presence/%s/status" % q("@ana:localhost"), token=b))
        c.check("voip.yaml", "/voip/turnServer", "GET", 200, req("GET", V3 + "/voip/turnServer", token=a))
        c.check("users.yaml", "/user_directory/search", "POST", 200,
                req("POST", V3 + "/user_directory/search", {"search_term": "bo", "limit": 5}, token=a))
        c.check("users.yaml", "/user_directory/search", "POST", 200,
                req("POST", V3 + "/user_directory/search", {"search_term": "zzz"}, token=a))

        room = c.check("create_room.yaml", "/createRoom", "POST", 200,
                       req("POST", V3 + "/createRoom", {"preset": "private_chat", "name": "Salon",
                                                        "invite": ["@bob:localhost"], "is_direct": True}, token=a))
        room_id = room["room_id"]
        r = q(room_id)
        c.check("joining.yaml", "/rooms/{roomId}/join", "POST", 200, req("POST", V3 + "/rooms/%s/join" % r, {}, token=b))
        c.check("directory.yaml", "/directory/room/{roomAlias}", "GET", 200,
                req("GET", V3 + "/directory/room/%s" % q("#varlette:localhost"), token=a))
        c.check("directory.yaml", "/directory/room/{roomAlias}", "GET", 404,
                req("GET", V3 + "/directory/room/%s" % q("#nothing:localhost"), token=a))
        sent = c.check("room_send.yaml", "/rooms/{roomId}/send/{eventType}/{txnId}", "PUT", 200,
                       req("PUT", V3 + "/rooms/%s/send/m.room.message/t1" % r, {"msgtype": "m.text", "body": "un"},
                           token=a))
        first = sent["event_id"]
        for i in range(3):
            req("PUT", V3 + "/rooms/%s/send/m.room.message/n%d" % (r, i), {"msgtype": "m.text", "body": str(i)}, token=b)
        c.check("room_send.yaml", "/rooms/{roomId}/send/{eventType}/{txnId}", "PUT", 200,
                req("PUT", V3 + "/rooms/%s/send/m.reaction/r1" % r,
                    {"m.relates_to": {"rel_type": "m.annotation", "event_id": first, "key": "+1"}}, token=b))
        c.check("room_state.yaml", "/rooms/{roomId}/state/{eventType}/{stateKey}", "PUT", 200,
                req("PUT", V3 + "/rooms/%s/state/m.room.topic/" % r, {"topic": "Sujet"}, token=a))
        c.check("room_state.yaml", "/rooms/{roomId}/state/{eventType}/{stateKey}", "PUT", 403,
                req("PUT", V3 + "/rooms/%s/state/m.room.power_levels/" % r, {"users": {"@bob:localhost": 100}}, token=b))
        c.check("rooms.yaml", "/rooms/{roomId}/state/{eventType}/{stateKey}", "GET", 200,
                req("GET", V3 + "/rooms/%s/state/m.room.name/" % r, token=b))
        c.check("rooms.yaml", "/rooms/{roomId}/state", "GET", 200, req("GET", V3 + "/rooms/%s/state" % r, token=b))
        c.check("rooms.yaml", "/rooms/{roomId}/event/{eventId}", "GET", 200,
                req("GET", V3 + "/rooms/%s/event/%s" % (r, q(first)), token=b))
        c.check("rooms.yaml", "/rooms/{roomId}/event/{eventId}", "GET", 404,
                req("GET", V3 + "/rooms/%s/event/%s" % (r, q("$missing")), token=b))
        c.check("rooms.yaml", "/rooms/{roomId}/members", "GET", 200, req("GET", V3 + "/rooms/%s/members" % r, token=b))
        c.check("rooms.yaml", "/rooms/{roomId}/joined_members", "GET", 200,
                req("GET", V3 + "/rooms/%s/joined_members" % r, token=b))
        page = c.check("message_pagination.yaml", "/rooms/{roomId}/messages", "GET", 200,
                       req("GET", V3 + "/rooms/%s/messages?dir=b&limit=3" % r, token=b))
        c.check("message_pagination.yaml", "/rooms/{roomId}/messages", "GET", 200,
                req("GET", V3 + "/rooms/%s/messages?dir=b&limit=3&from=%s" % (r, page["end"]), token=b))
        c.check("event_context.yaml", "/rooms/{roomId}/context/{eventId}", "GET", 200,
                req("GET", V3 + "/rooms/%s/context/%s?limit=4" % (r, q(first)), token=b))
        c.check("relations.yaml", "/rooms/{roomId}/relations/{eventId}", "GET", 200,
                req("GET", "/_matrix/client/v1/rooms/%s/relations/%s" % (r, q(first)), token=b))
        c.check("relations.yaml", "/rooms/{roomId}/relations/{eventId}/{relType}/{eventType}", "GET", 200,
                req("GET", "/_matrix/client/v1/rooms/%s/relations/%s/m.annotation/m.reaction" % (r, q(first)), token=b))
        c.check("redaction.yaml", "/rooms/{roomId}/redact/{eventId}/{txnId}", "PUT", 200,
                req("PUT", V3 + "/rooms/%s/redact/%s/x1" % (r, q(first)), {"reason": "oops"}, token=a))
        c.check("receipts.yaml", "/rooms/{roomId}/receipt/{receiptType}/{eventId}", "POST", 200,
                req("POST", V3 + "/rooms/%s/receipt/m.read/%s" % (r, q(first)), {}, token=b))
        c.check("read_markers.yaml", "/rooms/{roomId}/read_markers", "POST", 200,
                req("POST", V3 + "/rooms/%s/read_markers" % r, {"m.fully_read": first}, token=b))
        c.check("typing.yaml", "/rooms/{roomId}/typing/{userId}", "PUT", 200,
                req("PUT", V3 + "/rooms/%s/typing/%s" % (r, q("@bob:localhost")), {"typing": True, "timeout": 5000},
                    token=b))
        c.check("account-data.yaml", "/user/{userId}/account_data/{type}", "PUT", 200,
                req("PUT", V3 + "/user/%s/account_data/fr.levarlette.nest" % q("@ana:localhost"), {"hidden": False},
                    token=a))
        c.check("tags.yaml", "/user/{userId}/rooms/{roomId}/tags/{tag}", "PUT", 200,
                req("PUT", V3 + "/user/%s/rooms/%s/tags/m.favourite" % (q("@ana:localhost"), r), {"order": 0.5}, token=a))
        c.check("tags.yaml", "/user/{userId}/rooms/{roomId}/tags", "GET", 200,
                req("GET", V3 + "/user/%s/rooms/%s/tags" % (q("@ana:localhost"), r), token=a))
        c.check("pushrules.yaml", "/pushrules/", "GET", 200, req("GET", V3 + "/pushrules/", token=a))
        c.check("pusher.yaml", "/pushers", "GET", 200, req("GET", V3 + "/pushers", token=a))
        c.check("list_joined_rooms.yaml", "/joined_rooms", "GET", 200, req("GET", V3 + "/joined_rooms", token=a))
        sync = c.check("sync.yaml", "/sync", "GET", 200, req("GET", V3 + "/sync", token=a))
        req("PUT", V3 + "/rooms/%s/send/m.room.message/t2" % r, {"msgtype": "m.text", "body": "deux"}, token=b)
        c.check("sync.yaml", "/sync", "GET", 200,
                req("GET", V3 + "/sync?since=%s&timeout=0" % sync["next_batch"], token=a))

        # Keys.
        device = ana["device_id"]
        ed = base64.b64encode(b"e" * 32).decode().rstrip("=")
        cv = base64.b64encode(b"c" * 32).decode().rstrip("=")
        keys = {"user_id": "@ana:localhost", "device_id": device,
                "algorithms": ["m.olm.v1.curve25519-aes-sha2", "m.megolm.v1.aes-sha2"],
                "keys": {"curve25519:" + device: cv, "ed25519:" + device: ed},
                "signatures": {"@ana:localhost": {"ed25519:" + device: "sig"}}}
        c.check("keys.yaml", "/keys/upload", "POST", 200,
                req("POST", V3 + "/keys/upload", {"device_keys": keys,
                                                  "one_time_keys": {"signed_curve25519:AAAA": {"key": cv, "signatures": {}}},
                                                  "fallback_keys": {"signed_curve25519:BBBB": {"key": cv, "fallback": True,
                                                                                               "signatures": {}}}},
                    token=a))
        c.check("keys.yaml", "/keys/query", "POST", 200,
                req("POST", V3 + "/keys/query", {"device_keys": {"@ana:localhost": []}}, token=b))
        c.check("keys.yaml", "/keys/claim", "POST", 200,
                req("POST", V3 + "/keys/claim", {"one_time_keys": {"@ana:localhost": {device: "signed_curve25519"}}},
                    token=b))
        c.check("keys.yaml", "/keys/changes", "GET", 200,
                req("GET", V3 + "/keys/changes?from=s1&to=%s" % sync["next_batch"], token=b))
        c.check("to_device.yaml", "/sendToDevice/{eventType}/{txnId}", "PUT", 200,
                req("PUT", V3 + "/sendToDevice/m.test/1", {"messages": {"@ana:localhost": {"*": {"a": 1}}}}, token=b))
        c.check("device_management.yaml", "/devices", "GET", 200, req("GET", V3 + "/devices", token=a))
        c.check("device_management.yaml", "/devices/{deviceId}", "GET", 200,
                req("GET", V3 + "/devices/%s" % q(device), token=a))
        c.check("device_management.yaml", "/devices/{deviceId}", "DELETE", 401,
                req("DELETE", V3 + "/devices/%s" % q(device), {}, token=a))
        c.check("key_backup.yaml", "/room_keys/version", "POST", 200,
                req("POST", V3 + "/room_keys/version", {"algorithm": "m.megolm_backup.v1.curve25519-aes-sha2",
                                                        "auth_data": {"public_key": cv}}, token=a))
        c.check("key_backup.yaml", "/room_keys/version", "GET", 200, req("GET", V3 + "/room_keys/version", token=a))
        c.check("key_backup.yaml", "/room_keys/keys/{roomId}/{sessionId}", "PUT", 200,
                req("PUT", V3 + "/room_keys/keys/%s/sess?version=1" % r,
                    {"first_message_index": 0, "forwarded_count": 0, "is_verified": False,
                     "session_data": {"ephemeral": cv, "ciphertext": "x", "mac": "y"}}, token=a))
        c.check("key_backup.yaml", "/room_keys/keys", "GET", 200, req("GET", V3 + "/room_keys/keys?version=1", token=a))
        c.check("key_backup.yaml", "/room_keys/keys/{roomId}/{sessionId}", "PUT", 403,
                req("PUT", V3 + "/room_keys/keys/%s/sess?version=7" % r,
                    {"first_message_index": 0, "forwarded_count": 0, "is_verified": False,
                     "session_data": {}}, token=a))

        # Media.
        c.check("authed-content-repo.yaml", "/media/config", "GET", 200,
                req("GET", "/_matrix/client/v1/media/config", token=a))
        c.check("content-repo.yaml", "/media/v3/upload", "POST", 200,
                req("POST", "/_matrix/media/v3/upload?filename=a.txt", raw=b"hello", content_type="text/plain", token=a))
        c.check("profile.yaml", "/profile/{userId}", "GET", 404,
                req("GET", V3 + "/profile/%s" % q("@nobody:localhost"), token=a))

        # The invite and leave sections of sync.
        before = req("GET", V3 + "/sync?timeout=0", token=b)[1]["next_batch"]
        invited = req("POST", V3 + "/createRoom", {"invite": ["@bob:localhost"], "name": "Invitation"}, token=a)[1]
        synced = c.check("sync.yaml", "/sync", "GET", 200, req("GET", V3 + "/sync?since=%s" % before, token=b))
        if invited["room_id"] not in synced["rooms"]["invite"]:
            c.failures.append("sync: the invitation is missing")
        c.check("leaving.yaml", "/rooms/{roomId}/leave", "POST", 200,
                req("POST", V3 + "/rooms/%s/leave" % q(invited["room_id"]), {}, token=b))
        req("POST", V3 + "/rooms/%s/kick" % r, {"user_id": "@bob:localhost", "reason": "test"}, token=a)
        synced = c.check("sync.yaml", "/sync", "GET", 200,
                         req("GET", V3 + "/sync?since=%s" % synced["next_batch"], token=b))
        if room_id not in synced["rooms"]["leave"] or invited["room_id"] not in synced["rooms"]["leave"]:
            c.failures.append("sync: the departures are missing: %r" % list(synced["rooms"]["leave"]))
        c.check("joining.yaml", "/join/{roomIdOrAlias}", "POST", 403,
                req("POST", V3 + "/join/%s" % q(invited["room_id"]), {}, token=b))

        # Errors.
        c.check("whoami.yaml", "/account/whoami", "GET", 401, req("GET", V3 + "/account/whoami", token="nope"))
        c.check("room_send.yaml", "/rooms/{roomId}/send/{eventType}/{txnId}", "PUT", 200,
                req("PUT", V3 + "/rooms/%s/send/m.room.message/t1" % r, {"msgtype": "m.text", "body": "un"}, token=a))
        c.check("leaving.yaml", "/rooms/{roomId}/forget", "POST", 200, req("POST", V3 + "/rooms/%s/forget" % r, {}, token=b))
        c.check("logout.yaml", "/logout", "POST", 200, req("POST", V3 + "/logout", {}, token=b))

    if c.failures:
        for failure in c.failures:
            print("FAIL " + failure)
        sys.exit(1)
    print("%d answers match the OpenAPI definitions" % c.checked)


if __name__ == "__main__":
    run(sys.argv[1], sys.argv[2])
