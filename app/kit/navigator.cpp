/*
 * Keeps a stack of pages, sheets and dialogs and the GTK widgets that show them. `_routes` is the
 * single ordered list, bottom first: `open` appends to it, and the pop methods go through `close`,
 * which takes a route out, ends its screen, detaches its widgets, completes its result and moves
 * the focus. `updateLayers` derives what is visible from that list, so `open`, `close` and
 * `setFirstPage` call it after changing the list. Closed routes pass to `retire`, which destroys
 * them on a later turn of the main loop.
 */
#include "kit/navigator.h"

#include <gtkmm/window.h>

#include <algorithm>

#include "kit/main_loop.h"
#include "kit/screen.h"

namespace brelo::kit {

namespace {
Navigator* rootNavigator = nullptr;
}

Navigator::Route::~Route() {
  g_weak_ref_clear(&focusBefore);
  // The content first, out of its card, so that it dies while its own widgets are whole.
  if (content) {
    if (auto* parent = content->get_parent()) parent->remove(*content);
    content.reset();
  }
  // The remaining widgets go from the innermost out, the barrier last.
  handle.reset();
  column.reset();
  card.reset();
  barrier.reset();
}

Navigator::Navigator(std::unique_ptr<Gtk::Widget> firstPage) {
  get_style_context()->add_class("kit-navigator");
  _pages.set_transition_type(Gtk::STACK_TRANSITION_TYPE_NONE);
  _pages.set_hhomogeneous(false);
  _pages.set_vhomogeneous(false);
  add(_pages);
  _pages.show();

  for (auto* layer : {&_sheetLayer, &_dialogLayer}) {
    auto& base = layer == &_sheetLayer ? _sheetBase : _dialogBase;
    layer->add(base);
    base.show();
    // A `show_all` on the window must not reveal an empty layer; `updateLayers` shows it once it
    // has a route.
    layer->set_no_show_all(true);
    add_overlay(*layer);
    set_overlay_pass_through(*layer, true);
    layer->hide();
  }
  add_overlay(_snackBar.widget());
  set_overlay_pass_through(_snackBar.widget(), false);

  if (firstPage) open(RouteKind::page, std::move(firstPage), {});
}

Navigator::~Navigator() {
  if (rootNavigator == this) rootNavigator = nullptr;
  // Whoever still waits on a route gets none; its owner is going away anyway.
  while (!_routes.empty()) {
    // Off the list before its screen ends and its result completes, so code reached from here does
    // not find it there.
    auto route = std::move(_routes.back());
    _routes.pop_back();
    if (auto* screen = dynamic_cast<Screen*>(route->content.get())) screen->endLife();
    route->result.complete(std::any{});
  }
}

Navigator* Navigator::of(const Gtk::Widget& widget) {
  for (const Gtk::Widget* w = &widget; w; w = w->get_parent()) {
    if (auto* navigator = dynamic_cast<const Navigator*>(w)) return const_cast<Navigator*>(navigator);
  }
  return nullptr;
}

Navigator* Navigator::root() { return rootNavigator; }

void Navigator::setRoot(Navigator* navigator) { rootNavigator = navigator; }

Completer<std::any> Navigator::open(RouteKind kind, std::unique_ptr<Gtk::Widget> content, ModalOptions options) {
  auto route = std::make_unique<Route>();
  g_weak_ref_init(&route->focusBefore, nullptr);
  route->kind = kind;
  route->content = std::move(content);
  route->options = options;
  // The copy shares its state with the route's own completer: `close` completes that one and the
  // caller waits on this one.
  Completer<std::any> result = route->result;
  // Read before the new content is added, while the focus is still where the user left it.
  if (kind != RouteKind::page)
    if (auto* window = dynamic_cast<Gtk::Window*>(get_toplevel()))
      if (Gtk::Widget* focus = window->get_focus(); focus && focus->is_ancestor(*this))
        g_weak_ref_set(&route->focusBefore, focus->gobj());
  Gtk::Widget* previousTop = topRoute();

  if (kind == RouteKind::page) {
    // The counter only grows, so two pages of the stack do not share a name.
    _pages.add(*route->content, "page-" + std::to_string(++_pageCounter));
    route->content->show();
    _pages.set_visible_child(*route->content);
  } else {
    buildModal(*route);
  }
  _routes.push_back(std::move(route));
  updateLayers();
  if (previousTop != topRoute()) topRoute()->child_focus(Gtk::DIR_TAB_FORWARD);
  return result;
}

void Navigator::buildModal(Route& route) {
  route.barrier = std::make_unique<Gtk::EventBox>();
  route.barrier->get_style_context()->add_class("kit-barrier");
  route.barrier->set_halign(Gtk::ALIGN_FILL);
  route.barrier->set_valign(Gtk::ALIGN_FILL);
  route.card = std::make_unique<Gtk::EventBox>();
  route.column = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);

