/*
 * Shows one page for device verification, redrawn from the model's state, and joins that page to
 * the session. The constructor subscribes to the model and opens it; each change schedules a
 * rebuild, in which build() makes the header and _content() picks the widgets for the current
 * state. Clicks go back into the model, whose onClose leads to _close() and pops the route with a
 * result. servicesFor() wraps the session in callbacks for the model. Two entries push the page:
 * listen() for requests coming in from the user's other devices, and askWelcome() for a request
 * sent from here.
 */
#include "screens/device_welcome_screen.h"

#include <gtkmm/box.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>

#include <algorithm>
#include <set>

#include <glibmm/markup.h>
#include <nlohmann/json.hpp>

#include "kit/navigator.h"
#include "l10n/langue.h"
#include "l10n/tr.h"
#include "matrix/crypto/crypto_error.h"
#include "matrix/crypto/crypto_session.h"
#include "matrix/crypto/identity.h"
#include "matrix/crypto/sas.h"
#include "matrix/crypto/verification.h"
#include "matrix/log.h"
#include "screens/qr_scan_screen.h"
#include "screens/welcome_verification.h"
#include "services/session/matrix_service.h"
#include "views/pelsot_icon.h"
#include "views/pelsot_loader.h"

namespace brelo {

namespace {

// The label is managed, so the box it is packed into owns it and the returned pointer lasts as
// long as that box. The cap of 48 characters limits the natural width, so long sentences wrap
// instead of widening the page.
Gtk::Label* text(Gtk::Box& box, const std::string& value, const char* styleClass = nullptr) {
  auto* label = Gtk::manage(new Gtk::Label(value));
  label->set_line_wrap(true);
  label->set_justify(Gtk::JUSTIFY_CENTER);
  label->set_max_width_chars(48);
  if (styleClass) label->get_style_context()->add_class(styleClass);
  box.pack_start(*label, false, false);
  return label;
}

Gtk::Image* icon(const char* name, int size) {
  auto* image = Gtk::manage(new Gtk::Image());
  // The pixel size set next takes precedence over the named icon size, which is here because the
  // call requires one.
  image->set_from_icon_name(name, Gtk::ICON_SIZE_DIALOG);
  image->set_pixel_size(size);
  return image;
}

// Cells of one width in rows centred one under the other, as many to a row as the width holds.
class CentredWrap : public Gtk::Box {
 public:
  // The cell width is used for the arithmetic alone: the box does not force it on the cells, so
  // the caller gives each cell that width itself.
  CentredWrap(int cellWidth, int spacing)
      : Gtk::Box(Gtk::ORIENTATION_VERTICAL, spacing), _cellWidth(cellWidth), _spacing(spacing) {}
  ~CentredWrap() override {
    // The pending idle callback holds `this`, so it must go before the members it would touch.
    _relayout.disconnect();
    _clearRows();  // the cells leave their rows before either goes
    _cells.clear();
  }

  // Takes ownership of the cell and puts all cells so far into a single row. The split into
  // several rows waits for the first allocation, when the real width is known.
  void addCell(std::unique_ptr<Gtk::Widget> cell) {
    _cells.push_back(std::move(cell));
    _layOut(static_cast<int>(_cells.size()));
  }

 protected:
  // The minimum is one cell, whatever the rows hold now, so a parent may give less than the
  // current row needs and the wrap can then narrow. The natural width is all cells on one line:
  // seven cells of 72 with a spacing of 12 ask for 7 * 72 + 6 * 12 = 576. With no cell it still
  // counts one, which avoids a negative spacing.
  void get_preferred_width_vfunc(int& minimum, int& natural) const override {
    const int n = std::max<int>(1, static_cast<int>(_cells.size()));
    minimum = _cellWidth;
    natural = n * _cellWidth + (n - 1) * _spacing;
  }
  void on_size_allocate(Gtk::Allocation& allocation) override {
    Gtk::Box::on_size_allocate(allocation);
    if (_cells.empty()) return;
    // A row of n cells has n - 1 gaps, so one spacing is added to the width before dividing by
    // cell plus gap. With cells of 72 and a spacing of 12, a width of 324 gives 336 / 84 = 4
    // cells, and 323 gives 3. A width below one cell still gives 1.
    const int fits = std::max(1, (allocation.get_width() + _spacing) / (_cellWidth + _spacing));
    // Capped at the number of cells, so a very wide page asks for the single row that addCell()
    // already made and nothing is laid out again.
    const int perRow = std::min<int>(fits, static_cast<int>(_cells.size()));
    // One relayout at a time: while one is pending, further allocations are ignored. Changing the
    // rows makes GTK allocate again, and that pass compares the count with the latest width.
    if (perRow == _perRow || _relayout.connected()) return;
    // Not while GTK allocates: the rows change on the next idle.
    _relayout = Glib::signal_idle().connect([this, perRow] {
      _layOut(perRow);
      // Returning false removes the idle source, which also makes `_relayout.connected()` false
      // and lets a later width change schedule the next one.
      return false;
    });
  }

