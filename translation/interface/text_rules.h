// The exported interface's text rules: UTF-8 validity, repair and the blank test.
#pragma once

#include <string>
#include <string_view>

namespace pelsot {

// Whether the bytes are well-formed UTF-8 (shortest forms, no surrogates, at most U+10FFFF).
bool valid_utf8(std::string_view text);
// The text with every ill-formed sequence replaced by U+FFFD (one per maximal ill-formed subpart).
std::string to_valid_utf8(std::string_view text);
// Whether valid UTF-8 text holds nothing but Unicode White_Space characters (the empty text included).
bool blank(std::string_view text);
// The length in bytes of the longest run without Unicode White_Space (ill-formed bytes count in).
size_t longest_word(std::string_view text);

}  // namespace pelsot
