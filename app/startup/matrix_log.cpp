#include "startup/matrix_log.h"

#include <cctype>

namespace brelo {

namespace {

bool isSigil(char c) { return c == '@' || c == '!' || c == '#' || c == '+' || c == '$'; }

// Characters of a localpart, an opaque id or a server name (host, port, IPv6 brackets).
bool isIdChar(unsigned char c) {
  return std::isalnum(c) || c == '.' || c == '_' || c == '=' || c == '-' || c == '/' || c == '+' || c == ':' ||
         c == '[' || c == ']' || c >= 0x80;
}

}  // namespace

std::string withoutMatrixIds(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    // A sigil that starts a word, followed by an id: "@ana:localhost", "!abc:srv", "$Ev3nt".
    const bool startsWord = i == 0 || !isIdChar(static_cast<unsigned char>(text[i - 1]));
    if (isSigil(c) && startsWord) {
      std::size_t end = i + 1;
      bool hasServer = false;
      while (end < text.size() && isIdChar(static_cast<unsigned char>(text[end]))) {
        if (text[end] == ':') hasServer = true;
        ++end;
      }
      const std::size_t length = end - i - 1;
      // Ids with a server part, and event ids (opaque, long) are identifiers; "#3" or "$5" are not.
      if (length > 0 && (hasServer || (c == '$' && length >= 8))) {
        // A trailing full stop or colon ends the sentence, not the id.
        while (end > i + 1 && (text[end - 1] == '.' || text[end - 1] == ':')) --end;
        out += c;
        out += "…";
        i = end;
        continue;
      }
    }
    out += c;
    ++i;
  }
  return out;
}

LogEvent matrixLogEvent(matrix::LogLevel level, const std::string& message) {
  LogEvent event;
  switch (level) {
    case matrix::LogLevel::Verbose: event.level = LogLevel::debug; break;
    case matrix::LogLevel::Info: event.level = LogLevel::info; break;
    case matrix::LogLevel::Warning: event.level = LogLevel::warning; break;
    case matrix::LogLevel::Error: event.level = LogLevel::error; break;
  }
  event.title = "[Matrix] " + withoutMatrixIds(message);
  return event;
}

void installMatrixLogSink() {
  matrix::setLogSink([](matrix::LogLevel level, const std::string& message) { Logger::log(matrixLogEvent(level, message)); });
}

}  // namespace brelo
