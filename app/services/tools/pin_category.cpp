/*
 * Maps each category to its wire name, emoji and French label through one constant table, and
 * finds a category again from its wire name. The enumerator's value is the row number, so a new
 * category needs its enumerator, a row at the same position and a larger kCount.
 */
#include "services/tools/pin_category.h"

#include <nlohmann/json.hpp>

#include "l10n/tr.h"

namespace brelo::tools {

namespace {

struct Row {
  const char* name;
  const char* emoji;
  const char* french;
};

// Indexed by PinCategory::Value.
constexpr Row kRows[PinCategory::kCount] = {
    {"monument", "\U0001F3DB\uFE0F", "Monument"},
    {"restaurant", "\U0001F37D\uFE0F", "Restaurant"},
    {"cafe", "\u2615", "Café"},
    {"bar", "\U0001F37B", "Bar"},
    {"hebergement", "\U0001F6CF\uFE0F", "Hébergement"},
    {"musee", "\U0001F5BC\uFE0F", "Musée"},
    {"nature", "\U0001F333", "Nature"},
    {"plage", "\U0001F3D6\uFE0F", "Plage"},
    {"vue", "\U0001F4F8", "Point de vue"},
    {"activite", "\U0001F39F\uFE0F", "Activité"},
    {"boutique", "\U0001F6CD\uFE0F", "Boutique"},
    {"transport", "\U0001F689", "Transport"},
    {"autre", "\U0001F4CD", "Autre"},
};

}  // namespace

std::string_view PinCategory::name() const { return kRows[_value].name; }
std::string_view PinCategory::emoji() const { return kRows[_value].emoji; }
std::string PinCategory::label() const { return tr(kRows[_value].french); }

std::string PinCategory::choiceLabel() const {
  std::string out(emoji());
  out += ' ';
  out += label();
  return out;
}

PinCategory PinCategory::byName(std::string_view name) {
  // The row number found is cast straight to the enumerator: "bar" matches row 3, which is `bar`,
  // while "Bar" matches no row and falls through to `autre`.
  for (std::size_t i = 0; i < kCount; ++i)
    if (name == kRows[i].name) return PinCategory(static_cast<Value>(i));
  return autre;
}

PinCategory PinCategory::byName(const nlohmann::json* value) {
  // The type is checked first because get_ref throws on a value that isn't a string.
  if (!value || !value->is_string()) return autre;
  return byName(std::string_view(value->get_ref<const std::string&>()));
}

const std::array<PinCategory, PinCategory::kCount>& PinCategory::all() {
  // Built once, on the first call; later calls return the same array.
  static const std::array<PinCategory, kCount> members = [] {
    std::array<PinCategory, kCount> out{};
    for (std::size_t i = 0; i < kCount; ++i) out[i] = PinCategory(static_cast<Value>(i));
    return out;
  }();
  return members;
}

}  // namespace brelo::tools
