/*
 * Checks parseJson against nlohmann's own parser as the reference, and the typed readers against
 * values of each JSON kind. Fixed tables cover known good and bad texts, with nested supplying the
 * deep ones, and a seeded loop then searches for disagreements outside the tables. A strict parse
 * must give the full value or a discarded one, while a tolerant parse may succeed with holes,
 * which isWhole detects. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <iterator>
#include <random>
#include <string>

#include "matrix/json_parse.h"
#include "matrix/json_read.h"

using namespace brelo::matrix;
using nlohmann::json;

namespace {

// Repeats open, then inner, then close: nested(2) gives "[[1]]", and with "{\"a\":" and "}" it
// gives {"a":{"a":1}}. It builds in loops, so a depth of 100,000 costs the test itself no stack.
std::string nested(std::size_t depth, const std::string& open = "[", const std::string& close = "]",
                   const std::string& inner = "1") {
  std::string s;
  s.reserve(depth * (open.size() + close.size()) + inner.size());
  for (std::size_t i = 0; i < depth; ++i) s += open;
  s += inner;
  for (std::size_t i = 0; i < depth; ++i) s += close;
  return s;
}

}  // namespace

// Well-formed texts read exactly as the reference reader reads them.
TEST(MatrixJsonParse, ReadsWhatTheReferenceReads) {
  // The numbers sit on edges: the largest unsigned and both signed 64-bit limits, an integer too
  // long for 64 bits, which the reference reads as a double, and exponents so small that the value
  // underflows. Underflow is accepted, unlike the overflow of 1e400 in the refusal table.
  const char* texts[] = {
      R"({"a":[1,-2,3.5,true,false,null,"x"],"b":{"c":{}},"d":[]})",
      R"("caf\u00e9 \ud83d\ude00 \"q\" \\ \/ \b\f\n\r\t")",
      R"([18446744073709551615, 9223372036854775807, -9223372036854775808, 1e300, -0, 0.0, 1E-5])",
      R"(  {"dup":1,"dup":2}  )",
      "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"",
      R"([99999999999999999999999])",
      R"([1e-400, -2E-833, 0.0000e-999, 0.00000000001e-320])",
  };
  for (const char* text : texts) {
    auto parsed = parseJson(text);
    ASSERT_TRUE(parsed.ok()) << text << ": " << parsed.error;
    EXPECT_EQ(parsed.value, json::parse(text)) << text;
    EXPECT_TRUE(isWhole(parsed.value));
  }
}

// Hostile texts never crash; a strict parse refuses each of them whole.
TEST(MatrixJsonParse, RefusesHostileTextsWhole) {
  struct Case {
    const char* name;
    std::string text;
  };
  // The deep texts would threaten the stack of a reader that recursed without a limit. Most of the
  // others break one rule of the grammar or of UTF-8 each, so a failing name points at the rule
  // concerned.
  const Case cases[] = {
      {"arrays 100,000 deep", nested(100000)},
      {"objects 100,000 deep", nested(100000, "{\"a\":", "}")},
      {"unclosed depth", std::string(200000, '[')},
      {"one over the limit", nested(kMaxJsonDepth + 1)},
      {"mismatched brackets deep down", nested(150, "[", "}")},
      {"truncated object", R"({"a":[1,2)"},
      {"truncated string", R"({"a":"abc)"},
      {"truncated escape", "\"\\u12"},
      {"trailing garbage", R"({"a":1} x)"},
      {"two values", "1 2"},
      {"empty", ""},
      {"spaces only", "   "},
      {"bare word", "nul"},
      {"NaN", "NaN"},
      {"Infinity", "[Infinity]"},
      {"leading plus", "+1"},
      {"leading zero", "01"},
      {"lone minus", "-"},
      {"no integer part", ".5"},
      {"no fraction digits", "1."},
      {"no exponent digits", "1e"},
      {"number past a double", "1e400"},
      {"negative past a double", "[-1e400]"},
      {"raw control character", "\"a\x01b\""},
      {"unknown escape", R"("\q")"},
      {"invalid UTF-8", "\"\xff\""},
      {"overlong UTF-8", "\"\xc0\xaf\""},
      {"UTF-8 surrogate", "\"\xed\xa0\x80\""},
      {"past U+10FFFF", "\"\xf4\x90\x80\x80\""},
      {"truncated UTF-8", "\"\xe2\x82\""},
      {"lone high surrogate", R"("\ud800")"},
      {"lone low surrogate", R"("\udc00")"},
      {"invalid key", "{\"\xfe\":1}"},
      {"key without value", R"({"a"})"},
      {"missing comma", R"([1 2])"},
      {"trailing comma", R"([1,])"},
      {"object trailing comma", R"({"a":1,})"},
      {"non-string key", R"({1:2})"},
  };
  for (const auto& c : cases) {
    auto parsed = parseJson(c.text);
    EXPECT_FALSE(parsed.ok()) << c.name;
    // A failed parse must not hand back the part it had read before the error.
    EXPECT_TRUE(parsed.value.is_discarded()) << c.name;
  }
}

TEST(MatrixJsonParse, RefusesTextsOverTheSizeLimit) {
  // The text is 1003 bytes long: two brackets, a thousand spaces and a digit. Spaces count towards
  // the limit, and the last check shows that a text of exactly maxBytes is still accepted.
  std::string text = "[" + std::string(1000, ' ') + "1]";
  auto parsed = parseJson(text, {.maxBytes = 100});
  EXPECT_FALSE(parsed.ok());
  EXPECT_TRUE(parsed.tooLarge);
  EXPECT_TRUE(parseJson(text, {.maxBytes = text.size()}).ok());
}

TEST(MatrixJsonParse, DepthLimitCountsTheOutermostContainer) {
  EXPECT_TRUE(parseJson(nested(5), {.maxDepth = 5}).ok());
  EXPECT_FALSE(parseJson(nested(6), {.maxDepth = 5}).ok());
  // Scalars at the limit are fine: only containers open a level.
  EXPECT_TRUE(parseJson(nested(5, "{\"k\":", "}", "\"deep\""), {.maxDepth = 5}).ok());
}

// A tolerant parse confines each bad value to a hole where it stood: the events around it stay.
TEST(MatrixJsonParse, TolerantParseLeavesHolesWhereBadValuesStood) {
  struct Case {
    const char* name;
    std::string badEvent;
  };
  // In the last case each level holds the string "]" before the next array opens. Code that skips
  // a too deep value must ignore brackets inside strings, or it would think the value closed early
  // and lose its place.
  const Case cases[] = {
      {"deep content", "{\"content\":" + nested(100000) + "}"},
      {"deep object content", "{\"content\":" + nested(100000, "{\"a\":", "}") + "}"},
      {"number past a double", R"({"content":{"n":1e400}})"},
      {"invalid UTF-8 value", "{\"content\":{\"body\":\"\xc3\x28\"}}"},
      {"invalid UTF-8 key", "{\"content\":{\"\xff\":1}}"},
      {"lone surrogate", R"({"content":{"body":"\udead"}})"},
      {"deep brackets inside strings", "{\"content\":" + nested(300, "[\"]\",", "]") + "}"},
  };
  for (const auto& c : cases) {
    // The bad event stands between two good ones, with next_batch after the list, so the checks
    // below show that reading resumes at the right place both inside the array and after it.
    std::string text = R"({"events":[{"content":{"body":"before"}},)" + c.badEvent +
                       R"(,{"content":{"body":"after"}}],"next_batch":"s1"})";
    auto strict = parseJson(text);
    // This proves that the case really is bad; otherwise the tolerant parse would have nothing to
    // confine.
    EXPECT_FALSE(strict.ok()) << c.name;
    auto parsed = parseJson(text, {.tolerant = true});
    ASSERT_TRUE(parsed.ok()) << c.name << ": " << parsed.error;
    // A tolerant result is ok() even with holes, so ok() alone does not mean complete. The exact
    // count is left open, as a bad event may yield more than one.
    EXPECT_GE(parsed.holes, 1) << c.name;
    const auto& events = parsed.value["events"];
    // The bad event keeps its slot, so the events after it do not shift to a lower index.
    ASSERT_EQ(events.size(), 3u) << c.name;
    EXPECT_TRUE(isWhole(events[0])) << c.name;
    EXPECT_FALSE(isWhole(events[1])) << c.name;
    EXPECT_TRUE(isWhole(events[2])) << c.name;
    EXPECT_EQ(events[2]["content"]["body"], "after") << c.name;
    EXPECT_EQ(parsed.value["next_batch"], "s1") << c.name;
    // A hole deep inside one event makes the whole document count as not whole.
    EXPECT_FALSE(isWhole(parsed.value)) << c.name;
  }
}

TEST(MatrixJsonParse, Utf8Validation) {
  EXPECT_TRUE(isValidUtf8(""));
  EXPECT_TRUE(isValidUtf8("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"));
  // The explicit length keeps the zero byte in the view; a plain literal would end at "a".
  EXPECT_TRUE(isValidUtf8(std::string_view("a\0b", 3)));
  // In turn: a stray continuation byte, two cut sequences, two overlong forms, a surrogate and a
  // five-byte form.
  for (const char* bad : {"\x80", "\xc3", "\xe2\x82", "\xc0\x80", "\xe0\x80\x80", "\xed\xb0\x80", "\xf8\x88\x80\x80\x80"})
    EXPECT_FALSE(isValidUtf8(bad)) << bad;
}

// The typed readers answer their fallback for every wrong type, never throwing.
TEST(MatrixJsonRead, WrongTypesGiveTheFallback) {
  const json values[] = {json(), json(5), json(-5), json(2.5), json("s"), json(true), json::array(), json::object(),
                         json(18446744073709551615ull)};
  for (const auto& v : values) {
    json object = {{"k", v}};
    EXPECT_EQ(stringAt(object, "k", "none"), v.is_string() ? "s" : "none") << v.dump();
    // is_number_integer() is also true for unsigned values, hence the range check: 5 and -5 are
    // read, while 18446744073709551615 does not fit a signed 64-bit integer and gives no value.
    EXPECT_EQ(optionalIntAt(object, "k").has_value(), v.is_number_integer() && !(v.is_number_unsigned() && v.get<std::uint64_t>() > INT64_MAX)) << v.dump();
    EXPECT_EQ(boolAt(object, "k", false), v.is_boolean()) << v.dump();
    // An empty object or array still gives a pointer, so null means absent or of the wrong type,
    // never empty.
    EXPECT_EQ(objectAt(object, "k") != nullptr, v.is_object()) << v.dump();
    EXPECT_EQ(arrayAt(object, "k") != nullptr, v.is_array()) << v.dump();
    // The same readers on what is not an object at all.
    EXPECT_EQ(memberAt(v, "k"), nullptr);
    // The empty object among the values also covers a real object that lacks the key.
    EXPECT_EQ(stringAt(v, "k"), "");
  }
  // The readers must accept ordered_json as well, which is a different type from json.
  nlohmann::ordered_json ordered = {{"k", "v"}, {"n", 3}};
  EXPECT_EQ(stringAt(ordered, "k"), "v");
  EXPECT_EQ(intAt(ordered, "n"), 3);
}

// A seeded differential loop: mutated JSON texts (bytes flipped, dropped, doubled, spliced) are
// read by the bounded reader and by the reference reader. Within the depth limit a strict parse
// accepts exactly what the reference accepts, with the same value; a tolerant parse never fails
// where the strict one succeeds. Bounded in count, so it stays quick under the sanitizers.
TEST(MatrixJsonParse, AgreesWithTheReferenceOnMutatedTexts) {
  const std::string seeds[] = {
      R"({"next_batch":"s1","rooms":{"join":{"!r:s":{"timeline":{"events":[{"event_id":"$e","type":"m.room.message","content":{"body":"caf\u00e9 ☕","n":[1,-2.5e3,true,null]}}]}}}}})",
      R"([{"a":{"b":[[],[{}],"\ud83d\ude00"]}},12345678901234567890,-0.0,"\"\\\/\b\f\n\r\t"])",
      "{\"\xc3\xa9\":\"\xe2\x82\xac\",\"k\":[0,1e2,2E-3]}",
  };
  // Structural characters, number parts and letters of the literals make near misses likely; the
  // last three bytes are not valid UTF-8 on their own.
  const char alphabet[] = "{}[]\",:\\0123456789.eE+-tfnul \x80\xc3\xff";
  // The generator's sequence is fixed by the standard and is used through plain remainders, not
  // library distributions, so each run sees the same texts. Adding a draw changes all the texts
  // after it.
  std::mt19937 rng(20261217);
  int accepted = 0;
  for (int i = 0; i < 50000; ++i) {
    std::string text = seeds[i % std::size(seeds)];
    const int edits = 1 + static_cast<int>(rng() % 4);
    // Erasing can empty the text, and the remainder by its size below would then divide by zero.
    for (int k = 0; k < edits && !text.empty(); ++k) {
      std::size_t at = rng() % text.size();
      switch (rng() % 4) {
        // The minus one leaves out the literal's terminating zero.
        case 0: text[at] = alphabet[rng() % (sizeof(alphabet) - 1)]; break;
        case 1: text.erase(at, 1 + rng() % 3); break;
        // substr returns a copy, cut short at the end of the text, so a run of up to eight bytes
        // is doubled in place.
        case 2: text.insert(at, text.substr(at, 1 + rng() % 8)); break;
        case 3: text.insert(at, 1, alphabet[rng() % (sizeof(alphabet) - 1)]); break;
      }
    }
    auto strict = parseJson(text);
    // With exceptions off, the reference reports a bad text as a discarded value instead of
    // throwing.
    auto reference = json::parse(text, nullptr, false);
    // No seed opens more than nine containers and four edits add at most eight bytes each, so
    // depth stays within 41. A default limit below that could refuse texts the reference accepts.
    ASSERT_EQ(strict.ok(), !reference.is_discarded()) << "text: " << text;
    if (strict.ok()) {
      ++accepted;
      ASSERT_EQ(strict.value, reference) << "text: " << text;
    }
    auto tolerant = parseJson(text, {.tolerant = true});
    // The check runs one way only: where the strict parse fails, the tolerant one may succeed with
    // holes or fail too.
    if (strict.ok()) ASSERT_TRUE(tolerant.ok()) << "text: " << text;
  }
  // The mutations leave enough well-formed texts for the comparison to mean something.
  EXPECT_GT(accepted, 1000);
}
