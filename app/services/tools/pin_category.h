#pragma once
// `PinCategory`: the thirteen kinds of place that map pins and journal places share. A category
// travels in event content as its member name (a wire vocabulary shared with other clients),
// is drawn as its emoji and named by its French label through `tr`.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace brelo::tools {

class PinCategory {
 public:
  // In display order: pickers list the members in this order.
  enum Value : std::uint8_t {
    monument,
    restaurant,
    cafe,
    bar,
    hebergement,
    musee,
    nature,
    plage,
    vue,
    activite,
    boutique,
    transport,
    autre,
  };
  static constexpr std::size_t kCount = 13;

  constexpr PinCategory(Value value = autre) : _value(value) {}
  constexpr Value value() const { return _value; }
  constexpr int index() const { return static_cast<int>(_value); }
  friend constexpr bool operator==(PinCategory a, PinCategory b) { return a._value == b._value; }

  // The member name written under "category".
  std::string_view name() const;
  // The emoji, with its presentation selector where it has one; never translated.
  std::string_view emoji() const;
  // The French label through `tr`, so it follows the current language.
  std::string label() const;
  // What the pickers show: the emoji, one space, the label.
  std::string choiceLabel() const;

  // The member whose name equals the value exactly; `autre` for anything else (another text,
  // another case, a number, a list, an absent value). Never fails.
  static PinCategory byName(const nlohmann::json* value);
  static PinCategory byName(std::string_view name);
  // Every member, in display order.
  static const std::array<PinCategory, kCount>& all();

 private:
  Value _value;
};

}  // namespace brelo::tools
