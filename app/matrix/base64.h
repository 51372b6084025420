#pragma once
// Base64 as the Matrix protocol writes it: unpadded, with the standard alphabet (keys, signatures,
// hashes) or the URL-safe one (event ids of room versions 4 and later). Reading accepts either
// alphabet, with or without padding.

#include <optional>
#include <string>
#include <string_view>

namespace brelo::matrix {

std::string encodeBase64(std::string_view bytes);     // standard alphabet, unpadded
std::string encodeBase64Url(std::string_view bytes);  // URL-safe alphabet, unpadded
// Nothing for a character outside both alphabets, padding anywhere but at the end, or a length
// that no encoding has.
std::optional<std::string> decodeBase64(std::string_view text);

}  // namespace brelo::matrix