 private:
  // Detaches the cells from their rows and then drops the rows. The cells survive because `_cells`
  // owns them; the rows are not managed, so clearing `_rows` is what deletes them.
  void _clearRows() {
    for (auto& row : _rows) {
      for (auto* child : row->get_children()) row->remove(*child);
      // When GTK destroys this box with its parent, the box is gone before this object: its rows
      // were taken out with it.
      if (gobj() && row->get_parent() == this) remove(*row);
    }
    _rows.clear();
  }
  // Rebuilds the rows with `perRow` cells in each but perhaps the last: seven cells at 4 start
  // rows at i = 0 and i = 4, giving 4 and 3. `perRow` must be at least 1 because of the modulo;
  // both callers ensure it. The count is stored first, so the allocation that follows finds it
  // unchanged and schedules nothing.
  void _layOut(int perRow) {
    _perRow = perRow;
    _clearRows();
    for (std::size_t i = 0; i < _cells.size(); ++i) {
      if (i % perRow == 0) {
        _rows.push_back(std::make_unique<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, _spacing));
        _rows.back()->set_halign(Gtk::ALIGN_CENTER);
        pack_start(*_rows.back(), false, false);
        // A relayout runs after the page's show_all(), so a new row would stay hidden without
        // this. The cells keep the visibility they had.
        _rows.back()->show();
      }
      _rows.back()->pack_start(*_cells[i], false, false);
    }
  }

  int _cellWidth;
  int _spacing;
  int _perRow = 0;
  std::vector<std::unique_ptr<Gtk::Widget>> _cells;  // kept whole while the rows change
  std::vector<std::unique_ptr<Gtk::Box>> _rows;
  sigc::connection _relayout;
};

// The display name a device gave itself, from its signed keys as /keys/query answered them.
std::string displayNameOf(const matrix::crypto::StoredDevice& device) {
  // With exceptions turned off, malformed JSON yields a discarded value, which is not an object,
  // so it ends in the same empty name as absent or mistyped fields. Given
  // {"unsigned":{"device_display_name":"Salon"}} the answer is "Salon".
  auto keys = nlohmann::json::parse(device.keysJson, nullptr, false);
  if (!keys.is_object()) return {};
  auto it = keys.find("unsigned");
  if (it == keys.end() || !it->is_object()) return {};
  auto name = it->find("device_display_name");
  return name != it->end() && name->is_string() ? name->get<std::string>() : std::string();
}

}  // namespace

// --- QR code ---------------------------------------------------------------------------------

QrCodeView::QrCodeView(std::vector<std::vector<bool>> modules, int size) : _modules(std::move(modules)) {
  set_size_request(size, size);
  set_halign(Gtk::ALIGN_CENTER);
}