  if (route.kind == RouteKind::dialog) {
    route.card->get_style_context()->add_class("kit-dialog");
    route.card->set_halign(Gtk::ALIGN_CENTER);
    route.card->set_valign(Gtk::ALIGN_CENTER);
    route.card->set_margin_start(40);
    route.card->set_margin_end(40);
    route.card->set_size_request(280, -1);  // the usual narrowest dialog
  } else {
    route.card->get_style_context()->add_class("kit-sheet");
    route.card->set_halign(Gtk::ALIGN_FILL);
    route.card->set_valign(Gtk::ALIGN_END);
    if (route.options.dragHandle) {
      auto handle = std::make_unique<Gtk::EventBox>();
      handle->get_style_context()->add_class("kit-sheet-handle");
      handle->set_size_request(32, 4);
      handle->set_halign(Gtk::ALIGN_CENTER);
      handle->set_margin_top(12);
      handle->set_margin_bottom(8);
      route.column->pack_start(*handle, false, false);
      route.handle = std::move(handle);
    }
  }
  route.column->pack_start(*route.content, true, true);
  route.card->add(*route.column);
  route.barrier->add(*route.card);

  // Clicks inside the card stay there; a click on the dimmed area may close the route.
  route.card->signal_button_press_event().connect([](GdkEventButton*) { return true; }, false);
  route.barrier->signal_button_press_event().connect(
      [this, barrier = route.barrier.get()](GdkEventButton* event) {
        // Double and triple clicks also arrive here, with another event type; only a plain left
        // press counts.
        if (event->type != GDK_BUTTON_PRESS || event->button != 1) return true;
        // Looked up at each click, since a route's index can change. Only the topmost route
        // closes: with a page, a sheet and a dialog open, a click on the sheet's barrier finds i =
        // 1, and 2 is not 3.
        for (std::size_t i = 0; i < _routes.size(); ++i) {
          if (_routes[i]->barrier.get() == barrier) {
            if (_routes[i]->options.barrierDismissible && i + 1 == _routes.size()) close(i, std::any{});
            break;
          }
        }
        return true;
      },
      false);

  auto& layer = layerOf(route.kind);
  layer.add_overlay(*route.barrier);
  route.barrier->show_all();
}

// Meant for modals: a page would get the sheet layer, but the callers here ask only for sheets and
// dialogs.
Gtk::Overlay& Navigator::layerOf(RouteKind kind) { return kind == RouteKind::dialog ? _dialogLayer : _sheetLayer; }

void Navigator::updateLayers() {
  bool sheets = false, dialogs = false;
  for (const auto& route : _routes) {
    sheets |= route->kind == RouteKind::sheet;
    dialogs |= route->kind == RouteKind::dialog;
  }
  _sheetLayer.set_visible(sheets);
  _dialogLayer.set_visible(dialogs);
  if (auto* page = topPage()) _pages.set_visible_child(*page);
}

void Navigator::pop(std::any result) {
  if (_routes.size() > 1) close(_routes.size() - 1, std::move(result));
}

bool Navigator::popRouteOf(const Gtk::Widget& inside, std::any result) {
  // From the top down. A modal is matched by its barrier, so its card and handle count as inside
  // it too.
  for (std::size_t i = _routes.size(); i-- > 0;) {
    auto& route = *_routes[i];
    Gtk::Widget* root = route.barrier ? static_cast<Gtk::Widget*>(route.barrier.get()) : route.content.get();
    for (const Gtk::Widget* w = &inside; w; w = w->get_parent()) {
      if (w == root) {
        // The first route is not closed from here, so being inside it also answers false.
        if (i == 0) return false;
        while (_routes.size() > i + 1) close(_routes.size() - 1, std::any{});
        // The routes above are gone by now, so i is the last index: for i = 1 of four routes, 3
        // and 2 were closed first.
        close(i, std::move(result));
        return true;
      }
    }
  }
  return false;
}

bool Navigator::maybePop() {
  if (_routes.size() <= 1) return false;
  auto& top = *_routes.back();
  // Only here can a screen refuse; `pop`, `popRouteOf` and `popUntilFirst` close it without
  // asking.
  if (auto* screen = dynamic_cast<Screen*>(top.content.get()); screen && !screen->willPop()) return false;
  close(_routes.size() - 1, std::any{});
  return true;
}

