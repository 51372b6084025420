/*
 * Shows the security model's current step and turns clicks into its coroutines. Model
 * notifications call rebuild(), which replaces the page's widgets, while _keyField is a member
 * that moves from one build to the next with its text. Leaving goes through willPop(), which asks
 * the model and may open the skip dialog instead. The typed key is cleared from the field once a
 * step succeeds, when the check is opened from the page, and on destruction.
 */
#include "screens/security_screen.h"

#include <gtkmm/box.h>
#include <gtkmm/clipboard.h>
#include <gtkmm/frame.h>
#include <gtkmm/scrolledwindow.h>

#include "kit/errors.h"
#include "kit/navigator.h"
#include "l10n/tr.h"
#include "matrix/log.h"
#include "platform/sealed_blob.h"
#include "services/keys/recovery_key_helper.h"
#include "services/session/auth_error.h"
#include "services/session/matrix_service.h"
#include "views/app_lock_tile.h"
#include "views/pelsot_icon.h"
#include "views/pelsot_loader.h"

namespace brelo {


// Empty until something assigns it. While it is empty the restore step shows no welcome card and
// _welcomeByOldPhone() returns at once.
std::function<kit::Task<bool>(MatrixService&, Gtk::Widget&)> SecurityScreen::askWelcome;

namespace {

// Adds a wrapped label to the box and returns it. Alignment needs both settings: xalign places the
// text block, justify lines up the wrapped lines inside it.
Gtk::Label* line(Gtk::Box& box, const std::string& text, const char* styleClass = nullptr, bool centred = false) {
  auto* label = Gtk::manage(new Gtk::Label(text));
  label->set_line_wrap(true);
  label->set_max_width_chars(60);
  label->set_xalign(centred ? 0.5f : 0.0f);
  label->set_justify(centred ? Gtk::JUSTIFY_CENTER : Gtk::JUSTIFY_LEFT);
  if (styleClass) label->get_style_context()->add_class(styleClass);
  box.pack_start(*label, false, false);
  return label;
}

void mascot(Gtk::Box& box, PelsotPose pose, double size = 96) {
  auto* icon = Gtk::manage(new PelsotIcon(pose, size));
  icon->set_halign(Gtk::ALIGN_CENTER);
  box.pack_start(*icon, false, false);
}

// "Continuer sans clé ?": true for "Plus tard, je prends le risque".
class SkipDialog : public Gtk::Box {
 public:
  // Each button pops the dialog with its own answer, true for leaving without a key and false for
  // staying; _skip() waits for that value. The buttons are members, not managed widgets, so they
  // live exactly as long as the dialog.
  SkipDialog() : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 12) {
    set_size_request(360, -1);
    set_border_width(24);  // inside the dialog's rounded card
    line(*this, tr("Continuer sans clé ?"), "dialog-title");
    line(*this, tr("Sans clé de récupération, si tu changes ou perds ce téléphone, tes anciennes missives seront "
                   "perdues pour toujours. Personne, pas même le colombophile, ne pourra les récupérer."));
    auto* buttons = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
    buttons->set_halign(Gtk::ALIGN_END);
    later.set_label(tr("Plus tard, je prends le risque"));
    later.get_style_context()->add_class("text");
    handle.set_label(tr("Je m’en occupe"));
    handle.get_style_context()->add_class("filled");
    later.signal_clicked().connect([this] { kit::Navigator::of(*this)->pop(true); });
    handle.signal_clicked().connect([this] { kit::Navigator::of(*this)->pop(false); });
    buttons->pack_start(later, false, false);
    buttons->pack_start(handle, false, false);
    pack_start(*buttons, false, false);
    show_all();
  }
  Gtk::Button later;
  Gtk::Button handle;
};

}  // namespace

