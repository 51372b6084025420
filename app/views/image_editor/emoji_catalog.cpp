/*
 * Holds a built-in list of emoji with English search words, grouped by category, and searches it
 * by the beginnings of words. A query is first folded to lower case without accents, then split at
 * white space, and an entry is kept when each part begins one of its words. The words in the list
 * are compared as they stand, so they must be written in lower case without accents to be found.
 */
#include "views/image_editor/emoji_catalog.h"

#include <glib.h>

#include <sstream>

namespace brelo::editor {

// The order of categories and entries here is also the order of search results. Category names are
// not searched: "food" finds nothing, because no entry has a word beginning that way.
const std::vector<EmojiCategory>& emojiCatalog() {
  // Built once, on the first call, and kept until the program ends, so callers may hold on to the
  // reference. The language makes this first call safe from several threads.
  static const std::vector<EmojiCategory> catalog{
      {"Smileys & People",
       {{"😀", "grinning face smile happy"}, {"😂", "joy tears laugh"}, {"🥲", "smile tear"},
        {"😊", "blush smile happy"}, {"😍", "heart eyes love"}, {"😘", "kiss love"},
        {"😎", "cool sunglasses"}, {"🤩", "star struck wow"}, {"🤔", "thinking hmm"},
        {"😴", "sleeping tired"}, {"😭", "crying sad tears"}, {"😡", "angry rage"},
        {"😱", "scream fear"}, {"🥳", "party celebration"}, {"😇", "angel innocent halo"},
        {"🙃", "upside down silly"}, {"😉", "wink"}, {"🤗", "hug"}, {"🤫", "shush quiet secret"},
        {"🙄", "eye roll"}, {"👍", "thumbs up yes like"}, {"👎", "thumbs down no"}, {"👏", "clap applause"},
        {"🙌", "raised hands hooray"}, {"🙏", "pray please thanks"}, {"💪", "muscle strong"},
        {"👋", "wave hello bye"}, {"✌️", "victory peace"}, {"👀", "eyes look"}}},
      {"Animals & Nature",
       {{"🐶", "dog puppy"}, {"🐱", "cat kitten"}, {"🐦", "bird"}, {"🕊️", "dove peace bird"},
        {"🦜", "parrot bird"}, {"🐻", "bear"}, {"🦊", "fox"}, {"🐼", "panda"}, {"🐸", "frog"},
        {"🐢", "turtle"}, {"🐝", "bee honey"}, {"🦋", "butterfly"}, {"🌸", "blossom flower"},
        {"🌻", "sunflower flower"}, {"🌳", "tree"}, {"🍀", "clover luck"}, {"🌈", "rainbow"},
        {"☀️", "sun sunny"}, {"🌙", "moon night"}, {"⭐", "star"}, {"❄️", "snow cold"}, {"🔥", "fire hot"},
        {"🌊", "wave sea ocean"}}},
      {"Food & Drink",
       {{"🍎", "apple fruit"}, {"🍓", "strawberry fruit"}, {"🍉", "watermelon fruit"}, {"🍕", "pizza"},
        {"🍔", "burger hamburger"}, {"🍟", "fries"}, {"🥐", "croissant bread"}, {"🥖", "baguette bread"},
        {"🧀", "cheese"}, {"🍰", "cake shortcake"}, {"🎂", "birthday cake"}, {"🍫", "chocolate"},
        {"🍦", "ice cream"}, {"☕", "coffee hot drink"}, {"🍵", "tea"}, {"🍷", "wine glass"},
        {"🍺", "beer"}, {"🥂", "cheers toast champagne"}}},
      {"Activity",
       {{"⚽", "soccer football ball"}, {"🏀", "basketball ball"}, {"🎾", "tennis"}, {"🚴", "bike cycling"},
        {"🏊", "swimming"}, {"🎿", "ski"}, {"🎮", "video game"}, {"♟️", "chess pawn"}, {"🎲", "dice game"},
        {"🎯", "target bullseye"}, {"🎸", "guitar music"}, {"🎨", "art palette paint"}, {"🎉", "party popper tada"},
        {"🎁", "gift present"}, {"🏆", "trophy win"}, {"🥇", "gold medal first"}}},
      {"Travel & Places",
       {{"✈️", "airplane plane travel"}, {"🚗", "car"}, {"🚲", "bicycle bike"}, {"🚆", "train"},
        {"⛵", "sailboat boat"}, {"🏖️", "beach umbrella"}, {"🏔️", "mountain snow"}, {"🏕️", "camping tent"},
        {"🗼", "tower"}, {"🏰", "castle"}, {"🏠", "house home"}, {"🌍", "earth globe world"},
        {"🗺️", "map world"}, {"📍", "pin location"}}},
      {"Objects",
       {{"📷", "camera photo"}, {"📱", "phone mobile"}, {"💻", "laptop computer"}, {"⌚", "watch time"},
        {"💡", "bulb idea light"}, {"📚", "books"}, {"✏️", "pencil write"}, {"✉️", "envelope letter mail"},
        {"🔑", "key"}, {"🔒", "lock locked"}, {"🎈", "balloon"}, {"🕶️", "sunglasses"}, {"👑", "crown king queen"},
        {"💎", "gem diamond"}, {"⏰", "alarm clock"}}},
      {"Symbols",
       {{"❤️", "red heart love"}, {"🧡", "orange heart"}, {"💛", "yellow heart"}, {"💚", "green heart"},
        {"💙", "blue heart"}, {"💜", "purple heart"}, {"💔", "broken heart"}, {"💯", "hundred perfect"},
        {"✅", "check mark yes done"}, {"❌", "cross mark no"}, {"❓", "question mark"}, {"❗", "exclamation mark"},
        {"⚠️", "warning"}, {"💤", "sleep zzz"}, {"💬", "speech balloon talk"}, {"✨", "sparkles shine"},
        {"➡️", "right arrow"}, {"⬅️", "left arrow"}}},
      {"Flags",
       {{"🇫🇷", "flag france french"}, {"🇧🇪", "flag belgium"}, {"🇨🇭", "flag switzerland"},
        {"🇨🇦", "flag canada"}, {"🇬🇧", "flag united kingdom britain"}, {"🇺🇸", "flag united states usa"},
        {"🇪🇸", "flag spain"}, {"🇮🇹", "flag italy"}, {"🇩🇪", "flag germany"}, {"🇵🇹", "flag portugal"},
        {"🏳️‍🌈", "rainbow flag pride"}, {"🏁", "chequered flag finish race"}}},
  };
  return catalog;
}

namespace {

// Brings typed text to the form of the catalogue's words: "Café" is split into letters and a
// combining accent, lowered, and comes out as "cafe".
std::string folded(std::string_view text) {
  // Invalid bytes are replaced first, since g_utf8_normalize returns null on text that is not
  // valid UTF-8.
  gchar* valid = g_utf8_make_valid(text.data(), gssize(text.size()));
  gchar* plain = g_utf8_normalize(valid, -1, G_NORMALIZE_NFD);
  gchar* lower = g_utf8_strdown(plain, -1);
  std::string out;
  // The marks that NFD split off the letters are dropped.
  for (const char* p = lower; *p; p = g_utf8_next_char(p)) {
    const gunichar c = g_utf8_get_char(p);
    if (g_unichar_ismark(c)) continue;
    // Copies the whole character, which may take several bytes.
    out.append(p, std::size_t(g_utf8_next_char(p) - p));
  }
  // Each GLib step returned a new buffer, so all three are freed.
  g_free(lower);
  g_free(plain);
  g_free(valid);
  return out;
}

}  // namespace

// Parts of the query may come in any order, and all must match: "fr" finds frog, fries and the
// French flag among others, while "flag fr" leaves only the flag. Two parts may match the same
// word, as "he hea" does with "heart".
std::vector<EmojiEntry> searchEmoji(std::string_view query) {
  std::vector<std::string> wanted;
  std::istringstream in(folded(query));
  for (std::string w; in >> w;) wanted.push_back(w);
  std::vector<EmojiEntry> out;
  for (const auto& category : emojiCatalog())
    for (const auto& entry : category.entries) {
      std::vector<std::string> words;
      std::istringstream ws{std::string(entry.words)};
      for (std::string w; ws >> w;) words.push_back(w);
      // Starts true, so a query that is empty, or only spaces, returns the whole catalogue.
      bool all = true;
      for (const auto& q : wanted) {
        bool found = false;
        // Searching backwards from position 0 can only match at the start, which makes this a
        // prefix test: "art" finds the palette but not the hearts.
        for (const auto& w : words) found = found || w.rfind(q, 0) == 0;
        all = all && found;
      }
      if (all) out.push_back(entry);
    }
  return out;
}

}  // namespace brelo::editor
