#pragma once
// Canonical JSON as the Matrix protocol signs and hashes it: object keys sorted by code point,
// no insignificant whitespace, UTF-8 written as it is, the shortest escapes (\b \f \n \r \t \" \\,
// \u00XX in lower case for other control characters), and only integers within
// [-(2^53 - 1), 2^53 - 1]. A value that has no canonical form (a float, an integer out of that
// range, a string that is not UTF-8, a hole left by the bounded parse) gives nothing.
//
// A template, so that both nlohmann::json and nlohmann::ordered_json (which keeps keys in
// insertion order: they are sorted here) are accepted.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "matrix/json_parse.h"

namespace brelo::matrix {

inline constexpr std::int64_t kCanonicalIntMax = (std::int64_t(1) << 53) - 1;

namespace detail {

inline bool appendCanonicalString(std::string& out, std::string_view s) {
  if (!isValidUtf8(s)) return false;
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return true;
}

template <class Json>
bool appendCanonical(std::string& out, const Json& v, int depth) {
  if (depth > kMaxJsonDepth) return false;
  switch (v.type()) {
    case Json::value_t::null: out += "null"; return true;
    case Json::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; return true;
    case Json::value_t::number_integer: {
      auto i = v.template get<std::int64_t>();
      if (i > kCanonicalIntMax || i < -kCanonicalIntMax) return false;
      out += std::to_string(i);
      return true;
    }
    case Json::value_t::number_unsigned: {
      auto u = v.template get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(kCanonicalIntMax)) return false;
      out += std::to_string(u);
      return true;
    }
    case Json::value_t::string: return appendCanonicalString(out, v.template get_ref<const std::string&>());
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        if (!appendCanonical(out, item, depth + 1)) return false;
      }
      out += ']';
      return true;
    }
    case Json::value_t::object: {
      // std::string compares bytes, and UTF-8 byte order is code point order.
      std::vector<std::pair<const std::string*, const Json*>> members;
      members.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(&it.key(), &it.value());
      std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
      out += '{';
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i) out += ',';
        if (!appendCanonicalString(out, *members[i].first)) return false;
        out += ':';
        if (!appendCanonical(out, *members[i].second, depth + 1)) return false;
      }
      out += '}';
      return true;
    }
    default: return false;  // floats, binary, holes
  }
}

}  // namespace detail

template <class Json>
std::optional<std::string> canonicalJson(const Json& value) {
  std::string out;
  if (!detail::appendCanonical(out, value, 1)) return std::nullopt;
  return out;
}

// The canonical form that signatures cover: the object without its "signatures" and "unsigned".
template <class Json>
std::optional<std::string> canonicalSigningJson(const Json& object) {
  if (!object.is_object()) return std::nullopt;
  std::string out = "{";
  std::vector<std::pair<const std::string*, const Json*>> members;
  for (auto it = object.begin(); it != object.end(); ++it)
    if (it.key() != "signatures" && it.key() != "unsigned") members.emplace_back(&it.key(), &it.value());
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i) out += ',';
    if (!detail::appendCanonicalString(out, *members[i].first)) return std::nullopt;
    out += ':';
    if (!detail::appendCanonical(out, *members[i].second, 2)) return std::nullopt;
  }
  out += '}';
  return out;
}

}  // namespace brelo::matrix