SecurityScreen::SecurityScreen(MatrixService& session, bool checkMode, bool mandatory, Vault* vault)
    : _session(session), _vault(vault), _model(SecurityModel::backendOf(session), checkMode, mandatory) {
  // The page paints the theme's background: the window under it is not the theme's.
  get_style_context()->add_class("background");
  _keyField.set_placeholder_text(tr("Clé de récupération"));
  // Purpose and hints only advise input methods and on-screen keyboards: no suggestions, no emoji,
  // no automatic capitals. They do not hide the typed characters.
  _keyField.set_input_purpose(Gtk::INPUT_PURPOSE_PASSWORD);
  _keyField.set_input_hints(Gtk::INPUT_HINT_NO_SPELLCHECK | Gtk::INPUT_HINT_NO_EMOJI | Gtk::INPUT_HINT_LOWERCASE);
  _keyField.set_width_chars(62);
  _keyField.get_style_context()->add_class("monospace");
  // The first build comes before the listener and the load: the page already shows the loading
  // step, and from then on each notification of the model draws it again.
  rebuild();
  _modelChanged = _model.addListener([this] { rebuild(); });
  start(_load(), "sécurité");
}

SecurityScreen::~SecurityScreen() {
  // The listener goes first, so nothing that happens in the rest of the teardown can rebuild a
  // page that is being destroyed.
  _modelChanged.reset();
  _clearField();
}

void SecurityScreen::_clearField() {
  // GTK overwrites the text an entry drops, so this leaves no copy of the key in the field.
  _keyField.set_text("");
}

std::string SecurityScreen::_userId() const { return _session.client().userId(); }

// Answers at once, while the skip dialog takes its time: the pop is refused now and _skip() leaves
// later if the user agrees. On a mandatory page, the create step opens the dialog, whereas showKey
// just refuses.
bool SecurityScreen::willPop() {
  if (_model.mayLeave()) return true;
  if (_model.offersSkip()) start(_skip(), "sans clé");
  return false;
}

kit::Task<void> SecurityScreen::_load() { co_await _model.load(); }

kit::Task<void> SecurityScreen::_create() { co_await _model.create(); }

kit::Task<void> SecurityScreen::_restore() {
  // The failure is held as a value because the model can reach done and still throw, when noting
  // the check fails. The field must be emptied in that case too, and only then is the exception
  // passed on.
  auto restored = co_await kit::attempt(_model.restore(_keyField.get_text()));
  // A key that was refused stays in the field, so the user can correct it instead of typing it all
  // again.
  if (_model.step() == _Step::done) _clearField();
  if (!restored) std::rethrow_exception(restored.failure());
}

kit::Task<void> SecurityScreen::_welcomeByOldPhone() {
  if (!askWelcome) co_return;
  // The hook is called by the model, which is then already busy; on a "true" answer the model
  // loads its state again and the page follows.
  co_await _model.welcome([this] { return askWelcome(_session, *this); });
}

kit::Task<void> SecurityScreen::_checkKey() {
  auto right = co_await kit::attempt(_model.check(_keyField.get_text()));
  // The step is tested, not the result: the key may be right although noting it failed. The user
  // is then told so before the exception goes on.
  if (_model.step() == _Step::done) {
    _clearField();
    if (auto* nav = navigator()) nav->showSnack(tr("C’est la bonne clé, bien gardée ✔"));
  }
  if (!right) std::rethrow_exception(right.failure());
}

kit::Task<void> SecurityScreen::_skip() {
  kit::ModalOptions options;
  auto later = co_await navigator()->showDialog<bool>(std::make_unique<SkipDialog>(), options);
  // An empty answer, with no button chosen, counts as staying. willPop() still answers false at
  // this step, so this uses pop() where the back button uses maybePop().
  if (later && *later) navigator()->pop();
}

void SecurityScreen::_goCheck() {
  // The restore and check steps share one field; clearing it keeps text typed in one from turning
  // up in the other. It is done first because goCheck() rebuilds the page at once.
  _clearField();
  _model.goCheck();
}

