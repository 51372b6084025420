#pragma once
// The PelsotWheel: a wheel of choices posted in a room (`Wheel`) and its spins (`WheelSpin`).
//
//   wheel  m.room.message, msgtype "fr.levarlette.wheel", a plain-text body, and under
//          "fr.levarlette.wheel" {"title", "options", "respin"}
//   spin   m.room.message, msgtype "fr.levarlette.wheel.spin", body naming the winner, and under
//          "fr.levarlette.wheel" (the wheel's key) {"wheel": a copy of the wheel,
//          "wheel_event_id", "result", "turns", "offset", "duration_ms"}; no relation
//
// The spinner's client draws every random value of a spin with the secure generator and posts
// it, so every client replays the same animation to the same winner. Readers never throw:
// anything malformed reads as none.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/task.h"
#include "matrix/client.h"
#include "matrix/event.h"
#include "matrix/timeline.h"

namespace brelo::games {

inline constexpr const char* kWheelType = "fr.levarlette.wheel";
inline constexpr const char* kWheelSpinType = "fr.levarlette.wheel.spin";

struct Wheel {
  std::string title;                 // may be empty
  std::vector<std::string> options;  // at least 2, in wheel order from twelve o'clock clockwise
  bool respin = true;                // false: one spin decides

  static std::optional<Wheel> fromEvent(const matrix::Event& event);
  // The block's reading rules: an object; its text options in order (other items skipped), at
  // least 2; "title" when a text, else ""; "respin" when a boolean, else true.
  static std::optional<Wheel> parse(const nlohmann::json& value);
  // The title, or tr("PelsotWheel") when it is empty.
  std::string label() const;
  nlohmann::json toJson() const;
  bool operator==(const Wheel&) const = default;
};

struct WheelSpin {
  Wheel wheel;               // the copy that was spun; it alone decides the spin's display
  std::string wheelEventId;
  int result = 0;            // 0 ≤ result < wheel.options.size()
  int turns = 7;             // 3..12
  double offset = 0.0;       // −0.35..0.35 segment widths from the winning segment's middle
  int durationMs = 6500;     // 3000..12000

  static std::optional<WheelSpin> fromEvent(const matrix::Event& event);
  nlohmann::json toJson() const;
  const std::string& winner() const { return wheel.options[static_cast<std::size_t>(result)]; }
};

// The bodies of the two messages, in the current language.
std::string wheelBody(const Wheel& wheel);
std::string wheelSpinBody(const WheelSpin& spin);

// A spin of `wheel` drawn with the secure generator: result uniform over the options, 6 to 8
// turns, an offset in [−0.35, 0.35), 6000 to 7499 ms.
WheelSpin drawSpin(const Wheel& wheel, std::string wheelEventId);

// Sends the wheel message; the send's result (the event id, or none when its echo ended in
// error); refusals raise.
kit::Task<std::optional<std::string>> sendWheel(matrix::Client& client, std::string roomId, Wheel wheel);
// Draws a spin, sends it in the wheel event's room and answers the spin drawn once the send has
// completed; a refused send raises and answers no spin.
kit::Task<WheelSpin> spinWheel(matrix::Client& client, matrix::Event wheelEvent, Wheel wheel);

// The spins of the wheel among the timeline's loaded events, newest first.
std::vector<matrix::Event> spinsOf(const matrix::Event& wheelEvent, const matrix::Timeline& timeline);
// The spin that decides a one-shot wheel: the first one sent (origin time, then event id), so a
// later spin by anyone cannot overturn it. None when there is none. For a wheel that may be spun
// again, the newest spin.
std::optional<matrix::Event> wheelVerdict(const matrix::Event& wheelEvent, const Wheel& wheel,
                                          const matrix::Timeline& timeline);

}  // namespace brelo::games
