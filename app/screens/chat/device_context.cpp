/*
 * Finds a readable name for the running system and joins it with the application's version.
 * deviceContext reads the os-release files on a worker and passes their text to osReleaseName,
 * which undoes the quoting with unquote and filters the result with clean. If no file gives a
 * name, the kernel's name and release are used.
 */
#include "screens/chat/device_context.h"

#include <glib.h>
#include <sys/utsname.h>

#include <fstream>
#include <map>
#include <stdexcept>

#include "kit/worker.h"
#include "l10n/tr.h"
#include "services/session/session_config.h"

namespace brelo {
namespace {

constexpr std::size_t kMaxOsRelease = 64 * 1024;
// Counted in bytes, not characters.
constexpr std::size_t kMaxName = 120;

// A value of an os-release line: shell-like quotes and backslash escapes undone.
std::string unquote(std::string_view v) {
  std::string out;
  char quote = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (!quote && (c == '"' || c == '\'')) {
      quote = c;
    } else if (quote && c == quote) {
      // Only the quote that opened a section closes it, so "it's" in double quotes keeps its
      // apostrophe. Within single quotes a backslash is literal, and one at the very end of the
      // value is kept.
      quote = 0;
    } else if (c == '\\' && quote != '\'' && i + 1 < v.size()) {
      out += v[++i];
    } else {
      out += c;
    }
  }
  return out;
}

// Control characters dropped, invalid UTF-8 refused, cut at a character boundary.
std::optional<std::string> clean(const std::string& raw) {
  // Given a length, g_utf8_validate also refuses an embedded NUL, so the loop below, which stops
  // at NUL, covers the whole string.
  if (!g_utf8_validate(raw.data(), static_cast<gssize>(raw.size()), nullptr)) return std::nullopt;
  std::string out;
  for (const char* p = raw.c_str(); *p;) {
    const char* next = g_utf8_next_char(p);
    gunichar c = g_utf8_get_char(p);
    if (!g_unichar_iscntrl(c)) {
      // The size is tested before the character is added: with 119 bytes kept, a two-byte
      // character ends the name at 119.
      if (out.size() + static_cast<std::size_t>(next - p) > kMaxName) break;
      out.append(p, next);
    }
    p = next;
  }
  auto first = out.find_first_not_of(' ');
  // Nothing but blanks counts as no name.
  if (first == std::string::npos) return std::nullopt;
  out.erase(0, first);
  out.erase(out.find_last_not_of(' ') + 1);
  return out;
}

}  // namespace

std::optional<std::string> osReleaseName(std::string_view text) {
  if (text.size() > kMaxOsRelease) text = text.substr(0, kMaxOsRelease);
  std::map<std::string, std::string> values;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a line break empties `text` and ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    auto eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string_view::npos) continue;
    // A key given twice keeps its last value.
    values[std::string(line.substr(0, eq))] = unquote(line.substr(eq + 1));
  }
  if (auto pretty = values.find("PRETTY_NAME"); pretty != values.end())
    if (auto name = clean(pretty->second)) return name;
  auto name = values.find("NAME");
  if (name == values.end()) return std::nullopt;
  auto version = values.find("VERSION");
  return clean(version == values.end() ? name->second : name->second + " " + version->second);
}

std::string deviceLine(const std::string& version, const std::string& device) {
  return tr("Brelo {version} · {device}", {{"version", version}, {"device", device}});
}

kit::Task<std::string> deviceContext() {
  const std::string version = SessionConfig::current().version;
  if (version.empty()) throw std::runtime_error("the application's version is unknown");
  std::optional<std::string> device = co_await kit::onWorker([]() -> std::optional<std::string> {
    // A file that cannot be opened, or that names nothing usable, leads on to the next one.
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
      std::ifstream in(path, std::ios::binary);
      if (!in) continue;
      std::string text(kMaxOsRelease, '\0');
      in.read(text.data(), static_cast<std::streamsize>(text.size()));
      // Cuts the buffer to the bytes really read, as the file is usually shorter.
      text.resize(static_cast<std::size_t>(in.gcount()));
      if (auto name = osReleaseName(text)) return name;
    }
    struct utsname u {};
    if (uname(&u) != 0) return std::nullopt;
    return clean(std::string(u.sysname) + " " + u.release);
  });
  if (!device) throw std::runtime_error("the system's version is unknown");
  co_return deviceLine(version, *device);
}

}  // namespace brelo
