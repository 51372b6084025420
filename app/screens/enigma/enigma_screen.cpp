/*
 * Lays out the page on which an Enigma machine is set by hand, to encipher a message or to read a
 * received one. Controls that alter the machine change the model, not the display: its listener
 * queues a refresh for when the main loop is idle, which writes the output and key and builds the
 * rotor and plugboard widgets anew. The pickers and the paste dialog are coroutines that wait for
 * a route to be popped with a value, then hand it to the model. Finishing pops the page itself
 * with its result.
 */
#include "screens/enigma/enigma_screen.h"

#include <gtk/gtk.h>

#include <any>
#include <cmath>

#include "kit/completer.h"
#include "kit/navigator.h"
#include "l10n/langue.h"
#include "l10n/tr.h"
#include "screens/enigma/enigma_logo.h"

namespace brelo::enigma {

namespace {

constexpr const char* kCss = R"css(
.enigma-page, .enigma-page scrolledwindow, .enigma-page viewport { background-color: #14120F; }
.enigma-page label { color: #EFE7D8; }
.enigma-page label.enigma-accent { color: #FFB300; }
.enigma-page label.enigma-dim { color: rgba(239, 231, 216, 0.6); }
.enigma-page .enigma-mono { font-family: monospace; }
.enigma-page .enigma-section-title { font-weight: bold; font-size: 12px; letter-spacing: 1px; color: #FFB300; }
.enigma-page .enigma-box { background-color: rgba(255, 179, 0, 0.08); border-radius: 8px; padding: 8px; }
.enigma-page textview, .enigma-page textview text { background-color: #221F1A; color: #EFE7D8; font-family: monospace; }
.enigma-page textview.enigma-prose, .enigma-page textview.enigma-prose text { font-family: sans-serif; }
.enigma-page button { background-image: none; background-color: #2A261F; color: #EFE7D8; border-color: #3A342A; }
.enigma-page button label { color: #EFE7D8; }
.enigma-page button.enigma-chosen { background-color: #FFB300; }
.enigma-page button.enigma-chosen label { color: #14120F; }
.enigma-page button.enigma-finish { background-color: #FFB300; padding: 10px; }
.enigma-page button.enigma-finish label { color: #14120F; font-weight: bold; }
.enigma-page button.enigma-finish:disabled { background-color: #4A4233; }
.enigma-page button.enigma-socket { background-color: transparent; border: none; padding: 0; box-shadow: none; }
.enigma-window-big { font-size: 26px; font-weight: bold; font-family: monospace; }
.enigma-window-small { font-size: 12px; font-family: monospace; }
.enigma-sheet { background-color: #1C1915; padding: 12px; }
.enigma-sheet label { color: #EFE7D8; }
.enigma-sheet button.enigma-chosen { background-image: none; background-color: #FFB300; }
.enigma-sheet button.enigma-chosen label { color: #14120F; }
)css";

// Adds the style sheet to the default screen once per process. The flag is set only after the
// provider is attached, so a call made without a screen leaves the next one free to try again. The
// priority lets these rules win over providers at the plain application level.
void installStyle() {
  static bool installed = false;
  if (installed) return;
  auto screen = Gdk::Screen::get_default();
  if (!screen) return;
  auto provider = Gtk::CssProvider::create();
  provider->load_from_data(kCss);
  Gtk::StyleContext::add_provider_for_screen(screen, provider, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 2);
  installed = true;
}

void classes(Gtk::Widget& w, std::initializer_list<const char*> names) {
  for (const char* n : names) w.get_style_context()->add_class(n);
}

Gtk::Label* label(const std::string& text, std::initializer_list<const char*> names = {}) {
  auto* l = Gtk::manage(new Gtk::Label(text));
  l->set_xalign(0);
  l->set_line_wrap(true);
  l->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  classes(*l, names);
  return l;
}

// Empties a box before it is filled again. get_children returns a separate list, so removal does
// not disturb the loop. Raw pointers to the former children dangle afterwards; callers must clear
// or overwrite those they keep, as fillRotors and fillPlugboard do.
void clear(Gtk::Box& box) {
  for (Gtk::Widget* child : box.get_children()) {
    box.remove(*child);
    delete child;
  }
}

// Changes only the bytes a to z, so the bytes of a multi-byte UTF-8 letter pass through untouched.
// Accented capitals must therefore come from Glib's uppercase, which the callers run first.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// A section: its title in capitals, an optional control at the right, then its content.
Gtk::Box* section(Gtk::Box& list, const std::string& title, Gtk::Box** titleRow = nullptr) {
  auto* box = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8));
  box->set_margin_top(18);
  auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
  row->pack_start(*label(upper(Glib::ustring(title).uppercase()), {"enigma-section-title"}), true, true);
  box->pack_start(*row, false, false);
  if (titleRow) *titleRow = row;
  list.pack_start(*box, false, false);
  return box;
}

Gtk::Button* iconButton(const std::string& text, const char* icon) {
  auto* b = Gtk::manage(new Gtk::Button(text));
  b->set_image_from_icon_name(icon, Gtk::ICON_SIZE_BUTTON);
  b->set_always_show_image(true);
  return b;
}

// Wraps in both directions. C++ keeps the sign of a remainder, hence the second step: for -1 the
// remainder is -1, adding 26 gives 25 and the letter is Z, while 26 gives 0 and so A.
char letterAt(int position) { return static_cast<char>('A' + ((position % 26) + 26) % 26); }

// A plugboard socket: a disc with its letter, filled with its cable's colour and showing its
// partner under its own; the pending letter has a thick amber ring.
class SocketArea : public Gtk::DrawingArea {
 public:
  SocketArea(char letter, std::optional<std::uint32_t> colour, std::optional<char> partner, bool pending)
      : _letter(letter), _colour(colour), _partner(partner), _pending(pending) {
    set_size_request(34, 40);
  }

 protected:
  // Paints in layers: the disc, its rim, then the letters. Colours are packed as 0xRRGGBB and
  // split by shifts. The radius leaves 3 px around the disc for the rim: at the requested 34 by 40
  // it is 34 / 2 - 3 = 14, and the pending rim, 3.5 wide, reaches 1.75 beyond it.
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    const double w = get_allocated_width(), h = get_allocated_height();
    const double r = std::min(w, h) / 2 - 3, cx = w / 2, cy = h / 2;
    cr->arc(cx, cy, r, 0, 2 * M_PI);
    if (_colour) {
      cr->set_source_rgb(((*_colour >> 16) & 0xFF) / 255.0, ((*_colour >> 8) & 0xFF) / 255.0, (*_colour & 0xFF) / 255.0);
      // The path is kept because the stroke below follows the same circle; a plain fill would drop
      // it and no rim would appear.
      cr->fill_preserve();
    }
    if (_pending) {
      cr->set_source_rgb(kAmber[0], kAmber[1], kAmber[2]);
      cr->set_line_width(3.5);
    } else if (_colour) {
      cr->set_source_rgb(((*_colour >> 16) & 0xFF) / 255.0, ((*_colour >> 8) & 0xFF) / 255.0, (*_colour & 0xFF) / 255.0);
      cr->set_line_width(1.2);
    } else {
      cr->set_source_rgb(0.55, 0.55, 0.55);
      cr->set_line_width(1.2);
    }
    cr->stroke();
    if (_colour) cr->set_source_rgb(0.08, 0.07, 0.06);
    else cr->set_source_rgb(0.94, 0.91, 0.85);
    cr->select_font_face("monospace", Cairo::FONT_SLANT_NORMAL, Cairo::FONT_WEIGHT_BOLD);
    cr->set_font_size(r * 0.95);
    const std::string own(1, _letter);
    Cairo::TextExtents e;
    cr->get_text_extents(own, e);
    const double top = _partner ? cy - r * 0.12 : cy;
    cr->move_to(cx - e.x_advance / 2, top - e.y_bearing - e.height / 2);
    cr->show_text(own);
    if (_partner) {
      cr->set_font_size(r * 0.5);
      const std::string p(1, *_partner);
      cr->get_text_extents(p, e);
      cr->move_to(cx - e.x_advance / 2, cy + r * 0.62);
      cr->show_text(p);
    }
    return true;
  }

 private:
  char _letter;
  std::optional<std::uint32_t> _colour;
  std::optional<char> _partner;
  bool _pending;
};

GtkClipboard* board() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

// Turns GTK's callback into something a coroutine can await. The callback owns a heap copy of the
// completer and deletes it, so it does not need this frame to exist still; this relies on copies
// of a completer sharing one completion. GTK passes null when it gets no text, which becomes an
// empty string.
kit::Task<std::string> clipboardText() {
  kit::Completer<std::string> done;
  gtk_clipboard_request_text(
      board(),
      +[](GtkClipboard*, const gchar* value, gpointer data) {
        auto* pending = static_cast<kit::Completer<std::string>*>(data);
        pending->complete(value ? std::string(value) : std::string());
        delete pending;
      },
      new kit::Completer<std::string>(done));
  co_return co_await done.wait();
}

// Text made only of white space gives an empty string. Past that test a last non-space character
// must exist, so the length needs no check: for a tab, AB and a newline, b is 1, the last index 2
// and the length 2.
std::string trimmed(const std::string& s) {
  const char* space = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(space);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(space) - b + 1);
}

// The paste dialog: the key text's field, its error line, "Annuler" and "Régler la machine".
class PasteDialog : public Gtk::Box {
 public:
  // The dialog answers through its own route: a readable key pops it with an EnigmaConfig,
  // cancelling pops it with no value, and an unreadable key leaves it open with the typed text in
  // place. pasteKey awaits that same type, so the two must change together.
  explicit PasteDialog(const std::string& start) : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 10) {
    classes(*this, {"enigma-sheet"});
    set_size_request(380, -1);
    pack_start(*label(tr("Coller une clé Enigma"), {"title-medium"}), false, false);
    _field.get_buffer()->set_text(start);
    _field.set_wrap_mode(Gtk::WRAP_CHAR);
    _field.set_monospace(true);
    _field.set_size_request(-1, 54);
    _hint.set_text("ENIGMA:C:VI-IV-II:17-15-22:QRS:EF-GH");
    _hint.set_xalign(0);
    _hint.set_opacity(0.5);
    pack_start(_field, false, false);
    pack_start(_hint, false, false);
    _error.set_xalign(0);
    _error.get_style_context()->add_class("error");
    pack_start(_error, false, false);
    auto* buttons = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
    buttons->set_halign(Gtk::ALIGN_END);
    _cancel = Gtk::manage(new Gtk::Button(tr("Annuler")));
    _set = Gtk::manage(new Gtk::Button(tr("Régler la machine")));
    buttons->pack_start(*_cancel, false, false);
    buttons->pack_start(*_set, false, false);
    pack_start(*buttons, false, false);
    _cancel->signal_clicked().connect([this] {
      if (auto* nav = kit::Navigator::of(*this)) nav->popRouteOf(*this);
    });
    _set->signal_clicked().connect([this] {
      auto config = games::EnigmaConfig::tryParse(std::string(_field.get_buffer()->get_text()));
      if (!config) {
        _error.set_text(tr("Cette clé n’est pas lisible."));
        return;
      }
      if (auto* nav = kit::Navigator::of(*this)) nav->popRouteOf(*this, std::any(*config));
    });
    // Focus waits for the map signal because the field belongs to no window while the constructor
    // runs.
    signal_map().connect([this] { _field.grab_focus(); });
    show_all();
  }
  Gtk::TextView& field() { return _field; }
  Gtk::Button& setButton() { return *_set; }
  Gtk::Button& cancelButton() { return *_cancel; }
  std::string error() const { return _error.get_text(); }

 private:
  Gtk::TextView _field;
  Gtk::Label _hint, _error;
  Gtk::Button* _cancel = nullptr;
  Gtk::Button* _set = nullptr;
};

}  // namespace

// The model receives its way of saving as a function, which holds the store by reference, so the
// store must outlive the screen. Order matters in the body: the listener is in place and the page
// built before the stored settings are asked for, so they find a page to show them.
EnigmaScreen::EnigmaScreen(std::string roomId, std::string initialClear, std::optional<std::string> ciphertext,
                           games::EnigmaStore& store)
    : _model(std::move(roomId), std::move(initialClear), std::move(ciphertext),
             [&store](std::string room, games::EnigmaConfig config) -> kit::Task<void> {
               try {
                 co_await store.save(std::move(room), std::move(config));
               } catch (const kit::Cancelled&) {
                 // Cancellation has to travel on so that the awaiting side learns of it; the
                 // catch-all below would otherwise swallow it.
                 throw;
               } catch (...) {
                 // A save that fails is not reported: the page goes on with its settings.
               }
             }) {
  installStyle();
  set_name("brelo-enigma-screen");
  classes(*this, {"enigma-page"});
  _listen = _model.addListener([this] { scheduleRefresh(); });
  // Following the language: the output's number words and every text.
  rebuild();
  start(loadSaved(store), "enigma.charger");
}

// An idle refresh still queued would run on a destroyed screen, since its callback holds this.
EnigmaScreen::~EnigmaScreen() { _refresh.disconnect(); }

kit::Task<void> EnigmaScreen::loadSaved(games::EnigmaStore& store) {
  auto config = co_await store.load(_model.roomId());
  if (config) _model.loaded(*config);
}

// Gives null for a character with no socket. The pointer lasts until the next refresh, which
// builds the sockets anew.
Gtk::Button* EnigmaScreen::socket(char letter) const {
  auto it = _sockets.find(letter);
  return it == _sockets.end() ? nullptr : it->second;
}

// Merges a burst of changes into one refresh: while a callback is queued, further calls return at
// once. The delay also matters for lifetime, because a refresh deletes the rotor and plugboard
// buttons, and the change may come from the click handler of one of them; refreshing at once would
// destroy that button during its own signal. Returning false makes the callback run once.
void EnigmaScreen::scheduleRefresh() {
  if (_refresh.connected()) return;
  _refresh = Glib::signal_idle().connect([this] {
    refresh();
    return false;
  });
}

void EnigmaScreen::snack(const std::string& text) {
  if (auto* nav = navigator()) {
    nav->snackBar().hideCurrent();
    nav->showSnack(text);
  }
}

// Builds the widget tree for one of two modes. Reading shows the ciphertext and offers only
// pasting for the key; sending has an editable text, plus copy and random buttons. The rotor and
// plugboard boxes start empty and are filled by the refresh at the end, so the first display and
// later changes share the same code.
std::unique_ptr<Gtk::Widget> EnigmaScreen::build() {
  const bool read = _model.readMode();
  auto page = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
  classes(*page, {"enigma-page"});

  // The title bar: back, and the logo in the middle.
  auto* bar = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 0));
  bar->set_margin_start(8);
  bar->set_margin_end(8);
  bar->set_margin_top(6);
  bar->set_margin_bottom(6);
  auto* back = Gtk::manage(new Gtk::Button());
  back->set_image_from_icon_name("go-previous-symbolic", Gtk::ICON_SIZE_BUTTON);
  back->set_tooltip_text(tr("Retour"));
  back->signal_clicked().connect([this] {
    if (auto* nav = navigator()) nav->maybePop();
  });
  bar->pack_start(*back, false, false);
  bar->set_center_widget(*Gtk::manage(new EnigmaLogo(40)));
  page->pack_start(*bar, false, false);

  auto* scroll = Gtk::manage(new Gtk::ScrolledWindow());
  scroll->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  auto* list = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0));
  list->set_margin_start(16);
  list->set_margin_end(16);
  list->set_margin_bottom(16);
  scroll->add(*list);
  page->pack_start(*scroll, true, true);

  // The message.
  Gtk::Box* message = section(*list, read ? tr("Missive reçue") : tr("Missive"));
  if (read) {
    auto* cipher = label(*_model.ciphertext(), {"enigma-mono"});
    cipher->set_selectable(true);
    message->pack_start(*cipher, false, false);
    message->pack_start(*label(tr("En clair avec ces réglages :"), {"enigma-dim"}), false, false);
  } else {
    _clearField = Gtk::manage(new Gtk::TextView());
    classes(*_clearField, {"enigma-prose"});
    _clearField->set_wrap_mode(Gtk::WRAP_WORD_CHAR);
    _clearField->set_size_request(-1, 60);
    // The text comes from the model, so a page built again keeps what the model holds. It is set
    // before the handler is connected, which keeps this first filling from being reported back as
    // an edit.
    _clearField->get_buffer()->set_text(_model.clearText());
    _clearField->get_buffer()->signal_changed().connect(
        [this] { _model.setClearText(std::string(_clearField->get_buffer()->get_text())); });
    _clearField->set_tooltip_text(tr("Texte à chiffrer"));
    message->pack_start(*_clearField, false, false);
    message->pack_start(*label(tr("Ce que verra le destinataire :"), {"enigma-dim"}), false, false);
  }
  auto* outBox = Gtk::manage(new Gtk::EventBox());
  classes(*outBox, {"enigma-box"});
  _output = label("…", {"enigma-mono", "enigma-accent"});
  _output->set_selectable(true);
  _output->set_margin_start(8);
  _output->set_margin_end(8);
  _output->set_margin_top(8);
  _output->set_margin_bottom(8);
  outBox->add(*_output);
  message->pack_start(*outBox, false, false);
  if (!read)
    message->pack_start(*label(tr("Accents ôtés, nombres écrits en toutes lettres, espaces et ponctuation supprimés."),
                               {"enigma-dim"}),
                        false, false);

  // The rotors and the plugboard, filled from the settings.
  Gtk::Box* rotors = section(*list, tr("Rotors"));
  _rotorsBox = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8));
  rotors->pack_start(*_rotorsBox, false, false);
  Gtk::Box* plugs = section(*list, "", &_plugTitleRow);
  // The section is made with an empty title because the text comes from the model; fillPlugboard
  // writes it at each refresh. The lookup depends on section packing the title label first in the
  // row.
  _plugTitle = dynamic_cast<Gtk::Label*>(_plugTitleRow->get_children().front());
  _unplugAll = Gtk::manage(new Gtk::Button(tr("Tout débrancher")));
  // Without this, the show_all at the end of build would reveal the button even when fillPlugboard
  // has just hidden it for want of cables.
  _unplugAll->set_no_show_all(true);
  _unplugAll->signal_clicked().connect([this] { _model.unplugAll(); });
  _plugTitleRow->pack_end(*_unplugAll, false, false);
  _plugBox = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 6));
  plugs->pack_start(*_plugBox, false, false);

  // The key.
  Gtk::Box* key = section(*list, tr("Clé Enigma"));
  auto* keyBox = Gtk::manage(new Gtk::EventBox());
  classes(*keyBox, {"enigma-box"});
  _key = label("", {"enigma-mono"});
  _key->set_selectable(true);
  _key->set_margin_start(8);
  _key->set_margin_end(8);
  _key->set_margin_top(8);
  _key->set_margin_bottom(8);
  keyBox->add(*_key);
  key->pack_start(*keyBox, false, false);
  auto* keyButtons = Gtk::manage(new Gtk::FlowBox());
  keyButtons->set_selection_mode(Gtk::SELECTION_NONE);
  keyButtons->set_max_children_per_line(3);
  // Both are reset because a page built again must not keep pointers to the buttons of the former
  // one; in read mode they stay null.
  _copy = _random = nullptr;
  if (!read) {
    _copy = iconButton(tr("Copier la clé"), "edit-copy-symbolic");
    _copy->signal_clicked().connect([this] { copyKey(); });
    keyButtons->add(*_copy);
  }
  _paste = iconButton(tr("Coller une clé"), "edit-paste-symbolic");
  _paste->signal_clicked().connect([this] { start(pasteKey(), "enigma.coller"); });
  keyButtons->add(*_paste);
  if (!read) {
    _random = iconButton(tr("Au hasard"), "media-playlist-shuffle-symbolic");
    _random->signal_clicked().connect([this] { _model.apply(games::EnigmaConfig::random()); });
    keyButtons->add(*_random);
  }
  key->pack_start(*keyButtons, false, false);
  key->pack_start(*label(read ? tr("Règle la machine comme l’expéditeur, ou colle la clé qu’il t’a transmise.")
                              : tr("La clé ne part jamais avec la missive : transmets-la autrement à ton correspondant."),
                         {"enigma-dim"}),
                  false, false);

  // The bottom button.
  _finish = iconButton(read ? tr("Lire en clair") : tr("Chiffrer et envoyer"),
                       read ? "changes-allow-symbolic" : "changes-prevent-symbolic");
  classes(*_finish, {"enigma-finish"});
  _finish->set_margin_start(16);
  _finish->set_margin_end(16);
  _finish->set_margin_top(8);
  _finish->set_margin_bottom(12);
  _finish->signal_clicked().connect([this] { finish(); });
  page->pack_start(*_finish, false, false);

  // refresh does nothing until this flag is set, as its labels and boxes do not exist earlier; the
  // flag therefore precedes the call.
  _built = true;
  refresh();
  page->show_all();
  return page;
}

// Brings the page in line with the model. A queued refresh is dropped, since this one does its
// work. The clear text field is not rewritten, so typing keeps its cursor and selection while the
// output follows.
void EnigmaScreen::refresh() {
  if (!_built) return;
  _refresh.disconnect();
  const std::string out = _model.output();
  _output->set_text(out.empty() ? "…" : out);
  _key->set_text(_model.config().toKey());
  _finish->set_sensitive(_model.canFinish());
  fillRotors();
  fillPlugboard();
}

// Replaces the reflector buttons and the three rotor columns with new ones made from the current
// configuration. The stored pointers are overwritten slot by slot, so one obtained before a
// refresh is stale after it. Handlers capture the slot number by value, as the loop variable is
// gone when they run.
void EnigmaScreen::fillRotors() {
  clear(*_rotorsBox);
  // In GTK 3 a widget does not own its gestures. These references keep them alive, and they are
  // dropped together with the windows they were attached to.
  _gestures.clear();
  const games::EnigmaConfig& c = _model.config();
  auto* reflectors = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
  reflectors->pack_start(*label(tr("Réflecteur")), false, false);
  const char* names[2] = {"B", "C"};
  for (int i = 0; i < 2; ++i) {
    auto* b = Gtk::manage(new Gtk::Button(std::string("UKW ") + names[i]));
    if (c.reflector == names[i]) classes(*b, {"enigma-chosen"});
    const std::string name = names[i];
    b->signal_clicked().connect([this, name] { _model.setReflector(name); });
    reflectors->pack_start(*b, false, false);
    _reflectors[i] = b;
  }
  _rotorsBox->pack_start(*reflectors, false, false);

  auto* columns = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 12));
  columns->set_homogeneous(true);
  for (int slot = 0; slot < 3; ++slot) {
    auto* col = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 4));
    auto* name = Gtk::manage(new Gtk::Button(c.rotors[slot] + " ▾"));
    name->signal_clicked().connect([this, slot] { start(pickRotor(slot), "enigma.rotor"); });
    col->pack_start(*name, false, false);
    _rotorNames[slot] = name;
    auto* up = Gtk::manage(new Gtk::Button());
    up->set_image_from_icon_name("go-up-symbolic", Gtk::ICON_SIZE_BUTTON);
    up->set_tooltip_text(tr("Lettre précédente"));
    // Up steps back by one because the previous letter stands above the window letter: with C
    // showing, it brings B down.
    up->signal_clicked().connect([this, slot] { _model.setPosition(slot, -1); });
    col->pack_start(*up, false, false);
    _ups[slot] = up;
    // The window: the letters before and after in small, the window letter in large.
    auto* window = Gtk::manage(new Gtk::EventBox());
    classes(*window, {"enigma-box"});
    window->add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK | Gdk::POINTER_MOTION_MASK);
    auto* letters = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0));
    const int p = c.positions[slot];
    auto* before = Gtk::manage(new Gtk::Label(std::string(1, letterAt(p - 1))));
    auto* at = Gtk::manage(new Gtk::Label(std::string(1, letterAt(p))));
    auto* after = Gtk::manage(new Gtk::Label(std::string(1, letterAt(p + 1))));
    classes(*before, {"enigma-window-small", "enigma-dim"});
    classes(*at, {"enigma-window-big", "enigma-accent"});
    classes(*after, {"enigma-window-small", "enigma-dim"});
    letters->pack_start(*before, false, false);
    letters->pack_start(*at, false, false);
    letters->pack_start(*after, false, false);
    window->add(*letters);
    // A tap opens the letter chooser; a vertical swipe faster than 100 px/s moves the window
    // (downwards one letter back, upwards one letter on).
    auto drag = Gtk::GestureDrag::create(*window);
    auto swipe = Gtk::GestureSwipe::create(*window);
    // One offset shared by both gestures: reset when a drag begins, updated as it moves, and kept
    // alive by the handlers that capture it. It separates a tap from a swipe, as the tap needs
    // less than 8 px of vertical travel and the swipe at least 8.
    auto moved = std::make_shared<double>(0);
    drag->signal_drag_update().connect([moved](double, double dy) { *moved = dy; });
    drag->signal_drag_begin().connect([moved](double, double) { *moved = 0; });
    drag->signal_drag_end().connect([this, slot, moved](double, double dy) {
      if (std::abs(dy) < 8 && std::abs(*moved) < 8) start(pickPosition(slot), "enigma.lettre");
    });
    swipe->signal_swipe().connect([this, slot, moved](double, double vy) {
      // Releasing after 40 px at 250 px/s downwards gives vy = 250 and moves one letter back. The
      // same travel at 60 px/s does nothing: too long for a tap, too slow for a swipe. A faster
      // swipe still moves a single letter.
      if (std::abs(*moved) < 8 || std::abs(vy) <= 100) return;
      _model.setPosition(slot, vy > 0 ? -1 : +1);
    });
    _gestures.push_back(drag);
    _gestures.push_back(swipe);
    col->pack_start(*window, false, false);
    _windows[slot] = window;
    auto* down = Gtk::manage(new Gtk::Button());
    down->set_image_from_icon_name("go-down-symbolic", Gtk::ICON_SIZE_BUTTON);
    down->set_tooltip_text(tr("Lettre suivante"));
    down->signal_clicked().connect([this, slot] { _model.setPosition(slot, +1); });
    col->pack_start(*down, false, false);
    _downs[slot] = down;
    auto* ringName = label(tr("Bague"), {"enigma-dim"});
    ringName->set_xalign(0.5);
    col->pack_start(*ringName, false, false);
    auto* ring = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 2));
    auto* minus = Gtk::manage(new Gtk::Button("−"));
    auto* plus = Gtk::manage(new Gtk::Button("+"));
    minus->signal_clicked().connect([this, slot] { _model.setRing(slot, -1); });
    plus->signal_clicked().connect([this, slot] { _model.setRing(slot, +1); });
    _rings[slot] = label(ringText(c.rings[slot]), {"enigma-mono"});
    _rings[slot]->set_xalign(0.5);
    ring->pack_start(*minus, false, false);
    ring->pack_start(*_rings[slot], true, true);
    ring->pack_start(*plus, false, false);
    col->pack_start(*ring, false, false);
    _ringMinus[slot] = minus;
    _ringPlus[slot] = plus;
    columns->pack_start(*col, true, true);
  }
  _rotorsBox->pack_start(*columns, false, false);
  _rotorsBox->show_all();
}

