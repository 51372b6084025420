/*
 * Parses JSON in one forward pass, keeping the open containers on a heap-allocated stack instead
 * of recursing. run() alternates between two steps: it reads one value or opens a container, then
 * hands the finished value to the innermost open container and closes those that end there. The
 * readers share the cursor, the first error and the count of holes, so a damaged string or number
 * is still consumed to its end and parsing goes on behind it. Whether holes refuse the text is
 * decided only after the last byte has been read.
 */
#include "matrix/json_parse.h"

#include <glib.h>
#include <charconv>
#include <cstdint>
#include <vector>

namespace brelo::matrix {
namespace {

using Json = nlohmann::json;

Json hole() { return Json(Json::value_t::discarded); }

// Decodes one UTF-8 sequence at `p` (with `end` past the text); answers its length, 0 when invalid.
std::size_t utf8Length(const unsigned char* p, const unsigned char* end) {
  // The first byte is read before any length check, so callers must make sure that `p` is before
  // `end`.
  const unsigned char c = *p;
  if (c < 0x80) return 1;
  std::size_t n;
  std::uint32_t cp;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms. A continuation byte
  // without a lead (0x80 to 0xBF) ends in the last branch.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (static_cast<std::size_t>(end - p) < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC starts with 0x02, becomes 0x82, then 0x20AC.
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  // The lead byte alone does not rule these out: E0 80 80 is overlong, ED A0 80 is the surrogate
  // 0xD800, and F4 90 80 80 would be 0x110000.
  if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

void appendUtf8(std::string& out, std::uint32_t cp) {
  // g_unichar_to_utf8 may write up to six bytes; it adds no terminator, so the length it returns
  // is what bounds the append.
  char buf[6];
  out.append(buf, g_unichar_to_utf8(static_cast<gunichar>(cp), buf));
}

// For a well-formed JSON number that a double cannot hold: whether its magnitude is below the
// smallest double (rather than above the largest), from the place of its first significant digit
// and its exponent.
bool tooSmallForADouble(std::string_view number) {
  std::size_t i = number[0] == '-' ? 1 : 0;
  long long place = 0;  // the decimal exponent of the first significant digit
  bool found = false;
  long long integerDigits = 0;
  for (; i < number.size() && number[i] >= '0' && number[i] <= '9'; ++i) {
    if (!found && number[i] != '0') found = true;
    if (found) ++integerDigits;
  }
  // "123.4" has three integer digits, so its first significant digit stands at 10^2.
  if (found) place = integerDigits - 1;
  if (i < number.size() && number[i] == '.') {
    ++i;
    long long k = 0;
    for (; i < number.size() && number[i] >= '0' && number[i] <= '9'; ++i) {
      ++k;
      if (!found && number[i] != '0') {
        found = true;
        // In "0.0012" the first nonzero digit is the third after the point, which gives -3.
        place = -k;
      }
    }
  }
  if (!found) return true;  // all zeros: zero
  long long exponent = 0;
  if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < number.size() && (number[i] == '+' || number[i] == '-')) negative = number[i++] == '-';
    // Once the exponent has reached a billion, further digits are ignored, so an exponent of any
    // length cannot overflow.
    for (; i < number.size(); ++i)
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (number[i] - '0');
    if (negative) exponent = -exponent;
  }
  // The sign is enough because a number outside a double's range lies hundreds of powers of ten
  // away from 1: 0.001e-400 gives -403, 1e400 gives 400.
  return place + exponent < 0;
}

// Serves one parse: the cursor, error and hole count are not reset. It keeps pointers into the
// text and a reference to the limits, so both must outlive it.
class Parser {
 public:
  Parser(std::string_view text, const JsonLimits& limits)
      : _p(reinterpret_cast<const unsigned char*>(text.data())), _end(_p + text.size()), _limits(limits) {}

  ParsedJson run();

 private:
  struct Frame {
    Json value;
    std::string key;
    bool badKey = false;  // a key could not be read: the object becomes a hole
  };

  // After Hole the cursor stands behind the damaged token and parsing can go on; after Syntax the
  // error is set and the parse must end.
  enum class Read { Value, Hole, Syntax };

