#include "platform/tech_journal.h"

#include "kit/services.h"
#include <fcntl.h>
#include <glib.h>
#include <glibmm/exceptionhandler.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "kit/errors.h"
#include "kit/worker.h"
#include "platform/file_io.h"
#include "platform/vault.h"

namespace brelo {

namespace {

const char kFileName[] = "journal.txt";
const char kPreviousFileName[] = "journal.1.txt";

std::function<bool(std::exception_ptr)>& deniedAccessCheck() {
  static std::function<bool(std::exception_ptr)> check;
  return check;
}

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

using kit::errorText;

// Renames `file` to "journal.1.txt" beside it when it is larger than the limit. Errors are
// ignored: a log that cannot rotate goes on growing rather than failing its callers.
void rotateIfLarge(const std::filesystem::path& file) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  if (ec || size <= TechJournal::kRotateAbove) return;
  std::filesystem::rename(file, file.parent_path() / kPreviousFileName, ec);
}

// The previous GLib default handler, and the log that receives criticals.
GLogFunc gPreviousGlibHandler = nullptr;
gpointer gPreviousGlibData = nullptr;

// GLib calls it on the thread that logs (a worker decoding pictures, a media or D-Bus thread):
// the event goes through the logger, which hands events of other threads to the main context,
// so the log itself is only ever touched on one thread.
void glibHandler(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
  if (level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR)) {
    // Only an error ends the process: that is a crash. A critical is a fault the program goes on
    // after (a toolkit's failed check, an accessibility bus that does not answer).
    const bool crash = level & G_LOG_LEVEL_ERROR;
    std::string text = crash ? "[Plantage] " : "[GLib] ";
    if (domain) text += std::string(domain) + " : ";
    text += message ? message : "";
    Logger::log({crash ? LogLevel::error : LogLevel::warning, std::move(text), {}, {}});
  }
  if (gPreviousGlibHandler) gPreviousGlibHandler(domain, level, message, gPreviousGlibData);
}

}  // namespace

TechJournal& TechJournal::instance() {
  return kit::serviceOr<TechJournal>([]() -> TechJournal& {
    static TechJournal* journal = new TechJournal();  // lives until the process ends
    return *journal;
  });
}

TechJournal::TechJournal(kit::Clock* clock) : _clock(clock) {}

TechJournal::~TechJournal() { stop(); }

void TechJournal::setDeniedAccessCheck(std::function<bool(std::exception_ptr)> check) {
  deniedAccessCheck() = std::move(check);
}

const char* TechJournal::levelWord(LogLevel level) {
  switch (level) {
    case LogLevel::critical:
    case LogLevel::error: return "ERREUR";
    case LogLevel::warning: return "ATTENTION";
    default: return "info";
  }
}

std::string TechJournal::formatTime(kit::WallTime time) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000);
  long fraction = static_cast<long>(micros % 1'000'000);
  if (fraction < 0) {
    fraction += 1'000'000;
    --seconds;
  }
  std::tm local{};
  localtime_r(&seconds, &local);
  char out[64];
  int n = std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d.%03ld", local.tm_year + 1900, local.tm_mon + 1,
                        local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, fraction / 1000);
  if (fraction % 1000 != 0) std::snprintf(out + n, sizeof out - n, "%03ld", fraction % 1000);
  return out;
}

std::string TechJournal::now() const {
  kit::Clock& clock = _clock ? *_clock : kit::Clock::current();
  return formatTime(clock.wallNow());
}

kit::Task<void> TechJournal::start() {
  startIn(Vault::defaultDataDir());
  co_return;
}

void TechJournal::startIn(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  ::chmod(folder.c_str(), 0700);
  _file = folder / kFileName;
  rotateIfLarge(*_file);
  installHooks();
  _write("==== Démarrage de l’app", true);
}

