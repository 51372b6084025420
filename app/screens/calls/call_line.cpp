/*
 * Builds the timeline's strip for one call record: icons, a line of text and, when a callback is
 * given, a call-back button. The constructor reads the record and the clock once and fills the
 * widgets, which are not updated afterwards. callLineText() makes the text apart from the widgets,
 * with localTime() for its last part.
 */
#include "screens/calls/call_line.h"

#include <glib.h>

#include "kit/clock.h"
#include "l10n/tr.h"

namespace brelo::calls {

namespace {

const char* outcomeIcon(CallIcon icon) {
  switch (icon) {
    case CallIcon::made: return "go-up-symbolic";
    case CallIcon::received: return "go-down-symbolic";
    case CallIcon::ended: return "call-stop-symbolic";
    case CallIcon::missed: return "call-missed-symbolic";
    case CallIcon::missedOutgoing: return "call-missed-symbolic";
  }
  // Reached only by a value outside the enumerators.
  return "call-start-symbolic";
}

std::string localTime(std::int64_t ms) {
  // GLib takes whole seconds, so the milliseconds are cut off: 59999 becomes 59. A time outside
  // its range gives null, and the text is then empty.
  GDateTime* utc = g_date_time_new_from_unix_utc(ms / 1000);
  if (!utc) return {};
  GDateTime* local = g_date_time_to_local(utc);
  // If the conversion to local time fails, the UTC time is shown instead.
  gchar* text = g_date_time_format(local ? local : utc, "%H:%M");
  std::string out = text ? text : "";
  g_free(text);
  if (local) g_date_time_unref(local);
  g_date_time_unref(utc);
  return out;
}

}  // namespace

std::string callLineText(const CallRecord& record, const std::string& me, std::int64_t nowMs) {
  std::string text = record.label(me, nowMs);
  // An unanswered call has no duration and gives two parts instead of three, such as "label ·
  // 14:05".
  if (auto d = record.duration()) text += " · " + formatCallDuration(*d);
  text += " · " + localTime(record.s.value_or(nowMs));
  return text;
}

CallLine::CallLine(const CallRecord& record, const std::string& me, std::function<void(bool)> callBack)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 0), _callBack(std::move(callBack)) {
  // One reading of the clock serves the missed flag, the icon and the text, so they cannot
  // disagree.
  const std::int64_t now = kit::Clock::current().wallNowMs();
  _missed = record.isMissedFor(me, now);
  set_name("brelo-call-line");
  _strip.get_style_context()->add_class("brelo-call-line");
  if (_missed) _strip.get_style_context()->add_class("missed");
  _strip.set_halign(Gtk::ALIGN_CENTER);
  set_halign(Gtk::ALIGN_CENTER);
  set_margin_top(6);
  set_margin_bottom(6);
  _outcome.set_from_icon_name(outcomeIcon(record.icon(me, now)), Gtk::ICON_SIZE_MENU);
  _media.set_from_icon_name(record.v ? "camera-web-symbolic" : "call-start-symbolic", Gtk::ICON_SIZE_MENU);
  _text.set_text(callLineText(record, me, now));
  _strip.pack_start(_outcome, Gtk::PACK_SHRINK);
  _strip.pack_start(_media, Gtk::PACK_SHRINK);
  _strip.pack_start(_text, Gtk::PACK_SHRINK);
  // Tests the member, since the parameter was moved from. callBackButton() uses the same test, so
  // it returns the button only when it was packed here.
  if (_callBack) {
    // Copied for the click handler, as the record is only borrowed during construction.
    const bool video = record.v;
    auto* icon = Gtk::manage(new Gtk::Image());
    icon->set_from_icon_name(video ? "camera-web-symbolic" : "call-start-symbolic", Gtk::ICON_SIZE_MENU);
    _button.set_image(*icon);
    _button.set_relief(Gtk::RELIEF_NONE);
    _button.set_tooltip_text(video ? tr("Rappeler en vidéo") : tr("Rappeler"));
    _button.signal_clicked().connect([this, video] { _callBack(video); });
    _strip.pack_start(_button, Gtk::PACK_SHRINK);
  }
  static bool styled = false;
  // The provider applies to the whole screen, so the first strip installs it for all later ones.
  if (!styled) {
    styled = true;
    auto css = Gtk::CssProvider::create();
    css->load_from_data(
        ".brelo-call-line { border-radius: 999px; padding: 4px 12px; background-color: alpha(@on_surface, 0.06); }"
        ".brelo-call-line.missed { border: 1px solid alpha(@error, 0.5); }"
        ".brelo-call-line.missed label { color: @error; font-weight: bold; }");
    Gtk::StyleContext::add_provider_for_screen(Gdk::Screen::get_default(), css,
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
  }
  pack_start(_strip, Gtk::PACK_SHRINK);
  show_all();
}

}  // namespace brelo::calls