// Draws the board anew from the model, with the button that unplugs everything visible only while
// a cable is in place. The letter map is emptied along with the widgets so that socket() cannot
// hand out a deleted button.
void EnigmaScreen::fillPlugboard() {
  clear(*_plugBox);
  _sockets.clear();
  _plugTitle->set_text(upper(Glib::ustring(_model.plugboardTitle()).uppercase()));
  _unplugAll->set_visible(!_model.config().plugs.empty());
  const auto& palette = cablePalette();
  for (const std::string& row : socketRows()) {
    auto* line = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 2));
    line->set_halign(Gtk::ALIGN_CENTER);
    for (char letter : row) {
      std::optional<std::uint32_t> colour;
      // The test is for the presence of a cable, not for its number, so cable 0 is coloured too.
      // The remainder makes colours repeat once there are more cables than entries; it needs a
      // palette that is not empty.
      if (auto k = _model.cableOf(letter)) colour = palette[*k % palette.size()];
      auto* b = Gtk::manage(new Gtk::Button());
      classes(*b, {"enigma-socket"});
      b->set_relief(Gtk::RELIEF_NONE);
      b->add(*Gtk::manage(
          new SocketArea(letter, colour, _model.config().partnerOf(letter), _model.pending() == letter)));
      b->set_tooltip_text(std::string(1, letter));
      b->signal_clicked().connect([this, letter] {
        // A text returned by the model is shown as a passing message; without one the tap has
        // nothing to report.
        if (auto message = _model.tapSocket(letter)) snack(*message);
      });
      line->pack_start(*b, false, false);
      _sockets[letter] = b;
    }
    _plugBox->pack_start(*line, false, false);
  }
  bool mono = false;
  const std::string text = _model.plugboardLine(&mono);
  _plugLine = mono ? label(text, {"enigma-mono", "enigma-accent"}) : label(text, {"enigma-dim"});
  _plugBox->pack_start(*_plugLine, false, false);
  _plugBox->show_all();
}

