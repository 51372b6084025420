/*
 * Lays out a narrow card from texts worked out once in the constructor and, on a click, pushes the
 * group's page. It registers no listener for changes, so a card keeps showing the event and group
 * it was built with.
 */
#include "screens/partavo/partavo_card.h"

#include "kit/navigator.h"
#include "l10n/tr.h"
#include "screens/partavo/partavo_screen.h"

namespace brelo::partavo {

namespace {
constexpr int kCardWidth = 230;
}

// `_look` is computed from the members, because the parameters have been moved from by then. This
// relies on `_event` and `_group` being declared before it in the class.
PartavoCard::PartavoCard(matrix::Client& client, matrix::Event event, tools::Partavo group)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 4),
      _client(client),
      _event(std::move(event)),
      _group(std::move(group)),
      _look(partavoCardLook(_event, _group)) {
  get_style_context()->add_class("partavo-card");
  set_size_request(kCardWidth, -1);
  auto* header = Gtk::manage(new Gtk::Label(_look.header));
  header->set_xalign(0);
  header->set_opacity(0.7);
  {
    Pango::AttrList attrs;
    auto a = Pango::Attribute::create_attr_scale(0.85);
    attrs.insert(a);
    header->set_attributes(attrs);
  }
  pack_start(*header, false, false);
  auto* title = Gtk::manage(new Gtk::Label(_look.title));
  title->set_xalign(0);
  title->set_line_wrap(true);
  title->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  title->set_max_width_chars(26);
  {
    Pango::AttrList attrs;
    auto a = Pango::Attribute::create_attr_weight(Pango::WEIGHT_BOLD);
    attrs.insert(a);
    auto b = Pango::Attribute::create_attr_scale(1.15);
    attrs.insert(b);
    title->set_attributes(attrs);
  }
  pack_start(*title, false, false);
  auto* names = Gtk::manage(new Gtk::Label(_look.names));
  names->set_xalign(0);
  names->set_line_wrap(true);
  names->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  // Long lists of names stop at three lines with an ellipsis; GTK applies this limit only to a
  // label that both wraps and ellipsizes.
  names->set_lines(3);
  names->set_ellipsize(Pango::ELLIPSIZE_END);
  names->set_max_width_chars(30);
  {
    Pango::AttrList attrs;
    auto a = Pango::Attribute::create_attr_scale(0.9);
    attrs.insert(a);
    names->set_attributes(attrs);
  }
  pack_start(*names, false, false);
  _open = Gtk::manage(new Gtk::Button(tr("Ouvrir le partavo")));
  _open->get_style_context()->add_class("tonal");
  _open->set_halign(Gtk::ALIGN_START);
  _open->set_sensitive(_look.openEnabled);
  _open->signal_clicked().connect([this] {
    // The navigator is looked up at the click, since the card has no parent yet during
    // construction. Without one the click does nothing.
    if (kit::Navigator* nav = kit::Navigator::of(*this))
      (void)nav->push(std::make_unique<PartavoScreen>(_client, _event, _group));
  });
  pack_start(*_open, false, false);
  show_all();
}

}  // namespace brelo::partavo
