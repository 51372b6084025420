/*
 * Sends blocking HTTP requests to a devserver and turns the replies into Answer values. The
 * higher-level calls build a Matrix request and go through call(), which serialises the JSON and
 * hands it to raw(), the one place that talks to libsoup. raw() and call() report a dropped
 * connection as status 0, while registration, room creation, sending and syncing throw on an
 * unexpected status, with the raw reply in the message.
 */
#include "test_client.h"

#include <stdexcept>

namespace brelo::devserver::test {

// No reserved character is exempted, so separators are escaped too: "#vif:localhost" becomes
// "%23vif%3Alocalhost". Unescaped, the # would start a fragment and never reach the server.
std::string encode(const std::string& text) {
  char* escaped = g_uri_escape_string(text.c_str(), nullptr, FALSE);
  std::string out(escaped);
  g_free(escaped);
  return out;
}

// The lookup is case-sensitive, so the name must be spelled as the server sent it. A missing
// header and an empty one both give "".
std::string Answer::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

TestClient::TestClient(std::string baseUrl) : _baseUrl(std::move(baseUrl)), _session(soup_session_new()) {
  // A server that stops answering ends as status 0 after 60 seconds instead of hanging the test.
  soup_session_set_timeout(_session, 60);
}

TestClient::~TestClient() { g_object_unref(_session); }

Answer TestClient::raw(const std::string& method, const std::string& path, const std::string& body,
                       const std::string& contentType, const std::string& token) {
  SoupMessage* msg = soup_message_new(method.c_str(), (_baseUrl + path).c_str());
  if (!msg) throw std::runtime_error("bad URL " + path);
  if (!token.empty()) {
    soup_message_headers_replace(soup_message_get_request_headers(msg), "Authorization", ("Bearer " + token).c_str());
  }
  // POST and PUT carry a body even when it is empty, so the content type is still set.
  if (!body.empty() || method == "POST" || method == "PUT") {
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    soup_message_set_request_body_from_bytes(msg, contentType.c_str(), bytes);
    g_bytes_unref(bytes);
  }
  GError* error = nullptr;
  GBytes* response = soup_session_send_and_read(_session, msg, nullptr, &error);
  Answer answer;
  // Only transport failures land here; an HTTP error such as 401 is an ordinary answer with its
  // status and body.
  if (error) {
    g_error_free(error);
    g_object_unref(msg);
    return answer;
  }
  answer.status = static_cast<int>(soup_message_get_status(msg));
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(response, &size));
  // g_bytes_get_data may return null for an empty body, which must not reach assign.
  answer.raw.assign(data ? data : "", size);
  g_bytes_unref(response);
  SoupMessageHeaders* headers = soup_message_get_response_headers(msg);
  SoupMessageHeadersIter it;
  soup_message_headers_iter_init(&it, headers);
  const char* name;
  const char* value;
  while (soup_message_headers_iter_next(&it, &name, &value)) answer.headers[name] = value;
  // The charset parameter is left out of the returned type, so "application/json; charset=utf-8"
  // still matches the comparison below.
  if (const char* type = soup_message_headers_get_content_type(headers, nullptr)) answer.contentType = type;
  if (answer.contentType == "application/json") answer.json = Json::parse(answer.raw);
  g_object_unref(msg);
  return answer;
}

Answer TestClient::call(const std::string& method, const std::string& path, const Json& body,
                        const std::string& token) {
  // A null body sends no content, while Json::object() sends "{}".
  return raw(method, path, body.is_null() ? std::string() : body.dump(), "application/json", token);
}

Account TestClient::registerUser(const std::string& localpart, const std::string& password,
                                 const std::string& registrationToken) {
  Json body = {{"username", localpart}, {"password", password}};
  auto first = call("POST", "/_matrix/client/v3/register", body);
  // The 401 is the expected start of interactive auth: it carries the session id that ties the
  // following two stages together.
  if (first.status != 401) throw std::runtime_error("register: " + first.raw);
  const std::string session = first.json["session"];
  body["auth"] = {{"type", "m.login.registration_token"}, {"token", registrationToken}, {"session", session}};
  // This answer is not checked because the dummy stage is still to come; a refused token shows up
  // as a failure of the final request.
  call("POST", "/_matrix/client/v3/register", body);
  body["auth"] = {{"type", "m.login.dummy"}, {"session", session}};
  auto done = call("POST", "/_matrix/client/v3/register", body);
  if (done.status != 200) throw std::runtime_error("register: " + done.raw);
  return {done.json["user_id"], done.json["access_token"], done.json["device_id"]};
}

std::string TestClient::createRoom(const Account& owner, const Json& request) {
  auto answer = call("POST", "/_matrix/client/v3/createRoom", request, owner.token);
  if (answer.status != 200) throw std::runtime_error("createRoom: " + answer.raw);
  return answer.json["room_id"];
}

std::string TestClient::send(const Account& account, const std::string& roomId, const std::string& body,
                             const std::string& txnId) {
  // Generated ids run t1, t2 and so on per client, so repeated sends stay distinct. Passing an id
  // lets a test repeat a transaction; it enters the path unescaped.
  const std::string txn = txnId.empty() ? "t" + std::to_string(++_txn) : txnId;
  auto answer = call("PUT", "/_matrix/client/v3/rooms/" + encode(roomId) + "/send/m.room.message/" + txn,
                     {{"msgtype", "m.text"}, {"body", body}}, account.token);
  if (answer.status != 200) throw std::runtime_error("send: " + answer.raw);
  return answer.json["event_id"];
}

Json TestClient::sync(const Account& account, const std::string& query) {
  auto answer = call("GET", "/_matrix/client/v3/sync" + (query.empty() ? "" : "?" + query), nullptr, account.token);
  if (answer.status != 200) throw std::runtime_error("sync: " + answer.raw);
  return answer.json;
}

}  // namespace brelo::devserver::test