void Navigator::popUntilFirst() {
  while (_routes.size() > 1) close(_routes.size() - 1, std::any{});
}

void Navigator::setFirstPage(std::unique_ptr<Gtk::Widget> page) {
  if (_routes.empty() || _routes.front()->kind != RouteKind::page) {
    open(RouteKind::page, std::move(page), {});
    // `open` appended the page; this moves it below the modals already open: sheet, dialog, page
    // becomes page, sheet, dialog.
    if (_routes.size() > 1) std::rotate(_routes.begin(), _routes.end() - 1, _routes.end());
    updateLayers();
    return;
  }
  auto route = std::make_unique<Route>();
  route->kind = RouteKind::page;
  route->content = std::move(page);
  _pages.add(*route->content, "page-" + std::to_string(++_pageCounter));
  route->content->show();
  // From here on `route` is the old first page. Swapping in place keeps the routes above it at
  // their indices, which `close` would shift.
  std::swap(route, _routes.front());
  // The old first page is closed without result, like any other page.
  if (auto* screen = dynamic_cast<Screen*>(route->content.get())) screen->endLife();
  _pages.remove(*route->content);
  route->result.complete(std::any{});
  retire(std::move(route));
  updateLayers();
}

std::size_t Navigator::pageCount() const {
  std::size_t n = 0;
  for (const auto& route : _routes) n += route->kind == RouteKind::page;
  return n;
}

std::size_t Navigator::modalCount() const { return _routes.size() - pageCount(); }

Gtk::Widget* Navigator::topPage() const {
  for (auto it = _routes.rbegin(); it != _routes.rend(); ++it)
    if ((*it)->kind == RouteKind::page) return (*it)->content.get();
  return nullptr;
}

Gtk::Widget* Navigator::topRoute() const { return _routes.empty() ? nullptr : _routes.back()->content.get(); }

void Navigator::close(std::size_t index, std::any result) {
  // Taken off the list first, so that code run by the steps below already sees the stack without
  // it. `index` must be valid.
  auto route = std::move(_routes[index]);
  _routes.erase(_routes.begin() + static_cast<std::ptrdiff_t>(index));
  if (auto* screen = dynamic_cast<Screen*>(route->content.get())) screen->endLife();
  if (route->kind == RouteKind::page) {
    _pages.remove(*route->content);
  } else {
    static_cast<Gtk::Container&>(layerOf(route->kind)).remove(*route->barrier);
  }
  updateLayers();
  route->result.complete(std::move(result));
  // A closed sheet or dialog gives the focus back to the widget that had it, when that widget
  // is still there in the route now on top; otherwise the top route's first widget takes it.
  bool restored = false;
  // Gives a strong reference, released below, or null when the widget is gone or none was
  // recorded.
  if (auto* before = static_cast<GtkWidget*>(g_weak_ref_get(&route->focusBefore))) {
    Gtk::Widget* widget = Glib::wrap(before);
    Gtk::Widget* top = topRoute();
    if (top && widget->get_mapped() && widget->is_sensitive() && (widget == top || widget->is_ancestor(*top))) {
      widget->grab_focus();
      // `grab_focus` may not take effect, so the outcome is checked.
      restored = widget->has_focus();
    }
    g_object_unref(before);
  }
  if (!restored)
    if (auto* top = topRoute(); top && !top->has_focus()) top->child_focus(Gtk::DIR_TAB_FORWARD);
  retire(std::move(route));
}

void Navigator::retire(std::unique_ptr<Route> route) {
  // Destroyed on the next turn: the closing code may be a handler of one of its widgets.
  std::shared_ptr<Route> held(std::move(route));
  // `std::function` needs a copyable callable, which a lambda holding a `unique_ptr` would not be.
  postToMain([held]() mutable { held.reset(); });
}

bool Navigator::on_focus(Gtk::DirectionType direction) {
  // Keyboard focus stays inside the topmost modal while one is open.
  if (!_routes.empty() && _routes.back()->barrier) {
    Gtk::Widget& modal = *_routes.back()->barrier;
    if (modal.child_focus(direction)) return true;
    // The focus ran past the modal's last widget. With it cleared, the second try starts over from
    // the modal's edge, so Tab wraps round.
    if (auto* window = dynamic_cast<Gtk::Window*>(get_toplevel())) window->unset_focus();
    return modal.child_focus(direction);
  }
  return Gtk::Overlay::on_focus(direction);
}

}  // namespace brelo::kit
