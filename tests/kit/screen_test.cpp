/*
 * Drives a screen, its dialogs, animations and frame waits through a real window and main loop.
 * Two kinds of time are at work: the notes service waits on a fake clock that moves only with
 * `advance`, while animations and frame waits follow the window's real frames and need `runUntil`
 * or `runUntilDone`. After an `advance`, `runPending` lets the loop resume steps and rebuild the
 * screen, so checks on the shown lines come after both.
 */
#include <gtest/gtest.h>

#include <vector>

#include "example_notes.h"
#include "kit/animation.h"
#include "kit/frame.h"
#include "kit/navigator.h"
#include "kit/task_scope.h"
#include "ui_support.h"

namespace brelo::kit {
namespace {

using namespace std::chrono_literals;
using example::NoteDialog;
using example::NotesScreen;
using example::NotesService;

class ScreenTest : public testing::WindowFixture {
 protected:
  FakeClock clock;
  // Must stay declared after `clock`: members are built in order and destroyed in reverse, so the
  // clock is there for the service's whole life.
  NotesService service{clock};
};

TEST_F(ScreenTest, ExampleScreenLoadsAddsAndReportsFailures) {
  auto owned = std::make_unique<NotesScreen>(service);
  // The navigator takes ownership below; this raw pointer is good only while the screen exists.
  NotesScreen* screen = owned.get();
  // The lambda is called at once and its closure dies with this statement, so what the coroutine
  // needs is passed as parameters, which live in its frame, and not captured.
  spawn([](Navigator& n, std::unique_ptr<NotesScreen> s) -> Task<void> { co_await n.push(std::move(s)); }(
      nav(), std::move(owned)));
  EXPECT_EQ(screen->shownLines(), std::vector<std::string>{"Chargement…"});

  clock.advance(300ms);
  runPending();
  EXPECT_EQ(screen->shownLines(), (std::vector<std::string>{"2 notes", "• Acheter du pain", "• Appeler Basile"}));

  auto addNote = [&](const std::string& text) {
    screen->addButton()->clicked();
    auto* dialog = dynamic_cast<NoteDialog*>(nav().topRoute());
    // An ASSERT returns only from this lambda, not from the test, so a missing dialog does not
    // stop the checks after the call.
    ASSERT_NE(dialog, nullptr);
    dialog->entry().set_text(text);
    dialog->confirm().clicked();
    // Confirming takes the dialog off the stack at once, before the step that awaited its text has
    // resumed.
    EXPECT_EQ(nav().modalCount(), 0u);
    runPending();           // the step resumes with the text and calls the service
    clock.advance(100ms);   // the service answers
    runPending();           // the screen rebuilds
  };
  addNote("Arroser les tomates");
  EXPECT_EQ(screen->shownLines().front(), "3 notes");
  EXPECT_EQ(screen->shownLines().back(), "• Arroser les tomates");

  // The service refuses an empty note, and the failure ends up in the snack bar instead of in the
  // list.
  addNote("");
  EXPECT_EQ(nav().snackBar().currentText(), "Note non ajoutée : note vide");
  EXPECT_EQ(screen->shownLines().front(), "3 notes") << "a failure leaves the state as it was";

  // Several changes before a frame give one rebuild.
  const int before = screen->rebuildCount();
  service.notes.set({"a"});
  service.notes.set({"a", "b"});
  runPending();
  EXPECT_EQ(screen->rebuildCount(), before + 1);
}

TEST_F(ScreenTest, AStepWhoseScreenClosedStopsWithoutEffect) {
  std::vector<std::string> reports;
  // The hook holds a reference to the local `reports`, so the previous hook must be put back
  // before the test returns.
  auto previous = setUncaughtErrorHook([&](std::exception_ptr, const std::string& o) { reports.push_back(o); });
  auto owned = std::make_unique<NotesScreen>(service);
  NotesScreen* screen = owned.get();
  // The screen is on the stack as soon as `push` returns; its task is kept and awaited only at the
  // end, for the result of the closing.
  auto closed = nav().push(std::move(owned));
  const int rebuilds = screen->rebuildCount();
  nav().pop();           // closed while its load waits; destroyed on the next turn
  EXPECT_EQ(clock.pendingTimers(), 0u) << "the step, and the load it awaited, went with the screen";
  clock.advance(300ms);
  // The 300 ms would have been enough for the load to fill the notes, as in the test above.
  EXPECT_TRUE(service.notes.value().empty());
  EXPECT_EQ(screen->rebuildCount(), rebuilds);
  EXPECT_FALSE(screen->rebuildPending());
  EXPECT_EQ(screen->shownLines(), std::vector<std::string>{"Chargement…"});
  // This turn of the loop destroys the screen, so the reads through `screen` must all come before
  // it.
  runPending();
  EXPECT_TRUE(reports.empty()) << "a stopped step reports nothing";
  // A `pop` without a value gives the one who pushed an empty result.
  EXPECT_EQ(runUntilDone(std::move(closed)), std::nullopt);
  setUncaughtErrorHook(std::move(previous));
}

TEST_F(ScreenTest, AnimationsRunOnTheFrameClock) {
  AnimationController controller(*homePage, 120ms, curves::easeOut);
  std::vector<double> values;
  auto listener = controller.addListener([&] { values.push_back(controller.value()); });

  bool finished = false;
  spawn([&]() -> Task<void> {
    co_await controller.forward();
    finished = true;
  });
  // `spawn` runs the body up to its first wait before it returns, so the run has already begun
  // here.
  EXPECT_TRUE(controller.animating());
  ASSERT_TRUE(testing::runUntil([&] { return finished; }));
  EXPECT_EQ(controller.progress(), 1.0);
  EXPECT_EQ(controller.value(), 1.0);
  ASSERT_GE(values.size(), 2u) << "one notification per frame, from the first frame to the last";
  for (std::size_t i = 1; i < values.size(); ++i) EXPECT_GE(values[i], values[i - 1]);

  // A run replaced by another ends with Cancelled; the new one goes back to 0.
  std::optional<std::string> first;
  // Progress stands at 1 from the run before, so this run heads down to 0.5 and is still under way
  // when `reverse` replaces it.
  spawn([&]() -> Task<void> {
    try {
      co_await controller.animateTo(0.5);
      first = "done";
    } catch (const Cancelled&) {
      first = "cancelled";
    }
  });
  auto back = controller.reverse();
  runUntilDone(std::move(back));
  // The end of the new run does not promise that the awaiter of the old one has resumed, hence a
  // wait of its own.
  ASSERT_TRUE(testing::runUntil([&] { return first.has_value(); }));
  EXPECT_EQ(first, "cancelled");
  EXPECT_EQ(controller.progress(), 0.0);

  // Without frames (host not on screen) a run ends at once.
  Gtk::Label offscreen("hors écran");
  AnimationController still(offscreen, 1s);
  runUntilDone(still.forward());
  // The run still lands on its target; it skips the frames between, not the end state.
  EXPECT_EQ(still.progress(), 1.0);
}

TEST_F(ScreenTest, WaitsForTheNextDrawnFrame) {
  int drawn = 0;
  auto counter = homePage->signal_draw().connect([&](const Cairo::RefPtr<Cairo::Context>&) {
    ++drawn;
    // Returning false lets GTK go on to the widget's own drawing.
    return false;
  });
  homePage->queue_draw();
  bool after = false;
  int drawnWhenResumed = -1;
  spawn([&]() -> Task<void> {
    co_await afterNextFrame(*homePage);
    // The count is taken at the moment of resuming; read after the loop, it could include later
    // frames.
    drawnWhenResumed = drawn;
    after = true;
  });
  ASSERT_TRUE(testing::runUntil([&] { return after; }));
  EXPECT_GE(drawnWhenResumed, 1) << "resumed after the frame was painted";
  // The handler refers to the local `drawn`, so it must not outlive this test body.
  counter.disconnect();

  // Not realized: no frame comes, the wait ends anyway.
  Gtk::Label loose("sans fenêtre");
  runUntilDone(afterNextFrame(loose));
}

// A window that paints no frame ends the wait too: hidden before the wait, hidden or destroyed
// during it. A task destroyed during the wait lets go of the window.
TEST_F(ScreenTest, AFrameWaitEndsOnAWindowThatPaintsNoFrame) {
  auto freshWindow = [] {
    auto w = std::make_unique<Gtk::Window>();
    w->set_default_size(120, 80);
    // A managed label belongs to the window and is destroyed with it, which the case of the
    // destroyed window relies on.
    w->add(*Gtk::manage(new Gtk::Label("attente")));
    w->show_all();
    EXPECT_TRUE(runUntil([&] { return w->get_mapped(); }));
    return w;
  };
  // `done` is held by reference and written after the wait, so each block waits for it before the
  // flag goes out of scope.
  auto waitOn = [](Gtk::Widget& widget, bool& done) {
    spawn([&widget, &done]() -> Task<void> {
      co_await afterNextFrame(widget);
      done = true;
    });
  };

  {
    auto hidden = freshWindow();
    hidden->hide();  // realised, not mapped
    bool done = false;
    waitOn(*hidden->get_child(), done);
    EXPECT_TRUE(runUntil([&] { return done; }, 2000)) << "hidden before the wait";
  }
  {
    auto w = freshWindow();
    bool done = false;
    waitOn(*w->get_child(), done);
    w->hide();
    EXPECT_TRUE(runUntil([&] { return done; }, 2000)) << "hidden during the wait";
  }
  {
    auto w = freshWindow();
    bool done = false;
    waitOn(*w->get_child(), done);
    w.reset();  // the window dies with the wait's widget in it
    EXPECT_TRUE(runUntil([&] { return done; }, 2000)) << "destroyed during the wait";
  }
  {
    auto w = freshWindow();
    GObject* object = G_OBJECT(w->gobj());
    // Reads GObject's own count, to see whether the pending wait holds a reference to the window.
    const auto refsBefore = object->ref_count;
    const auto framesBefore = detail::liveFrames();
    bool done = false;
    {
      // The inner block ends the scope, and with it the task, while the wait is still pending.
      TaskScope scope;
      scope.spawn([](Gtk::Widget& widget, bool& flag) -> Task<void> {
        co_await afterNextFrame(widget);
        flag = true;
      }(*w, done));
      EXPECT_GT(object->ref_count, refsBefore) << "the wait holds the window";
    }
    EXPECT_EQ(object->ref_count, refsBefore) << "and lets go when its task is destroyed";
    // The condition is never true, so this just runs the loop for 100 ms and gives a wrongly
    // surviving wait time to set `done`.
    runUntil([] { return false; }, 100);
    EXPECT_FALSE(done);
    EXPECT_EQ(detail::liveFrames(), framesBefore);
  }
}

}  // namespace
}  // namespace brelo::kit