// Makes a button that reflects the model's busy state at build time. Nothing updates it
// afterwards: it becomes usable again because the model notifies when an action ends and the page
// is rebuilt with new buttons.
Gtk::Button* SecurityScreen::_action(const std::string& text, const char* icon, std::function<void()> onClick) {
  auto* button = Gtk::manage(new Gtk::Button(text));
  const bool busy = _model.busy();
  if (busy) {
    // A small mascot loader in place of the icon while an action runs.
    button->set_image(*Gtk::manage(new PelsotLoader(18)));
  } else if (icon) {
    button->set_image_from_icon_name(icon, Gtk::ICON_SIZE_BUTTON);
  }
  // GTK may leave out the image of a button that also has a label, depending on the settings; this
  // forces it, loader included.
  button->set_always_show_image(true);
  button->set_sensitive(!busy);
  button->signal_clicked().connect(std::move(onClick));
  return button;
}

std::unique_ptr<Gtk::Widget> SecurityScreen::_stepContent() {
  auto column = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 12);
  auto keyField = [&] {
    // A GTK widget has a single parent, and the field may still sit in the previous build. It must
    // be taken out there before it is packed here; being a member, it survives the removal.
    if (auto* parent = _keyField.get_parent()) parent->remove(_keyField);
    line(*column, tr("Clé de récupération"), "field-label");
    // Locked while an action runs, so the text cannot change under the call that is using it.
    _keyField.set_sensitive(!_model.busy());
    column->pack_start(_keyField, false, false);
  };
  auto errorLine = [&] {
    if (_model.error()) line(*column, *_model.error(), "error");
  };
  // Empty at the steps that have no created key; only showKey displays it.
  const std::string createdKey = _model.createdKey().value_or("");
  switch (_model.step()) {
    case _Step::loading: {
      auto* loader = Gtk::manage(new PelsotLoader(64));
      loader->set_halign(Gtk::ALIGN_CENTER);
      loader->set_valign(Gtk::ALIGN_CENTER);
      column->pack_start(*loader, true, true);
      break;
    }
    case _Step::create:
      mascot(*column, PelsotPose::sealed);
      line(*column, tr("Scelle tes missives"), "title-large", true);
      line(*column,
           tr("Chaque missive est cadenassée avant de quitter ton téléphone : même le serveur de Brelo ne peut pas la "
              "lire. La clé de récupération te permettra de retrouver tes anciennes missives si tu changes de "
              "téléphone."));
      errorLine();
      // The coroutine changes the model, not this widget: the button is replaced when the model
      // announces that it is busy.
      _mainButton = _action(tr("Forger la clé de récupération"), "dialog-password-symbolic",
                            [this] { start(_create(), "clé"); });
      column->pack_start(*_mainButton, false, false);
      break;
    case _Step::showKey: {
      line(*column, tr("Ta clé de récupération"), "title-large");
      line(*column, tr("Range-la en lieu sûr (par exemple dans Bitwarden). Sans elle, tes anciennes missives resteront "
                       "scellées si tu changes de téléphone."));
      auto* box = Gtk::manage(new Gtk::Frame());
      box->get_style_context()->add_class("card");
      box->get_style_context()->add_class("key-box");
      // The label holds its own copy of the key for display, selectable so that it can be copied
      // by hand.
      _keyLabel = Gtk::manage(new Gtk::Label(createdKey));
      _keyLabel->set_selectable(true);
      _keyLabel->set_line_wrap(true);
      _keyLabel->set_margin_top(12);
      _keyLabel->set_margin_bottom(12);
      _keyLabel->set_margin_start(12);
      _keyLabel->set_margin_end(12);
      _keyLabel->override_font(Pango::FontDescription("Monospace 16"));
      box->add(*_keyLabel);
      column->pack_start(*box, false, false);
      line(*column, tr("Où la ranger ?"), "title-medium");
      // This handler and the three after it read the key from the model when clicked instead of
      // capturing it. No closure keeps a copy, and a key already forgotten gives an empty string.
      _passwordButton = _action(tr("Dans mon gestionnaire de mots de passe"), "dialog-password-symbolic", [this] {
        start(RecoveryKeyHelper::saveToPasswordManager(*this, _model.createdKey().value_or(""), _userId()), "gestionnaire");
      });
      _shareButton = _action(tr("Me l’envoyer (e-mail, notes, coffre-fort…)"), "send-to-symbolic", [this] {
        start(RecoveryKeyHelper::share(_model.createdKey().value_or(""), _userId()), "partage de la clé");
      });
      _pdfButton = _action(tr("Fiche à imprimer (PDF)"), "printer-symbolic", [this] {
        start(RecoveryKeyHelper::sharePdf(_model.createdKey().value_or(""), _userId()), "fiche de la clé");
      });
      _copyButton = _action(tr("Copier"), "edit-copy-symbolic", [this] {
        Gtk::Clipboard::get()->set_text(_model.createdKey().value_or(""));
        if (auto* nav = navigator()) nav->showSnack(tr("Clé copiée"));
      });
      for (auto* b : {_passwordButton, _shareButton, _pdfButton, _copyButton}) column->pack_start(*b, false, false);
      line(*column, tr("Dans quelques jours, l’app te demandera de la retaper, pour vérifier que tu l’as bien gardée."),
           "body-small");
      _storedBox = Gtk::manage(new Gtk::CheckButton(tr("J’ai rangé la clé en lieu sûr")));
      // Set before the handler is connected, so restoring the tick on a rebuild does not count as
      // a click by the user.
      _storedBox->set_active(_model.stored());
      _storedBox->signal_toggled().connect([this] {
        _model.setStored(_storedBox->get_active());
        // setStored() tells no listener, so no rebuild will refresh the "Terminé" button; its
        // state is updated by hand here.
        if (_doneButton) _doneButton->set_sensitive(_model.stored());
      });
      column->pack_start(*_storedBox, false, false);
      _doneButton = Gtk::manage(new Gtk::Button(tr("Terminé")));
      _doneButton->get_style_context()->add_class("filled");
      _doneButton->set_sensitive(_model.stored());
      _doneButton->signal_clicked().connect([this] {
        // The key is wiped before the page closes. This is the way out of showKey on a mandatory
        // page, where mayLeave() is still false; the route is popped directly with true.
        _model.forgetCreatedKey();
        if (auto* nav = navigator()) nav->pop(true);
      });
      column->pack_start(*_doneButton, false, false);
      errorLine();
      break;
    }
    case _Step::restore: {
      mascot(*column, PelsotPose::sealed);
      line(*column, tr("Ouvre tes missives scellées"), "title-large", true);
      // Tested at each build: with no hook set, the recovery key is the only way offered.
      if (askWelcome) {
        auto* card = Gtk::manage(new Gtk::Frame());
        card->get_style_context()->add_class("card");
        auto* inside = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8));
        inside->set_border_width(12);
        line(*inside, tr("Ton compte est ouvert sur un autre appareil ?"), "title-medium");
        line(*inside, tr("Il peut accueillir celui-ci en scannant un QR code : pas de clé à saisir."));
        _welcomeButton = _action(tr("Ouvrir mon compte depuis un autre appareil (QR code)"), "phone-symbolic",
                                 [this] { start(_welcomeByOldPhone(), "accueil"); });
        inside->pack_start(*_welcomeButton, false, false);
        card->add(*inside);
        column->pack_start(*card, false, false);
      }
      line(*column, tr("Sinon, saisis ta clé de récupération pour lire tes missives scellées sur cet appareil."));
      keyField();
      errorLine();
      _mainButton = _action(tr("Ouvrir les missives"), "changes-allow-symbolic", [this] { start(_restore(), "restauration"); });
      column->pack_start(*_mainButton, false, false);
      break;
    }
    case _Step::done: {
      mascot(*column, PelsotPose::perched);
      line(*column, tr("Brelo est sécurisé"), "title-large", true);
      line(*column, tr("Les messages cryptés sont lisibles sur cet appareil."));
      line(*column, tr("Pour ouvrir ton compte sur un autre appareil, connecte-toi et choisis « Ouvrir mon compte depuis "
                       "un autre appareil (QR code) »."));
      line(*column, tr("La clé de récupération sert à récupérer son compte sur un appareil après l’installation de "
                       "Brelo."));
      column->pack_start(*Gtk::manage(new AppLockTile(_vault)), false, false);
      // No coroutine is started here: the step changes synchronously, and the rebuild it causes
      // replaces the button that was clicked.
      _checkAgainButton = _action(tr("Vérifier que j’ai bien gardé ma clé"), "emblem-ok-symbolic", [this] { _goCheck(); });
      column->pack_start(*_checkAgainButton, false, false);
      errorLine();
      break;
    }
    case _Step::check:
      mascot(*column, PelsotPose::sealed);
      line(*column, tr("As-tu bien gardé ta clé ?"), "title-large", true);
      line(*column, tr("Retape-la (ou colle-la depuis l’endroit où tu l’as rangée) : on vérifie juste qu’elle est "
                       "bonne, rien n’est modifié."));
      keyField();
      errorLine();
      _mainButton = _action(tr("Vérifier"), "emblem-ok-symbolic", [this] { start(_checkKey(), "vérification"); });
      column->pack_start(*_mainButton, false, false);
      break;
    case _Step::error:
      errorLine();
      // Runs the whole load again, which returns to the loading step and then chooses a step from
      // the fresh state.
      _mainButton = _action(tr("Réessayer"), "view-refresh-symbolic", [this] { start(_load(), "sécurité"); });
      column->pack_start(*_mainButton, false, false);
      break;
  }
  return column;
}

