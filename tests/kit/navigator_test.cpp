#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kit/clock.h"
#include "kit/navigator.h"
#include "kit/screen.h"
#include "ui_support.h"

namespace brelo::kit {
namespace {

using namespace std::chrono_literals;
using testing::ClickTarget;
using Fixture = testing::WindowFixture;

class NavigatorTest : public Fixture {};

// A screen that may refuse to be closed by Back, as a form with unsaved changes does.
class GuardedScreen : public Screen {
 public:
  explicit GuardedScreen(bool allow) : _allow(allow) { rebuild(); }
  bool willPop() override { return _allow; }

 protected:
  std::unique_ptr<Gtk::Widget> build() override { return std::make_unique<Gtk::Label>("formulaire"); }

 private:
  bool _allow;
};

TEST_F(NavigatorTest, PushCompletesWithThePageResultOrNoneOnBack) {
  std::optional<std::optional<int>> result;
  spawn([&]() -> Task<void> { result = co_await nav().push<int>(std::make_unique<ClickTarget>()); });
  EXPECT_EQ(nav().pageCount(), 2u);
  nav().pop(42);
  EXPECT_FALSE(result) << "the waiter resumes later, on the main context";
  ASSERT_TRUE(testing::runUntil([&] { return result.has_value(); }));
  EXPECT_EQ(*result, 42);
  EXPECT_EQ(nav().pageCount(), 1u);

  struct BackKey {
    const char* name;
    guint keyval;
    GdkModifierType modifiers;
  };
  for (const BackKey& back : {BackKey{"Escape", GDK_KEY_Escape, GdkModifierType(0)},
                              BackKey{"Alt+Left", GDK_KEY_Left, GDK_MOD1_MASK}}) {
    SCOPED_TRACE(back.name);
    result.reset();
    spawn([&]() -> Task<void> { result = co_await nav().push<int>(std::make_unique<ClickTarget>()); });
    nextFrame();
    key(back.keyval, back.modifiers);
    ASSERT_TRUE(testing::runUntil([&] { return result.has_value(); }));
    EXPECT_EQ(*result, std::nullopt);
    EXPECT_EQ(nav().pageCount(), 1u);
  }

  // Back on the first page does nothing.
  key(GDK_KEY_Escape);
  EXPECT_EQ(nav().pageCount(), 1u);
  EXPECT_EQ(nav().topPage(), homePage);
}

TEST_F(NavigatorTest, ScreensEndTheirLifeWhenClosedAndMayRefuseBack) {
  auto guarded = std::make_unique<GuardedScreen>(false);
  GuardedScreen* screen = guarded.get();
  auto pending = nav().push(std::move(guarded));
  AliveToken token = screen->alive();
  EXPECT_FALSE(nav().maybePop());
  key(GDK_KEY_Escape);
  EXPECT_EQ(nav().pageCount(), 2u);
  EXPECT_TRUE(token.alive());

  // An explicit pop closes it anyway, and its alive token ends at once.
  nav().pop();
  EXPECT_FALSE(token.alive());
  EXPECT_EQ(runUntilDone(std::move(pending)), std::nullopt);

  // popUntilFirst closes everything above the first page, each without result.
  std::vector<std::optional<std::monostate>> results;
  for (int i = 0; i < 3; ++i)
    spawn([&]() -> Task<void> { results.push_back(co_await nav().push(std::make_unique<ClickTarget>())); });
  nav().popUntilFirst();
  ASSERT_TRUE(testing::runUntil([&] { return results.size() == 3; }));
  for (const auto& r : results) EXPECT_FALSE(r);
  EXPECT_EQ(Navigator::root(), &nav());

  // A caller that wants no result drops the task; the page stays until closed.
  (void)nav().push(std::make_unique<ClickTarget>());
  EXPECT_EQ(nav().pageCount(), 2u);
  nav().pop(7);
  runPending();
  EXPECT_EQ(nav().pageCount(), 1u);
}

TEST_F(NavigatorTest, TheFirstPageIsSwappedUnderTheOthers) {
  // As on login or logout: the home page changes, the pages above it stay.
  auto oldHome = std::make_unique<GuardedScreen>(true);
  GuardedScreen* first = oldHome.get();
  nav().setFirstPage(std::move(oldHome));
  AliveToken firstAlive = first->alive();
  auto above = std::make_unique<ClickTarget>();
  ClickTarget* page = above.get();
  auto pending = nav().push(std::move(above));
  nav().setFirstPage(std::make_unique<GuardedScreen>(true));
  EXPECT_FALSE(firstAlive.alive());
  EXPECT_EQ(nav().pageCount(), 2u);
  EXPECT_EQ(nav().topPage(), page);
  nav().pop();
  EXPECT_NE(nav().topPage(), first);
  EXPECT_NE(dynamic_cast<GuardedScreen*>(nav().topPage()), nullptr);
  EXPECT_FALSE(nav().maybePop()) << "the new home is the first page";
  EXPECT_EQ(runUntilDone(std::move(pending)), std::nullopt);
}

TEST_F(NavigatorTest, DialogsAndSheetsAnswerAndTheirBarrierDismisses) {
  // A dialog closed with a value by its own button.
  const auto windowsBefore = Gtk::Window::list_toplevels().size();
  auto body = std::make_unique<Gtk::Button>("Oui");
  Gtk::Button* yes = body.get();
  yes->signal_clicked().connect([yes] { Navigator::of(*yes)->pop(std::string("oui")); });
  auto answer = nav().showDialog<std::string>(std::move(body));
  EXPECT_EQ(nav().modalCount(), 1u);
  EXPECT_EQ(nav().pageCount(), 1u) << "a dialog is no page";
  EXPECT_EQ(Gtk::Window::list_toplevels().size(), windowsBefore) << "nor a window of its own";
  nextFrame();
  yes->clicked();
  EXPECT_EQ(runUntilDone(std::move(answer)), "oui");

  // A click on the dimmed area closes a dismissible sheet without result...
  auto sheet = nav().showSheet<int>(std::make_unique<ClickTarget>(-1, 200), ModalOptions{.dragHandle = true});
  nextFrame();
  click(10, 10);
  EXPECT_EQ(nav().modalCount(), 0u);
  EXPECT_EQ(runUntilDone(std::move(sheet)), std::nullopt);

  // ...but not a dialog that is not dismissible; Escape still closes it.
  auto blocking = std::make_unique<ClickTarget>(200, 100);
  ClickTarget* inside = blocking.get();
  auto kept = nav().showDialog<int>(std::move(blocking), ModalOptions{.barrierDismissible = false});
  nextFrame();
  click(10, 10);
  EXPECT_EQ(nav().modalCount(), 1u);
  EXPECT_EQ(homePage->presses, 0) << "the barrier keeps clicks from the page";
  click(testing::WindowFixture::kWidth / 2, testing::WindowFixture::kHeight / 2);
  EXPECT_EQ(inside->presses, 1);
  key(GDK_KEY_Escape);
  EXPECT_EQ(nav().modalCount(), 0u);
  EXPECT_EQ(runUntilDone(std::move(kept)), std::nullopt);

}

TEST_F(NavigatorTest, LayersStackUnderTheLiveShow) {
  const int cx = kWidth / 2, cy = kHeight / 2, bottom = kHeight - 30;
  // Everything at once: a sheet and a dialog over the page, a snack, a call and a live show.
  auto sheetBody = std::make_unique<ClickTarget>(-1, 500);
  ClickTarget* sheet = sheetBody.get();
  auto sheetDone = nav().showSheet(std::move(sheetBody));
  auto dialogBody = std::make_unique<ClickTarget>(300, 200);
  ClickTarget* dialog = dialogBody.get();
  auto dialogDone = nav().showDialog(std::move(dialogBody));
  FakeClock clock;
  ClockOverride useFake(clock);
  nav().showSnack("Message");
  auto callBody = std::make_unique<ClickTarget>();
  ClickTarget* call = callBody.get();
  layers->callSlot().set(std::move(callBody));
  auto liveBody = std::make_unique<ClickTarget>();
  ClickTarget* live = liveBody.get();
  layers->liveSlot().set(std::move(liveBody));
  nextFrame();

  // The live show takes every click.
  click(cx, cy);
  click(cx, bottom);
  EXPECT_EQ(live->presses, 2);
  EXPECT_EQ(call->presses + dialog->presses + sheet->presses + homePage->presses, 0);

  // Then the call.
  layers->liveSlot().clear();
  nextFrame();
  click(cx, cy);
  EXPECT_EQ(call->presses, 1);

  // An empty call slot lets clicks through: the dialog is above the sheet, and the snack bar
  // above the dialog's dimmed area.
  layers->callSlot().clear();
  nextFrame();
  click(cx, cy);
  EXPECT_EQ(dialog->presses, 1);
  click(cx, bottom);
  EXPECT_EQ(nav().modalCount(), 2u) << "the click hit the snack bar, not the dialog's dimmed area";

  nav().snackBar().hideCurrent();
  nextFrame();
  click(cx, bottom);  // now the dimmed area: the dialog closes
  EXPECT_EQ(nav().modalCount(), 1u);
  EXPECT_EQ(runUntilDone(std::move(dialogDone)), std::nullopt);
  click(cx, bottom);
  EXPECT_EQ(sheet->presses, 1);

  nav().pop();  // the sheet
  nextFrame();
  click(cx, cy);
  EXPECT_EQ(homePage->presses, 1);
  EXPECT_EQ(runUntilDone(std::move(sheetDone)), std::nullopt);
}

TEST_F(NavigatorTest, AClosedModalGivesTheFocusBack) {
  // A page with two fields; the second has the focus when a sheet, then a dialog over it, open.
  auto page = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
  auto* first = Gtk::manage(new Gtk::Entry());
  auto* second = Gtk::manage(new Gtk::Entry());
  page->pack_start(*first, false, false);
  page->pack_start(*second, false, false);
  page->show_all();
  Gtk::Box* pageWidget = page.get();
  auto pushed = nav().push(std::move(page));
  nextFrame();
  second->grab_focus();
  auto sheetBody = std::make_unique<Gtk::Button>("dans la feuille");
  Gtk::Button* inSheet = sheetBody.get();
  auto sheetDone = nav().showSheet(std::move(sheetBody));
  nextFrame();
  EXPECT_TRUE(inSheet->has_focus());
  inSheet->grab_focus();
  auto dialogDone = nav().showDialog(std::make_unique<Gtk::Button>("dans le dialogue"));
  nextFrame();
  // The dialog gives it back to the sheet's button, the sheet to the field.
  nav().pop();
  nextFrame();
  EXPECT_TRUE(inSheet->has_focus());
  nav().pop();
  nextFrame();
  EXPECT_TRUE(second->has_focus());

  // A widget gone meanwhile: the page's first widget takes it.
  second->grab_focus();
  auto again = nav().showSheet(std::make_unique<Gtk::Button>("encore"));
  nextFrame();
  pageWidget->remove(*second);
  nav().pop();
  nextFrame();
  EXPECT_TRUE(first->has_focus());
  nav().pop();
  runUntilDone(std::move(sheetDone));
  runUntilDone(std::move(dialogDone));
  runUntilDone(std::move(again));
  runUntilDone(std::move(pushed));
}

TEST_F(NavigatorTest, SnackBarShowsOneMessageAtATime) {
  FakeClock clock;
  ClockOverride useFake(clock);
  SnackBar& bar = nav().snackBar();
  auto first = bar.show("Premier");
  auto second = bar.showFailure("Envoi impossible", std::runtime_error("réseau absent"));
  auto third = nav().showSnack("Troisième", 10s);
  EXPECT_EQ(bar.currentText(), "Premier");
  EXPECT_EQ(bar.waiting(), 2u);
  EXPECT_TRUE(first.shown());
  EXPECT_TRUE(bar.widget().get_visible());

  clock.advance(4s);
  EXPECT_EQ(bar.currentText(), "Envoi impossible : réseau absent");
  third.close();  // dropped while waiting
  EXPECT_EQ(bar.waiting(), 0u);
  second.close();
  EXPECT_EQ(bar.currentText(), "");
  EXPECT_FALSE(bar.widget().get_visible());
  first.close();  // long gone: harmless
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

}  // namespace
}  // namespace brelo::kit
