/*
 * Runs StartupSequence on the kit main loop and checks which steps ran, in what order, and how a
 * quit or an error ends the run. Steps from a Journal append to its lines around a 1 ms wait, so a
 * step that began too early would show as interleaved lines. Each test fills the sequence, runs it
 * once and compares the whole journal, which also catches a step that should not have run.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "kit/clock.h"
#include "kit/main_loop.h"
#include "startup/startup_sequence.h"

namespace brelo {
namespace {

using namespace std::chrono_literals;

struct Journal {
  std::vector<std::string> lines;
  // The coroutine reads `this` and `name` from the lambda object even after it resumes, so both
  // the Journal and the stored Step must live until the task ends.
  StartupSequence::Step ok(std::string name) {
    return [this, name]() -> kit::Task<void> {
      lines.push_back(name + " start");
      co_await kit::sleepFor(1ms);  // a real wait: the next step must not start before this one ends
      lines.push_back(name + " end");
    };
  }
  // The throw comes after the wait, so the error leaves a resumed coroutine and the journal keeps
  // only the start line.
  StartupSequence::Step failing(std::string name) {
    return [this, name]() -> kit::Task<void> {
      lines.push_back(name + " start");
      co_await kit::sleepFor(1ms);
      throw std::runtime_error(name + " en panne");
    };
  }
};

TEST(StartupSequence, RunsEachStepAfterThePreviousHasCompleted) {
  Journal j;
  StartupSequence seq;
  seq.awaited("prepare", j.ok("prepare")).awaited("langue", j.ok("langue")).awaited("theme", j.ok("theme"));
  kit::runUntilDone(seq.run());
  EXPECT_EQ(j.lines, (std::vector<std::string>{"prepare start", "prepare end", "langue start", "langue end",
                                                "theme start", "theme end"}));
  EXPECT_FALSE(seq.failedStep());
  EXPECT_EQ(seq.names(), (std::vector<std::string>{"prepare", "langue", "theme"}));
}

TEST(StartupSequence, AQuitDuringAStepStopsTheStartUpBeforeTheNextOne) {
  Journal j;
  StartupSequence seq;
  bool quitting = false;
  bool failureShown = false;
  seq.onFailure([&](const std::string&, std::exception_ptr) { failureShown = true; });
  seq.stopWhen([&] { return quitting; });
  seq.awaited("prepare", j.ok("prepare"))
      .awaited("session",
               [&]() -> kit::Task<void> {
                 j.lines.push_back("session start");
                 quitting = true;  // the quit begins while this step waits
                 co_await kit::sleepFor(1ms);
                 j.lines.push_back("session end");
               })
      .started("vue racine", [&] { j.lines.push_back("vue racine"); });
  kit::runUntilDone(seq.run());
  // "session end" is expected: the quit lets the waiting step finish and only withholds the next
  // one.
  EXPECT_EQ(j.lines, (std::vector<std::string>{"prepare start", "prepare end", "session start", "session end"}));
  EXPECT_FALSE(seq.failedStep());
  EXPECT_FALSE(failureShown);
}

TEST(StartupSequence, AFailedStepStopsTheStartUpShowsTheCauseAndLeavesAsUncaught) {
  Journal j;
  StartupSequence seq;
  std::string shownStep, shownCause;
  seq.onFailure([&](const std::string& step, std::exception_ptr error) {
    shownStep = step;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      shownCause = e.what();
    }
  });
  seq.awaited("prepare", j.ok("prepare")).awaited("session", j.failing("session")).awaited("push", j.ok("push"));
  std::string reported;
  kit::setUncaughtErrorHook([&](std::exception_ptr error, const std::string& origin) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      reported = origin + ": " + e.what();
    }
  });
  bool finished = false;
  // Spawned and not given to runUntilDone, which would rethrow here: nobody awaits this task, so
  // its error goes to the uncaught hook, with the name given below as origin.
  kit::spawn(
      [&]() -> kit::Task<void> {
        co_await seq.run();
        finished = true;
      },
      "démarrage");
  for (int i = 0; i < 200 && reported.empty(); ++i) kit::iterateMainContext(true);
  // The hook refers to locals of this test, so it is taken out before they go.
  kit::setUncaughtErrorHook({});
  EXPECT_EQ(j.lines, (std::vector<std::string>{"prepare start", "prepare end", "session start"}));
  EXPECT_EQ(shownStep, "session");
  EXPECT_EQ(shownCause, "session en panne");
  EXPECT_EQ(reported, "démarrage: session en panne");
  EXPECT_FALSE(finished);
  EXPECT_EQ(seq.failedStep(), "session");
}

TEST(StartupSequence, IgnoredFailuresAndStartedCalls) {
  Journal j;
  StartupSequence seq;
  int started = 0;
  seq.ignoringFailure("journal", j.failing("journal"))
      .awaited("prepare", j.ok("prepare"))
      .started("appels", [&] { ++started; })
      .started("montre", [&] { throw std::runtime_error("refus immédiat"); })
      .awaited("racine", j.ok("racine"));
  bool handled = false;
  // Registered after the steps and still called for them: the handler is not fixed when a step is
  // added.
  seq.onFailure([&](const std::string& step, std::exception_ptr) { handled = step == "montre"; });
  EXPECT_THROW(kit::runUntilDone(seq.run()), std::runtime_error);
  // The error from "journal" is swallowed and "prepare" follows, while the throw in "montre" ends
  // the run before "racine".
  EXPECT_EQ(j.lines, (std::vector<std::string>{"journal start", "prepare start", "prepare end"}));
  EXPECT_EQ(started, 1);
  EXPECT_TRUE(handled);
}

}  // namespace
}  // namespace brelo
