/*
 * Reads, writes, draws and judges wheels and their spins. A wheel goes out as message content and
 * comes back through Wheel::parse; a spin is drawn in full before it is sent, with its own copy of
 * the wheel, and WheelSpin::fromEvent checks that copy by the same parse. spinsOf gathers the
 * spins naming a wheel's event, and wheelVerdict picks from them the one that counts.
 */
#include "services/games/wheel_service.h"

#include <algorithm>

#include "l10n/tr.h"
#include "services/games/message_type.h"
#include "services/games/secure_random.h"
#include "services/matrix_ops/matrix_ops.h"

namespace brelo::games {

using matrix::Event;
using nlohmann::json;

std::optional<Wheel> Wheel::parse(const json& value) {
  if (!value.is_object()) return std::nullopt;
  Wheel w;
  if (auto it = value.find("options"); it != value.end() && it->is_array())
    for (const json& item : *it)
      if (item.is_string()) w.options.push_back(item.get<std::string>());
  // Counted after the filter: ["a", 3, "b"] passes with two options, ["a", 3] does not. Positions
  // shift as well, so in the first "b" has index 1.
  if (w.options.size() < 2) return std::nullopt;
  if (auto it = value.find("title"); it != value.end() && it->is_string()) w.title = it->get<std::string>();
  if (auto it = value.find("respin"); it != value.end() && it->is_boolean()) w.respin = it->get<bool>();
  return w;
}

std::optional<Wheel> Wheel::fromEvent(const Event& event) {
  if (messageType(event) != kWheelType) return std::nullopt;
  auto it = event.content().find(kWheelType);
  if (it == event.content().end()) return std::nullopt;
  return parse(*it);
}

// The fallback is applied at display and toJson sends the title as it is, so an untitled wheel is
// named in each reader's own language.
std::string Wheel::label() const { return title.empty() ? tr("PelsotWheel") : title; }

json Wheel::toJson() const { return {{"title", title}, {"options", options}, {"respin", respin}}; }

std::optional<WheelSpin> WheelSpin::fromEvent(const Event& event) {
  if (messageType(event) != kWheelSpinType) return std::nullopt;
  const json& content = event.content();
  auto blockIt = content.find(kWheelType);
  if (blockIt == content.end() || !blockIt->is_object()) return std::nullopt;
  const json& block = *blockIt;
  auto wheelIt = block.find("wheel");
  auto resultIt = block.find("result");
  auto idIt = block.find("wheel_event_id");
  if (wheelIt == block.end() || resultIt == block.end() || idIt == block.end()) return std::nullopt;
  auto wheel = Wheel::parse(*wheelIt);
  // The result can only be checked against the options that survived the parse, so the wheel is
  // read first.
  if (!wheel || !resultIt->is_number_integer() || !idIt->is_string()) return std::nullopt;
  // Compare as 64-bit values before narrowing, so no huge number wraps into range.
  if (resultIt->is_number_unsigned()) {
    // With three options, 0 to 2 pass and 3 is refused. A bad result drops the whole spin, since
    // winner() indexes the options with it unchecked, whereas the animation values below are
    // clamped or defaulted.
    if (resultIt->get<std::uint64_t>() >= wheel->options.size()) return std::nullopt;
  } else {
    std::int64_t r = resultIt->get<std::int64_t>();
    if (r < 0 || static_cast<std::uint64_t>(r) >= wheel->options.size()) return std::nullopt;
  }
  WheelSpin spin;
  spin.wheel = std::move(*wheel);
  spin.wheelEventId = idIt->get<std::string>();
  spin.result = static_cast<int>(resultIt->get<std::int64_t>());
  // Absent or non-integer values take the fallback, integers out of range the nearest bound: for
  // turns, 40 gives 12, -1 gives 3 and 7.5 gives 7. Clamping comes before the cast to int, so a
  // huge number cannot wrap. The unsigned branch relies on lo and hi not being negative.
  auto clampedInt = [&](const char* key, std::int64_t lo, std::int64_t hi, int fallback) {
    auto it = block.find(key);
    if (it == block.end() || !it->is_number_integer()) return fallback;
    // Numbers read from the wire are unsigned whenever they are not negative: clamp them on both
    // sides as well.
    if (it->is_number_unsigned())
      return static_cast<int>(std::clamp<std::uint64_t>(it->get<std::uint64_t>(), static_cast<std::uint64_t>(lo),
                                                        static_cast<std::uint64_t>(hi)));
    return static_cast<int>(std::clamp<std::int64_t>(it->get<std::int64_t>(), lo, hi));
  };
  spin.turns = clampedInt("turns", 3, 12, 7);
  spin.durationMs = clampedInt("duration_ms", 3000, 12000, 6500);
  if (auto it = block.find("offset"); it != block.end() && it->is_number()) {
    double v = it->get<double>();
    // NaN is the one value unequal to itself, and clamp would let it through.
    spin.offset = v != v ? 0.0 : std::clamp(v, -0.35, 0.35);  // NaN cannot come from JSON, but stays harmless
  }
  return spin;
}

json WheelSpin::toJson() const {
  return {{"wheel", wheel.toJson()},
          {"wheel_event_id", wheelEventId},
          {"result", result},
          {"turns", turns},
          {"offset", offset},
          {"duration_ms", durationMs}};
}

std::string wheelBody(const Wheel& wheel) {
  std::string list;
  for (std::size_t i = 0; i < wheel.options.size(); ++i) {
    // The separator goes before each option but the first, so the list has no trailing newline.
    if (i) list += "\n";
    list += "• " + wheel.options[i];
  }
  return tr("🎡 PelsotWheel : {label}\n{v0}\n\n(Pour la lancer, ouvre Brelo)", {{"label", wheel.label()}, {"v0", list}});
}

std::string wheelSpinBody(const WheelSpin& spin) {
  return tr("🎡 {label} : la roue a désigné « {winner} »", {{"label", spin.wheel.label()}, {"winner", spin.winner()}});
}

WheelSpin drawSpin(const Wheel& wheel, std::string wheelEventId) {
  WheelSpin spin;
  spin.wheel = wheel;
  spin.wheelEventId = std::move(wheelEventId);
  spin.result = static_cast<int>(secureBelow(static_cast<std::uint32_t>(wheel.options.size())));
  spin.turns = 6 + static_cast<int>(secureBelow(3));
  // Centres the unit draw on zero and scales it to 0.7 of a segment: 0 gives -0.35, 0.25 gives
  // -0.175. At most 0.35 from the middle, the stop stays inside the winning segment, whose edges
  // are 0.5 away.
  spin.offset = (secureUnit() - 0.5) * 0.7;
  spin.durationMs = 6000 + static_cast<int>(secureBelow(1500));
  return spin;
}

kit::Task<std::optional<std::string>> sendWheel(matrix::Client& client, std::string roomId, Wheel wheel) {
  json content = {{"msgtype", kWheelType}, {"body", wheelBody(wheel)}, {kWheelType, wheel.toJson()}};
  co_return co_await ops::sendMessage(client, std::move(roomId), std::move(content));
}

kit::Task<WheelSpin> spinWheel(matrix::Client& client, Event wheelEvent, Wheel wheel) {
  // Checked before the draw: for an empty list secureBelow gives 0, and winner() would then read
  // an option that does not exist.
  if (wheel.options.size() < 2) throw std::invalid_argument("a wheel needs at least two options");
  WheelSpin spin = drawSpin(wheel, wheelEvent.eventId());
  json content = {{"msgtype", kWheelSpinType}, {"body", wheelSpinBody(spin)}, {kWheelType, spin.toJson()}};
  // The event is a by-value parameter, so it lives in the coroutine while the send is awaited. If
  // the send raises, the return below is not reached.
  co_await ops::sendMessage(client, wheelEvent.roomId(), std::move(content));
  co_return spin;
}

std::vector<Event> spinsOf(const Event& wheelEvent, const matrix::Timeline& timeline) {
  std::vector<Event> out;
  for (const Event* e : timeline.eventsNewestFirst()) {
    if (messageType(*e) != kWheelSpinType) continue;
    auto spin = WheelSpin::fromEvent(*e);
    // A spin that fails to parse is left out, so it can never become the verdict.
    if (spin && spin->wheelEventId == wheelEvent.eventId()) out.push_back(*e);
  }
  return out;
}

std::optional<Event> wheelVerdict(const Event& wheelEvent, const Wheel& wheel, const matrix::Timeline& timeline) {
  std::vector<Event> spins = spinsOf(wheelEvent, timeline);
  if (spins.empty()) return std::nullopt;
  // spinsOf keeps the timeline's newest-first order, so the front is the latest spin.
  if (wheel.respin) return spins.front();
  // Compares origin times instead of taking the last element, so the order of the timeline does
  // not matter. At equal times the smaller event id wins, which gives the same answer to all
  // clients that have loaded the same spins.
  return *std::min_element(spins.begin(), spins.end(), [](const Event& a, const Event& b) {
    if (a.originServerTs() != b.originServerTs()) return a.originServerTs() < b.originServerTs();
    return a.eventId() < b.eventId();
  });
}

}  // namespace brelo::games
