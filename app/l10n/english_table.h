#pragma once
// The constant French-to-English table that `tr` uses in English.

#include <cstddef>
#include <string_view>

namespace brelo::l10n {

struct EnglishRow {
  const char* french;
  const char* english;
};

extern const EnglishRow kEnglishRows[];
extern const std::size_t kEnglishRowCount;

// The English text of a French text, or none (an empty view with a null data pointer) when
// the table has no row for it. One hash lookup; the map is built on first use.
const char* englishFor(std::string_view french);

}  // namespace brelo::l10n
