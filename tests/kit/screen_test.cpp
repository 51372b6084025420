#include <gtest/gtest.h>

#include <vector>

#include "example_notes.h"
#include "kit/animation.h"
#include "kit/frame.h"
#include "kit/navigator.h"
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
  NotesService service{clock};
};

TEST_F(ScreenTest, ExampleScreenLoadsAddsAndReportsFailures) {
  auto owned = std::make_unique<NotesScreen>(service);
  NotesScreen* screen = owned.get();
  spawn([](Navigator& n, std::unique_ptr<NotesScreen> s) -> Task<void> { co_await n.push(std::move(s)); }(
      nav(), std::move(owned)));
  EXPECT_EQ(screen->shownLines(), std::vector<std::string>{"Chargement…"});

  clock.advance(300ms);
  runPending();
  EXPECT_EQ(screen->shownLines(), (std::vector<std::string>{"2 notes", "• Acheter du pain", "• Appeler Basile"}));

  auto addNote = [&](const std::string& text) {
    screen->addButton()->clicked();
    auto* dialog = dynamic_cast<NoteDialog*>(nav().topRoute());
    ASSERT_NE(dialog, nullptr);
    dialog->entry().set_text(text);
    dialog->confirm().clicked();
    EXPECT_EQ(nav().modalCount(), 0u);
    runPending();           // the step resumes with the text and calls the service
    clock.advance(100ms);   // the service answers
    runPending();           // the screen rebuilds
  };
  addNote("Arroser les tomates");
  EXPECT_EQ(screen->shownLines().front(), "3 notes");
  EXPECT_EQ(screen->shownLines().back(), "• Arroser les tomates");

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
  auto previous = setUncaughtErrorHook([&](std::exception_ptr, const std::string& o) { reports.push_back(o); });
  auto owned = std::make_unique<NotesScreen>(service);
  NotesScreen* screen = owned.get();
  auto closed = nav().push(std::move(owned));
  const int rebuilds = screen->rebuildCount();
  nav().pop();           // closed while its load waits; destroyed on the next turn
  clock.advance(300ms);  // the load answers before that turn
  EXPECT_EQ(service.notes.value().size(), 2u) << "the service did its part";
  EXPECT_EQ(screen->rebuildCount(), rebuilds);
  EXPECT_FALSE(screen->rebuildPending());
  EXPECT_EQ(screen->shownLines(), std::vector<std::string>{"Chargement…"});
  runPending();
  EXPECT_TRUE(reports.empty()) << "a stopped step reports nothing";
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
  EXPECT_TRUE(controller.animating());
  ASSERT_TRUE(testing::runUntil([&] { return finished; }));
  EXPECT_EQ(controller.progress(), 1.0);
  EXPECT_EQ(controller.value(), 1.0);
  ASSERT_GE(values.size(), 2u) << "one notification per frame, from the first frame to the last";
  for (std::size_t i = 1; i < values.size(); ++i) EXPECT_GE(values[i], values[i - 1]);

  // A run replaced by another ends with Cancelled; the new one goes back to 0.
  std::optional<std::string> first;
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
  ASSERT_TRUE(testing::runUntil([&] { return first.has_value(); }));
  EXPECT_EQ(first, "cancelled");
  EXPECT_EQ(controller.progress(), 0.0);

  // Without frames (host not on screen) a run ends at once.
  Gtk::Label offscreen("hors écran");
  AnimationController still(offscreen, 1s);
  runUntilDone(still.forward());
  EXPECT_EQ(still.progress(), 1.0);
}

TEST_F(ScreenTest, WaitsForTheNextDrawnFrame) {
  int drawn = 0;
  auto counter = homePage->signal_draw().connect([&](const Cairo::RefPtr<Cairo::Context>&) {
    ++drawn;
    return false;
  });
  homePage->queue_draw();
  bool after = false;
  int drawnWhenResumed = -1;
  spawn([&]() -> Task<void> {
    co_await afterNextFrame(*homePage);
    drawnWhenResumed = drawn;
    after = true;
  });
  ASSERT_TRUE(testing::runUntil([&] { return after; }));
  EXPECT_GE(drawnWhenResumed, 1) << "resumed after the frame was painted";
  counter.disconnect();

  // Not realized: no frame comes, the wait ends anyway.
  Gtk::Label loose("sans fenêtre");
  runUntilDone(afterNextFrame(loose));
}

}  // namespace
}  // namespace brelo::kit
