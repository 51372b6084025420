/*
 * Reads a map pin out of a room message and writes one back as JSON, refusing a message without
 * both coordinates and a title but tolerating gaps in the other fields.
 */
#include "services/tools/map_service.h"

#include "services/tools/tool_events.h"

namespace brelo::tools {

std::optional<MapPin> MapPin::fromEvent(const matrix::Event& event) {
  if (textAt(event.content(), "msgtype") != std::optional<std::string>(kMapPinType)) return std::nullopt;
  if (event.isRedacted()) return std::nullopt;
  const auto* object = memberOf(event.content(), kMapKey);
  if (!object || !object->is_object()) return std::nullopt;
  auto lat = numberAt(*object, "lat");
  auto lon = numberAt(*object, "lon");
  auto title = textAt(*object, "title");
  if (!lat || !lon || !title) return std::nullopt;
  MapPin pin;
  pin.lat = *lat;
  pin.lon = *lon;
  // A missing or unknown category becomes `autre`, so it doesn't cost the pin.
  pin.category = PinCategory::byName(memberOf(*object, "category"));
  pin.title = std::move(*title);
  pin.text = textAt(*object, "text").value_or("");
  pin.date = textAt(*object, "date");
  // An empty date counts as none, so toJson won't write it back.
  if (pin.date && pin.date->empty()) pin.date.reset();
  return pin;
}

nlohmann::json MapPin::toJson() const {
  nlohmann::json out = {{"lat", lat}, {"lon", lon}, {"category", category.name()}, {"title", title}};
  if (!text.empty()) out["text"] = text;
  if (date) out["date"] = *date;
  return out;
}

}  // namespace brelo::tools