// Draws in a centred square as wide as the shorter side of the allocation, so the code stays
// square when the widget is stretched. The white ground comes first and is drawn even when there
// are no modules.
bool QrCodeView::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const double side = std::min(get_allocated_width(), get_allocated_height());
  const double margin = 12, radius = 12;
  const double x0 = (get_allocated_width() - side) / 2, y0 = (get_allocated_height() - side) / 2;
  // The white square with rounded corners.
  cr->begin_new_sub_path();
  // Cairo angles grow clockwise on screen, so the four arcs run from the top right corner round to
  // the top left. Cairo joins each arc to the previous one with a straight line, which makes the
  // sides.
  cr->arc(x0 + side - radius, y0 + radius, radius, -M_PI / 2, 0);
  cr->arc(x0 + side - radius, y0 + side - radius, radius, 0, M_PI / 2);
  cr->arc(x0 + radius, y0 + side - radius, radius, M_PI / 2, M_PI);
  cr->arc(x0 + radius, y0 + radius, radius, M_PI, 3 * M_PI / 2);
  cr->close_path();
  cr->set_source_rgb(1, 1, 1);
  cr->fill();
  if (_modules.empty()) return true;
  // The module size is a fraction in general and is not rounded: at a side of 240, 216 points
  // remain inside the margins, so 27 modules get 8 points each and 45 get 4.8. The count of rows
  // sets the scale for both axes, which takes the matrix to be square.
  const double module = (side - 2 * margin) / static_cast<double>(_modules.size());
  cr->set_source_rgb(0, 0, 0);
  for (std::size_t y = 0; y < _modules.size(); ++y)
    for (std::size_t x = 0; x < _modules[y].size(); ++x)
      if (_modules[y][x]) cr->rectangle(x0 + margin + x * module, y0 + margin + y * module, module, module);
  // Fractional module edges would be blended with antialiasing and leave pale seams between
  // neighbouring dark modules. The setting applies when the path is filled, so it may follow the
  // rectangles, but it must come before fill().
  cr->set_antialias(Cairo::ANTIALIAS_NONE);
  cr->fill();
  return true;
}

// --- The screen --------------------------------------------------------------------------------

DeviceWelcomeScreen::DeviceWelcomeScreen(std::shared_ptr<WelcomeVerification> verification, WelcomeServices services,
                                         Scanner scanner)
    : _model(std::move(verification), std::move(services)), _scanner(std::move(scanner)) {
  // The page paints the theme's background: the window under it is not the theme's.
  get_style_context()->add_class("background");
  // The callback and the listener are in place before open(), so a close or a change reported
  // during that call already reaches this screen.
  _model.onClose = [this](bool result) { _close(result); };
  _modelListener = _model.addListener([this] { scheduleRebuild(); });
  _model.open();
  rebuild();
}

DeviceWelcomeScreen::~DeviceWelcomeScreen() {
  // The listener goes first, so a change reported while the model closes cannot schedule a rebuild
  // of a screen that is being destroyed.
  _modelListener.reset();
  _model.close();
}

// An empty result pops the route without an answer, as the back arrow does, which is distinct from
// an explicit false. askWelcome() turns both into false. Off a navigator there is no route to pop
// and nothing happens.
void DeviceWelcomeScreen::_close(std::optional<bool> result) {
  auto* nav = navigator();
  if (!nav) return;
  if (result)
    nav->popRouteOf(*this, *result);
  else
    nav->popRouteOf(*this);
}

// Compares with the translated text exactly and returns the first match, or null. The header's
// back arrow is not in the list. The pointer belongs to the current content and must not be kept
// across a rebuild.
Gtk::Button* DeviceWelcomeScreen::button(const std::string& label) const {
  for (auto* b : _buttons)
    if (b->get_label() == label) return b;
  return nullptr;
}

Gtk::Button* DeviceWelcomeScreen::_action(Gtk::Box& box, const std::string& label, std::function<void()> onClick,
                                          bool suggested) {
  auto* b = Gtk::manage(new Gtk::Button(label));
  if (suggested) b->get_style_context()->add_class("filled");
  // Read once, when the button is made: the button follows the model's busy state because the
  // content is built again, not because it listens.
  b->set_sensitive(!_model.busy());
  b->signal_clicked().connect(std::move(onClick));
  box.pack_start(*b, false, false);
  _buttons.push_back(b);
  return b;
}

std::unique_ptr<Gtk::Widget> DeviceWelcomeScreen::_waitingView(const std::string& message) {
  auto box = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 12);
  box->set_halign(Gtk::ALIGN_CENTER);
  text(*box, message);
  auto* loader = Gtk::manage(new PelsotLoader(64));
  loader->set_halign(Gtk::ALIGN_CENTER);
  box->pack_start(*loader, false, false);
  // A text button: it closes the screen, whatever runs.
  auto* cancel = Gtk::manage(new Gtk::Button(tr("Annuler")));
  cancel->get_style_context()->add_class("text");
  cancel->set_halign(Gtk::ALIGN_CENTER);
  cancel->signal_clicked().connect([this] { _model.finish(false); });
  box->pack_start(*cancel, false, false);
  // Registered for button() like the others, but made without _action(), so it stays sensitive
  // while the model is busy.
  _buttons.push_back(cancel);
  return box;
}