  void skipSpace() {
    while (_p < _end && (*_p == ' ' || *_p == '\n' || *_p == '\r' || *_p == '\t')) ++_p;
  }
  // Keeps the first error, the one nearest the cause. It answers false so that bool readers can
  // return it directly; the others discard that with a comma and answer Read::Syntax.
  bool fail(const char* what) {
    if (_error.empty()) _error = what;
    return false;
  }
  Read readString(std::string& out);
  Read readNumber(Json& out);
  bool readLiteral(std::string_view word);
  bool skipContainer();
  bool readKey(Frame& frame);
  Json close(Frame& frame);
  Json makeHole() {
    ++_holes;
    return hole();
  }

  const unsigned char* _p;
  const unsigned char* _end;
  const JsonLimits& _limits;
  std::string _error;
  // Also counts holes inside an object that itself becomes a hole, so it can be higher than the
  // number of holes left in the result.
  int _holes = 0;
};

// Unescapes into `out` and stops behind the closing quote. Bad UTF-8 or a lone surrogate only sets
// `bad`, because the end of the string must still be found; `out` is then incomplete and callers
// must not use it as a value.
Parser::Read Parser::readString(std::string& out) {
  // At the opening quote.
  ++_p;
  out.clear();
  bool bad = false;
  while (true) {
    const unsigned char* start = _p;
    while (_p < _end && *_p != '"' && *_p != '\\' && *_p >= 0x20 && *_p < 0x80) ++_p;
    // Plain ASCII is copied as a run; the byte that stopped the run decides what happens next.
    out.append(reinterpret_cast<const char*>(start), _p - start);
    if (_p >= _end) return fail("unterminated string"), Read::Syntax;
    const unsigned char c = *_p;
    if (c == '"') {
      ++_p;
      return bad ? Read::Hole : Read::Value;
    }
    if (c < 0x20) return fail("control character in a string"), Read::Syntax;
    if (c >= 0x80) {
      std::size_t n = utf8Length(_p, _end);
      if (n == 0) {
        bad = true;
        // Skips a single byte, so that a quote or a valid sequence right behind the bad byte is
        // still seen.
        ++_p;
      } else {
        out.append(reinterpret_cast<const char*>(_p), n);
        _p += n;
      }
      continue;
    }
    // A backslash escape.
    if (++_p >= _end) return fail("unterminated string"), Read::Syntax;
    const unsigned char e = *_p++;
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        // Reads exactly four hex digits in either case. The length is checked first, so the loop
        // cannot run past the end.
        auto hex4 = [this](std::uint32_t& v) {
          if (_end - _p < 4) return false;
          v = 0;
          for (int i = 0; i < 4; ++i) {
            const unsigned char h = *_p++;
            v <<= 4;
            if (h >= '0' && h <= '9') v |= h - '0';
            else if (h >= 'a' && h <= 'f') v |= h - 'a' + 10;
            else if (h >= 'A' && h <= 'F') v |= h - 'A' + 10;
            else return false;
          }
          return true;
        };
        std::uint32_t cp;
        if (!hex4(cp)) return fail("bad \\u escape"), Read::Syntax;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          std::uint32_t low = 0;
          if (_end - _p >= 6 && _p[0] == '\\' && _p[1] == 'u') {
            _p += 2;
            if (!hex4(low)) return fail("bad \\u escape"), Read::Syntax;
          }
          // `low` is still 0 when no second escape followed, which fails this test as well.
          if (low >= 0xDC00 && low <= 0xDFFF) {
            appendUtf8(out, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
          } else {
            bad = true;  // a lone high surrogate (what followed it, if an escape, is dropped too)
          }
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          bad = true;
        } else {
          appendUtf8(out, cp);
        }
        break;
      }
      default: return fail("bad escape"), Read::Syntax;
    }
  }
}

