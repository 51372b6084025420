/*
 * Checks the protocol rules as plain function calls, with no server or client involved. Most tests
 * walk a local table of inputs and expected results and print the input or its name on failure, so
 * a broken row can be found. Refusals are mostly expected as an empty optional or false rather
 * than an exception. The parts build on each other: the canonical form gives the bytes that get
 * signed, and RoomVersionRules decides how redaction and power levels read an event.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <memory>

#include "matrix/base64.h"
#include "matrix/canonical_json.h"
#include "matrix/edits.h"
#include "matrix/percent_encoding.h"
#include "matrix/power_levels.h"
#include "matrix/redaction.h"
#include "matrix/retry.h"
#include "matrix/signing.h"

using namespace brelo::matrix;
using nlohmann::json;

namespace {

// Two lowercase digits per byte, high half first: 0xba gives "ba". The loop variable must be
// unsigned, since a negative char would stay negative after the shift and index before the digits.
std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace

TEST(MatrixCanonicalJson, WritesTheCanonicalForm) {
  struct Case {
    json value;
    const char* expected;
  };
  // The rows fix the form: no spaces, keys in byte order at every depth, UTF-8 written as it is. 日
  // (E6 97 A5) sorts before 本 (E6 9C AC). Control characters are escaped, by the short form where
  // there is one, but 0x7f stays raw. The string with a leading zero byte needs its explicit
  // length of 7, or it would end up empty. The last row holds the largest and smallest integers
  // accepted, 2^53 - 1 and its negative.
  const Case cases[] = {
      {json::object(), "{}"},
      {json{{"one", 1}, {"two", "Two"}}, R"({"one":1,"two":"Two"})"},
      {json{{"b", "2"}, {"a", "1"}}, R"({"a":"1","b":"2"})"},
      {json::parse(R"({"auth":{"success":true,"mxid":"@john.doe:example.com","profile":{"display_name":"John Doe",
        "three_pids":[{"medium":"email","address":"john.doe@example.org"},{"medium":"msisdn","address":"123456789"}]}}})"),
       R"({"auth":{"mxid":"@john.doe:example.com","profile":{"display_name":"John Doe","three_pids":[{"address":"john.doe@example.org","medium":"email"},{"address":"123456789","medium":"msisdn"}]},"success":true}})"},
      {json{{"a", "日本語"}}, "{\"a\":\"日本語\"}"},
      {json{{"本", 2}, {"日", 1}}, "{\"日\":1,\"本\":2}"},
      {json{{"a", std::string("\0\x1f\b\n\"\\\x7f", 7)}}, "{\"a\":\"\\u0000\\u001f\\b\\n\\\"\\\\\x7f\"}"},
      {json{{"a", nullptr}, {"b", json::array({true, false})}}, R"({"a":null,"b":[true,false]})"},
      {json{{"max", 9007199254740991}, {"min", -9007199254740991}}, R"({"max":9007199254740991,"min":-9007199254740991})"},
  };
  for (const auto& c : cases) {
    // Compared as an optional, so that a refusal fails the row instead of being dereferenced.
    EXPECT_EQ(canonicalJson(c.value), std::optional<std::string>(c.expected)) << c.value.dump();
    // Objects kept in insertion order give the same form.
    EXPECT_EQ(canonicalJson(nlohmann::ordered_json::parse(c.value.dump())), std::optional<std::string>(c.expected));
  }
}

TEST(MatrixCanonicalJson, RefusesValuesWithoutCanonicalForm) {
  // A fraction, integers one step outside the range on both sides, an unsigned value too big for a
  // signed 64-bit integer, invalid UTF-8 in a value, an overlong encoding in a key, and a
  // discarded value. One such member is enough to refuse the whole object.
  const json bad[] = {
      json{{"a", 1.5}},
      json{{"a", 9007199254740992}},
      json{{"a", -9007199254740992}},
      json{{"a", 18446744073709551615ull}},
      json{{"a", std::string("\xff")}},
      json{{std::string("\xc0\x80"), 1}},
      json{{"a", json(json::value_t::discarded)}},
  };
  // The message is dumped with the replace handler because the default one throws on the rows with
  // invalid UTF-8.
  for (const auto& v : bad) EXPECT_FALSE(canonicalJson(v)) << v.dump(-1, ' ', false, json::error_handler_t::replace);
  // Deeper than any parse keeps: refused, not a stack overflow.
  json deep = 1;
  // Each turn wraps the value in one more array, which ends five levels past kMaxJsonDepth.
  for (int i = 0; i < kMaxJsonDepth + 5; ++i) deep = json::array({std::move(deep)});
  EXPECT_FALSE(canonicalJson(deep));
}

TEST(MatrixCanonicalJson, SigningFormLeavesOutSignaturesAndUnsigned) {
  json object = {{"b", 1}, {"signatures", {{"x", 1}}}, {"unsigned", {{"age", 3}}}, {"a", "x"}};
  // What is left is still in canonical order, "a" before "b". Because both members are left out,
  // signatures can be added and unsigned data changed later without altering the signed bytes.
  EXPECT_EQ(canonicalSigningJson(object), std::optional<std::string>(R"({"a":"x","b":1})"));
  EXPECT_FALSE(canonicalSigningJson(json::array()));
}

TEST(MatrixBase64, RoundTripsAndReadsBothAlphabets) {
  struct Case {
    std::string bytes;
    const char* standard;
  };
  // Encoding writes no padding: "f" gives "Zg", not "Zg==". The last row splits into the six-bit
  // values 62, 63, 62, 63, the two on which the standard and URL alphabets differ. Empty text
  // decodes to an empty string, which is not a refusal.
  const Case cases[] = {{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"},
                        {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "+/+/"}};
  for (const auto& c : cases) {
    EXPECT_EQ(encodeBase64(c.bytes), c.standard);
    EXPECT_EQ(decodeBase64(c.standard), c.bytes);
  }
  EXPECT_EQ(encodeBase64Url("\xfb\xff\xbf"), "-_-_");
  EXPECT_EQ(decodeBase64("-_-_"), std::string("\xfb\xff\xbf"));
  // Padding is optional when reading, but if present it must be complete.
  EXPECT_EQ(decodeBase64("Zm8="), std::string("fo"));
  EXPECT_EQ(decodeBase64("Zg=="), std::string("f"));
  // "Z" and "Zm9vY" leave a single character over, six bits that cannot make a byte. The others
  // hold a character of neither alphabet, or padding of the wrong length or in the wrong place.
  for (const char* bad : {"Z", "Zm9vY", "Zm 9", "Zm9v!", "Z===", "Zg=", "=Zg", "Zm=8"})
    EXPECT_FALSE(decodeBase64(bad)) << bad;
}

TEST(MatrixSigning, HashesAndChecksSignatures) {
  EXPECT_EQ(hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // A key made here signs a JSON object as a peer would.
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> kctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                   &EVP_PKEY_CTX_free);
  // Keygen allocates the key and stores it here; the unique_ptr below then takes ownership.
  EVP_PKEY* raw = nullptr;
  ASSERT_EQ(EVP_PKEY_keygen_init(kctx.get()), 1);
  ASSERT_EQ(EVP_PKEY_keygen(kctx.get(), &raw), 1);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, &EVP_PKEY_free);
  std::string publicKey(32, '\0');
  // Goes in as the size of the buffer and comes back as the number of bytes written; a raw Ed25519
  // public key has 32.
  size_t length = 32;
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(publicKey.data()), &length), 1);
  // Signs the whole message in one call, as Ed25519 requires in OpenSSL, with a new context each
  // time. The signature has 64 bytes.
  auto sign = [&](const std::string& message) {
    std::string signature(64, '\0');
    size_t size = 64;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // The digest argument has to be null, as Ed25519 does its own hashing.
    EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()), 1);
    EXPECT_EQ(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()),
              1);
    return signature;
  };
  json keys = {{"user_id", "@a:s"}, {"device_id", "D"}, {"keys", {{"ed25519:D", encodeBase64(publicKey)}}}};
  // The signature covers the object without its signatures member, so storing it inside the same
  // object does not invalidate it.
  keys["signatures"]["@a:s"]["ed25519:D"] = encodeBase64(sign(*canonicalSigningJson(keys)));
  // Added after signing on purpose: the check below must still succeed.
  keys["unsigned"] = {{"device_display_name", "ignored"}};
  EXPECT_TRUE(hasValidSignature(keys, "@a:s", "ed25519:D", encodeBase64(publicKey)));
  // The same check on the JSON type that keeps insertion order.
  EXPECT_TRUE(hasValidSignature(nlohmann::ordered_json::parse(keys.dump()), "@a:s", "ed25519:D", encodeBase64(publicKey)));

  // From here each check breaks one thing: a signed field, the user, the key id, then the public
  // key, which no longer decodes.
  json tampered = keys;
  tampered["device_id"] = "E";
  EXPECT_FALSE(hasValidSignature(tampered, "@a:s", "ed25519:D", encodeBase64(publicKey)));
  EXPECT_FALSE(hasValidSignature(keys, "@b:s", "ed25519:D", encodeBase64(publicKey)));
  EXPECT_FALSE(hasValidSignature(keys, "@a:s", "ed25519:X", encodeBase64(publicKey)));
  EXPECT_FALSE(hasValidSignature(keys, "@a:s", "ed25519:D", "not base64!"));
  // Signatures come from other parties, so a number or a string where an object or text belongs
  // must give false, not a JSON type error.
  json wrongTypes = keys;
  wrongTypes["signatures"]["@a:s"]["ed25519:D"] = 5;
  EXPECT_FALSE(hasValidSignature(wrongTypes, "@a:s", "ed25519:D", encodeBase64(publicKey)));
  wrongTypes["signatures"] = "x";
  EXPECT_FALSE(hasValidSignature(wrongTypes, "@a:s", "ed25519:D", encodeBase64(publicKey)));
  // A wrong length is refused for the key (5 bytes instead of 32) and for the signature (5 instead
  // of 64).
  EXPECT_FALSE(verifyEd25519("short", "m", std::string(64, 'x')));
  EXPECT_FALSE(verifyEd25519(publicKey, "m", "short"));
}

TEST(MatrixPercentEncoding, EncodesEveryReservedByte) {
  EXPECT_EQ(percentEncode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(percentEncode("!room:example.org"), "%21room%3Aexample.org");
  // An encoded slash keeps an id within one path segment, and a space becomes %20, not a plus
  // sign.
  EXPECT_EQ(percentEncode("a/../b?c#d e%"), "a%2F..%2Fb%3Fc%23d%20e%25");
  // The explicit length carries the zero byte through; a plain literal would stop at "a".
  EXPECT_EQ(percentEncode(std::string_view("a\0b", 3)), "a%00b");
  // Encoding goes byte by byte, so é, two bytes in UTF-8, gives two escapes.
  EXPECT_EQ(percentEncode("é"), "%C3%A9");
  EXPECT_EQ(percentDecode("%21room%3Aexample.org"), std::string("!room:example.org"));
  EXPECT_EQ(percentDecode("a%00b"), std::string("a\0b", 3));
  // A percent sign must be followed by two hex digits.
  for (const char* bad : {"%", "%2", "%zz", "a%G1"}) EXPECT_FALSE(percentDecode(bad)) << bad;
}

// What each room version keeps of a redacted event.
TEST(MatrixRedaction, KeepsWhatEachRoomVersionKeeps) {
  // Every event gets the same top-level keys, some kept by redaction and some not, so the loop
  // below can check them for all rows. With state false there is no state_key, as in a message.
  auto event = [](const char* type, json content, bool state = true) {
    json e = {{"event_id", "$e"}, {"type", type}, {"sender", "@a:s"}, {"room_id", "!r:s"},
              {"origin_server_ts", 5}, {"content", std::move(content)}, {"origin", "s"}, {"membership", "join"},
              {"prev_state", json::array()}, {"unsigned", {{"age", 1}}}, {"extra", 1}};
    if (state) e["state_key"] = "";
    return e;
  };
  struct Case {
    const char* version;
    json event;
    json content;
  };
  // These contents mix keys that survive with keys that do not, and some survive only from a
  // certain version on.
  json member = {{"membership", "join"}, {"displayname", "A"}, {"join_authorised_via_users_server", "@b:s"},
                 {"third_party_invite", {{"signed", {{"token", "t"}}}, {"display_name", "x"}}}};
  json create = {{"creator", "@a:s"}, {"room_version", "11"}, {"m.federate", false}};
  json joinRules = {{"join_rule", "restricted"}, {"allow", json::array()}, {"x", 1}};
  json levels = {{"ban", 50}, {"invite", 10}, {"users", json::object()}, {"notifications", json::object()}};
  // Many rows come in pairs around the version where a rule changes: allow is kept from 8, aliases
  // are dropped from 6, and invite in the power levels is kept from 11. In version 11
  // third_party_invite survives only with its signed part, without display_name. The unknown
  // version in the last row follows the latest rules, so its create content stays whole.
  const Case cases[] = {
      {"1", event("m.room.member", member), {{"membership", "join"}}},
      {"9", event("m.room.member", member), {{"membership", "join"}, {"join_authorised_via_users_server", "@b:s"}}},
      {"11", event("m.room.member", member),
       {{"membership", "join"}, {"join_authorised_via_users_server", "@b:s"}, {"third_party_invite", {{"signed", {{"token", "t"}}}}}}},
      {"10", event("m.room.create", create), {{"creator", "@a:s"}}},
      {"11", event("m.room.create", create), create},
      {"7", event("m.room.join_rules", joinRules), {{"join_rule", "restricted"}}},
      {"8", event("m.room.join_rules", joinRules), {{"join_rule", "restricted"}, {"allow", json::array()}}},
      {"10", event("m.room.power_levels", levels), {{"ban", 50}, {"users", json::object()}}},
      {"11", event("m.room.power_levels", levels), {{"ban", 50}, {"invite", 10}, {"users", json::object()}}},
      {"5", event("m.room.aliases", {{"aliases", {"#a:s"}}}), {{"aliases", {"#a:s"}}}},
      {"6", event("m.room.aliases", {{"aliases", {"#a:s"}}}), json::object()},
      {"10", event("m.room.redaction", {{"redacts", "$x"}}, false), json::object()},
      {"11", event("m.room.redaction", {{"redacts", "$x"}}, false), {{"redacts", "$x"}}},
      {"1", event("m.room.name", {{"name", "Secret"}}), json::object()},
      {"1", event("m.room.history_visibility", {{"history_visibility", "joined"}, {"x", 1}}), {{"history_visibility", "joined"}}},
      {"12", event("m.room.message", {{"body", "hi"}}, false), json::object()},
      {"org.example.custom", event("m.room.create", create), create},
  };
  for (const auto& c : cases) {
    json out = redactEvent(c.event, c.version);
    EXPECT_EQ(out["content"], c.content) << c.version << " " << c.event["type"];
    EXPECT_FALSE(out.contains("unsigned"));
    EXPECT_FALSE(out.contains("extra"));
    EXPECT_EQ(out["event_id"], "$e");
    // The top-level origin goes away from version 11 on; the custom version counts as the latest,
    // so it loses it too.
    EXPECT_EQ(out.contains("origin"), RoomVersionRules::of(c.version).number < 11) << c.version;
    EXPECT_EQ(out.contains("state_key"), c.event.contains("state_key"));
  }
  // Hostile shapes give an event with an empty content, never a type error.
  for (const json& bad : {json::array(), json{{"type", 5}, {"content", "x"}}, json{{"type", "m.room.member"}, {"content", {{"third_party_invite", 3}}}}})
    EXPECT_EQ(redactEvent(bad, "11").value("content", json()), bad.is_object() ? json::object() : json());
}

TEST(MatrixRoomVersion, UnknownVersionsTakeTheLatestRules) {
  for (const char* v : {"1", "9", "12"}) EXPECT_TRUE(RoomVersionRules::of(v).known) << v;
  // An unknown version is not an error: known is false and the number is the latest. The text must
  // match exactly, so "01" and "1.5" are not version 1, and a number too long for a 32-bit int
  // must not wrap into a known one.
  for (const char* v : {"", "0", "13", "01", "1.5", "org.matrix.msc", "999999999999"}) {
    EXPECT_FALSE(RoomVersionRules::of(v).known) << v;
    EXPECT_EQ(RoomVersionRules::of(v).number, kLatestRoomVersion) << v;
  }
}

// Power level values as a homeserver reads them in each room version.
TEST(MatrixPowerLevels, ReadsValuesAsTheServerDoes) {
  struct Case {
    json value;
    const char* version;
    // Empty means that the value is not a level in that version; parsePowerLevels then uses a
    // default, as the next test shows.
    std::optional<std::int64_t> expected;
  };
  // Strings are read in version 9 and no longer in 10, floats in 5 and no longer in 6. A string
  // may have spaces around it, a sign and leading zeros, so " +050 " is 50, but no fraction or
  // exponent. Floats are cut towards zero: -7.9 gives -7, not -8, and 5.114698E4 gives 51146.
  // Values outside a signed 64-bit integer are refused rather than clamped.
  const Case cases[] = {
      {50, "12", 50},
      {-20, "10", -20},
      {"50", "9", 50},
      {"50", "10", std::nullopt},
      {" +050 ", "1", 50},
      {"\t-7\n", "6", -7},
      {"000100", "9", 100},
      {50.7, "5", 50},
      {-7.9, "1", -7},
      {5.114698E4, "3", 51146},
      {50.7, "6", std::nullopt},
      {50.0, "10", std::nullopt},
      {1e300, "1", std::nullopt},
      {"5e1", "1", std::nullopt},
      {"50.5", "1", std::nullopt},
      {"", "1", std::nullopt},
      {"-", "1", std::nullopt},
      {"+-5", "1", std::nullopt},
      {"99999999999999999999", "1", std::nullopt},
      {"9223372036854775807", "1", INT64_MAX},
      {18446744073709551615ull, "12", std::nullopt},
      {true, "1", std::nullopt},
      {json::array(), "1", std::nullopt},
      {json(), "1", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parsePowerLevel(c.value, RoomVersionRules::of(c.version)), c.expected) << c.value.dump() << " v" << c.version;
}

TEST(MatrixPowerLevels, ParsesAContentWithDefaults) {
  // Good and unreadable values are mixed, to show that a bad one costs only its own entry and not
  // the whole content.
  json content = {{"ban", "60"}, {"kick", 1.5}, {"users", {{"@a:s", 100}, {"@b:s", "x"}}}, {"users_default", 10},
                  {"events", {{"m.room.name", 70}, {"bad", json::object()}}}, {"notifications", {{"room", 20}}},
                  {"state_default", json::array()}};
  PowerLevels v9 = parsePowerLevels(&content, "9");
  EXPECT_TRUE(v9.present);
  EXPECT_EQ(v9.ban, 60);
  EXPECT_EQ(v9.kick, 50);  // a float is not a level in version 9
  EXPECT_EQ(v9.stateDefault, 50);
  EXPECT_EQ(v9.userLevel("@a:s"), 100);
  // The unreadable "x" counts as no entry, so users_default applies.
  EXPECT_EQ(v9.userLevel("@b:s"), 10);
  EXPECT_EQ(v9.eventLevel("m.room.name", true), 70);
  // The entry is an object, so events_default applies, and that is missing too: 0.
  EXPECT_EQ(v9.eventLevel("bad", false), 0);
  EXPECT_EQ(v9.notificationLevel("room"), 20);
  PowerLevels v11 = parsePowerLevels(&content, "11");
  // The same "60" is only a string in version 11, so ban falls back to 50.
  EXPECT_EQ(v11.ban, 50);
  // The type is spelled out because it cannot be deduced from nullptr.
  PowerLevels none = parsePowerLevels<json>(nullptr, "11");
  EXPECT_FALSE(none.present);
  // Without any power levels event state needs 0, whereas a content with an unreadable
  // state_default gave 50 above.
  EXPECT_EQ(none.eventLevel("m.room.name", true), 0);
  json notObject = "x";
  EXPECT_EQ(parsePowerLevels(&notObject, "11").ban, 50);
}

TEST(MatrixEdits, ValidityFollowsTheReplacementRules) {
  json original = {{"event_id", "$o"}, {"type", "m.room.message"}, {"sender", "@a:s"}, {"room_id", "!r:s"},
                   {"content", {{"body", "x"}}}};
  json edit = {{"event_id", "$e"}, {"type", "m.room.message"}, {"sender", "@a:s"}, {"room_id", "!r:s"},
               {"content", {{"body", "* y"}, {"m.new_content", {{"body", "y"}}},
                            {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", "$o"}}}}}};
  // The unchanged pair must pass first; otherwise the refusals below could have another cause than
  // the one in their row.
  EXPECT_TRUE(isValidReplacement(original, edit));
  struct Case {
    const char* name;
    // Tells which of the two events is changed, the original or the edit.
    bool onOriginal;
    json::json_pointer where;
    json value;
  };
  // An empty state_key still makes a state event: its presence counts, not its text. The row where
  // the original is itself an edit rules out chains of edits.
  const Case cases[] = {
      {"other sender", false, json::json_pointer("/sender"), "@b:s"},
      {"other room", false, json::json_pointer("/room_id"), "!x:s"},
      {"other type", false, json::json_pointer("/type"), "m.sticker"},
      {"edit is state", false, json::json_pointer("/state_key"), ""},
      {"original is state", true, json::json_pointer("/state_key"), ""},
      {"original is an edit", true, json::json_pointer("/content/m.relates_to"), {{"rel_type", "m.replace"}, {"event_id", "$z"}}},
      {"no new content", false, json::json_pointer("/content/m.new_content"), nullptr},
      {"new content not an object", false, json::json_pointer("/content/m.new_content"), "y"},
      {"other target", false, json::json_pointer("/content/m.relates_to/event_id"), "$z"},
      {"not a replacement", false, json::json_pointer("/content/m.relates_to/rel_type"), "m.reference"},
      {"sender not a string", false, json::json_pointer("/sender"), 5},
      {"content not an object", false, json::json_pointer("/content"), "x"},
  };
  for (const auto& c : cases) {
    // Fresh copies, so each row differs from the valid pair in one place. Assigning through the
    // pointer creates a key that was missing, such as state_key.
    json o = original, e = edit;
    (c.onOriginal ? o : e)[c.where] = c.value;
    EXPECT_FALSE(isValidReplacement(o, e)) << c.name;
  }
  // A sync event without its room id is compared on the rest.
  json noRoom = edit;
  noRoom.erase("room_id");
  EXPECT_TRUE(isValidReplacement(original, noRoom));

  // The number decides first, then the greater event id on a tie. An edit is not newer than
  // itself, so seeing it twice changes nothing.
  EXPECT_TRUE(isNewerReplacement(2, "$a", 1, "$z"));
  EXPECT_TRUE(isNewerReplacement(1, "$b", 1, "$a"));
  EXPECT_FALSE(isNewerReplacement(1, "$a", 1, "$b"));
  EXPECT_FALSE(isNewerReplacement(1, "$a", 1, "$a"));
}

TEST(MatrixRetry, PolicyAndRetryAfter) {
  using std::chrono::milliseconds;
  // The wait doubles with each attempt, 1000, 2000, 4000, and the fourth gets none, which means
  // giving up.
  EXPECT_EQ(kRateLimitRetry.delay(1), milliseconds(1000));
  EXPECT_EQ(kRateLimitRetry.delay(3), milliseconds(4000));
  EXPECT_EQ(kRateLimitRetry.delay(4), std::nullopt);
  // A wait asked for by the server replaces the doubling, even when shorter (250 instead of 2000),
  // but is cut to 30 seconds.
  EXPECT_EQ(kRateLimitRetry.delay(1, 120'000), milliseconds(30'000));
  EXPECT_EQ(kRateLimitRetry.delay(2, 250), milliseconds(250));
  EXPECT_EQ(kSendRetry.delay(1), milliseconds(500));
  // The doubled value would overflow long before attempt 1000; the cap has to hold there too.
  EXPECT_EQ(kSendRetry.delay(1000), milliseconds(30'000));
  EXPECT_EQ(kSyncRetry.delay(0), milliseconds(1000));

  const std::int64_t now = 784111777000;  // Sun, 06 Nov 1994 08:49:37 GMT
  struct Case {
    const char* header;
    std::optional<std::int64_t> ms;
  };
  // Either whole seconds or one of the three HTTP date forms, counted from now: 08:49:47 is 10
  // seconds after 08:49:37. A date already past gives 0, so no wait, while an unreadable header
  // gives nothing. An unknown month, hour 25 or a zone other than GMT makes the date unreadable.
  const Case cases[] = {
      {"120", 120'000},
      {" 0 ", 0},
      {"Sun, 06 Nov 1994 08:49:47 GMT", 10'000},
      {"Sunday, 06-Nov-94 08:50:37 GMT", 60'000},
      {"Sun Nov  6 08:49:57 1994", 20'000},
      {"Sun, 06 Nov 1994 08:00:00 GMT", 0},
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:47 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 25:49:47 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:47 CET", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseRetryAfter(c.header, now), c.ms) << c.header;
}
