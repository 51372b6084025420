/*
 * Turns a French source text into the text to show: `tr` reads the current language, `translate`
 * swaps in the English row if there is one, and `fillPlaceholders` puts the parameters in last, so
 * they work in either language.
 */
#include "l10n/tr.h"

#include <charconv>
#include <string>
#include <unordered_map>

#include "l10n/english_table.h"
#include "l10n/langue.h"

namespace brelo {

TrValue::TrValue(double value) {
  char buffer[64];
  // The shortest form that reads back as the same double, with a point in any locale: 3.0 gives
  // "3", 0.5 gives "0.5".
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  _text.assign(buffer, result.ptr);
}

namespace l10n {

const char* englishFor(std::string_view french) {
  // Built on the first call and never freed. The keys are views, so the rows must outlive the map;
  // `emplace` keeps the first of two rows with the same French text.
  static const auto* table = [] {
    auto* map = new std::unordered_map<std::string_view, const char*>();
    map->reserve(kEnglishRowCount);
    for (std::size_t i = 0; i < kEnglishRowCount; ++i) map->emplace(kEnglishRows[i].french, kEnglishRows[i].english);
    return map;
  }();
  auto it = table->find(french);
  return it == table->end() ? nullptr : it->second;
}

std::string fillPlaceholders(std::string_view text, const TrParams& params) {
  if (params.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t open = text.find('{', i);
    if (open == std::string_view::npos) break;
    const std::size_t close = text.find('}', open + 1);
    // An unclosed brace ends the search; the tail is copied below.
    if (close == std::string_view::npos) break;
    const std::string_view name = text.substr(open + 1, close - open - 1);
    const TrParam* match = nullptr;
    for (const auto& p : params) {
      if (p.name == name) {
        match = &p;
        break;
      }
    }
    if (match) {
      out.append(text.substr(i, open - i));
      out.append(match->value.text());
      i = close + 1;
    } else {
      // Not a placeholder we fill: keep the brace and look again just after it, so that
      // "{{name}" still finds "{name}".
      out.append(text.substr(i, open + 1 - i));
      i = open + 1;
    }
  }
  out.append(text.substr(i));
  return out;
}

std::string translate(std::string_view french, const TrParams& params, bool english) {
  std::string_view text = french;
  if (english) {
    if (const char* row = englishFor(french)) text = row;
  }
  return fillPlaceholders(text, params);
}

}  // namespace l10n

std::string tr(std::string_view french, const TrParams& params) {
  return l10n::translate(french, params, Langue::english());
}

}  // namespace brelo
