#pragma once
// The navigator: a stack of pages in the window, with its modal layers above them.
//
//   auto choice = co_await kit::Navigator::of(*this)->push<std::string>(std::make_unique<PickerScreen>());
//   alive.check();
//   if (choice) ...            // none when the page was closed without a result (Back, Escape)
//
// Routes are pages, bottom sheets and dialogs. `push`, `showSheet` and `showDialog` open their
// route at once and return a task that completes with the result the route was closed with
// (`pop(result)`), or none when it was closed without one. The result resumes its waiter later
// on the main context, never inside `pop`. A caller that wants no result may drop the task
// (`(void)nav.push(...)`): the route stays open all the same.
//
// Stacking inside a navigator, bottom to top: the pages (only the top one shown), the bottom
// sheets, the dialogs, the snack bar. `pop` always closes the topmost route, whatever its kind,
// as Back and Escape do (`maybePop`). The layers are fixed: a page pushed while a sheet or a
// dialog is open shows beneath it, so close the modal first (its result tells the caller what
// to push).
//
// A closed route's widgets are removed at once and destroyed on the next main-loop turn, so a
// button may close its own page or dialog from its click handler.

#include <gtkmm/box.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/overlay.h>
#include <gtkmm/stack.h>

#include <any>
#include <type_traits>
#include <variant>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kit/completer.h"
#include "kit/snack_bar.h"
#include "kit/task.h"

namespace brelo::kit {

struct ModalOptions {
  // A click on the dimmed area outside the dialog or sheet closes it without result.
  bool barrierDismissible = true;
  // Sheets only: a small handle bar above the content.
  bool dragHandle = false;
};

class Navigator : public Gtk::Overlay {
 public:
  enum class RouteKind { page, sheet, dialog };

  // `firstPage` (optional) is the bottom page; it is never popped by `pop` or `maybePop`.
  explicit Navigator(std::unique_ptr<Gtk::Widget> firstPage = nullptr);
  ~Navigator() override;

  // The navigator that holds `widget` (the nearest one above it), or null.
  static Navigator* of(const Gtk::Widget& widget);
  // The window's navigator, through which services push pages and show dialogs; null until
  // the window's layers exist.
  static Navigator* root();
  static void setRoot(Navigator* navigator);

  template <class R = std::monostate>
  Task<std::optional<R>> push(std::unique_ptr<Gtk::Widget> page) {
    return typed<R>(open(RouteKind::page, std::move(page), {}));
  }
  template <class R = std::monostate>
  Task<std::optional<R>> showDialog(std::unique_ptr<Gtk::Widget> content, ModalOptions options = {}) {
    return typed<R>(open(RouteKind::dialog, std::move(content), options));
  }
  template <class R = std::monostate>
  Task<std::optional<R>> showSheet(std::unique_ptr<Gtk::Widget> content, ModalOptions options = {}) {
    return typed<R>(open(RouteKind::sheet, std::move(content), options));
  }

  // Closes the topmost route with `result` (an empty `std::any` means none). The first page
  // is never closed.
  void pop(std::any result = {});
  // Closes the route whose widget holds `inside` with `result`, and every route above it
  // without result. Returns false when `inside` is in no route of this navigator.
  bool popRouteOf(const Gtk::Widget& inside, std::any result = {});
  // What Back and Escape do: closes the topmost route without result when there is one above
  // the first page and, for a screen, when its `willPop` agrees. Returns whether it closed.
  bool maybePop();
  // Closes every route above the first page without result.
  void popUntilFirst();
  // Replaces the first page (the home page swapped on login or logout); routes above it stay.
  void setFirstPage(std::unique_ptr<Gtk::Widget> page);

  std::size_t pageCount() const;
  std::size_t modalCount() const;
  Gtk::Widget* topPage() const;
  // The widget of the topmost route (page or modal content), or null.
  Gtk::Widget* topRoute() const;
  bool canPop() const { return _routes.size() > 1; }

  // The navigator's snack bar ("a short message at the bottom of the screen").
  SnackBar& snackBar() { return _snackBar; }
  SnackHandle showSnack(std::string text, Duration duration = SnackBar::kDefaultDuration) {
    return _snackBar.show(std::move(text), duration);
  }
  SnackHandle showFailure(const std::string& label, const std::exception& error) {
    return _snackBar.showFailure(label, error);
  }
  SnackHandle showFailure(const std::string& label, const std::string& error) {
    return _snackBar.showFailure(label, error);
  }

 protected:
  bool on_focus(Gtk::DirectionType direction) override;

 private:
  struct Route {
    ~Route();
    RouteKind kind;
    std::unique_ptr<Gtk::Widget> content;
    std::unique_ptr<Gtk::EventBox> barrier;  // modals: the dimmed area holding the card
    std::unique_ptr<Gtk::EventBox> card;
    std::unique_ptr<Gtk::Box> column;
    std::unique_ptr<Gtk::Widget> handle;
    Completer<std::any> result;
    ModalOptions options;
    // Modals: the widget that had the keyboard focus when the route opened (a weak reference),
    // which takes it back when the route closes.
    GWeakRef focusBefore;
  };

  Completer<std::any> open(RouteKind kind, std::unique_ptr<Gtk::Widget> content, ModalOptions options);
  void close(std::size_t index, std::any result);
  void buildModal(Route& route);
  Gtk::Overlay& layerOf(RouteKind kind);
  void updateLayers();
  void retire(std::unique_ptr<Route> route);

  template <class R>
  static Task<std::optional<R>> typed(Completer<std::any> completer) {
    std::any value = co_await completer.wait();
    if (!value.has_value()) co_return std::nullopt;
    if constexpr (std::is_same_v<R, std::monostate>) {
      co_return std::monostate{};
    } else {
      co_return std::any_cast<R>(std::move(value));  // a result of another type is a bug
    }
  }

  std::vector<std::unique_ptr<Route>> _routes;
  std::uint64_t _pageCounter = 0;
  Gtk::Stack _pages;
  Gtk::Overlay _sheetLayer;
  Gtk::Box _sheetBase;
  Gtk::Overlay _dialogLayer;
  Gtk::Box _dialogBase;
  SnackBar _snackBar;
};

}  // namespace brelo::kit
