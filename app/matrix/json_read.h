#pragma once
// Typed readers for JSON from the network: each answers the value only when it is there with the
// right type, and a fallback otherwise, so hostile input never throws a type error. Templates, so
// that both the client's JSON and a sorted-as-inserted JSON (nlohmann::ordered_json) use them.

#include <cstdint>
#include <optional>
#include <string>

namespace brelo::matrix {

// The member `key` of `object`, of any type; null when `object` is not an object or lacks it.
template <class Json>
const Json* memberAt(const Json& object, const std::string& key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

template <class Json>
const Json* objectAt(const Json& object, const std::string& key) {
  const Json* v = memberAt(object, key);
  return v && v->is_object() ? v : nullptr;
}

template <class Json>
const Json* arrayAt(const Json& object, const std::string& key) {
  const Json* v = memberAt(object, key);
  return v && v->is_array() ? v : nullptr;
}

template <class Json>
const std::string* stringPtrAt(const Json& object, const std::string& key) {
  const Json* v = memberAt(object, key);
  return v && v->is_string() ? &v->template get_ref<const std::string&>() : nullptr;
}

template <class Json>
std::string stringAt(const Json& object, const std::string& key, std::string fallback = {}) {
  const std::string* s = stringPtrAt(object, key);
  return s ? *s : std::move(fallback);
}

template <class Json>
std::optional<std::string> optionalStringAt(const Json& object, const std::string& key) {
  const std::string* s = stringPtrAt(object, key);
  return s ? std::optional<std::string>(*s) : std::nullopt;
}

// An integer member (signed, or unsigned within the signed range); floats are not integers.
template <class Json>
std::optional<std::int64_t> optionalIntAt(const Json& object, const std::string& key) {
  const Json* v = memberAt(object, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    auto u = v->template get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->template get<std::int64_t>();
  return std::nullopt;
}

template <class Json>
std::int64_t intAt(const Json& object, const std::string& key, std::int64_t fallback = 0) {
  return optionalIntAt(object, key).value_or(fallback);
}

template <class Json>
bool boolAt(const Json& object, const std::string& key, bool fallback = false) {
  const Json* v = memberAt(object, key);
  return v && v->is_boolean() ? v->template get<bool>() : fallback;
}

}  // namespace brelo::matrix
