#include "json_read.h"

#include <climits>
#include <cmath>

namespace brelo::devserver {

namespace {

struct Refused {
  std::string reason;
};

}  // namespace

bool parseBoundedJson(std::string_view text, nlohmann::json& out, std::string& error, int maxDepth) {
  using Event = nlohmann::json::parse_event_t;
  // The callback sees every container before its members are read: `depth` counts the containers
  // around it, so the outermost one is at 0. The parser itself keeps its own stack on the heap.
  auto check = [maxDepth](int depth, Event event, nlohmann::json& parsed) {
    if ((event == Event::object_start || event == Event::array_start) && depth + 1 > maxDepth) {
      throw Refused{"nested too deeply"};
    }
    if (event == Event::value && parsed.is_number_float() && !std::isfinite(parsed.get<double>())) {
      throw Refused{"number out of range"};
    }
    return true;
  };
  try {
    out = nlohmann::json::parse(text.begin(), text.end(), check);
    return true;
  } catch (const Refused& refused) {
    error = refused.reason;
  } catch (const nlohmann::json::exception& e) {
    error = e.what();
  }
  out = nullptr;
  return false;
}

const nlohmann::json& memberAt(const nlohmann::json& object, std::string_view key) {
  static const nlohmann::json null;
  if (!object.is_object()) return null;
  auto it = object.find(key);
  return it == object.end() ? null : *it;
}

std::string stringAt(const nlohmann::json& object, std::string_view key, std::string_view fallback) {
  const auto& value = memberAt(object, key);
  return value.is_string() ? value.get<std::string>() : std::string(fallback);
}

std::int64_t intAt(const nlohmann::json& object, std::string_view key, std::int64_t fallback) {
  const auto& value = memberAt(object, key);
  // An unsigned value past the signed range is not a number this server uses.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() > INT64_MAX ? fallback : value.get<std::int64_t>();
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return fallback;
}

bool boolAt(const nlohmann::json& object, std::string_view key, bool fallback) {
  const auto& value = memberAt(object, key);
  return value.is_boolean() ? value.get<bool>() : fallback;
}

const nlohmann::json& objectAt(const nlohmann::json& object, std::string_view key) {
  static const nlohmann::json empty = nlohmann::json::object();
  const auto& value = memberAt(object, key);
  return value.is_object() ? value : empty;
}

const nlohmann::json& arrayAt(const nlohmann::json& object, std::string_view key) {
  static const nlohmann::json empty = nlohmann::json::array();
  const auto& value = memberAt(object, key);
  return value.is_array() ? value : empty;
}

}  // namespace brelo::devserver
