#pragma once
// Percent-encoding of ids placed in request paths and queries (GLib's, so that the client and the
// devserver agree with the URI code around them).

#include <optional>
#include <string>
#include <string_view>

namespace brelo::matrix {

// Encodes every byte but the unreserved characters (A-Z a-z 0-9 - . _ ~), NUL included.
std::string percentEncode(std::string_view text);
// Decodes %XX escapes; nothing for a malformed escape. The result may hold any byte (NUL too):
// check it before use.
std::optional<std::string> percentDecode(std::string_view text);

}  // namespace brelo::matrix
