// A small blocking HTTP client for the devserver tests (libsoup, on the test's own thread).
#pragma once

#include <libsoup/soup.h>

#include <nlohmann/json.hpp>
#include <string>

namespace brelo::devserver::test {

using Json = nlohmann::json;

struct Answer {
  int status = 0;  // 0: no answer (connection dropped)
  Json json;
  std::string raw;
  std::string contentType;
  std::string header(const std::string& name) const;
  std::map<std::string, std::string> headers;
  std::string errcode() const { return json.is_object() ? json.value("errcode", "") : ""; }
};

struct Account {
  std::string userId;
  std::string token;
  std::string deviceId;
};

std::string encode(const std::string& text);  // percent-encodes one path segment or query value

class TestClient {
 public:
  explicit TestClient(std::string baseUrl);
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  Answer call(const std::string& method, const std::string& path, const Json& body = nullptr,
              const std::string& token = "");
  Answer raw(const std::string& method, const std::string& path, const std::string& body,
             const std::string& contentType, const std::string& token = "");

  // Registration through user-interactive auth with the token stage, then the dummy stage.
  Account registerUser(const std::string& localpart, const std::string& password,
                       const std::string& registrationToken);
  // A room created by `owner` with the given request; answers its id.
  std::string createRoom(const Account& owner, const Json& request);
  std::string send(const Account& account, const std::string& roomId, const std::string& body,
                   const std::string& txnId = "");
  Json sync(const Account& account, const std::string& query = "");

 private:
  std::string _baseUrl;
  SoupSession* _session;
  int _txn = 0;
};

}  // namespace brelo::devserver::test