// The end page of both devices; isNewDevice() changes the wording alone. Its button finishes with
// true, the result that askWelcome() passes to its caller.
std::unique_ptr<Gtk::Widget> DeviceWelcomeScreen::_doneView() {
  auto box = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 12);
  box->set_halign(Gtk::ALIGN_CENTER);
  box->pack_start(*Gtk::manage(new PelsotIcon(PelsotPose::perched, 120)), false, false);
  if (_model.isNewDevice()) {
    text(*box, tr("Bienvenue dans Brelo !"), "title-large");
    text(*box, tr("Ce téléphone a reçu tes clés : tes missives scellées s’ouvrent ici aussi. Les plus anciennes "
                  "peuvent mettre un moment à apparaître."));
  } else {
    text(*box, tr("Nouveau téléphone accueilli ✔"), "title-large");
    text(*box, tr("Ton nouveau téléphone peut maintenant lire tes missives scellées."));
  }
  auto* b = Gtk::manage(new Gtk::Button(tr("Terminé")));
  b->get_style_context()->add_class("filled");
  b->signal_clicked().connect([this] { _model.finish(true); });
  box->pack_start(*b, false, false);
  _buttons.push_back(b);
  return box;
}

std::unique_ptr<Gtk::Widget> DeviceWelcomeScreen::_content() {
  // Tested before the state, because a finished welcome may still be in the `done` state: the
  // `done` case below is then left for the moments when the end page is not due yet.
  if (_model.showsDoneView()) return _doneView();
  auto box = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 12);
  box->set_halign(Gtk::ALIGN_CENTER);
  auto& v = _model.verification();
  switch (_model.state()) {
    case WelcomeState::choose: {
      text(*box, tr("Les deux téléphones se reconnaissent"), "title-large");
      // Each way of verifying is offered only if the flow lists it, so this page may hold a code,
      // a scan button, an emoji button or any mix of them.
      const auto methods = v.possibleMethods();
      auto possible = [&](const char* m) { return std::find(methods.begin(), methods.end(), m) != methods.end(); };
      if (possible(matrix::crypto::kQrShowMethod)) {
        // The method being possible does not guarantee a code: without one, both the caption and
        // the view are left out and `_qrView` stays null.
        if (auto code = v.qrCode()) {
          text(*box, tr("Scanne ce code avec l’autre téléphone :"));
          _qrView = Gtk::manage(new QrCodeView(*code, 240));
          box->pack_start(*_qrView, false, false);
        }
      }
      if (possible(matrix::crypto::kQrScanMethod))
        _action(*box, tr("Scanner le code de l’autre téléphone"), [this] { start(_scan(), "scanner"); });
      if (possible(matrix::crypto::kSasMethod))
        _action(*box, tr("Pas de caméra ? Comparer des émojis"), [this] { _model.compareEmojis(); });
      break;
    }
    case WelcomeState::acceptRequest: {
      auto* mascot = Gtk::manage(new PelsotIcon(PelsotPose::flock, 120));
      box->pack_start(*mascot, false, false);
      text(*box, tr("Un nouveau téléphone frappe à la porte"), "title-large");
      text(*box, tr("« {device} » demande à recevoir les clés de tes missives scellées. Accepte seulement si c’est "
                    "bien toi qui viens de te connecter sur un autre téléphone.",
                    {{"device", _model.otherDeviceLabel()}}));
      _action(*box, tr("C’est moi, accueillir"), [this] { _model.acceptRequest(); }, true);
      _action(*box, tr("Ce n’est pas moi, refuser"), [this] { _model.refuseRequest(); });
      break;
    }
    case WelcomeState::openSecretStorage:
      // _waitingView() answers a unique_ptr; release() followed by manage() hands the widget to
      // the box, which then destroys it with the rest of the page. The other waiting states do the
      // same.
      box->pack_start(*Gtk::manage(_waitingView(tr("Préparation…")).release()), false, false);
      break;
    case WelcomeState::waitForAcceptance:
      text(*box, tr("Prends ton ancien téléphone"), "title-large");
      box->pack_start(*Gtk::manage(_waitingView(tr("Ouvre Brelo sur ton ancien téléphone : il va te proposer "
                                                   "d’accueillir celui-ci. Accepte, puis suis les indications."))
                                       .release()),
                      false, false);
      break;
    case WelcomeState::compareEmojis: {
      text(*box, tr("Compare les émojis"), "title-large");
      text(*box, tr("Les mêmes émojis s’affichent-ils sur les deux téléphones, dans le même ordre ?"));
      auto* wrap = Gtk::manage(new CentredWrap(72, 12));
      // Without emojis the wrap stays empty, while the question and its two buttons are still
      // shown.
      if (auto emoji = v.emoji()) {
        const auto& table = matrix::crypto::sasEmojiTable();
        for (int index : *emoji) {
          // An index outside the table is skipped rather than read, so the row is then one cell
          // shorter.
          if (index < 0 || index >= static_cast<int>(table.size())) continue;
          auto cell = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
          cell->set_size_request(72, -1);
          auto* symbol = Gtk::manage(new Gtk::Label());
          symbol->set_markup(std::string("<span size=\"40pt\">") + table[index].emoji + "</span>");
          auto* name = Gtk::manage(new Gtk::Label());
          name->get_style_context()->add_class("dim");
          // The name goes into markup, so it is escaped: a character such as & would otherwise
          // make the markup invalid. The language is read here, at build time.
          name->set_markup(std::string("<small>") + Glib::Markup::escape_text(Langue::english() ? table[index].name : table[index].nameFr) + "</small>");
          cell->pack_start(*symbol, false, false);
          cell->pack_start(*name, false, false);
          cell->show_all();
          wrap->addCell(std::move(cell));
        }
      }
      box->pack_start(*wrap, false, false);
      _action(*box, tr("Ce sont les mêmes"), [this] { _model.sameEmojis(); }, true);
      _action(*box, tr("Ils sont différents"), [this] { _model.differentEmojis(); });
      break;
    }
    case WelcomeState::codeRecognised:
      box->pack_start(*icon("emblem-ok-symbolic", 72), false, false);
      text(*box, tr("Code reconnu"), "title-large");
      box->pack_start(*Gtk::manage(_waitingView(tr("Confirme maintenant sur l’autre téléphone.")).release()), false,
                      false);
      break;
    case WelcomeState::confirmScan:
      text(*box, tr("Code scanné"), "title-large");
      text(*box, tr("L’autre téléphone vient de scanner ton code. Affiche-t-il « Code reconnu » ?"));
      _action(*box, tr("Oui"), [this] { _model.scanRecognised(true); }, true);
      _action(*box, tr("Non"), [this] { _model.scanRecognised(false); });
      break;
    case WelcomeState::waitForEmojiConfirmation:
      box->pack_start(*Gtk::manage(_waitingView(tr("En attente de l’autre téléphone…")).release()), false, false);
      break;
    case WelcomeState::done:  // on the new device, the keys not here yet
      text(*box, tr("Téléphones reconnus ✔"), "title-large");
      // The wait and its failure share one state: the spinner shows while keys are awaited, and
      // the retry button takes its place once the model stops waiting.
      if (_model.waitingKeys()) {
        box->pack_start(*Gtk::manage(_waitingView(tr("L’ancien téléphone confie les clés de tes missives…")).release()),
                        false, false);
      } else {
        text(*box, tr("Les clés ne sont pas arrivées. Garde Brelo ouvert sur l’autre appareil, puis réessaie, ou "
                      "utilise ta clé de récupération."));
        _action(*box, tr("Réessayer"), [this] { _model.retryKeys(); }, true);
      }
      break;
    case WelcomeState::cancelled:
      box->pack_start(*icon("dialog-error-symbolic", 64), false, false);
      text(*box, tr("Accueil interrompu"), "title-large");
      text(*box, _model.cancelReason());
      _action(*box, tr("Fermer"), [this] { _model.finish(false); });
      break;
  }
  return box;
}