// Leaves the page with a value whose type depends on the mode: the output string when reading, the
// model's send result otherwise. Whoever opened the page has to expect the type that fits. If the
// model yields no send result, the page stays open.
void EnigmaScreen::finish() {
  kit::Navigator* nav = navigator();
  if (!nav) return;
  if (_model.readMode()) {
    nav->popRouteOf(*this, std::any(_model.output()));
    return;
  }
  if (auto result = _model.sendResult()) nav->popRouteOf(*this, std::any(*result));
}

void EnigmaScreen::copyKey() {
  const std::string key = _model.config().toKey();
  Gtk::Clipboard::get()->set_text(key);
  snack(tr("Clé copiée : transmets-la à ton correspondant."));
}

// Offers the clipboard's text as a starting point only if it parses as a key; with other content
// the field starts empty. The navigator is asked for after the clipboard wait, since the screen
// may have left it meanwhile. A dialog closed without a key changes nothing.
kit::Task<void> EnigmaScreen::pasteKey() {
  const std::string text = trimmed(co_await clipboardText());
  kit::Navigator* nav = navigator();
  if (!nav) co_return;
  const std::string start = games::EnigmaConfig::tryParse(text) ? text : std::string();
  auto config = co_await nav->showDialog<games::EnigmaConfig>(std::make_unique<PasteDialog>(start));
  if (!config) co_return;
  _model.apply(*config);
  snack(tr("Machine réglée avec la clé collée."));
}

