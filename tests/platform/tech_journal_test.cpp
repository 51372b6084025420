// The technical log: line format, levels, folding of repeats, batching, rotation, hooks, export.

#include "platform/tech_journal.h"

#include <glib.h>
#include <glibmm/main.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <thread>

#include "kit/clock.h"
#include "kit/main_loop.h"
#include "temp_dir.h"

namespace brelo {
namespace {

using namespace std::chrono_literals;

// A missing file reads as an empty text, which lets tests count zero lines without checking for
// the file first.
std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Counts complete lines only: text after the last newline is dropped, so "a\nb" gives just "a" and
// a half-written line would not be counted.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    out.push_back(text.substr(start, end - start));
  return out;
}

// The journal holds a pointer to the fake clock, so it is declared after it and destroyed before
// it. Time moves only when a test advances the clock, which makes the timestamps exact.
class TechJournalTest : public ::testing::Test {
 protected:
  // The log prints local time; fixing the zone to UTC makes the expected texts hold on any
  // machine.
  static void SetUpTestSuite() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  // Stops the journal while its directory and clock still exist, so that it no longer receives the
  // events of the next test.
  void TearDown() override { journal.stop(); }

  std::filesystem::path logFile() const { return dir.path() / "journal.txt"; }
  std::filesystem::path previousFile() const { return dir.path() / "journal.1.txt"; }
  // 2023-11-14T22:13:20 UTC plus the time advanced.
  kit::FakeClock clock{kit::WallTime{std::chrono::seconds{1'700'000'000}}};
  testing::TempDir dir;
  TechJournal journal{&clock};
};

TEST_F(TechJournalTest, TimeFormat) {
  using kit::WallTime;
  const WallTime base{std::chrono::seconds{1'700'000'000}};
  EXPECT_EQ(TechJournal::formatTime(base), "2023-11-14T22:13:20.000");
  EXPECT_EQ(TechJournal::formatTime(base + 5ms), "2023-11-14T22:13:20.005");
  // The fraction has three digits for whole milliseconds and six otherwise: 1,234,567 µs is one
  // second and .234567, while 5 ms is just .005.
  EXPECT_EQ(TechJournal::formatTime(base + 1234567us), "2023-11-14T22:13:21.234567");
  EXPECT_EQ(TechJournal::formatTime(base + 1001us), "2023-11-14T22:13:20.001001");
}

TEST_F(TechJournalTest, StartLineLevelsAndBatching) {
  journal.startIn(dir.path());
  EXPECT_EQ(readText(logFile()), "2023-11-14T22:13:20.000 ==== Démarrage de l’app\n");

  clock.advance(10ms);
  logInfo("Brelo abonné au relais");
  // Debug lines pass only with a bracketed label; the next one has it and comes out as "info".
  logDebug("détail sans étiquette");                  // dropped
  logDebug("[Appel] candidat ICE");                   // kept, written at once with what is pending
  EXPECT_EQ(lines(readText(logFile())).size(), 3u);
  logInfo("en attente");
  EXPECT_EQ(lines(readText(logFile())).size(), 3u);  // batched
  // An information line waits up to two seconds for others to share its write. At 1999 ms the file
  // is unchanged; the next millisecond completes the delay. The line keeps the time of its event,
  // 20.010, not that of the write.
  clock.advance(1999ms);
  EXPECT_EQ(lines(readText(logFile())).size(), 3u);
  clock.advance(1ms);  // two seconds after the first batched line
  logWarning("Invitation non acceptée", "M_FORBIDDEN");
  // The detail follows the message after a dash, and the stack is added as it is, without
  // timestamps, so one event can cover several lines.
  logError("[Plantage] échec", "boum", "#0 f\n#1 g");
  logCritical("critique");
  // A labelled verbose event is kept and written as "info", like a labelled debug one.
  Logger::log({LogLevel::verbose, "[Mise à jour] étape", {}, {}});
  const auto got = lines(readText(logFile()));
  const std::vector<std::string> expected = {
      "2023-11-14T22:13:20.000 ==== Démarrage de l’app",
      "2023-11-14T22:13:20.010 info Brelo abonné au relais",
      "2023-11-14T22:13:20.010 info [Appel] candidat ICE",
      "2023-11-14T22:13:20.010 info en attente",
      "2023-11-14T22:13:22.010 ATTENTION Invitation non acceptée - M_FORBIDDEN",
      "2023-11-14T22:13:22.010 ERREUR [Plantage] échec - boum",
      "#0 f",
      "#1 g",
      "2023-11-14T22:13:22.010 ERREUR critique",
      "2023-11-14T22:13:22.010 info [Mise à jour] étape",
  };
  EXPECT_EQ(got, expected);
}

// The first of the three equal lines is written and the other two are only counted. The summary
// comes when a different line arrives: it is stamped 23.000, when it is written, and counts from
// 21.000, the first repeat, not from 20.000, the original.
TEST_F(TechJournalTest, RepeatsAreFoldedIntoASummary) {
  journal.startIn(dir.path());
  logWarning("réseau coupé");
  clock.advance(1s);
  logWarning("réseau coupé");
  clock.advance(1s);
  logWarning("réseau coupé");
  clock.advance(1s);
  logWarning("réseau revenu");
  auto got = lines(readText(logFile()));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[1], "2023-11-14T22:13:20.000 ATTENTION réseau coupé");
  EXPECT_EQ(got[2], "2023-11-14T22:13:23.000 … ligne précédente répétée 2 fois depuis 2023-11-14T22:13:21.000");
  EXPECT_EQ(got[3], "2023-11-14T22:13:23.000 ATTENTION réseau revenu");

  // Pending repeats are written by export.
  logWarning("réseau revenu");
  // Exporting writes the open summary first; otherwise the last repeats would be missing from the
  // exported text.
  const std::string exported = journal.exportNow();
  EXPECT_NE(exported.find("répétée 1 fois"), std::string::npos);
}

TEST_F(TechJournalTest, ALongBurstGivesOneSummaryPer1200) {
  journal.startIn(dir.path());
  // The first line is written and the 1200 others are folded. The summary is due exactly at that
  // count, so the different line that follows finds no repeat left to report.
  for (int i = 0; i < 1201; ++i) logInfo("même ligne");
  logInfo("autre ligne");
  clock.advance(2s);
  const auto got = lines(readText(logFile()));
  // A second, empty summary would make five lines.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[1], "2023-11-14T22:13:20.000 info même ligne");
  EXPECT_NE(got[2].find("… ligne précédente répétée 1200 fois depuis "), std::string::npos);
  EXPECT_EQ(got[3], "2023-11-14T22:13:20.000 info autre ligne");
}

TEST_F(TechJournalTest, RotationAtStartAtTheSizeBoundary) {
  // The limit is exclusive: a file of exactly the limit stays, one byte more rotates. The size is
  // checked before the start line is added.
  std::ofstream(logFile(), std::ios::binary) << std::string(TechJournal::kRotateAbove, 'a');
  journal.startIn(dir.path());
  EXPECT_FALSE(std::filesystem::exists(previousFile()));  // exactly 512 KiB stays
  journal.stop();

  std::filesystem::remove(logFile());
  std::ofstream(logFile(), std::ios::binary) << std::string(TechJournal::kRotateAbove + 1, 'b');
  std::ofstream(previousFile(), std::ios::binary) << "older";
  // A second journal over the same directory plays the next start of the program.
  TechJournal second(&clock);
  second.startIn(dir.path());
  second.stop();
  // The rotated file replaces the older previous one, so a single old generation is kept.
  EXPECT_EQ(std::filesystem::file_size(previousFile()), TechJournal::kRotateAbove + 1);
  EXPECT_EQ(lines(readText(logFile())).size(), 1u);  // a fresh file with the start line
}

TEST_F(TechJournalTest, RotationIsCheckedOnEveryFiftiethWrite) {
  journal.startIn(dir.path());  // write 1
  // Warnings are written at once, so each counts as one write, whereas information lines would
  // share one. The numbers keep the texts different, otherwise they would be folded.
  for (int i = 2; i <= 49; ++i) logWarning("ligne " + std::to_string(i));
  // The file grows from elsewhere past the limit; write 50 checks the size and rotates.
  std::ofstream(logFile(), std::ios::binary | std::ios::app) << std::string(TechJournal::kRotateAbove, 'x');
  EXPECT_FALSE(std::filesystem::exists(previousFile()));
  logWarning("ligne 50");
  EXPECT_TRUE(std::filesystem::exists(previousFile()));
  EXPECT_FALSE(std::filesystem::exists(logFile()));
  logWarning("ligne 51");
  EXPECT_EQ(lines(readText(logFile())), std::vector<std::string>{"2023-11-14T22:13:20.000 ATTENTION ligne 51"});
  // Export joins the previous file and the current one, in that order.
  const std::string exported = journal.exportNow();
  EXPECT_EQ(exported.rfind("2023-11-14T22:13:20.000 ==== Démarrage de l’app\n", 0), 0u);
  EXPECT_TRUE(exported.ends_with("xx2023-11-14T22:13:20.000 ATTENTION ligne 50\n2023-11-14T22:13:20.000 ATTENTION ligne 51\n"));
}

TEST_F(TechJournalTest, ExportWithoutFiles) {
  // Having nothing to export is not an error: both before a start and with the files gone, the
  // answer is an empty text.
  EXPECT_EQ(journal.exportNow(), "");  // not started
  journal.startIn(dir.path());
  std::filesystem::remove(logFile());
  EXPECT_EQ(journal.exportNow(), "");
}

TEST_F(TechJournalTest, UncaughtErrorsAndDeniedAccess) {
  journal.startIn(dir.path());
  std::vector<std::string> previous;
  // The hook that was there before keeps being called.
  journal.stop();
  // The hook is set while the journal is stopped, so that the restart finds it in place, takes
  // over and still passes each error on to it.
  auto old = kit::setUncaughtErrorHook([&](std::exception_ptr, const std::string& origin) { previous.push_back(origin); });
  journal.startIn(dir.path());
  struct Denied : std::runtime_error {
    Denied() : std::runtime_error("micro refusé") {}
  };
  // The check gets the exception as a pointer, so it has to rethrow it to recognise its type.
  // Answering true turns a crash report into a plain warning about a refused permission.
  TechJournal::setDeniedAccessCheck([](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const Denied&) {
      return true;
    } catch (...) {
      return false;
    }
  });
  kit::spawn([]() -> kit::Task<void> {
    throw Denied();
    // Never reached, but its presence makes the lambda a coroutine.
    co_return;
  }(), "micro");
  kit::spawn([]() -> kit::Task<void> {
    throw std::runtime_error("boum");
    co_return;
  }(), "appel");
  kit::runPending();
  const auto got = lines(readText(logFile()));
  // The shared hooks are restored before the assertions: a fatal one returns at once and would
  // leave a hook that refers to this test's local list.
  TechJournal::setDeniedAccessCheck(nullptr);
  journal.stop();
  kit::setUncaughtErrorHook(std::move(old));
  ASSERT_GE(got.size(), 4u);
  // The refusal takes one line and does not mention where it arose; the crash takes two, the
  // second naming the task given to spawn.
  EXPECT_EQ(got[got.size() - 3], "2023-11-14T22:13:20.000 ATTENTION [Autorisation] Refusée : micro refusé");
  EXPECT_EQ(got[got.size() - 2], "2023-11-14T22:13:20.000 ERREUR [Plantage] Erreur non rattrapée - boum");
  EXPECT_EQ(got[got.size() - 1], "dans appel");
  EXPECT_EQ(previous, (std::vector<std::string>{"micro", "appel"}));
}

// A GLib critical is a fault the program survives, logged as a warning; only a GLib error (which
// aborts) would be a crash.
TEST_F(TechJournalTest, GlibCriticalsAreLoggedAsWarningsNotCrashes) {
  // GLib messages are logged with their domain before the text, so the component at fault stays
  // visible.
  journal.startIn(dir.path());
  g_log("Gtk", G_LOG_LEVEL_CRITICAL, "gtk_widget_show: assertion 'GTK_IS_WIDGET (widget)' failed");
  g_log("Atk", G_LOG_LEVEL_CRITICAL, "atk_socket_embed: assertion 'plug_id != NULL' failed");
  const auto got = lines(readText(logFile()));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1], "2023-11-14T22:13:20.000 ATTENTION [GLib] Gtk : gtk_widget_show: assertion 'GTK_IS_WIDGET (widget)' failed");
  EXPECT_EQ(got[2], "2023-11-14T22:13:20.000 ATTENTION [GLib] Atk : atk_socket_embed: assertion 'plug_id != NULL' failed");
  EXPECT_EQ(readText(logFile()).find("Plantage"), std::string::npos);
}

TEST_F(TechJournalTest, ExceptionsEscapingASignalHandlerAreLoggedAndHandled) {
  journal.startIn(dir.path());
  // glibmm hands an exception that leaves a slot to the registered handlers; the journal's one
  // logs it and the main loop goes on.
  Glib::signal_idle().connect_once([] { throw std::runtime_error("dessin impossible"); });
  kit::runPending();
  const auto got = lines(readText(logFile()));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], "2023-11-14T22:13:20.000 ERREUR [Plantage] dessin impossible");
}