std::unique_ptr<Gtk::Widget> DeviceWelcomeScreen::build() {
  // Both hold plain pointers into the previous content, so they are emptied before new widgets are
  // made. `_qrView` is set again only if the new content shows a code.
  _buttons.clear();
  _qrView = nullptr;
  auto page = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
  auto* header = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
  header->set_border_width(12);
  auto* back = Gtk::manage(new Gtk::Button());
  back->set_image_from_icon_name("go-previous-symbolic", Gtk::ICON_SIZE_BUTTON);
  back->set_relief(Gtk::RELIEF_NONE);
  back->signal_clicked().connect([this] { _close(std::nullopt); });
  header->pack_start(*back, false, false);
  auto* title = Gtk::manage(new Gtk::Label(_model.title()));
  title->get_style_context()->add_class("title-medium");
  title->set_xalign(0);
  header->pack_start(*title, true, true);
  page->pack_start(*header, false, false);

  auto* scroller = Gtk::manage(new Gtk::ScrolledWindow());
  // With no horizontal scrolling the content has to fit the page's width, which is why the labels
  // wrap and the emoji cells break into rows. Height is free to scroll.
  scroller->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  auto* body = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 12));
  body->set_border_width(24);
  body->set_valign(Gtk::ALIGN_CENTER);
  body->pack_start(*Gtk::manage(_content().release()), false, false);
  scroller->add(*body);
  page->pack_start(*scroller, true, true);
  page->show_all();
  return page;
}

