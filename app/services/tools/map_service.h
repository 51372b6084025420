#pragma once
// Room map pins: the pin read from its message and its JSON.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "matrix/event.h"
#include "services/tools/pin_category.h"

namespace brelo::tools {

inline constexpr const char* kMapPinType = "fr.levarlette.map.pin";
inline constexpr const char* kMapKey = "fr.levarlette.map";

struct MapPin {
  double lat = 0;  // degrees; no range is enforced
  double lon = 0;
  PinCategory category;
  std::string title;
  std::string text;                 // empty when there is none
  std::optional<std::string> date;  // a day; any non-empty text on reading

  // The pin carried by a message; none for anything that is not a readable pin, a redacted one
  // included. Never fails.
  static std::optional<MapPin> fromEvent(const matrix::Event& event);
  // "text" only when not empty, "date" only when there is one.
  nlohmann::json toJson() const;
  friend bool operator==(const MapPin&, const MapPin&) = default;
};

}  // namespace brelo::tools