// Waits for a rotor name chosen in a sheet and passes it to the model; a sheet closed without a
// choice changes nothing. The buttons reach the sheet through a raw pointer because its ownership
// moves to the navigator. They are its own children, so the pointer holds as long as they can be
// clicked.
kit::Task<void> EnigmaScreen::pickRotor(int slot) {
  kit::Navigator* nav = navigator();
  if (!nav) co_return;
  auto sheet = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 8);
  classes(*sheet, {"enigma-sheet"});
  sheet->set_name("brelo-enigma-rotors");
  sheet->pack_start(*label(tr("Rotor {n}", {{"n", slotName(slot)}}), {"title-medium"}), false, false);
  sheet->pack_start(*label(tr("Un rotor déjà en place ailleurs échange sa place avec celui-ci.")), false, false);
  auto* choices = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 6));
  Gtk::Box* self = sheet.get();
  for (const auto& rotor : games::enigmaRotors()) {
    const std::string name = rotor.name;
    auto* b = Gtk::manage(new Gtk::Button(name));
    if (_model.config().rotors[slot] == name) classes(*b, {"enigma-chosen"});
    b->signal_clicked().connect([self, name] {
      if (auto* n = kit::Navigator::of(*self)) n->popRouteOf(*self, std::any(name));
    });
    choices->pack_start(*b, true, true);
  }
  sheet->pack_start(*choices, false, false);
  sheet->show_all();
  auto name = co_await nav->showSheet<std::string>(std::move(sheet));
  if (name) _model.pickRotor(slot, *name);
}