// Checks JSON's number grammar by hand first, as from_chars alone would let through forms such as
// "01". The value is then tried as signed, unsigned and double, in that order.
Parser::Read Parser::readNumber(Json& out) {
  const unsigned char* start = _p;
  auto digits = [this] {
    const unsigned char* s = _p;
    while (_p < _end && *_p >= '0' && *_p <= '9') ++_p;
    return _p - s;
  };
  if (_p < _end && *_p == '-') ++_p;
  // A leading zero must stand alone: in "01" the number ends after the 0, and run() then refuses
  // the 1.
  if (_p < _end && *_p == '0') {
    ++_p;
  } else if (digits() == 0) {
    return fail("bad number"), Read::Syntax;
  }
  bool integer = true;
  if (_p < _end && *_p == '.') {
    ++_p;
    integer = false;
    if (digits() == 0) return fail("bad number"), Read::Syntax;
  }
  if (_p < _end && (*_p == 'e' || *_p == 'E')) {
    ++_p;
    integer = false;
    if (_p < _end && (*_p == '+' || *_p == '-')) ++_p;
    if (digits() == 0) return fail("bad number"), Read::Syntax;
  }
  const char* first = reinterpret_cast<const char*>(start);
  const char* last = reinterpret_cast<const char*>(_p);
  if (integer) {
    std::int64_t i;
    if (auto r = std::from_chars(first, last, i); r.ec == std::errc() && r.ptr == last) {
      out = i;
      return Read::Value;
    }
    // Holds what lies above the signed range, from 9223372036854775808 to 18446744073709551615.
    // Larger integers, and negative ones below the signed range, fall through to the double and
    // lose precision.
    std::uint64_t u;
    if (auto r = std::from_chars(first, last, u); r.ec == std::errc() && r.ptr == last) {
      out = u;
      return Read::Value;
    }
  }
  double d;
  auto r = std::from_chars(first, last, d);
  if (r.ec == std::errc() && r.ptr == last) {
    out = d;
    return Read::Value;
  }
  // Out of a double's range: too small a magnitude reads as zero (as every JSON reader does),
  // too large a one (1e400) leaves a hole.
  if (tooSmallForADouble(std::string_view(first, static_cast<std::size_t>(last - first)))) {
    // The sign is kept, so -1e-400 reads as -0.0.
    out = *first == '-' ? -0.0 : 0.0;
    return Read::Value;
  }
  return Read::Hole;
}

// Compares only the word's own length; in "nullx" the x is left for run() to refuse.
bool Parser::readLiteral(std::string_view word) {
  if (static_cast<std::size_t>(_end - _p) < word.size() ||
      std::string_view(reinterpret_cast<const char*>(_p), word.size()) != word)
    return fail("bad literal");
  _p += word.size();
  return true;
}

// Steps over a container too deep to keep, without recursion: only brackets and strings are
// followed, so the bytes inside are not checked further (they are dropped anyway).
bool Parser::skipContainer() {
  // One expected closer per open bracket. It grows on the heap, so its depth is bounded by the
  // size of the text, not by the call stack.
  std::vector<unsigned char> closers;
  while (_p < _end) {
    const unsigned char c = *_p++;
    if (c == '{') {
      closers.push_back('}');
    } else if (c == '[') {
      closers.push_back(']');
    } else if (c == '}' || c == ']') {
      // The cursor starts on the opening bracket, so the list is empty here only if the method was
      // called somewhere else.
      if (closers.empty() || closers.back() != c) return fail("mismatched bracket");
      closers.pop_back();
      if (closers.empty()) return true;
    } else if (c == '"') {
      while (_p < _end && *_p != '"') _p += (*_p == '\\' && _end - _p >= 2) ? 2 : 1;
      if (_p >= _end) return fail("unterminated string");
      ++_p;
    }
  }
  return fail("unterminated container");
}

// Reads the key and its colon, leaving the cursor before the value. It is also called after each
// comma in an object, which is why {"a":1,} fails with "expected a key".
bool Parser::readKey(Frame& frame) {
  skipSpace();
  if (_p >= _end || *_p != '"') return fail("expected a key");
  Read r = readString(frame.key);
  if (r == Read::Syntax) return false;
  // Stays set for the rest of the object: later members are still parsed for syntax, but no longer
  // stored.
  if (r == Read::Hole) frame.badKey = true;
  skipSpace();
  if (_p >= _end || *_p != ':') return fail("expected ':'");
  ++_p;
  return true;
}

// Empties the frame; the caller pops it afterwards.
Json Parser::close(Frame& frame) {
  if (frame.badKey) return makeHole();
  return std::move(frame.value);
}

