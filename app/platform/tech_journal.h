#pragma once
// The technical log: "journal.txt" in the application-support folder, which the user can
// send from the claims desk.
//
// Fed by the logger (debug and verbose lines are dropped unless tagged "[Appel]" or
// "[Mise à jour]"), by the toolkit's own error reports (GLib critical messages, exceptions
// that escape a glibmm/gtkmm signal handler) and by the kit's uncaught-error hook. Lines
// are "time LEVEL message" with local ISO-8601 time; identical consecutive lines are folded
// into one repeat summary; info lines are batched for up to 2 seconds, severe and tagged lines
// are written at once; the file rotates to "journal.1.txt" past 512 KiB. The log never throws
// into its callers once started: write errors lose the lines concerned.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <sigc++/connection.h>

#include "kit/clock.h"
#include "kit/task.h"
#include "platform/logger.h"

namespace brelo {

class TechJournal {
 public:
  static constexpr std::uintmax_t kRotateAbove = 524288;
  static constexpr int kRepeatSummaryEvery = 1200;
  static constexpr int kSizeCheckEvery = 50;

  static TechJournal& instance();
  explicit TechJournal(kit::Clock* clock = nullptr);  // null: the current clock
  ~TechJournal();
  TechJournal(const TechJournal&) = delete;
  TechJournal& operator=(const TechJournal&) = delete;

  // Opens the log in the application-support folder and installs the hooks.
  kit::Task<void> start();
  // The same in a given folder (tests).
  void startIn(const std::filesystem::path& folder);
  // Removes the hooks this log installed (tests; the program keeps them for its lifetime).
  void stop();

  // The previous file followed by the current one, after writing what is pending.
  kit::Task<std::string> exportLog();
  std::string exportNow();

  // Recognises a permission refusal among uncaught errors: those are logged as warnings.
  // Set by the permission help; none recognises nothing.
  static void setDeniedAccessCheck(std::function<bool(std::exception_ptr)> check);

  // Internal steps, public for the log's own tests.
  void _onLog(const LogEvent& event);
  void _write(const std::string& line, bool flushNow);
  void _writeRepeats();
  void _flushNow();

  std::optional<std::filesystem::path> file() const { return _file; }
  // Local ISO-8601 time: milliseconds, and microseconds too when they are not zero.
  static std::string formatTime(kit::WallTime time);
  static const char* levelWord(LogLevel level);

 private:
  std::string now() const;
  void installHooks();

  kit::Clock* _clock;
  std::optional<std::filesystem::path> _file;
  std::string _buffer;
  kit::TimerHandle _flushTimer;
  std::optional<std::string> _lastLine;
  int _repeatCount = 0;
  std::optional<std::string> _repeatStart;
  int _flushCount = 0;
  bool _hooked = false;
  Logger::Hook _previousLogHook;
  kit::UncaughtErrorHook _previousUncaughtHook;
  sigc::connection _exceptionHandler;
};

}  // namespace brelo
