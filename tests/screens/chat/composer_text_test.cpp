// The composer's pure rules: trimming, the "@" word at the cursor, suggestions, inserting a
// mention, and the content of a message with mentions (escaped, one link per mention, hostile
// names and ids unable to break the markup).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "screens/chat/composer_text.h"

namespace brelo {
namespace {

TEST(ComposerText, TrimmingTakesUnicodeWhiteSpace) {
  EXPECT_EQ(trimmedText("  \t\n"), "");
  EXPECT_EQ(trimmedText("\u00A0\u2003 salut \u3000\n"), "salut");
  EXPECT_EQ(trimmedText(" a b "), "a b");
  // Invalid bytes are kept, never taken for blanks.
  EXPECT_EQ(trimmedText(" \xff "), "\xff");
}

TEST(ComposerText, TheMentionQueryIsTheAtWordBeforeTheCursor) {
  struct Case {
    const char* before;
    std::optional<std::string> query;
  };
  const Case cases[] = {
      {"@", ""},
      {"@al", "al"},
      {"Hi @al", "al"},
      {"Hi\n@Al", "Al"},
      {"Hi\u00A0@al", "al"},          // a non-breaking space is white space
      {"mail@al", std::nullopt},       // glued to a word
      {"Hi @al ", std::nullopt},       // the word ended
      {"Hi @a@l", std::nullopt},       // a second "@" in the word
      {"@@al", std::nullopt},
      {"Hi", std::nullopt},
      {"", std::nullopt},
      {"@élodie", "élodie"},
      {"x @\xff", "\xff"},            // invalid bytes are ordinary characters
  };
  for (const auto& c : cases) EXPECT_EQ(mentionQueryOf(c.before), c.query) << c.before;
}

TEST(ComposerText, SuggestionsContainTheQueryAtMostFiveInMemberOrder) {
  std::vector<ComposerMember> members;
  for (const char* name : {"Alice", "Bob", "ALBERT", "Val", "Hal", "Salomé", "Alain"})
    members.push_back({std::string("@") + name + ":s", name, ""});
  auto names = [](const std::vector<ComposerMember>& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m.displayName);
    return out;
  };
  EXPECT_EQ(names(mentionSuggestions(members, "al")),
            (std::vector<std::string>{"Alice", "ALBERT", "Val", "Hal", "Salomé"}));
  EXPECT_EQ(names(mentionSuggestions(members, "É")), (std::vector<std::string>{"Salomé"}));
  EXPECT_EQ(mentionSuggestions(members, "").size(), 5u);
  EXPECT_TRUE(mentionSuggestions(members, "zz").empty());
}

TEST(ComposerText, InsertingAMentionReplacesTheAtWord) {
  auto inserted = insertMention("Hi @al", 6, "Alice");
  ASSERT_TRUE(inserted);
  EXPECT_EQ(inserted->text, "Hi @Alice ");
  EXPECT_EQ(inserted->cursor, 10u);
  EXPECT_EQ(inserted->mention, "@Alice");
  // Text after the cursor stays after the blank.
  inserted = insertMention("@al et toi", 3, "Albert");
  ASSERT_TRUE(inserted);
  EXPECT_EQ(inserted->text, "@Albert  et toi");
  EXPECT_EQ(inserted->cursor, 8u);
  EXPECT_FALSE(insertMention("pas de mention", 5, "Alice"));
  EXPECT_FALSE(insertMention("@a", 9, "Alice"));

  MentionTable table;
  recordMention(table, "@Alice", "@alice:s");
  recordMention(table, "@Bob", "@bob:s");
  recordMention(table, "@Alice", "@alice2:s");
  EXPECT_EQ(table, (MentionTable{{"@Alice", "@alice2:s"}, {"@Bob", "@bob:s"}}));
  EXPECT_EQ(mentionsIn(table, "salut @Bob"), (MentionTable{{"@Bob", "@bob:s"}}));
}

TEST(ComposerText, MentionContentEscapesTheTextAndLinksEachMention) {
  auto content = mentionContent("a < b & \"c\"\n@Alice et @Alice", {{"@Alice", "@alice:s"}});
  EXPECT_EQ(content["msgtype"], "m.text");
  EXPECT_EQ(content["body"], "a < b & \"c\"\n@Alice et @Alice");
  EXPECT_EQ(content["format"], "org.matrix.custom.html");
  EXPECT_EQ(content["formatted_body"],
            "a &lt; b &amp; &quot;c&quot;<br><a href=\"https://matrix.to/#/@alice:s\">@Alice</a> et "
            "<a href=\"https://matrix.to/#/@alice:s\">@Alice</a>");
  EXPECT_EQ(content["m.mentions"], nlohmann::json({{"user_ids", {"@alice:s"}}}));
  // Keys in the order the content lists them.
  std::vector<std::string> keys;
  for (auto it = content.begin(); it != content.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.size(), 5u);
}

// Hostile display names and ids: markup in a name stays text, a name inside another's link or
// inside an address is never linked twice, an id that would leave the attribute is encoded.
TEST(ComposerText, HostileNamesAndIdsNeverBreakTheMarkup) {
  struct Case {
    const char* name;
    std::string text;
    MentionTable names;
    std::string html;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"markup in a name", "@<b>x</b>", {{"@<b>x</b>", "@x:s"}},
       "<a href=\"https://matrix.to/#/@x:s\">@&lt;b&gt;x&lt;/b&gt;</a>", {"@x:s"}},
      {"a script in a name", "@<script>alert(1)</script> !", {{"@<script>alert(1)</script>", "@x:s"}},
       "<a href=\"https://matrix.to/#/@x:s\">@&lt;script&gt;alert(1)&lt;/script&gt;</a> !", {"@x:s"}},
      {"a shorter name first", "@Alice", {{"@Al", "@al:s"}, {"@Alice", "@alice:s"}},
       "<a href=\"https://matrix.to/#/@al:s\">@Al</a>ice", {"@al:s", "@alice:s"}},
      {"a name equal to an id", "@bob:s @bob", {{"@bob", "@bob:s"}, {"@bob:s", "@other:s"}},
       "<a href=\"https://matrix.to/#/@bob:s\">@bob</a>:s <a href=\"https://matrix.to/#/@bob:s\">@bob</a>",
       {"@bob:s", "@other:s"}},
      {"a quote in an id", "@Eve", {{"@Eve", "@e\"onmouseover=\"x:s"}},
       "<a href=\"https://matrix.to/#/%40e%22onmouseover%3D%22x%3As\">@Eve</a>", {"@e\"onmouseover=\"x:s"}},
      {"markup in an id", "@Eve", {{"@Eve", "@<img src=x>:s"}},
       "<a href=\"https://matrix.to/#/%40%3Cimg%20src%3Dx%3E%3As\">@Eve</a>", {"@<img src=x>:s"}},
      {"an ampersand in a name", "@A&B", {{"@A&B", "@ab:s"}}, "<a href=\"https://matrix.to/#/@ab:s\">@A&amp;B</a>",
       {"@ab:s"}},
      {"an empty name", "@ x", {{"", "@x:s"}}, "@ x", {"@x:s"}},
  };
  for (const auto& c : cases) {
    auto content = mentionContent(c.text, c.names);
    EXPECT_EQ(content["formatted_body"], c.html) << c.name;
    EXPECT_EQ(content["m.mentions"]["user_ids"], nlohmann::json(c.ids)) << c.name;
    EXPECT_EQ(content["body"], c.text) << c.name;
  }
}

}  // namespace
}  // namespace brelo
