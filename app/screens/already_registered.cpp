/*
 * Watches the pending invitation code and, for a logged-in user, clears it and opens a small
 * dialog on the root navigator. A change of the code runs check(), which either gives up, puts
 * itself off by one short timer, or shows the dialog. The timer id in _retry is the only state
 * kept between runs.
 */
#include "screens/already_registered.h"

#include <glib.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>

#include "kit/navigator.h"
#include "kit/task.h"
#include "l10n/tr.h"

namespace brelo {

namespace {

class AlreadyRegisteredDialog : public Gtk::Box {
 public:
  AlreadyRegisteredDialog() : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 12) {
    set_size_request(320, -1);
    _title.set_text(tr("Tu as déjà ton nid 🪺"));
    _title.set_xalign(0);
    _title.set_line_wrap(true);
    _title.get_style_context()->add_class("dialog-title");
    _content.set_text(tr("Cette invitation sert à créer un compte. Tu es déjà inscrit sur Brelo : rien à faire !"));
    _content.set_xalign(0);
    _content.set_line_wrap(true);
    _ok.set_label(tr("OK"));
    _ok.get_style_context()->add_class("text");
    _ok.set_halign(Gtk::ALIGN_END);
    _ok.signal_clicked().connect([this] {
      // Without a navigator around the dialog the click does nothing.
      if (auto* navigator = kit::Navigator::of(*this)) navigator->popRouteOf(*this);
    });
    pack_start(_title, Gtk::PACK_SHRINK);
    pack_start(_content, Gtk::PACK_SHRINK);
    pack_start(_ok, Gtk::PACK_SHRINK);
    show_all_children();
  }

 private:
  Gtk::Label _title;
  Gtk::Label _content;
  Gtk::Button _ok;
};

}  // namespace

std::unique_ptr<Gtk::Widget> alreadyRegisteredDialog() { return std::make_unique<AlreadyRegisteredDialog>(); }

AlreadyRegistered::AlreadyRegistered(kit::ValueNotifier<std::optional<std::string>>& pendingCode,
                                     std::function<bool()> loggedIn)
    : _pendingCode(pendingCode), _loggedIn(std::move(loggedIn)) {
  _listening = _pendingCode.addListener([this] { check(); });
}

AlreadyRegistered::~AlreadyRegistered() {
  // The pending timer holds a bare pointer to this object, so it must not outlive it.
  if (_retry) g_source_remove(_retry);
}

void AlreadyRegistered::check() {
  if (!_pendingCode.value() || !_loggedIn()) return;
  kit::Navigator* navigator = kit::Navigator::root();
  if (!navigator || !navigator->get_realized()) {
    // The window's layers are not built yet: once more after the next frame (a frame's time,
    // so an early code does not spin the loop while the window is being made).
    if (!_retry) {
      _retry = g_timeout_add_full(
          G_PRIORITY_DEFAULT_IDLE, 16,
          [](gpointer data) -> gboolean {
            auto* self = static_cast<AlreadyRegistered*>(data);
            // Zeroed before check(), which may need to set a new timer, and because this source
            // ends on return: the destructor must not remove an id that is gone.
            self->_retry = 0;
            self->check();
            return G_SOURCE_REMOVE;
          },
          this, nullptr);
    }
    return;
  }
  // Cleared before the dialog opens: a check() run by this very change finds no code and returns,
  // so one code opens one dialog.
  _pendingCode.set(std::nullopt);
  kit::spawn(navigator->showDialog(alreadyRegisteredDialog()), "déjà inscrit");
}

}  // namespace brelo
