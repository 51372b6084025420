// Map pins: reading the message and its JSON.

#include "services/tools/map_service.h"

#include <gtest/gtest.h>

#include "tool_fixtures.h"

namespace brelo::tools {
namespace {

using namespace testing;

// The geo_uri deliberately points elsewhere than the pins tested, so a reader that took its
// coordinates from there would fail.
matrix::Event pinEvent(json object, const std::string& msgtype = kMapPinType) {
  return message("$pin", "@alice:test", {{"msgtype", msgtype}, {"body", "x"}, {"geo_uri", "geo:1.0,2.0"}, {kMapKey, object}});
}

TEST(MapPin, Reads) {
  // The latitude is a JSON integer and the longitude a decimal; both are read as numbers.
  auto pin = MapPin::fromEvent(pinEvent({{"lat", 48}, {"lon", 2.35}, {"category", "musee"}, {"title", "Louvre"}, {"text", "Aile Denon"}, {"date", "2026-03-07"}}));
  ASSERT_TRUE(pin);
  EXPECT_EQ(pin->lat, 48.0);
  EXPECT_EQ(pin->lon, 2.35);
  EXPECT_EQ(pin->category, PinCategory::musee);
  EXPECT_EQ(pin->text, "Aile Denon");
  EXPECT_EQ(pin->date, "2026-03-07");
  // This message has neither body nor geo_uri, so reading needs only the message type and the pin
  // object.
  EXPECT_EQ(MapPin::fromEvent(message("$p", "@a:test", {{"msgtype", kMapPinType}, {kMapKey, pin->toJson()}})), pin);

  // Coordinates are not limited to a range: -91.5 and 720 are kept as given. Optional fields that
  // are empty or of the wrong type fall back, and writing the pin again leaves out the empty text
  // and date.
  auto sparse = MapPin::fromEvent(pinEvent({{"lat", -91.5}, {"lon", 720}, {"title", ""}, {"text", 5}, {"date", ""}, {"category", 3}}));
  ASSERT_TRUE(sparse);
  EXPECT_EQ(sparse->text, "");
  EXPECT_FALSE(sparse->date);
  EXPECT_EQ(sparse->category, PinCategory::autre);
  EXPECT_EQ(sparse->toJson(), json({{"lat", -91.5}, {"lon", 720.0}, {"category", "autre"}, {"title", ""}}));

  // Both coordinates must be numbers, so the text "48.8" is not converted. The title may be empty
  // but not missing.
  const json notPins[] = {{{"lat", "48.8"}, {"lon", 2}, {"title", "t"}},
                          {{"lon", 2}, {"title", "t"}},
                          {{"lat", 1}, {"lon", 2}},
                          {{"lat", 1}, {"lon", 2}, {"title", json::array()}},
                          json::array({1, 2})};
  for (const auto& o : notPins) EXPECT_FALSE(MapPin::fromEvent(pinEvent(o))) << o.dump();
  json good = {{"lat", 1}, {"lon", 2}, {"title", "t"}};
  EXPECT_FALSE(MapPin::fromEvent(pinEvent(good, "m.location")));
  EXPECT_FALSE(MapPin::fromEvent(redacted(pinEvent(good))));
  // The event type is not looked at.
  EXPECT_TRUE(MapPin::fromEvent(event("$e", "fr.levarlette.custom", "@a:test", {{"msgtype", kMapPinType}, {kMapKey, good}})));
}

}  // namespace
}  // namespace brelo::tools
