/*
 * Looks for a stable and a test release, shows what was found and installs the one chosen. The
 * coroutines _check and _install write the state fields and call rebuild() after each change, and
 * build() draws the whole page anew from those fields. Download progress takes a shorter path:
 * _setProgress updates the current bar in place. A first check starts with the screen, and a test
 * release passes through a confirmation dialog before it reaches _install.
 */
#include "screens/update_screen.h"

#include <gtkmm/box.h>
#include <gtkmm/frame.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>

#include <algorithm>
#include <cmath>

#include "kit/navigator.h"
#include "l10n/tr.h"
#include "matrix/log.h"
#include "views/pelsot_icon.h"
#include "views/pelsot_loader.h"

namespace brelo {

namespace {

Gtk::Label* label(Gtk::Box& box, const std::string& text, bool centred = false) {
  auto* line = Gtk::manage(new Gtk::Label(text));
  line->set_line_wrap(true);
  line->set_xalign(centred ? 0.5f : 0.0f);
  // Justification only acts between the lines of a wrapped text; xalign above places the text as a
  // whole, so centring needs both.
  line->set_justify(centred ? Gtk::JUSTIFY_CENTER : Gtk::JUSTIFY_LEFT);
  box.pack_start(*line, false, false);
  return line;
}

Gtk::Button* button(const std::string& text, const char* icon) {
  auto* b = Gtk::manage(new Gtk::Button(text));
  b->set_image_from_icon_name(icon, Gtk::ICON_SIZE_BUTTON);
  // GTK 3 may hide the icon of a button that also has a text, depending on the desktop settings;
  // this shows it regardless.
  b->set_always_show_image(true);
  return b;
}

// "🧪 Installer la version de test ?": answers true for "Installer".
class ConfirmTestDialog : public Gtk::Box {
 public:
  ConfirmTestDialog() : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 12) {
    set_border_width(16);
    auto* title = label(*this, tr("🧪 Installer la version de test ?"));
    title->get_style_context()->add_class("heading");
    label(*this, tr("Ce n’est pas une version stable : des choses peuvent encore mal marcher. Tes missives et ton compte "
                    "sont conservés, et la prochaine version stable la remplacera automatiquement."))
        ->set_max_width_chars(50);
    auto* buttons = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
    buttons->set_halign(Gtk::ALIGN_END);
    cancel.set_label(tr("Annuler"));
    install.set_label(tr("Installer"));
    // The popped value is what showDialog<bool> hands back to _installTest.
    cancel.signal_clicked().connect([this] { kit::Navigator::of(*this)->pop(false); });
    install.signal_clicked().connect([this] { kit::Navigator::of(*this)->pop(true); });
    buttons->pack_start(cancel, false, false);
    buttons->pack_start(install, false, false);
    pack_start(*buttons, false, false);
    show_all();
  }
  Gtk::Button cancel;
  Gtk::Button install;
};

}  // namespace

// Starts from the last stable release the service knows, so the page can offer it before the check
// has answered.
UpdateScreen::UpdateScreen(UpdateService* service)
    : _service(service ? *service : UpdateService::instance()), _stable(_service.lastStable()) {
  // The package version is known at once here.
  _installed = _service.currentVersion();
  rebuild();
  start(_check(), "mises à jour");
}

// The timer's lambda holds a bare `this`, so it must not fire once the screen is gone.
UpdateScreen::~UpdateScreen() { _pulse.disconnect(); }

// Asks for the two releases one after the other and redraws in between, so the stable one appears
// without waiting for the test one. If the second request fails, the stable release already found
// stays on the page beside the error.
kit::Task<void> UpdateScreen::_check() {
  _checking = true;
  _error.reset();
  rebuild();
  std::optional<std::string> failure;
  try {
    _stable = co_await _service.check();
    rebuild();
    _test = co_await _service.checkTest();
    rebuild();
  } catch (const kit::Cancelled&) {
    // Leaves at once, so a cancelled check writes no state and redraws nothing.
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) _error = tr("Impossible de joindre le serveur de Brelo : {e}", {{"e", *failure}});
  _checking = false;
  _checked = true;
  rebuild();
}

void UpdateScreen::_setProgress(double fraction) {
  // Kept even when there is no bar, because _progressView starts the next one from this value.
  _progress = fraction;
  if (_bar) {
    _bar->set_fraction(std::clamp(fraction, 0.0, 1.0));
    // The text is rounded to a whole percentage: 0.426 gives 42.6, shown as 43 %.
    _bar->set_text(tr("Téléchargement : {v0} %", {{"v0", static_cast<int>(std::lround(fraction * 100))}}));
  }
}

// Takes the release by value, because the first rebuild() replaces the page with the clicked
// button, whose handler held the caller's copy.
kit::Task<void> UpdateScreen::_install(AppRelease release) {
  _installing = true;
  // Without this, a second attempt would open at the fraction where the previous one stopped
  // instead of pulsing.
  _progress.reset();
  _error.reset();
  rebuild();
  std::optional<std::string> failure;
  try {
    co_await _service.install(release, [this](double fraction) { _setProgress(fraction); });
  } catch (const kit::Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    matrix::log(matrix::LogLevel::Error, "[Mise à jour] échec : " + *failure);
    _error = tr("La mise à jour n’a pas pu être installée : {e}", {{"e", *failure}});
  }
  _installing = false;
  rebuild();
}

