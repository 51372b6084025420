#pragma once
// What a room's version changes in the rules this client applies: redaction, the forms power
// levels may take, and the creators' power.

#include <string_view>

namespace brelo::matrix {

inline constexpr int kLatestRoomVersion = 12;

struct RoomVersionRules {
  int number = kLatestRoomVersion;  // 1 … 12
  bool known = true;                // false: an unknown version, read with the latest rules

  // "1" … "12"; anything else (unknown or unstable versions, "" when the room's creation event is
  // not known) takes the latest rules.
  static RoomVersionRules of(std::string_view version);

  bool powerLevelsAsStrings() const { return number <= 9; }  // "50", " +050 "
  bool powerLevelsAsFloats() const { return number <= 5; }   // 50.7, truncated
  bool creatorsHaveUnlimitedPower() const { return number >= 12; }
  bool redactsInContent() const { return number >= 11; }
};

}  // namespace brelo::matrix
