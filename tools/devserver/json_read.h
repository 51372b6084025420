// Reading JSON from outside (request bodies, stored events, filters, push rules) without trusting
// its shape. Bodies are parsed with their nesting bounded before anything recursive (a copy, a
// dump, a comparison) touches them; stored values are read through typed accessors that answer a
// fallback when a field is missing or of another type, so a peer's odd value never throws where
// the server interprets it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace brelo::devserver {

// Deep enough for any real request or event, far too shallow to overflow a stack in a recursive
// copy or dump. The outermost container is at depth 1.
inline constexpr int kMaxJsonDepth = 100;

// Parses `text`; refuses (answers false, `error` set) syntax errors, invalid UTF-8, numbers out of
// the range of a double and nesting deeper than `maxDepth`.
bool parseBoundedJson(std::string_view text, nlohmann::json& out, std::string& error, int maxDepth = kMaxJsonDepth);

// Typed readers of one member of an object: the fallback when `object` is not an object, the
// member is missing, or it has another type.
std::string stringAt(const nlohmann::json& object, std::string_view key, std::string_view fallback = "");
std::int64_t intAt(const nlohmann::json& object, std::string_view key, std::int64_t fallback);
bool boolAt(const nlohmann::json& object, std::string_view key, bool fallback);
// The member when it is an object (an array), else an empty object (array).
const nlohmann::json& objectAt(const nlohmann::json& object, std::string_view key);
const nlohmann::json& arrayAt(const nlohmann::json& object, std::string_view key);
// The member of any type, null when missing or when `object` is not an object.
const nlohmann::json& memberAt(const nlohmann::json& object, std::string_view key);

}  // namespace brelo::devserver
