/*
 * Builds the two GTK panels that let a recovery key leave the app, and the code that stores or
 * writes it. The share sheet opens, copies or saves a `ShareItem`. The password dialog fills a
 * shared `PasswordPair` and closes with true, upon which `saveToPasswordManager` stores the pair
 * on a worker thread. `RecoveryKeyHelper` reaches both the sheet and the store through static
 * hooks set here. The key passes through several copies on the way, so each holder clears its own.
 */
#include "services/keys/key_export_ui.h"

#include <fcntl.h>
#include <unistd.h>

#include <giomm/appinfo.h>
#include <giomm/file.h>
#include <glibmm/main.h>
#include <gtkmm/clipboard.h>
#include <gtkmm/filechoosernative.h>
#include <gtkmm/window.h>
#include <libsecret/secret.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "kit/completer.h"
#include "kit/errors.h"
#include "kit/navigator.h"
#include "kit/worker.h"
#include "platform/file_io.h"
#include "l10n/tr.h"
#include "platform/sealed_blob.h"

namespace brelo {

using sealed::wipe;

namespace {

// Styles the label in place and returns the same reference, so the call can sit inside
// `pack_start`. The 48-character cap is what makes a long text wrap rather than widen the panel.
Gtk::Label& textLine(Gtk::Label& label, const std::string& text, const char* styleClass = nullptr) {
  label.set_text(text);
  label.set_xalign(0);
  label.set_line_wrap(true);
  label.set_max_width_chars(48);
  if (styleClass) label.get_style_context()->add_class(styleClass);
  return label;
}

// Writes `bytes` to a path the user chose (replacing it, never through a link), mode 0600.
void writeChosenFile(const std::string& path, const std::string& bytes) {
  // With O_NOFOLLOW the call fails if the last part of the path is a symbolic link, instead of
  // writing to its target.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error(std::strerror(errno));
  if (!writeAllTo(fd, bytes)) {
    // Kept before `close`, which may overwrite errno.
    int error = errno;
    ::close(fd);
    throw std::runtime_error(std::strerror(error));
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) throw std::runtime_error(std::strerror(errno));
}

// The libsecret call blocks until the service answers, which can include the user unlocking the
// keyring. It therefore belongs on a worker, as in `saveToPasswordManager`.
class SecretServicePasswordManager : public PasswordManager {
 public:
  void save(const std::string& name, const std::string& secret) override {
    static const SecretSchema schema = {"fr.levarlette.LeVarlette.CleDeRecuperation",
                                        SECRET_SCHEMA_NONE,
                                        {{"nom", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    GError* error = nullptr;
    // The name serves both as the visible label and as the "nom" attribute that identifies the
    // entry. Saving twice under one name updates the entry, while another name adds a second one.
    // The last nullptr ends the attribute list.
    gboolean ok = secret_password_store_sync(&schema, SECRET_COLLECTION_DEFAULT, name.c_str(), secret.c_str(), nullptr,
                                             &error, "nom", name.c_str(), nullptr);
    if (!ok) {
      // The fixed text covers a refusal that comes without an error.
      std::string message = error ? error->message : "Secret Service";
      if (error) g_error_free(error);
      throw std::runtime_error(message);
    }
  }
};

}  // namespace

std::shared_ptr<PasswordManager> makeSystemPasswordManager() { return std::make_shared<SecretServicePasswordManager>(); }

// Variables rather than direct calls, so another sheet or store can be put in place without
// touching `share`, `sharePdf` or `saveToPasswordManager`.
std::function<kit::Task<void>(ShareItem)> RecoveryKeyHelper::shareSheet = showShareSheet;
std::shared_ptr<PasswordManager> RecoveryKeyHelper::passwordManager = makeSystemPasswordManager();

// --- Share sheet ---------------------------------------------------------------------------------

ShareSheet::ShareSheet(ShareItem item) : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8), _item(std::move(item)) {
  set_border_width(16);
  pack_start(textLine(_subject, _item.subject, "dialog-title"), Gtk::PACK_SHRINK);
  // The item decides the sheet's form once, at construction. With a file, its name and "Ouvrir"
  // appear; without one, the text itself and "Copier". Saving and closing exist in both.
  if (_item.file) {
    pack_start(textLine(_what, _item.file->filename().string()), Gtk::PACK_SHRINK);
    _open.set_label(tr("Ouvrir"));
    _open.signal_clicked().connect([this] {
      // Opened by the desktop's application for its type; only the file's name goes there.
      std::string failure;
      // By default glibmm ends the program when an exception leaves a signal handler, so a missing
      // application for the file type must be caught here and shown instead.
      try {
        Gio::AppInfo::launch_default_for_uri(Gio::File::create_for_path(_item.file->string())->get_uri());
      } catch (const Glib::Error& e) {
        failure = e.what();
      }
      if (auto* nav = kit::Navigator::of(*this); nav && !failure.empty()) nav->showFailure(tr("Ouvrir"), failure);
    });
    pack_start(_open, Gtk::PACK_SHRINK);
  } else {
    _what.set_selectable(true);
    pack_start(textLine(_what, _item.text), Gtk::PACK_SHRINK);
    _copy.set_label(tr("Copier"));
    _copy.signal_clicked().connect([this] { Gtk::Clipboard::get()->set_text(_item.text); });
    pack_start(_copy, Gtk::PACK_SHRINK);
  }
  _save.set_label(tr("Enregistrer sur l’ordinateur…"));
  // The coroutine still uses the sheet after the user has answered, so it is spawned in the
  // sheet's own scope.
  _save.signal_clicked().connect([this] {
    _scope.spawn(_saveAs(), "partage");
  });
  pack_start(_save, Gtk::PACK_SHRINK);
  _close.set_label(tr("Fermer"));
  _close.get_style_context()->add_class("text");
  _close.signal_clicked().connect([this] { kit::Navigator::of(*this)->pop(); });
  pack_start(_close, Gtk::PACK_SHRINK);
  show_all_children();
}

// The label holds its own copy of the text, so wiping the item alone would leave the key in the
// widget.
ShareSheet::~ShareSheet() {
  wipe(_item.text);
  _what.set_text("");
}

kit::Task<void> ShareSheet::_saveAs() {
  auto chooser = Gtk::FileChooserNative::create(_item.subject, Gtk::FILE_CHOOSER_ACTION_SAVE, tr("Enregistrer"),
                                                tr("Annuler"));
  if (auto* window = dynamic_cast<Gtk::Window*>(get_toplevel())) chooser->set_transient_for(*window);
  chooser->set_do_overwrite_confirmation(true);
  chooser->set_current_name(_item.file ? _item.file->filename().string() : std::string("cle-brelo.txt"));
  // Turns the chooser's response signal into something the coroutine can wait for. The chooser
  // stays alive meanwhile as a local of the coroutine.
  kit::Completer<int> answered;
  chooser->signal_response().connect([answered](int response) mutable { answered.complete(response); });
  chooser->show();
  int response = co_await answered.wait();
  // Cancelling or closing the chooser ends here with nothing written.
  if (response != GTK_RESPONSE_ACCEPT) co_return;
  std::string path = chooser->get_filename();
  std::string bytes = _item.text;
  // For a file item the file's contents replace the text, read in binary so that the PDF is copied
  // byte for byte.
  if (_item.file) {
    std::ifstream in(*_item.file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The failure is kept as text so that the bytes are wiped on both paths before anything is
  // shown.
  std::string failure;
  try {
    writeChosenFile(path, bytes);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  wipe(bytes);
  auto* nav = kit::Navigator::of(*this);
  if (nav && !failure.empty()) nav->snackBar().showFailure(tr("Fichier non enregistré"), failure);
}

// The item moves into the sheet, whose destructor wipes the text. Without a root navigator there
// is nowhere to show it, and the call throws.
kit::Task<void> showShareSheet(ShareItem item) {
  kit::Navigator* nav = kit::Navigator::root();
  if (!nav) throw std::runtime_error("aucune fenêtre pour partager");
  co_await nav->showSheet(std::make_unique<ShareSheet>(std::move(item)));
}

// --- Password manager ----------------------------------------------------------------------------

PasswordPair::~PasswordPair() {
  // Runs when the last owner lets go. The dialog, the waiting coroutine and the worker's job share
  // the pair, so it lasts until the store has finished with it.
  wipe(name);
  wipe(secret);
}

PasswordManagerDialog::PasswordManagerDialog(const std::string& key, const std::string& userId,
                                             std::shared_ptr<PasswordPair> answer)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8), _answer(std::move(answer)) {
  set_size_request(360, -1);
  set_border_width(24);  // inside the dialog's rounded card
  pack_start(textLine(_title, tr("Gestionnaire de mots de passe"), "dialog-title"), Gtk::PACK_SHRINK);
  pack_start(textLine(_text, tr("Touche « Enregistrer » : ton téléphone va proposer de ranger la clé dans ton "
                                "gestionnaire de mots de passe (Bitwarden, Samsung Pass, Google…). S’il ne propose "
                                "rien, utilise plutôt « Me l’envoyer ».")),
             Gtk::PACK_SHRINK);
  pack_start(textLine(_nameLabel, tr("Nom"), "field-label"), Gtk::PACK_SHRINK);
  // For the user "ana" the French text gives "Clé de Brelo ana". The user may edit it, and the
  // edited name is the one stored.
  _name.set_text(tr("Clé de Brelo {user}", {{"user", userId}}));
  _name.set_input_purpose(Gtk::INPUT_PURPOSE_FREE_FORM);
  pack_start(_name, Gtk::PACK_SHRINK);
  pack_start(textLine(_keyLabel, tr("Clé"), "field-label"), Gtk::PACK_SHRINK);
  _key.set_text(key);
  _key.set_visibility(false);
  _key.set_invisible_char(U'•');
  _key.set_input_purpose(Gtk::INPUT_PURPOSE_PASSWORD);
  _key.set_input_hints(Gtk::INPUT_HINT_NO_SPELLCHECK | Gtk::INPUT_HINT_NO_EMOJI);
  pack_start(_key, Gtk::PACK_SHRINK);
  _cancel.set_label(tr("Annuler"));
  _cancel.get_style_context()->add_class("text");
  _save.set_label(tr("Enregistrer"));
  _save.get_style_context()->add_class("filled");
  _buttons.set_halign(Gtk::ALIGN_END);
  _buttons.set_margin_top(16);
  _buttons.pack_start(_cancel, Gtk::PACK_SHRINK);
  _buttons.pack_start(_save, Gtk::PACK_SHRINK);
  pack_start(_buttons, Gtk::PACK_SHRINK);
  // The pair stays empty on this path, as only the save handler fills it.
  _cancel.signal_clicked().connect([this] { kit::Navigator::of(*this)->pop(false); });
  _save.signal_clicked().connect([this] {
    // Filled before `pop`, because closing lets the waiting coroutine go on to read the pair.
    _answer->name = _name.get_text();
    _answer->secret = _key.get_text();
    kit::Navigator::of(*this)->pop(true);
  });
  // The key is focused first, once the navigator has given the dialog its first focus.
  signal_map().connect([this] {
    // The dialog may be mapped more than once; dropping the earlier idle call leaves one pending.
    // Returning false makes it run a single time.
    _focusKey.disconnect();
    _focusKey = Glib::signal_idle().connect([this] {
      _key.grab_focus();
      return false;
    });
  });
  show_all_children();
}

PasswordManagerDialog::~PasswordManagerDialog() {
  // The idle call captures `this` and must not fire once the dialog is gone.
  _focusKey.disconnect();
  // GTK overwrites the text it drops: the fields hold no copy of the key afterwards.
  _key.set_text("");
  _name.set_text("");
}

kit::Task<void> RecoveryKeyHelper::saveToPasswordManager(const Gtk::Widget& context, std::string key,
                                                         std::string userId) {
  auto answer = std::make_shared<PasswordPair>();
  kit::Navigator* nav = kit::Navigator::of(context);
  if (!nav) nav = kit::Navigator::root();
  if (!nav) {
    wipe(key);
    throw std::runtime_error("aucune fenêtre");
  }
  auto dialog = std::make_unique<PasswordManagerDialog>(key, userId, answer);
  // The dialog's field now has its own copy, so this one need not live through a wait that lasts
  // as long as the user takes.
  wipe(key);
  auto saved = co_await nav->showDialog<bool>(std::move(dialog));
  // No result at all counts as a refusal, just like false.
  if (!saved || !*saved) co_return;
  // A local copy of the pointer keeps the manager alive for the worker even if the static hook is
  // replaced meanwhile.
  auto manager = passwordManager;
  auto job = [manager, answer] { manager->save(answer->name, answer->secret); };
  co_await kit::onWorker(std::move(job));
}

}  // namespace brelo