ParsedJson Parser::run() {
  ParsedJson result;
  result.value = hole();
  // Checked before anything is read, so an oversized text costs no parsing.
  if (static_cast<std::size_t>(_end - _p) > _limits.maxBytes) {
    result.error = "the text is larger than " + std::to_string(_limits.maxBytes) + " bytes";
    result.tooLarge = true;
    return result;
  }
  std::vector<Frame> stack;
  Json value;
  std::string text;
  while (true) {
    // Read one value, or open a container.
    skipSpace();
    if (_p >= _end) {
      fail("unexpected end");
      break;
    }
    const unsigned char c = *_p;
    bool ok = true;
    if (c == '{' || c == '[') {
      // With a limit of 100, a container that would be the 101st level is skipped and counted as
      // one hole.
      if (static_cast<int>(stack.size()) >= _limits.maxDepth) {
        if (!skipContainer()) break;
        value = makeHole();
      } else {
        ++_p;
        stack.push_back(Frame{c == '{' ? Json::object() : Json::array(), {}, false});
        skipSpace();
        const unsigned char closer = c == '{' ? '}' : ']';
        if (_p < _end && *_p == closer) {
          ++_p;
          value = close(stack.back());
          stack.pop_back();
        } else {
          if (c == '{' && !readKey(stack.back())) break;
          // The container stays open and the loop reads its first element; an empty one was closed
          // above and is handed on like any other value.
          continue;
        }
      }
    } else if (c == '"') {
      Read r = readString(text);
      if (r == Read::Syntax) break;
      value = r == Read::Hole ? makeHole() : Json(std::move(text));
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      Read r = readNumber(value);
      if (r == Read::Syntax) break;
      if (r == Read::Hole) value = makeHole();
    } else if (c == 't') {
      ok = readLiteral("true");
      value = true;
    } else if (c == 'f') {
      ok = readLiteral("false");
      value = false;
    } else if (c == 'n') {
      ok = readLiteral("null");
      value = nullptr;
    } else {
      fail("unexpected character");
      break;
    }
    if (!ok) break;

    // Hand the value to its container, closing every container that ends here.
    bool next = false;
    // Runs until a comma asks for another value. In [[1]] the 1 goes to the inner array, which
    // closes and goes to the outer one, which closes and becomes the result.
    while (!next) {
      if (stack.empty()) {
        skipSpace();
        if (_p != _end) {
          fail("trailing characters");
        } else if (value.is_discarded()) {
          // A hole as the outermost value leaves nothing to keep, so even a tolerant parse refuses
          // it.
          fail(_holes > 0 ? "the value is nested too deep or holds an invalid value" : "invalid value");
        } else {
          result.value = std::move(value);
        }
        goto done;
      }
      Frame& top = stack.back();
      if (top.value.is_array()) {
        // A hole is stored too, so the elements after it keep their index.
        top.value.push_back(std::move(value));
      } else if (!top.badKey) {
        // A repeated key overwrites the earlier value: {"a":1,"a":2} keeps 2.
        top.value[top.key] = std::move(value);
      }
      skipSpace();
      if (_p >= _end) {
        fail("unexpected end");
        goto done;
      }
      const unsigned char d = *_p++;
      if (d == ',') {
        if (top.value.is_object() && !readKey(top)) goto done;
        next = true;
      } else if (d == (top.value.is_array() ? ']' : '}')) {
        // The value must be moved out before the pop, which destroys the frame that `top` refers
        // to.
        value = close(top);
        stack.pop_back();
      } else {
        fail("expected ',' or a closing bracket");
        goto done;
      }
    }
  }
done:
  // Containers left open are torn down one by one (each holds at most a bounded depth).
  while (!stack.empty()) stack.pop_back();
  if (!_error.empty()) {
    result.error = _error;
    result.value = hole();
    return result;
  }
  // A syntax error has been reported above by now, so it takes precedence over holes.
  if (_holes > 0 && !_limits.tolerant) {
    result.error = "the text holds a value nested too deep, out of range or not valid UTF-8";
    result.value = hole();
    return result;
  }
  result.holes = _holes;
  return result;
}

}  // namespace

ParsedJson parseJson(std::string_view text, const JsonLimits& limits) { return Parser(text, limits).run(); }

// Stops at the first hole; empty containers and null count as whole.
bool isWhole(const nlohmann::json& value) {
  switch (value.type()) {
    case Json::value_t::discarded: return false;
    case Json::value_t::object:
    case Json::value_t::array:
      for (const auto& v : value)
        if (!isWhole(v)) return false;
      return true;
    default: return true;
  }
}

// Empty text is valid, and a zero byte counts as an ordinary character.
bool isValidUtf8(std::string_view text) {
  auto p = reinterpret_cast<const unsigned char*>(text.data());
  auto end = p + text.size();
  while (p < end) {
    std::size_t n = utf8Length(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

}  // namespace brelo::matrix
