/*
 * Shows whether the vault is locked by a passphrase and runs the changes to it as coroutines. A
 * click on the switch is put back first, then `_toggle` asks for what it needs, calls the vault
 * and records the new state; `_change` does the same for a new passphrase. `_refresh` derives the
 * controls from `_locked` and `_busy`, so it must follow a change to either.
 */
#include "views/app_lock_tile.h"

#include <glibmm/main.h>

#include "kit/navigator.h"
#include "l10n/tr.h"
#include "platform/vault.h"
#include "views/text_prompt.h"

namespace brelo {

namespace {
constexpr std::size_t kMinimumLength = 8;

// Characters, not bytes: "é" counts once.
std::size_t characters(const std::string& text) {
  std::size_t count = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped. "é" is C3 A9: C3 masked gives
  // C0 and counts, A9 gives 80 and does not.
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++count;
  return count;
}
}  // namespace

AppLockTile::AppLockTile(Vault* vault) : _vault(vault ? *vault : Vault::instance()) {
  get_style_context()->add_class("card");
  set_shadow_type(Gtk::SHADOW_ETCHED_IN);
  _lockIcon.set_text("🔒");
  _title.set_text(tr("Verrou de Brelo"));
  _title.set_xalign(0);
  _title.get_style_context()->add_class("heading");
  _subtitle.set_text(tr("Demande une phrase de passe à chaque ouverture. Sinon, tes missives sont protégées par ta session "
                        "de l’ordinateur."));
  _subtitle.set_xalign(0);
  _subtitle.set_line_wrap(true);
  _subtitle.set_max_width_chars(50);
  _texts.pack_start(_title, false, false);
  _texts.pack_start(_subtitle, false, false);
  _switchLine.pack_start(_lockIcon, false, false);
  _switchLine.pack_start(_texts, true, true);
  _switch.set_valign(Gtk::ALIGN_CENTER);
  _switchLine.pack_end(_switch, false, false);
  _changeButton.set_label(tr("Changer la phrase de passe"));
  _changeButton.set_image_from_icon_name("dialog-password-symbolic", Gtk::ICON_SIZE_BUTTON);
  _changeButton.set_always_show_image(true);
  // Keeps `show_all` below from revealing the button; `_refresh` alone decides its visibility.
  _changeButton.set_no_show_all(true);
  _changeButton.set_relief(Gtk::RELIEF_NONE);
  _column.set_border_width(12);
  _column.pack_start(_switchLine, false, false);
  _column.pack_start(_changeButton, false, false);
  add(_column);
  show_all();

  _switch.property_active().signal_changed().connect([this] {
    if (_updating) return;
    // The switch follows the vault's state, not the click, until the change is made: it is put
    // back, and the change started, once the switch's own notification is over.
    Glib::signal_idle().connect_once(sigc::bind(sigc::mem_fun(*this, &AppLockTile::_startToggle), _switch.get_active()));
  });
  _changeButton.signal_clicked().connect([this] { _scope.spawn(_change(), "verrou"); });

  // Opening: the vault's mode.
  _locked = _vault.isLocked();
  _refresh();
}

// The wanted state travels in `on`, because the refresh sets the switch back to `_locked`.
void AppLockTile::_startToggle(bool on) {
  _refresh();
  _scope.spawn(_toggle(on), "verrou");
}

void AppLockTile::_refresh() {
  // Setting the switch emits the same notification as a click, and the flag stops the handler from
  // starting a toggle. An unknown state shows as off and cannot be clicked.
  _updating = true;
  _switch.set_active(_locked.value_or(false));
  _updating = false;
  _switch.set_sensitive(_locked.has_value() && !_busy);
  _changeButton.set_visible(_locked.value_or(false));
  _changeButton.set_sensitive(!_busy);
}

void AppLockTile::_snack(const std::string& text) {
  if (auto* navigator = kit::Navigator::of(*this)) navigator->showSnack(text);
}

// Gives a passphrase only when both entries agree; cancelling either prompt, too short a text or a
// mismatch gives none. Only the last two show a message.
kit::Task<std::optional<std::string>> AppLockTile::_askNew() {
  AskTextOptions first;
  first.label = tr("Phrase de passe");
  first.helper = tr("Au moins 8 caractères. Sans elle, rien ne s’ouvre : note-la bien.");
  first.obscure = true;
  std::optional<std::string> passphrase = co_await askText(*this, tr("Phrase de passe de Brelo"), tr("Suivant"), first);
  if (!passphrase) co_return std::nullopt;
  // Seven "é" are 14 bytes but still refused; eight pass.
  if (characters(*passphrase) < kMinimumLength) {
    _snack(tr("Trop courte : au moins 8 caractères."));
    co_return std::nullopt;
  }
  AskTextOptions second;
  second.label = tr("La même, une seconde fois");
  second.obscure = true;
  std::optional<std::string> again = co_await askText(*this, tr("Phrase de passe de Brelo"), tr("Valider"), second);
  if (!again) co_return std::nullopt;
  if (*again != *passphrase) {
    _snack(tr("Les deux phrases ne sont pas identiques."));
    co_return std::nullopt;
  }
  co_return passphrase;
}

kit::Task<void> AppLockTile::_toggle(bool on) {
  if (on) {
    std::optional<std::string> passphrase = co_await _askNew();
    if (!passphrase) co_return;
    // Set only once the prompts are over, so cancelling leaves the tile as it was. Removing the
    // lock has no prompt and is busy from the start.
    _busy = true;
    _refresh();
    co_await _vault.setPassphrase(*passphrase);
  } else {
    _busy = true;
    _refresh();
    co_await _vault.removePassphrase();
  }
  // Failures of the vault reach the application's error handler; the tile stays busy then.
  _busy = false;
  // Recorded after the vault call has returned, so the switch does not show a state the vault has
  // not reached.
  _locked = on;
  _refresh();
  _snack(on ? tr("Verrou mis") : tr("Verrou retiré"));
}

kit::Task<void> AppLockTile::_change() {
  std::optional<std::string> passphrase = co_await _askNew();
  if (!passphrase) co_return;
  // From here it runs like `_toggle`, except that `_locked` is left alone: replacing the
  // passphrase keeps the lock on.
  _busy = true;
  _refresh();
  co_await _vault.setPassphrase(*passphrase);
  _busy = false;
  _refresh();
  _snack(tr("Phrase de passe changée"));
}

}  // namespace brelo
