/*
 * Checks how requests are described and how error answers are read, without any server. The api
 * functions only build a request, whose method, path, query and flags are compared here. The path
 * has its ids filled in and encoded, the endpoint keeps the template with its placeholder names,
 * and target() joins path and query. The error tests hand a status and a raw body to
 * MatrixError::fromResponse and read back the parsed fields.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "matrix/api.h"
#include "matrix/matrix_error.h"

using namespace brelo::matrix;
using nlohmann::json;

TEST(MatrixApi, PercentEncodesEveryIdInPaths) {
  // The slashes inside the id become %2F, so "/../" stays within one path segment and cannot lead
  // to another endpoint.
  auto r = api::sendEvent("!room/../x:srv", "m.room.message", "txn 1?&", json::object());
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.path, "/_matrix/client/v3/rooms/%21room%2F..%2Fx%3Asrv/send/m.room.message/txn%201%3F%26");
  EXPECT_EQ(r.endpoint, "rooms/{roomId}/send/{eventType}/{txnId}");

  auto rel = api::relations("!r:s", "$ev/ent", "m.reference", "tok en", 100);
  EXPECT_EQ(rel.target(),
            "/_matrix/client/v1/rooms/%21r%3As/relations/%24ev%2Fent/m.reference?from=tok%20en&limit=100");

  auto profile = api::getProfileField("@ana:example.org", "fr.levarlette.version");
  EXPECT_EQ(profile.path, "/_matrix/client/v3/profile/%40ana%3Aexample.org/fr.levarlette.version");

  auto join = api::join("#varlette:localhost");
  EXPECT_EQ(join.path, "/_matrix/client/v3/join/%23varlette%3Alocalhost");
  // Encoding goes byte by byte: é is two bytes in UTF-8, hence two escapes.
  EXPECT_EQ(percentEncode("é"), "%C3%A9");
}

TEST(MatrixApi, SyncCarriesItsParametersAndWaitsOnTheServer) {
  api::SyncParams p;
  p.since = "s72_4";
  p.filter = "7";
  p.timeoutMs = 30000;
  p.setPresence = "offline";
  auto r = api::sync(p);
  EXPECT_EQ(r.target(), "/_matrix/client/v3/sync?since=s72_4&filter=7&timeout=30000&set_presence=offline");
  EXPECT_EQ(r.serverWaitMs, 30000);
  EXPECT_TRUE(r.authenticated);
  // Login is what obtains the access token, so it cannot require one.
  EXPECT_FALSE(api::login(json::object()).authenticated);
}

TEST(MatrixApi, MediaGoesThroughAuthenticatedOrLegacyPaths) {
  auto mxc = parseMxc("mxc://localhost/AbC-12_x");
  ASSERT_TRUE(mxc);
  EXPECT_EQ(api::download(*mxc, true).path, "/_matrix/client/v1/media/download/localhost/AbC-12_x");
  EXPECT_TRUE(api::download(*mxc, true).authenticated);
  EXPECT_EQ(api::download(*mxc, false).path, "/_matrix/media/v3/download/localhost/AbC-12_x");
  EXPECT_EQ(api::thumbnail(*mxc, 64, 32, "crop", true).target(),
            "/_matrix/client/v1/media/thumbnail/localhost/AbC-12_x?width=64&height=32&method=crop");
  for (const char* bad : {"", "http://x/y", "mxc://", "mxc://srv", "mxc://srv/", "mxc://srv/../etc", "mxc://s/a/b",
                          "mxc://s rv/a", "mxc:///a"})
    EXPECT_FALSE(parseMxc(bad)) << bad;
}

TEST(MatrixError, ReadsServerAnswers) {
  auto e = MatrixError::fromResponse(429, R"({"errcode":"M_LIMIT_EXCEEDED","error":"slow down","retry_after_ms":1500})");
  EXPECT_EQ(e.httpStatus(), 429);
  EXPECT_EQ(e.errcode(), "M_LIMIT_EXCEEDED");
  EXPECT_EQ(e.message(), "slow down");
  EXPECT_EQ(e.retryAfterMs(), 1500);
  EXPECT_TRUE(e.isTransient());

  auto header = MatrixError::fromResponse(429, R"({"errcode":"M_LIMIT_EXCEEDED"})", "3");
  // The header value counts in seconds, so "3" becomes 3000 ms; here the body gives no delay of
  // its own.
  EXPECT_EQ(header.retryAfterMs(), 3000);

  auto notJson = MatrixError::fromResponse(502, "<html>bad gateway</html>");
  EXPECT_EQ(notJson.errcode(), "M_UNKNOWN");
  EXPECT_TRUE(notJson.isTransient());

  auto forbidden = MatrixError::fromResponse(403, R"({"errcode":"M_FORBIDDEN","error":"no"})");
  EXPECT_FALSE(forbidden.isTransient());
  EXPECT_FALSE(forbidden.isUserInteractive());
  // Fields of the wrong type are passed over: a text as delay gives no value, and nothing is
  // thrown.
  EXPECT_FALSE(MatrixError::fromResponse(400, R"({"retry_after_ms":"x","errcode":5})").retryAfterMs());
}

TEST(MatrixError, ReadsUserInteractiveAuthentication) {
  auto e = MatrixError::fromResponse(401, R"({
    "session":"abc",
    "flows":[{"stages":["m.login.registration_token","m.login.dummy"]},{"stages":["m.login.email.identity"]},{"x":1}],
    "completed":["m.login.registration_token"], "params":{}})");
  ASSERT_TRUE(e.isUserInteractive());
  EXPECT_EQ(e.uiaSession(), "abc");
  // Three flows are sent, but the last has no stages and is left out.
  ASSERT_EQ(e.uiaFlows().size(), 2u);
  EXPECT_EQ(e.uiaFlows()[0], (std::vector<std::string>{"m.login.registration_token", "m.login.dummy"}));
  EXPECT_EQ(e.uiaCompleted(), std::vector<std::string>{"m.login.registration_token"});
}
