#pragma once
// `tr`: every text the application shows is written in French and passes through here.
//
//   tr("Quitter")                                   → "Quitter", or "Leave" in English
//   tr("Version {v0}", {{"v0", 3}})                  → "Version 3"
//   tr("{name} a gagné", {{"name", displayName}})
//
// In English the French text is replaced by its row of the English table (texts without a
// row stay French); then each "{name}" placeholder with a parameter is filled. Placeholders
// are filled in one pass over the text, so a value that itself contains "{...}" is never
// filled again. A placeholder without a parameter stays as written, braces included.

#include <concepts>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace brelo {

// A parameter value: a text, or anything with a text form (numbers, booleans).
class TrValue {
 public:
  TrValue(std::string_view text) : _text(text) {}
  TrValue(const std::string& text) : _text(text) {}
  TrValue(const char* text) : _text(text ? text : "") {}
  TrValue(bool value) : _text(value ? "true" : "false") {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  TrValue(T value) : _text(std::to_string(value)) {}
  TrValue(double value);
  TrValue(float value) : TrValue(static_cast<double>(value)) {}

  const std::string& text() const noexcept { return _text; }

 private:
  std::string _text;
};

struct TrParam {
  std::string name;
  TrValue value;
};

using TrParams = std::vector<TrParam>;

// In the current language (`Langue::current`).
std::string tr(std::string_view french, const TrParams& params = {});

namespace l10n {
// The same for a given language, without looking at `Langue`.
std::string translate(std::string_view french, const TrParams& params, bool english);
// Fills the placeholders of `text` in one pass.
std::string fillPlaceholders(std::string_view text, const TrParams& params);
}  // namespace l10n

}  // namespace brelo
