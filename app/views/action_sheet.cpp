/*
 * Builds a column of buttons from a list of items and turns a click into the result of the route
 * showing it. Each click goes through `choose`, which pops that route with the item's key;
 * `showActionSheet` awaits the same route and passes the key on.
 */
#include "views/action_sheet.h"

#include "kit/navigator.h"

namespace brelo {
namespace {

const char* iconName(ActionIcon icon) {
  switch (icon) {
    case ActionIcon::copy: return "edit-copy-symbolic";
    case ActionIcon::reply: return "mail-reply-sender-symbolic";
    case ActionIcon::forward: return "mail-forward-symbolic";
    case ActionIcon::refresh: return "view-refresh-symbolic";
    case ActionIcon::remove: return "user-trash-symbolic";
    case ActionIcon::openWith: return "window-new-symbolic";
    case ActionIcon::download: return "document-save-symbolic";
    case ActionIcon::folder: return "folder-open-symbolic";
    case ActionIcon::pin: return "view-pin-symbolic";
    case ActionIcon::pinFilled: return "starred-symbolic";
    case ActionIcon::edit: return "document-edit-symbolic";
  }
  return "action-unavailable-symbolic";
}

// The provider is added to the whole screen, so once per process is enough. Its priority is one
// below the application's, which lets application styles override these rules.
void installSheetStyle() {
  static bool done = false;
  if (done) return;
  done = true;
  auto css = Gtk::CssProvider::create();
  css->load_from_data(R"(
.action-sheet button.action-item { border-radius: 0; padding: 12px 24px; background-image: none;
  background-color: transparent; border: none; box-shadow: none; }
.action-sheet button.action-item:hover { background-color: alpha(@on_surface, 0.08); }
.action-sheet button.action-item label { color: @on_surface; }
.action-sheet button.action-item image { color: @on_surface_variant; }
)");
  Gtk::StyleContext::add_provider_for_screen(Gdk::Screen::get_default(), css,
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION - 1);
}

}  // namespace

ActionSheet::ActionSheet(const std::vector<ActionItem>& items) : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0) {
  installSheetStyle();
  set_name("brelo-action-sheet");
  get_style_context()->add_class("action-sheet");
  set_margin_bottom(8);
  // Packed before the rows even though it is still empty, so that `setHead` can fill it later and
  // still appear above them.
  pack_start(_head, Gtk::PACK_SHRINK);
  for (const ActionItem& item : items) {
    auto* button = Gtk::manage(new Gtk::Button());
    button->set_name("brelo-action-" + item.key);
    button->get_style_context()->add_class("action-item");
    button->set_relief(Gtk::RELIEF_NONE);
    auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 20));
    auto* icon = Gtk::manage(new Gtk::Image());
    icon->set_from_icon_name(iconName(item.icon), Gtk::ICON_SIZE_LARGE_TOOLBAR);
    auto* text = Gtk::manage(new Gtk::Label(item.text));
    text->set_xalign(0);
    row->pack_start(*icon, Gtk::PACK_SHRINK);
    row->pack_start(*text, Gtk::PACK_EXPAND_WIDGET);
    button->add(*row);
    // The click handler outlives this loop and the caller's vector, so it keeps its own copy of
    // the key.
    const std::string key = item.key;
    button->signal_clicked().connect([this, key] { choose(key); });
    pack_start(*button, Gtk::PACK_SHRINK);
    _items.emplace_back(item.key, button);
  }
  show_all_children();
}

void ActionSheet::setHead(Gtk::Widget& head) {
  // The head arrives after the constructor has shown its children, so it needs showing here. The
  // sheet only borrows the reference and does not take charge of the widget's lifetime in this
  // code.
  _head.pack_start(head, Gtk::PACK_SHRINK);
  _head.set_margin_bottom(8);
  _head.show_all();
}

void ActionSheet::choose(const std::string& key) {
  // The navigator is looked up from the sheet's place in the widget tree; when none is found, the
  // call does nothing.
  if (auto* navigator = kit::Navigator::of(*this)) navigator->popRouteOf(*this, key);
}

std::vector<std::string> ActionSheet::keys() const {
  std::vector<std::string> out;
  for (const auto& [key, button] : _items) out.push_back(key);
  return out;
}

Gtk::Button* ActionSheet::item(const std::string& key) const {
  // Should two items share a key, the first row is returned.
  for (const auto& [k, button] : _items)
    if (k == key) return button;
  return nullptr;
}

kit::Task<std::optional<std::string>> showActionSheet(kit::Navigator& navigator, std::unique_ptr<ActionSheet> sheet) {
  kit::ModalOptions options;
  options.dragHandle = true;
  // Ownership of the sheet moves to the navigator, so callers must call `setHead` beforehand. The
  // result is empty when the sheet was dismissed without a choice.
  co_return co_await navigator.showSheet<std::string>(std::move(sheet), options);
}

}  // namespace brelo