std::unique_ptr<Gtk::Widget> SecurityScreen::build() {
  // Each build makes only the widgets of one step. Clearing all the pointers first means that
  // those of other steps read as null instead of pointing at destroyed widgets.
  _mainButton = _laterButton = _backButton = _doneButton = _checkAgainButton = nullptr;
  _copyButton = _shareButton = _pdfButton = _passwordButton = _welcomeButton = nullptr;
  _storedBox = nullptr;
  _keyLabel = nullptr;
  // Decides whether the bar gets a back button; on a mandatory page it appears only at the done
  // step.
  const bool locked = !_model.mayLeave();

  auto page = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
  auto* bar = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
  bar->set_border_width(8);
  bar->get_style_context()->add_class("app-bar");
  if (!locked) {
    _backButton = Gtk::manage(new Gtk::Button());
    _backButton->set_image_from_icon_name("go-previous-symbolic", Gtk::ICON_SIZE_BUTTON);
    _backButton->set_relief(Gtk::RELIEF_NONE);
    _backButton->set_tooltip_text(tr("Retour"));
    _backButton->signal_clicked().connect([this] {
      // maybePop() rather than pop(), so that willPop() has its say.
      if (auto* nav = navigator()) nav->maybePop();
    });
    bar->pack_start(*_backButton, false, false);
  }
  auto* title = Gtk::manage(new Gtk::Label(tr("Sécurité et clé de récupération")));
  title->set_xalign(0);
  title->get_style_context()->add_class("title-medium");
  bar->pack_start(*title, true, true);
  // Opens the same dialog as a refused pop. It is absent at loading, showKey and check, where
  // offersSkip() is false.
  if (_model.offersSkip()) {
    _laterButton = Gtk::manage(new Gtk::Button(tr("Plus tard")));
    _laterButton->get_style_context()->add_class("text");
    _laterButton->signal_clicked().connect([this] { start(_skip(), "sans clé"); });
    bar->pack_end(*_laterButton, false, false);
  }
  page->pack_start(*bar, false, false);

  auto* scroller = Gtk::manage(new Gtk::ScrolledWindow());
  // Never scrolling sideways makes the wrapped labels fit the width; only the height may overflow
  // and scroll.
  scroller->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  auto content = _stepContent();
  // The cast holds because _stepContent() creates a Gtk::Box for every step; it has to change if
  // that function ever returns another widget.
  static_cast<Gtk::Box*>(content.get())->set_border_width(24);
  content->set_halign(Gtk::ALIGN_CENTER);
  content->set_size_request(480, -1);
  // release() gives up the unique_ptr's ownership and manage() hands the widget to the scroller,
  // which destroys it with the page. Without release() it would be deleted twice.
  scroller->add(*Gtk::manage(content.release()));
  page->pack_start(*scroller, true, true);
  page->show_all();
  return page;
}

}  // namespace brelo