void TechJournal::installHooks() {
  if (_hooked) return;
  _hooked = true;
  _previousLogHook = Logger::setHook([this](const LogEvent& event) { _onLog(event); });

  gPreviousGlibHandler = g_log_set_default_handler(glibHandler, this);
  gPreviousGlibData = nullptr;  // GLib does not hand back the previous handler's data

  // An exception that escapes a signal handler of glibmm/gtkmm: logged, and so handled (the
  // library's own last resort would end the program).
  _exceptionHandler = Glib::add_exception_handler([this] {
    _onLog({LogLevel::error, "[Plantage] " + errorText(std::current_exception()), {}, {}});
  });

  _previousUncaughtHook = kit::setUncaughtErrorHook([this](std::exception_ptr error, const std::string& origin) {
    const auto& denied = deniedAccessCheck();
    if (denied && denied(error)) {
      _onLog({LogLevel::warning, "[Autorisation] Refusée : " + errorText(error), {}, {}});
    } else {
      // No stack trace travels with a C++ exception: the origin of the failed step says where.
      _onLog({LogLevel::error, "[Plantage] Erreur non rattrapée", errorText(error),
              origin.empty() ? std::string() : "dans " + origin});
    }
    if (_previousUncaughtHook) _previousUncaughtHook(error, origin);
  });
}

void TechJournal::stop() {
  if (!_hooked) return;
  _hooked = false;
  Logger::setHook(std::move(_previousLogHook));
  g_log_set_default_handler(gPreviousGlibHandler ? gPreviousGlibHandler : g_log_default_handler, nullptr);
  gPreviousGlibHandler = nullptr;
  _exceptionHandler.disconnect();
  kit::setUncaughtErrorHook(std::move(_previousUncaughtHook));
  _flushTimer.cancel();
}

void TechJournal::_onLog(const LogEvent& event) {
  const bool tagged = startsWith(event.title, "[Appel]") || startsWith(event.title, "[Mise à jour]");
  if ((event.level == LogLevel::debug || event.level == LogLevel::verbose) && !tagged) return;
  std::string line = std::string(levelWord(event.level)) + " " + event.title;
  if (!event.error.empty()) line += " - " + event.error;
  if (!event.stackTrace.empty()) line += "\n" + event.stackTrace;
  _write(line, tagged || event.level <= LogLevel::warning);
}

void TechJournal::_write(const std::string& line, bool flushNow) {
  if (_lastLine && *_lastLine == line) {
    if (!_repeatStart) _repeatStart = now();
    if (++_repeatCount >= kRepeatSummaryEvery) _writeRepeats();
    return;
  }
  _writeRepeats();
  _lastLine = line;
  _buffer += now();
  _buffer += ' ';
  _buffer += line;
  _buffer += '\n';
  if (flushNow) {
    _flushNow();
  } else if (!_flushTimer.active()) {
    kit::Clock& clock = _clock ? *_clock : kit::Clock::current();
    _flushTimer = clock.after(std::chrono::seconds(2), [this] { _flushNow(); });
  }
}

void TechJournal::_writeRepeats() {
  if (_repeatCount == 0) return;
  _buffer += now() + " … ligne précédente répétée " + std::to_string(_repeatCount) + " fois depuis " +
             _repeatStart.value_or("") + "\n";
  _repeatCount = 0;
  _repeatStart.reset();
}

void TechJournal::_flushNow() {
  _flushTimer.cancel();
  if (!_file || _buffer.empty()) return;
  std::string text;
  text.swap(_buffer);
  int fd = ::open(_file->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;  // the text is lost
  bool ok = writeAllTo(fd, text) && ::fdatasync(fd) == 0;
  ::close(fd);
  if (!ok) return;
  if (++_flushCount % kSizeCheckEvery == 0) rotateIfLarge(*_file);
}

std::string TechJournal::exportNow() {
  _writeRepeats();
  _flushNow();
  if (!_file) return "";
  std::string out;
  for (const auto& path : {_file->parent_path() / kPreviousFileName, *_file}) {
    try {
      if (auto bytes = readWholeFile(path)) out.append(bytes->begin(), bytes->end());
    } catch (const std::exception&) {
      // An unreadable file is skipped.
    }
  }
  return out;
}

kit::Task<std::string> TechJournal::exportLog() { co_return exportNow(); }

}  // namespace brelo
