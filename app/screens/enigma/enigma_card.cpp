/*
 * Shows an enciphered message as a card: the ciphertext, the clear text when the store knows it,
 * and a button that opens the machine. The store is the shared state: build() reads it and the
 * card builds itself again at each change the store announces. A click starts readOnMachine(),
 * which runs apart from the card and writes its result to the store, not to the card.
 */
#include "screens/enigma/enigma_card.h"

#include "kit/navigator.h"
#include "l10n/tr.h"
#include "screens/enigma/enigma_logo.h"
#include "screens/enigma/enigma_screen.h"

namespace brelo::enigma {

namespace {

// The button rule clears the background image because a theme may draw one over the background
// colour.
constexpr const char* kCss = R"css(
.enigma-card-cipher { font-family: monospace; letter-spacing: 1px; font-size: 14px; }
.enigma-card-cipher.known { font-size: 12px; opacity: 0.55; }
.enigma-card-clear { background-color: rgba(128, 128, 128, 0.08); border-left: 3px solid #FFB300; padding: 6px 8px; }
button.enigma-card-open { background-image: none; background-color: #1E1B16; border-radius: 999px; border: none; padding: 4px 12px; }
button.enigma-card-open label { color: #EFE7D8; }
)css";

// Adds the style sheet once for the whole process. The flag is set only after success, so without
// a default screen the next card tries again. The priority, one above the application's, lets
// these rules win over a sheet added at that level.
void installStyle() {
  static bool installed = false;
  if (installed) return;
  auto screen = Gdk::Screen::get_default();
  if (!screen) return;
  auto provider = Gtk::CssProvider::create();
  provider->load_from_data(kCss);
  Gtk::StyleContext::add_provider_for_screen(screen, provider, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
  installed = true;
}

// The machine read in read mode, its result remembered for the event; it belongs to no card,
// since the conversation may build its bubbles again while the page is open.
kit::Task<void> readOnMachine(kit::Navigator& nav, matrix::Event event, std::string ciphertext,
                              games::EnigmaStore& store) {
  auto read = co_await nav.push<std::string>(std::make_unique<EnigmaScreen>(event.roomId(), "", ciphertext, store));
  // Closing the page without a result leaves the store as it was.
  if (!read) co_return;
  co_await store.remember(event.eventId(), *read);
}

}  // namespace

// Looks under the event id first and then under the transaction id, which finds a text stored
// before the message had its event id. An empty transaction id is not looked up.
std::optional<std::string> knownClearText(const games::EnigmaStore& store, const matrix::Event& event) {
  if (auto text = store.clearText(event.eventId())) return text;
  const std::string txn = event.transactionId();
  if (!txn.empty()) return store.clearText(txn);
  return std::nullopt;
}

EnigmaCard::EnigmaCard(matrix::Event event, std::string ciphertext, games::EnigmaStore& store)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 6), _event(std::move(event)), _ciphertext(std::move(ciphertext)),
      _store(store) {
  installStyle();
  get_style_context()->add_class("enigma-card");
  set_size_request(180, -1);
  set_halign(Gtk::ALIGN_START);
  // Subscribed before the first build; the callback holds `this`, and the store is kept by
  // reference, so it must outlive the card.
  _changes = _store.changes.addListener([this] { build(); });
  build();
}

void EnigmaCard::build() {
  // get_children() answers a list of its own, so removing children does not disturb the loop.
  // `_labels` points into these children and is emptied before it is filled again.
  for (Gtk::Widget* child : get_children()) {
    remove(*child);
    delete child;
  }
  _labels.clear();
  // Read once per build, so the dimmed ciphertext, the clear text box and the button's wording
  // agree with each other.
  _clear = knownClearText(_store, _event);
  auto* cipher = Gtk::manage(new Gtk::Label(_ciphertext));
  cipher->set_xalign(0);
  cipher->set_line_wrap(true);
  // Ciphertext may have no spaces to break at, so it wraps at any character; the clear text below
  // prefers word ends.
  cipher->set_line_wrap_mode(Pango::WRAP_CHAR);
  cipher->set_max_width_chars(40);
  cipher->set_selectable(true);
  cipher->get_style_context()->add_class("enigma-card-cipher");
  if (_clear) cipher->get_style_context()->add_class("known");
  _labels.push_back(cipher);
  pack_start(*cipher, false, false);
  if (_clear) {
    auto* box = Gtk::manage(new Gtk::EventBox());
    box->get_style_context()->add_class("enigma-card-clear");
    auto* clear = Gtk::manage(new Gtk::Label(*_clear));
    clear->set_xalign(0);
    clear->set_line_wrap(true);
    clear->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
    clear->set_max_width_chars(40);
    clear->set_selectable(true);
    _labels.push_back(clear);
    box->add(*clear);
    pack_start(*box, false, false);
  }
  _open = Gtk::manage(new Gtk::Button());
  _open->get_style_context()->add_class("enigma-card-open");
  auto* inside = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 6));
  inside->pack_start(*Gtk::manage(new EnigmaLogo(20)), false, false);
  inside->pack_start(*Gtk::manage(new Gtk::Label(_clear ? tr("Rouvrir la machine") : tr("Déchiffrer"))), false, false);
  _open->add(*inside);
  _open->set_halign(Gtk::ALIGN_START);
  _open->signal_clicked().connect([this] {
    if (kit::Navigator* nav = kit::Navigator::of(*this))
      kit::spawn(readOnMachine(*nav, _event, _ciphertext, _store), "enigma.lire");
  });
  pack_start(*_open, false, false);
  show_all();
}

// Joins the labels in the order shown, with a newline between them: "KQTF" known as "HAUS" gives
// "KQTF\nHAUS", and "KQTF" alone while unread. The button's wording is not part of it.
std::string EnigmaCard::text() const {
  std::string out;
  for (const Gtk::Label* l : _labels) {
    if (!out.empty()) out += '\n';
    out += l->get_text();
  }
  return out;
}

}  // namespace brelo::enigma
