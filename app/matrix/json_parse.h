#pragma once
// The one JSON reader for bytes from the network or a peer. Nesting depth and size are bounded
// before anything recursive (a copy, a dump, a comparison) touches the value, and a value that
// cannot be kept is confined to where it stands:
//
//   auto parsed = parseJson(body, {.maxBytes = kMaxSyncBytes, .tolerant = true});
//   if (!parsed.ok()) …                 // not JSON at all, too large, or the whole body too deep
//   … Event::parse(one event) drops that event alone when it holds a hole (isWhole() is false)
//
// A hole is a JSON value of nlohmann's `discarded` kind left where a container nested deeper than
// the limit, a number too large for a double (1e400; one too small, 1e-400, reads as zero, as
// every JSON reader reads it), or a string or object key with invalid UTF-8 or a lone surrogate
// escape stood. A strict parse (the default) refuses the whole text instead. Syntax errors (truncation, stray bytes) always refuse the whole text.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace brelo::matrix {

// Deep enough for any real event inside any answer (a /sync answer puts event content about
// seven levels down), far too shallow to overflow a stack in a recursive copy or dump.
inline constexpr int kMaxJsonDepth = 100;
// A generous bound for one /sync answer; above it the answer is refused and reported.
inline constexpr std::size_t kMaxSyncBytes = std::size_t(256) << 20;
// The bound for every other answer and request body.
inline constexpr std::size_t kMaxJsonBytes = std::size_t(64) << 20;

struct JsonLimits {
  std::size_t maxBytes = kMaxJsonBytes;
  int maxDepth = kMaxJsonDepth;  // the outermost container is depth 1
  bool tolerant = false;         // leave holes instead of refusing the whole text
};

struct ParsedJson {
  nlohmann::json value;  // `discarded` when refused
  std::string error;     // why it was refused ("" when it was not)
  bool tooLarge = false;
  int holes = 0;  // values replaced by a hole (tolerant parses)

  bool ok() const noexcept { return error.empty(); }
};

ParsedJson parseJson(std::string_view text, const JsonLimits& limits = {});

// Whether nothing inside `value` is a hole. Recursion is bounded by the parse's depth limit.
bool isWhole(const nlohmann::json& value);

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool isValidUtf8(std::string_view text);

}  // namespace brelo::matrix