// Uses the injected scanner when there is one and the real scanning page otherwise. Leaving
// without a code gives no value and the model is not told; a value is passed on even when it is an
// empty string.
kit::Task<void> DeviceWelcomeScreen::_scan() {
  auto* nav = navigator();
  if (!nav) co_return;
  std::optional<std::string> bytes;
  if (_scanner) {
    bytes = co_await _scanner(*nav);
  } else {
    bytes = co_await nav->push<std::string>(std::make_unique<QrScanScreen>());
  }
  if (bytes) _model.scanned(*bytes);
}

// --- With the session ------------------------------------------------------------------------

WelcomeServices DeviceWelcomeScreen::servicesFor(MatrixService& session) {
  WelcomeServices services;
  // The callbacks keep this plain pointer, so the session must outlive the services and the screen
  // that holds them. They ask it for identity() or crypto() at each call instead of keeping the
  // answer, since either may be null.
  MatrixService* s = &session;
  services.identityState = [s]() -> kit::Task<WelcomeServices::IdentityState> {
    auto state = co_await s->cryptoState();
    co_return WelcomeServices::IdentityState{state.connected, state.initialized};
  };
  services.requestSecrets = [s]() -> kit::Task<void> {
    if (auto* identity = s->identity()) co_await identity->requestSecrets();
  };
  services.loadRoomKeys = [s]() -> kit::Task<void> {
    if (auto* identity = s->identity()) {
      const int restored = co_await identity->restoreBackup();
      matrix::log(matrix::LogLevel::Info, "[Clés] " + std::to_string(restored) + " clé(s) de la sauvegarde chargée(s)");
    }
  };
  // Searches the user's own devices for the id. No crypto, an unknown id and a device without a
  // name all give an empty string, so the caller cannot tell them apart.
  services.deviceName = [s](const std::string& deviceId) -> std::string {
    auto* crypto = s->crypto();
    if (!crypto) return {};
    for (const auto& device : crypto->machine().devicesOf(s->client().userId()))
      if (device.deviceId == deviceId) return displayNameOf(device);
    return {};
  };
  return services;
}

namespace {

class SessionWelcomeListener final : public DeviceWelcomeScreen::Listener {
 public:
  SessionWelcomeListener(MatrixService& session, std::function<kit::Navigator*()> navigator)
      : _session(session), _navigator(std::move(navigator)) {
    _sessionListener = _session.addListener([this] { follow(); });
    // Called once by hand, because verifications that already run would otherwise be missed until
    // the session's next notice.
    follow();
  }

 private:
  // The verifications end at logout and start again at login: listen to the current ones.
  void follow() {
    auto* v = _session.verifications();
    // The session may notify for other reasons; the same pointer means that the subscription and
    // the flows already seen still hold.
    if (v == _current) return;
    _current = v;
    // Flow ids belong to the verifications they came from, so the memory of them is dropped
    // together with the old subscription.
    _seen.clear();
    _changes.reset();
    if (v) _changes = v->changed.listen([this](const std::string& flowId) { onChange(flowId); });
  }

