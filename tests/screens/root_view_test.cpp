// The root view under a display: its navigator is the root one, the home page follows the
// language, theme changes run over 200 ms, and the password question answers through it.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include "kit/navigator.h"
#include "kit/main_loop.h"
#include "kit/task.h"
#include "l10n/langue.h"
#include "screens/already_registered.h"
#include "screens/varlette_app.h"
#include "theme/pelsot_theme.h"
#include "views/text_prompt.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace brelo {
namespace {

using kit::runUntil;

class RootView : public ::testing::Test {
 protected:
  void SetUp() override {
    gtk_init(nullptr, nullptr);
    Gtk::Main::init_gtkmm_internals();
    Langue::current().set("fr");
    _window = std::make_unique<Gtk::Window>();
    _app = std::make_unique<VarletteApp>();
    _window->add(*_app);
    _window->show_all();
  }
  void TearDown() override {
    _app.reset();
    _window.reset();
  }
  std::unique_ptr<Gtk::Window> _window;
  std::unique_ptr<VarletteApp> _app;
};

TEST_F(RootView, ItsNavigatorIsTheRootOneAndTheHomeFollowsTheLanguage) {
  EXPECT_EQ(kit::Navigator::root(), &_app->layers().navigator());
  Gtk::Widget* home = _app->layers().navigator().topPage();
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(home->get_name(), "brelo-home");
  Langue::current().set("en");
  EXPECT_EQ(_app->homeLanguage(), "en");
  EXPECT_NE(_app->layers().navigator().topPage(), home);  // built afresh
  Langue::current().set("fr");
}

// The colour GTK paints at the centre of a widget.
Rgb paintedAtCentre(Gtk::Widget& widget) {
  const int w = widget.get_allocated_width(), h = widget.get_allocated_height();
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, w, h);
  auto cr = Cairo::Context::create(surface);
  gtk_widget_draw(widget.gobj(), cr->cobj());
  surface->flush();
  std::uint32_t v = reinterpret_cast<const std::uint32_t*>(surface->get_data() + h / 2 * surface->get_stride())[w / 2];
  return {std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
}

// Every component that differs between the ends is at least a tenth of the way from each.
bool wellBetween(Rgb c, Rgb a, Rgb b) {
  for (auto [x, from, to] : {std::tuple{c.r, a.r, b.r}, std::tuple{c.g, a.g, b.g}, std::tuple{c.b, a.b, b.b}}) {
    const int span = std::abs(to - from);
    if (span == 0) continue;
    if (std::abs(x - from) * 10 < span || std::abs(x - to) * 10 < span) return false;
  }
  return true;
}

TEST_F(RootView, ThemeChangesRunOverTwoHundredMillisecondsThroughColoursBetweenTheThemes) {
  // A plain window beside the root view: its background is painted by the style sheet alone.
  Gtk::Window probe;
  probe.set_default_size(60, 60);
  probe.show();
  ActiveTheme::apply(Brightness::light);
  ASSERT_TRUE(runUntil([] { return ActiveTheme::scheme() == pelsotScheme(Brightness::light); }));

  struct Frame {
    gint64 afterUs;
    Rgb painted;
    Rgb scheme;
  };
  // A frame late enough to skip the middle of a change leaves nothing between the ends to see:
  // the change is tried again, the other way, a few times.
  bool sawBetween = false;
  Brightness target = Brightness::dark;
  for (int attempt = 0; attempt < 3 && !sawBetween; ++attempt) {
    SCOPED_TRACE(attempt);
    const Rgb from = ActiveTheme::scheme().background;
    const Rgb to = pelsotScheme(target).background;
    ASSERT_EQ(paintedAtCentre(probe), from);
    std::vector<Frame> frames;
    const gint64 start = g_get_monotonic_time();
    sigc::connection recording = ActiveTheme::changed().connect([&] {
      frames.push_back({g_get_monotonic_time() - start, paintedAtCentre(probe), ActiveTheme::scheme().background});
    });
    ActiveTheme::apply(target);
    EXPECT_EQ(ActiveTheme::brightness(), target) << "what the change heads for, at once";
    EXPECT_EQ(ActiveTheme::scheme().background, from) << "the colours move from the next frame on";
    ASSERT_TRUE(runUntil([&] { return ActiveTheme::scheme() == pelsotScheme(target); }));
    recording.disconnect();

    ASSERT_FALSE(frames.empty());
    for (const Frame& f : frames) EXPECT_EQ(f.painted, f.scheme) << "the style sheet shows the colours of the frame";
    sawBetween = std::any_of(frames.begin(), frames.end() - 1,
                             [&](const Frame& f) { return wellBetween(f.painted, from, to); });
    EXPECT_EQ(frames.back().painted, to);
    EXPECT_GE(frames.back().afterUs, 150'000) << "the change takes its 200 ms";
    target = target == Brightness::dark ? Brightness::light : Brightness::dark;
  }
  EXPECT_TRUE(sawBetween) << "no frame showed a colour between the two themes";

  // The root view gone in the middle of a change, the new theme is shown at once; without an
  // application view on screen, changes are immediate.
  ActiveTheme::apply(target);
  ASSERT_NE(ActiveTheme::scheme(), pelsotScheme(target));
  _app.reset();
  EXPECT_EQ(ActiveTheme::scheme(), pelsotScheme(target));
  ActiveTheme::apply(Brightness::light);
  EXPECT_EQ(ActiveTheme::scheme(), pelsotScheme(Brightness::light));
}

TEST_F(RootView, PasswordQuestionAnswersTheTextOrNothing) {
  struct Case {
    std::optional<std::string> typed;  // none: cancelled
    std::optional<std::string> answer;
  } cases[] = {{"s3cret ", "s3cret "}, {"", std::nullopt}, {std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    auto result = std::make_shared<std::optional<std::optional<std::string>>>();
    kit::spawn([result]() -> kit::Task<void> { *result = co_await askPassword(); }, "mot de passe");
    auto& nav = _app->layers().navigator();
    ASSERT_TRUE(runUntil([&] { return nav.modalCount() == 1; }));
    auto* dialog = dynamic_cast<TextPromptDialog*>(nav.topRoute());
    ASSERT_NE(dialog, nullptr);
    EXPECT_FALSE(dialog->field().get_visibility());
    EXPECT_EQ(dialog->actionButton().get_label(), "Valider");
    if (c.typed) {
      dialog->field().set_text(*c.typed);
      dialog->actionButton().clicked();
    } else {
      dialog->cancelButton().clicked();
    }
    ASSERT_TRUE(runUntil([&] { return result->has_value(); }));
    EXPECT_EQ(**result, c.answer);
  }
}

}  // namespace
}  // namespace brelo

namespace brelo {
namespace {

TEST_F(RootView, AnInvitationLinkWhileLoggedInShowsTheDialogOnceAndClearsTheCode) {
  kit::ValueNotifier<std::optional<std::string>> pending{std::nullopt};
  bool loggedIn = false;
  AlreadyRegistered listener(pending, [&] { return loggedIn; });
  auto& nav = _app->layers().navigator();

  pending.set("CODE-1");  // logged out: the login screen takes the code
  runUntil([] { return false; }, 50);
  EXPECT_EQ(nav.modalCount(), 0u);
  EXPECT_EQ(pending.value(), "CODE-1");

  loggedIn = true;
  pending.set("CODE-2");
  ASSERT_TRUE(runUntil([&] { return nav.modalCount() == 1; }));
  EXPECT_EQ(pending.value(), std::nullopt);
  runUntil([] { return false; }, 50);
  EXPECT_EQ(nav.modalCount(), 1u);  // once
  nav.pop();
  ASSERT_TRUE(runUntil([&] { return nav.modalCount() == 0; }));
}

TEST(AlreadyRegisteredEarly, WaitsForTheWindowBeforeShowingTheDialog) {
  gtk_init(nullptr, nullptr);
  Gtk::Main::init_gtkmm_internals();
  kit::Navigator::setRoot(nullptr);
  kit::ValueNotifier<std::optional<std::string>> pending{std::nullopt};
  AlreadyRegistered listener(pending, [] { return true; });
  pending.set("CODE");  // before the first frame
  runUntil([] { return false; }, 30);
  EXPECT_EQ(pending.value(), "CODE");
  auto window = std::make_unique<Gtk::Window>();
  auto app = std::make_unique<VarletteApp>();
  window->add(*app);
  window->show_all();
  ASSERT_TRUE(runUntil([&] { return app->layers().navigator().modalCount() == 1; }));
  EXPECT_EQ(pending.value(), std::nullopt);
  app.reset();
  window.reset();
}

}  // namespace
}  // namespace brelo
