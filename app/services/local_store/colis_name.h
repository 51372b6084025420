#pragma once
// Names of the kept copies inside the folder `colis`.
//
// A stored name is built from the event id and the base name (last path segment) of the
// attachment's file name, each passed through one filter: every character outside A–Z, a–z,
// 0–9, ".", "_" and "-" becomes "_"; the two parts are joined by one "_". The event id $ab:c/d
// with the name "photo 1.jpg" gives "_ab_c_d_photo_1.jpg".

#include <string>
#include <string_view>

namespace brelo::colis {

// The filter: one "_" per character (code point) outside the kept set; a byte that is not part
// of valid UTF-8 counts as one character.
std::string filterNamePart(std::string_view text);

// The last path segment of `name` ("/" separates; trailing separators are ignored).
std::string_view baseName(std::string_view name);

// The stored name of an event's attachment. A name longer than a file name may be (255 bytes)
// keeps the start of the id part and the end of the name part, so its extension stays.
std::string storedFileName(std::string_view eventId, std::string_view fileName);

// Whether `name` may be used as a stored name: not empty, at most 255 bytes, only characters
// the filter keeps, not "." or "..", and not the index's own name.
bool isStoredFileName(std::string_view name);

inline constexpr std::string_view kIndexFileName = "index.json";
inline constexpr std::size_t kMaxFileNameBytes = 255;

}  // namespace brelo::colis