// Works as pickRotor does, with a single char as the answer. The type put in the any by the
// buttons and the one named in showDialog have to stay the same.
kit::Task<void> EnigmaScreen::pickPosition(int slot) {
  kit::Navigator* nav = navigator();
  if (!nav) co_return;
  auto dialog = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 8);
  classes(*dialog, {"enigma-sheet"});
  dialog->set_name("brelo-enigma-letters");
  dialog->pack_start(*label(tr("Lettre dans la fenêtre"), {"title-medium"}), false, false);
  auto* grid = Gtk::manage(new Gtk::Grid());
  grid->set_row_spacing(4);
  grid->set_column_spacing(4);
  Gtk::Box* self = dialog.get();
  for (int i = 0; i < 26; ++i) {
    const char letter = static_cast<char>('A' + i);
    auto* b = Gtk::manage(new Gtk::Button(std::string(1, letter)));
    // Positions count from 0 for A, so the loop index is compared with the slot's position
    // directly.
    if (_model.config().positions[slot] == i) classes(*b, {"enigma-chosen"});
    b->signal_clicked().connect([self, letter] {
      if (auto* n = kit::Navigator::of(*self)) n->popRouteOf(*self, std::any(letter));
    });
    // Seven letters to a row: J is 9, so column 9 % 7 = 2 and row 9 / 7 = 1; Z, at 25, ends in
    // column 4 of row 3.
    grid->attach(*b, i % 7, i / 7);
  }
  dialog->pack_start(*grid, false, false);
  dialog->show_all();
  auto letter = co_await nav->showDialog<char>(std::move(dialog));
  if (letter) _model.setPositionLetter(slot, *letter);
}

}  // namespace brelo::enigma
