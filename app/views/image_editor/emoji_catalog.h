#pragma once
// The emoji offered by the editor's emoji tool, by category, with English words to search them.

#include <string>
#include <string_view>
#include <vector>

namespace brelo::editor {

struct EmojiEntry {
  std::string_view emoji;
  std::string_view words;  // lower-case English words, space-separated
};

struct EmojiCategory {
  std::string_view name;  // English, as the editor shows it
  std::vector<EmojiEntry> entries;
};

const std::vector<EmojiCategory>& emojiCatalog();

// The emoji whose words hold every word of `query` (case and accents aside) at a word's start;
// all of them for an empty query.
std::vector<EmojiEntry> searchEmoji(std::string_view query);

}  // namespace brelo::editor