  void onChange(const std::string& flowId) {
    // Brings `_seen` and the subscription in line with the current verifications before either is
    // used with the pointer read next.
    follow();
    auto* v = _session.verifications();
    if (!v || _seen.count(flowId)) return;
    auto* flow = v->flow(flowId);
    if (!flow) return;
    // Other states of the flow are ignored, so a change that comes later in a verification opens
    // no screen.
    auto* requested = std::get_if<matrix::crypto::VerificationRequested>(&flow->state());
    // Only a request another device of this user sent us; requests of other users are theirs
    // to follow elsewhere.
    if (!requested || requested->weRequested || flow->otherUser() != _session.client().userId()) return;
    // Recorded before the push, so another change of the same flow while it is still requested
    // cannot open a second screen.
    _seen.insert(flowId);
    kit::Navigator* nav = _navigator ? _navigator() : nullptr;
    if (!nav) return;
    MatrixService* s = &_session;
    auto verification = std::make_shared<FlowWelcomeVerification>([s] { return s->verifications(); }, flowId);
    (void)nav->push<bool>(std::make_unique<DeviceWelcomeScreen>(verification, DeviceWelcomeScreen::servicesFor(*s)));
  }

  MatrixService& _session;
  std::function<kit::Navigator*()> _navigator;
  matrix::crypto::Verifications* _current = nullptr;
  std::set<std::string> _seen;
  matrix::Subscription _changes;
  // Declared last and so destroyed first, followed by `_changes`: both callbacks hold `this`, and
  // they are gone before `_seen` and `_current` are.
  kit::ListenerHandle _sessionListener;
};

}  // namespace

std::unique_ptr<DeviceWelcomeScreen::Listener> DeviceWelcomeScreen::listen(MatrixService& session,
                                                                           std::function<kit::Navigator*()> navigator) {
  return std::make_unique<SessionWelcomeListener>(session, std::move(navigator));
}

namespace {

// A widget that may go while a step waits: its pointer turns null when it is finalized.
struct WidgetWatch {
  // GLib keeps the address of `object`, not its value, and writes null there. The watch therefore
  // cannot be copied, and removal must give the same address.
  explicit WidgetWatch(Gtk::Widget& widget) : object(G_OBJECT(widget.gobj())) {
    g_object_add_weak_pointer(object, reinterpret_cast<gpointer*>(&object));
  }
  ~WidgetWatch() {
    if (object) g_object_remove_weak_pointer(object, reinterpret_cast<gpointer*>(&object));
  }
  WidgetWatch(const WidgetWatch&) = delete;
  WidgetWatch& operator=(const WidgetWatch&) = delete;
  // The widget while it exists and is on show.
  Gtk::Widget* shown() const {
    // An unmapped widget counts as absent even though it exists: a caller that is no longer on
    // display gets no screen.
    if (!object || !gtk_widget_get_mapped(GTK_WIDGET(object))) return nullptr;
    return Glib::wrap(GTK_WIDGET(object));
  }
  GObject* object;
};

}  // namespace

kit::Task<bool> DeviceWelcomeScreen::askWelcome(Gtk::Widget& caller, MatrixService& session) {
  auto* v = session.verifications();
  auto* crypto = session.crypto();
  if (!v || !crypto) co_return false;
  // The user's device list: this device is in it once its keys were uploaded and asked back.
  const auto own = session.client().userId();
  // An empty list means that the devices are not known yet, so no request is sent.
  if (crypto->machine().devicesOf(own).empty()) co_return false;
  // Set up before the request, since the caller may be destroyed during that wait and its
  // reference is not used afterwards.
  auto watch = std::make_unique<WidgetWatch>(caller);
  std::string flowId;
  try {
    flowId = co_await v->requestToAllDevices(own);
  } catch (const matrix::crypto::CryptoError& e) {
    if (e.code() != matrix::crypto::CryptoErrorCode::BadInput) throw;
    co_return false;  // no other device to ask
  }
  Gtk::Widget* shown = watch->shown();
  kit::Navigator* nav = shown ? kit::Navigator::of(*shown) : nullptr;
  MatrixService* s = &session;
  // The verifications are looked up through the session when needed; the pointer `v` from before
  // the wait is not used again.
  auto verification = std::make_shared<FlowWelcomeVerification>([s] { return s->verifications(); }, flowId);
  if (!nav) {
    // The request has already gone out, so without a screen to follow it here it is cancelled
    // rather than left open on the other devices.
    co_await verification->cancel(matrix::crypto::cancel::kUser);
    co_return false;
  }
  // Built before the wait: the services are an aggregate, which g++ 12 destroys twice when it is a
  // temporary inside a co_await.
  auto screen = std::make_unique<DeviceWelcomeScreen>(verification, servicesFor(session));
  auto result = co_await nav->push<bool>(std::move(screen));
  co_return result.value_or(false);
}

}  // namespace brelo