kit::Task<void> UpdateScreen::_installTest() {
  if (!_test) co_return;
  // Copied before the dialog opens, so the release installed is the one offered at the click, even
  // if _test changes meanwhile.
  AppRelease release = *_test;
  std::optional<bool> sure = co_await navigator()->showDialog<bool>(std::make_unique<ConfirmTestDialog>());
  // An empty answer, when the dialog closes without one, counts as a refusal just like false.
  if (!sure || !*sure) co_return;
  co_await _install(release);
}

std::unique_ptr<Gtk::Widget> UpdateScreen::_progressView() {
  auto box = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
  _bar = Gtk::manage(new Gtk::ProgressBar());
  _bar->set_show_text(true);
  box->pack_start(*_bar, false, false);
  _pulse.disconnect();
  // A redraw during the download makes a new bar, which takes up the last known fraction; the bar
  // pulses only while no fraction has come.
  if (_progress) {
    _setProgress(*_progress);
  } else {
    _bar->set_text(tr("Téléchargement de la nouvelle version…"));
    Gtk::ProgressBar* bar = _bar;
    _pulse = Glib::signal_timeout().connect(
        [this, bar] {
          // Returning false ends the timer, either once a real fraction is known or once this bar
          // is no longer the current one. The pointer is compared before it is used, so a replaced
          // bar is never touched.
          if (_progress || bar != _bar) return false;
          bar->pulse();
          return true;
        },
        100);
  }
  return box;
}

std::unique_ptr<Gtk::Widget> UpdateScreen::build() {
  // These pointers belong to the page being replaced. They stay null unless this pass makes the
  // widget, which is how _setProgress knows there is no bar to update.
  _updateButton = _testButton = _checkButton = nullptr;
  _bar = nullptr;
  _pulse.disconnect();
  auto column = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 12));
  column->set_border_width(24);
  auto* title = label(*column, tr("Mises à jour"), true);
  title->get_style_context()->add_class("title");

  if (_checking || _installing) {
    column->pack_start(*Gtk::manage(new PelsotLoader(96)), false, false);
  } else {
    column->pack_start(*Gtk::manage(new PelsotIcon(PelsotPose::standing, 96)), false, false);
  }
  label(*column, tr("Version installée : {v0}", {{"v0", _installed.value_or("…")}}), true);

  if (_stable) {
    auto* card = Gtk::manage(new Gtk::Frame());
    card->get_style_context()->add_class("card");
    auto* inside = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 6));
    inside->set_border_width(12);
    label(*inside, tr("🕊️ Nouvelle version {version}", {{"version", _stable->version}}))
        ->get_style_context()
        ->add_class("heading");
    for (const auto& note : _stable->notes) label(*inside, "• " + note);
    card->add(*inside);
    column->pack_start(*card, false, false);
    if (_installing) {
      // release() gives up the unique_ptr's ownership and manage() passes it to the column, so the
      // widget has a single owner.
      column->pack_start(*Gtk::manage(_progressView().release()), false, false);
    } else {
      _updateButton = button(tr("Mettre à jour"), "software-update-available-symbolic");
      // The handler keeps its own copy, so the button installs the version written on its card.
      AppRelease release = *_stable;
      _updateButton->signal_clicked().connect([this, release] { start(_install(release), "mise à jour"); });
      column->pack_start(*_updateButton, false, false);
    }
    auto* notice = label(*column,
                         tr("L’app se ferme le temps de s’installer, puis se rouvre toute seule. Tes missives et ton "
                            "compte sont conservés."),
                         true);
    notice->get_style_context()->add_class("dim-label");
  } else if (_checked && !_error) {
    // Said only after a finished check without error; a failure of the test request alone is
    // enough to withhold it.
    label(*column, tr("✔ Tu as la dernière version."), true);
  }

  if (_error) label(*column, *_error, true)->get_style_context()->add_class("error");

  // Covers a test release installed while no stable one is known. With a stable one, the bar
  // already stands under its card, whichever release is being installed, and a second call would
  // replace _bar.
  if (_installing && !_stable) column->pack_start(*Gtk::manage(_progressView().release()), false, false);

  // Hidden during an installation, so that a second one cannot be started from this card.
  if (_test && !_installing) {
    auto* card = Gtk::manage(new Gtk::Frame());
    card->get_style_context()->add_class("card");
    card->get_style_context()->add_class("tertiary");
    auto* inside = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 6));
    inside->set_border_width(12);
    label(*inside, tr("🧪 Version de test {version}", {{"version", _test->version}}))
        ->get_style_context()
        ->add_class("heading");
    label(*inside, tr("Pas une version stable : pour essayer les nouveautés avant tout le monde."));
    for (const auto& note : _test->notes) label(*inside, "• " + note);
    _testButton = Gtk::manage(new Gtk::Button(tr("Installer la version de test")));
    _testButton->signal_clicked().connect([this] { start(_installTest(), "version de test"); });
    inside->pack_start(*_testButton, false, false);
    card->add(*inside);
    column->pack_start(*card, false, false);
  }

  _checkButton = button(tr("Vérifier les mises à jour"), "view-refresh-symbolic");
  // Keeps a new check from starting while a check or an installation is changing the same state.
  _checkButton->set_sensitive(!_checking && !_installing);
  _checkButton->signal_clicked().connect([this] { start(_check(), "mises à jour"); });
  column->pack_start(*_checkButton, false, false);

  auto scroller = std::make_unique<Gtk::ScrolledWindow>();
  scroller->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  auto* centred = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL));
  column->set_size_request(-1, -1);
  column->set_halign(Gtk::ALIGN_CENTER);
  centred->pack_start(*column, false, false);
  scroller->add(*centred);
  // GTK 3 widgets start hidden, so the finished tree is shown in one go.
  scroller->show_all();
  return scroller;
}

}  // namespace brelo