TEST_F(TechJournalTest, EventsFromAnotherThreadArriveOnTheMainContext) {
  journal.startIn(dir.path());
  std::thread worker([] { logWarning("depuis un fil"); });
  worker.join();
  // The worker has ended, yet only the start line is in the file: the event waits in the main
  // context until runPending delivers it.
  EXPECT_EQ(lines(readText(logFile())).size(), 1u);
  kit::runPending();
  EXPECT_EQ(lines(readText(logFile())).back(), "2023-11-14T22:13:20.000 ATTENTION depuis un fil");
}

// GLib criticals of a worker thread, while the main thread logs: they reach the log through the
// main context, never from the worker itself (under the sanitizers, a race would show here).
TEST_F(TechJournalTest, GlibCriticalsOfAnotherThreadArriveOnTheMainContext) {
  journal.startIn(dir.path());
  // Both threads number their messages, so no two successive lines are equal and folding cannot
  // change the counts.
  constexpr int kEach = 100;
  std::thread worker([] {
    for (int i = 0; i < kEach; ++i) g_log("Rsvg", G_LOG_LEVEL_CRITICAL, "image %d illisible", i);
  });
  for (int i = 0; i < kEach; ++i) logWarning("principal " + std::to_string(i));
  worker.join();
  auto got = lines(readText(logFile()));
  // One start line and the main thread's 100 warnings.
  EXPECT_EQ(got.size(), 1u + kEach) << "nothing of the worker's is written before the main context runs";
  kit::runPending();
  got = lines(readText(logFile()));
  // One start line and 100 lines from each thread, 201 in all, so none was lost.
  ASSERT_EQ(got.size(), 1u + 2 * kEach);
  int fromWorker = 0;
  for (const auto& line : got)
    if (line.find("ATTENTION [GLib] Rsvg : image ") != std::string::npos) ++fromWorker;
  EXPECT_EQ(fromWorker, kEach);
  // The worker's events are delivered after the main thread's lines and in the order they were
  // sent, so its number 99 closes the log.
  EXPECT_EQ(got.back(), "2023-11-14T22:13:20.000 ATTENTION [GLib] Rsvg : image 99 illisible");
}

}  // namespace
}  // namespace brelo
