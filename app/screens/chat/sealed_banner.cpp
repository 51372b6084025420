/*
 * Shows how many messages lack their keys and offers to ask for them again. `setCount` and the
 * later button both end in `_update`, the one place that decides between hiding and showing. Once
 * closed, the banner stays hidden whatever count comes next. The request button runs the given
 * callback and then shows a short notice, but does not hide the banner itself.
 */
#include "screens/chat/sealed_banner.h"

#include "kit/navigator.h"
#include "l10n/tr.h"
#include "screens/chat/chat_header_model.h"

namespace brelo {

SealedBanner::SealedBanner(std::function<void()> request)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 12), _requestKeys(std::move(request)) {
  set_name("brelo-sealed-banner");
  get_style_context()->add_class("composer-bar");
  set_margin_start(8);
  set_margin_end(8);
  set_margin_top(4);
  _icon.set_from_icon_name("changes-prevent-symbolic", Gtk::ICON_SIZE_LARGE_TOOLBAR);
  _icon.set_valign(Gtk::ALIGN_START);
  _text.set_xalign(0);
  _text.set_line_wrap(true);
  _later.set_label(tr("Plus tard"));
  _later.get_style_context()->add_class("text");
  _request.set_label(tr("Redemander les clés"));
  _request.get_style_context()->add_class("text");
  // Clicks leave the focus in the composer ("Plus tard" hides the banner once pressed).
  _later.set_focus_on_click(false);
  _request.set_focus_on_click(false);
  _buttons.set_halign(Gtk::ALIGN_END);
  _buttons.pack_start(_later, Gtk::PACK_SHRINK);
  _buttons.pack_start(_request, Gtk::PACK_SHRINK);
  _column.pack_start(_text, Gtk::PACK_SHRINK);
  _column.pack_start(_buttons, Gtk::PACK_SHRINK);
  pack_start(_icon, Gtk::PACK_SHRINK);
  pack_start(_column, Gtk::PACK_EXPAND_WIDGET);
  show_all_children();
  // The children are shown once above; from here a parent's `show_all` cannot bring up a banner
  // that `_update` has hidden.
  set_no_show_all(true);
  _later.signal_clicked().connect([this] {
    _closed = true;
    _update();
  });
  _request.signal_clicked().connect([this] {
    if (_requestKeys) _requestKeys();
    if (auto* navigator = kit::Navigator::of(*this))
      navigator->showSnack(tr("Demande envoyée à tes autres appareils et à la sauvegarde des clés."));
  });
  // The count is still 0, so the banner starts hidden.
  _update();
}

void SealedBanner::setCount(std::int64_t count) {
  _count = count;
  _update();
}

void SealedBanner::_update() {
  if (_closed || _count <= 0) {
    hide();
    return;
  }
  _text.set_text(sealedBannerText(_count));
  show();
}

}  // namespace brelo
