/*
 * Shows reactions and lets the user choose one, with a wrapping row of chips, a dialog of names, a
 * quick bar and a grid. `WrapRow` measures and places its children through the same `layout`, so
 * the height it asks for agrees with the places it gives. Chips and quick buttons pass their key
 * to a callback, while a grid cell closes its sheet with the key, which `pickReaction` hands to
 * its caller. The chips, dialog, bar and grid each make sure on construction that the shared style
 * is installed.
 */
#include "views/reaction_views.h"

#include <gdkmm/screen.h>

#include <algorithm>
#include <cmath>

#include "kit/navigator.h"
#include "kit/rich_text.h"
#include "l10n/tr.h"
#include "views/emoji_text.h"

namespace brelo {
namespace {

// Sizes of the reactions' texts, in logical pixels.
constexpr double kChipFont = 15;
constexpr double kWhoFont = 32;
constexpr double kQuickFont = 26;
constexpr double kGridFont = 28;
// A chip shows at most this many characters of its key: keys come from other members, and one
// of any length must not push the conversation out of the window. (The longest emoji sequences
// are about a dozen characters.)
constexpr long kChipMaxChars = 16;

// The colours are named ones, defined outside this sheet. The label inherits the pill's colour, so
// `mine` changes the text along with the background.
constexpr const char* kReactionCss = R"(
.reaction-chip { border-radius: 999px; padding: 1px 8px; background-color: mix(@surface, @on_surface, 0.08);
  border: 1px solid @outline_variant; color: @on_surface; }
.reaction-chip.mine { background-color: @primary_container; border-color: @primary; color: @on_primary_container; }
.reaction-chip label { color: inherit; }
.reaction-who-names { color: @on_surface; }
button.reaction-quick { background-image: none; background-color: transparent; border: none; box-shadow: none;
  border-radius: 999px; padding: 0; min-width: 44px; min-height: 44px; }
button.reaction-quick:hover { background-color: alpha(@on_surface, 0.08); }
button.reaction-quick.mine { background-color: @primary_container; }
button.reaction-more { background-image: none; background-color: transparent; border: none; box-shadow: none;
  border-radius: 999px; padding: 0; min-width: 44px; min-height: 44px; color: @on_surface_variant; }
button.reaction-more:hover { background-color: alpha(@on_surface, 0.08); }
button.reaction-cell { background-image: none; background-color: transparent; border: none; box-shadow: none;
  border-radius: 12px; padding: 2px; min-width: 44px; min-height: 44px; }
button.reaction-cell:hover { background-color: alpha(@on_surface, 0.08); }
)";

// Adds the style sheet to the default screen once per process. Without a screen the flag stays
// unset, so a later call tries again. One above the application priority, these rules win over
// those added at that priority.
void installReactionStyle() {
  static bool installed = false;
  if (installed) return;
  auto screen = Gdk::Screen::get_default();
  if (!screen) return;
  auto provider = Gtk::CssProvider::create();
  provider->load_from_data(kReactionCss);
  Gtk::StyleContext::add_provider_for_screen(screen, provider, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
  installed = true;
}

// The text cut after `maxChars` characters, with an ellipsis.
std::string cut(const std::string& text, long maxChars) {
  // The UTF-8 functions below need valid text, so any other text is shown as a bare ellipsis.
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return "…";
  if (g_utf8_strlen(text.data(), static_cast<gssize>(text.size())) <= maxChars) return text;
  // Counts characters, not bytes, so no character is split: with a limit of 16, a text of 20
  // characters keeps its first 16 and gains the ellipsis.
  const char* end = g_utf8_offset_to_pointer(text.data(), maxChars);
  return std::string(text.data(), end) + "…";
}

// The view is managed, so the container it is put in owns it and the caller must not delete it.
EmojiText* emojiLabel(const std::string& text, double fontSize) {
  kit::TextStyle style;
  style.fontSize = fontSize;
  auto* view = Gtk::manage(new EmojiText(text, style, 1, Pango::ELLIPSIZE_END));
  // The view may have no label; it is then centred only as a whole.
  if (Gtk::Label* l = view->label()) l->set_xalign(0.5);
  view->set_halign(Gtk::ALIGN_CENTER);
  view->set_valign(Gtk::ALIGN_CENTER);
  return view;
}

// The add-reaction icon as a view, in its CSS colour.
class AddReactionIcon : public Gtk::DrawingArea {
 public:
  explicit AddReactionIcon(int size) : _size(size) { set_size_request(size, size); }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    // Read at each draw, so the icon follows the style and the widget's current state.
    const Gdk::RGBA colour = get_style_context()->get_color(get_state_flags());
    cr->set_source_rgba(colour.get_red(), colour.get_green(), colour.get_blue(), colour.get_alpha());
    const double size = std::min(get_allocated_width(), get_allocated_height());
    // Centres the largest square that fits: in an area of 40 by 24 the side is 24 and the drawing
    // moves 8 to the right.
    cr->translate((get_allocated_width() - size) / 2, (get_allocated_height() - size) / 2);
    paintAddReactionIcon(cr, size);
    return true;
  }

 private:
  int _size;
};

}  // namespace

// Every length is a share of the side, so the icon scales as a whole. The context is saved and
// restored, which keeps the line width and cap from leaking to the caller.
void paintAddReactionIcon(const Cairo::RefPtr<Cairo::Context>& cr, double s) {
  cr->save();
  // A twelfth of the side but never under 1: a side of 24 gives 2, while a side of 6 would give
  // 0.5 and is raised to 1.
  cr->set_line_width(std::max(1.0, s / 12));
  cr->set_line_cap(Cairo::LINE_CAP_ROUND);
  // The face, open at the upper right where the plus stands.
  const double cx = s * 0.44, cy = s * 0.56, r = s * 0.34;
  // Angles grow clockwise because y points down. The arc starts just above the right, passes the
  // bottom and the left, and ends just past the top, which leaves a gap of 0.4π, or 72 degrees.
  cr->arc(cx, cy, r, -M_PI * 0.05, M_PI * 1.55);
  cr->stroke();
  // The eyes and the smile.
  cr->arc(cx - r * 0.38, cy - r * 0.22, s * 0.045, 0, 2 * M_PI);
  // Filling clears the path; otherwise the next arc would be joined to this one by a line.
  cr->fill();
  cr->arc(cx + r * 0.38, cy - r * 0.22, s * 0.045, 0, 2 * M_PI);
  cr->fill();
  // From 0.2π to 0.8π the arc goes through the bottom of its circle, so its ends turn up.
  cr->arc(cx, cy + r * 0.05, r * 0.5, M_PI * 0.2, M_PI * 0.8);
  cr->stroke();
  // The plus.
  const double px = s * 0.8, py = s * 0.2, arm = s * 0.14;
  cr->move_to(px - arm, py);
  cr->line_to(px + arm, py);
  cr->move_to(px, py - arm);
  cr->line_to(px, py + arm);
  cr->stroke();
  cr->restore();
}

// --- Wrapping row -----------------------------------------------------------------------------------

WrapRow::WrapRow(int spacing) : _spacing(spacing) {
  // Without a window of its own, the row places its children in its parent's window, which is why
  // `on_size_allocate` adds the row's own origin to the places from `layout`.
  set_has_window(false);
  set_redraw_on_allocate(false);
}

WrapRow::~WrapRow() {
  // Managed children go with the row; the others are only let go.
  while (!_children.empty()) remove(*_children.back());
}

// `layout` moves the lines inside the row, and the horizontal alignment moves the row itself to
// the same side of its parent.
void WrapRow::setAlignEnd(bool alignEnd) {
  _alignEnd = alignEnd;
  set_halign(alignEnd ? Gtk::ALIGN_END : Gtk::ALIGN_START);
  queue_resize();
}

GType WrapRow::child_type_vfunc() const { return Gtk::Widget::get_type(); }

// The row has no internal children, so the flag that asks for them makes no difference.
void WrapRow::forall_vfunc(gboolean, GtkCallback callback, gpointer data) {
  // The callback may remove the child it is given.
  const std::vector<Gtk::Widget*> children = _children;
  for (Gtk::Widget* child : children) callback(child->gobj(), data);
}

void WrapRow::on_add(Gtk::Widget* widget) {
  _children.push_back(widget);
  widget->set_parent(*this);
  queue_resize();
}

void WrapRow::on_remove(Gtk::Widget* widget) {
  auto it = std::find(_children.begin(), _children.end(), widget);
  if (it == _children.end()) return;
  // Read before the child is let go. A hidden child took no room, so its removal needs no new
  // layout.
  const bool visible = widget->get_visible();
  _children.erase(it);
  widget->unparent();
  if (visible) queue_resize();
}

Gtk::SizeRequestMode WrapRow::get_request_mode_vfunc() const { return Gtk::SIZE_REQUEST_HEIGHT_FOR_WIDTH; }

void WrapRow::get_preferred_width_vfunc(int& minimum, int& natural) const {
  // At least the widest child; at best all of them on one line.
  minimum = 0;
  natural = 0;
  int count = 0;
  for (Gtk::Widget* child : _children) {
    if (!child->get_visible()) continue;
    int min = 0, nat = 0;
    child->get_preferred_width(min, nat);
    minimum = std::max(minimum, min);
    natural += nat;
    ++count;
  }
  // Gaps stand only between visible children: three of natural width 40 with spacing 4 ask for 128
  // on one line, and for no less than the widest minimum.
  if (count > 1) natural += _spacing * (count - 1);
  natural = std::max(natural, minimum);
}

// Once the width is fixed the lines are too, so the minimum and natural heights are the same.
void WrapRow::get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const {
  minimum = natural = layout(width, nullptr);
}

// With no width given, answers for the natural width, at which all visible children fit on one
// line.
void WrapRow::get_preferred_height_vfunc(int& minimum, int& natural) const {
  int minWidth = 0, natWidth = 0;
  get_preferred_width_vfunc(minWidth, natWidth);
  get_preferred_height_for_width_vfunc(natWidth, minimum, natural);
}

void WrapRow::get_preferred_width_for_height_vfunc(int, int& minimum, int& natural) const {
  get_preferred_width_vfunc(minimum, natural);
}

// Works in two passes: the first breaks the visible children into lines, the second stacks the
// lines and centres each child in its line's height. With a null `places` it only measures, by the
// same rules.
int WrapRow::layout(int width, std::vector<std::pair<Gtk::Widget*, Gtk::Allocation>>* places) const {
  struct Item {
    Gtk::Widget* widget;
    int width;
    int height;
  };
  std::vector<std::vector<Item>> lines(1);
  int lineWidth = 0;
  for (Gtk::Widget* child : _children) {
    if (!child->get_visible()) continue;
    int min = 0, nat = 0;
    child->get_preferred_width(min, nat);
    // The natural width, limited to the row's but never under the child's minimum: in a row of
    // 100, a child of natural width 150 and minimum 120 gets 120 and sticks out.
    const int w = std::min(nat, std::max(width, min));
    int minH = 0, natH = 0;
    child->get_preferred_height_for_width(w, minH, natH);
    // An empty line takes its first child however wide it is, so no blank line arises. With width
    // 100, spacing 4 and children of 40, two make 84; a third would make 128, so it starts a new
    // line.
    if (!lines.back().empty() && lineWidth + _spacing + w > width) {
      lines.emplace_back();
      lineWidth = 0;
    }
    lineWidth += (lines.back().empty() ? 0 : _spacing) + w;
    lines.back().push_back(Item{child, w, natH});
  }
  int y = 0;
  bool first = true;
  for (const auto& line : lines) {
    // Happens only when no child is visible, as the first line exists from the start; the height
    // is then 0.
    if (line.empty()) continue;
    if (!first) y += _spacing;
    first = false;
    int used = 0, height = 0;
    for (const Item& item : line) {
      // No spacing goes before the first child, the same sum as in the first pass.
      used += (used ? _spacing : 0) + item.width;
      height = std::max(height, item.height);
    }
    if (places) {
      // A line wider than the row starts at its left edge, as the subtraction would give a
      // negative x.
      int x = _alignEnd ? std::max(0, width - used) : 0;
      for (const Item& item : line) {
        // A child of height 20 in a line of 30 sits 5 below the line's top.
        Gtk::Allocation a(x, y + (height - item.height) / 2, item.width, item.height);
        places->emplace_back(item.widget, a);
        x += item.width + _spacing;
      }
    }
    y += height;
  }
  return y;
}

void WrapRow::on_size_allocate(Gtk::Allocation& allocation) {
  set_allocation(allocation);
  std::vector<std::pair<Gtk::Widget*, Gtk::Allocation>> places;
  layout(allocation.get_width(), &places);
  for (auto& [child, place] : places) {
    place.set_x(place.get_x() + allocation.get_x());
    place.set_y(place.get_y() + allocation.get_y());
    child->size_allocate(place);
  }
}

// --- Chips ----------------------------------------------------------------------------------------

std::string ReactionChips::chipText(const ReactionSummary& summary) {
  // Answers the whole key, whereas the chip's label, built in `set`, has it cut to
  // `kChipMaxChars`.
  if (summary.names.size() < 2) return summary.key;
  return summary.key + " " + std::to_string(summary.names.size());
}

ReactionChips::ReactionChips(std::vector<ReactionSummary> summaries, std::function<void(std::string)> onReact,
                             bool isMine)
    : WrapRow(4) {
  installReactionStyle();
  set_name("brelo-reaction-chips");
  set(std::move(summaries), std::move(onReact), isMine);
}

void ReactionChips::set(std::vector<ReactionSummary> summaries, std::function<void(std::string)> onReact,
                        bool isMine) {
  // Emptied before the chips are destroyed, so that `_chips` never points at dead widgets.
  _gestures.clear();
  _chips.clear();
  for (Gtk::Widget* child : get_children()) remove(*child);  // managed: destroyed
  _summaries = std::move(summaries);
  _onReact = std::move(onReact);
  // Under my bubbles, on the right.
  setAlignEnd(isMine);
  for (std::size_t i = 0; i < _summaries.size(); ++i) {
    const ReactionSummary& summary = _summaries[i];
    // The chip takes the input; the pill inside it is drawn by its style.
    auto* chip = Gtk::manage(new Gtk::EventBox());
    chip->set_name("brelo-reaction-chip");
    // An event box with no visible window still catches input but paints no background of its own
    // around the round pill.
    chip->set_visible_window(false);
    auto* pill = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 0));
    auto style = pill->get_style_context();
    style->add_class("reaction-chip");
    if (summary.mine) style->add_class("mine");
    // Cut before the count is added, so the limit applies to the key alone. `_summaries` keeps the
    // whole key, and that is what a tap sends.
    const std::string key = cut(summary.key, kChipMaxChars);
    pill->pack_start(*emojiLabel(summary.names.size() < 2 ? key : key + " " + std::to_string(summary.names.size()), kChipFont),
                     Gtk::PACK_SHRINK);
    chip->add(*pill);

    // A tap reacts; a long press shows who reacted instead.
    auto tap = Gtk::GestureMultiPress::create(*chip);
    tap->set_button(GDK_BUTTON_PRIMARY);
    auto longPress = Gtk::GestureLongPress::create(*chip);
    // Shared by the two gestures of this chip: a press clears it, a long press sets it, and the
    // release that ends a long press then does not react.
    auto pressedLong = std::make_shared<bool>(false);
    tap->signal_pressed().connect([pressedLong](int, double, double) { *pressedLong = false; });
    // The handlers hold an index and not a reference to the summary, and check it on use, because
    // `set` replaces the whole list.
    tap->signal_released().connect([this, i, pressedLong](int, double, double) {
      if (*pressedLong || i >= _summaries.size()) return;
      // The action may rebuild the bubble that holds these chips: take what it needs first.
      auto onReact = _onReact;
      const std::string key = _summaries[i].key;
      if (onReact) onReact(key);
    });
    longPress->signal_pressed().connect([this, i, pressedLong](double, double) {
      *pressedLong = true;
      if (i < _summaries.size()) showWho(_summaries[i]);
    });
    _gestures.push_back(tap);
    _gestures.push_back(longPress);

    add(*chip);
    _chips.push_back(chip);
  }
  show_all();
}

// Uses the navigator around the chips, else the root one; with neither, the long press shows
// nothing.
void ReactionChips::showWho(const ReactionSummary& summary) {
  kit::Navigator* navigator = kit::Navigator::of(*this);
  if (!navigator) navigator = kit::Navigator::root();
  if (!navigator) return;
  // Nothing waits for the answer: the dialog closes itself.
  (void)navigator->showDialog(std::make_unique<ReactionWhoDialog>(summary));
}

ReactionWhoDialog::ReactionWhoDialog(const ReactionSummary& summary) : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 12) {
  installReactionStyle();
  set_name("brelo-reaction-who");
  auto* title = emojiLabel(summary.key, kWhoFont);
  // `emojiLabel` centres its view, so the title is moved back to the start to line up with the
  // names.
  title->set_halign(Gtk::ALIGN_START);
  pack_start(*title, Gtk::PACK_SHRINK);
  std::string names;
  // The line break is added only once there is text, so the list never starts with an empty line.
  for (const std::string& name : summary.names) names += (names.empty() ? "" : "\n") + name;
  _names.set_text(names);
  _names.set_xalign(0);
  _names.set_line_wrap(true);
  // Breaks inside a word where needed, so a long name without spaces can still wrap.
  _names.set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  _names.set_selectable(false);
  _names.get_style_context()->add_class("reaction-who-names");
  pack_start(_names, Gtk::PACK_SHRINK);
  _ok.set_label(tr("OK"));
  _ok.get_style_context()->add_class("text");
  _ok.set_halign(Gtk::ALIGN_END);
  _ok.set_margin_top(8);
  _ok.signal_clicked().connect([this] {
    // Outside a navigator there is no route to close, and the click does nothing.
    if (auto* navigator = kit::Navigator::of(*this)) navigator->popRouteOf(*this);
  });
  pack_start(_ok, Gtk::PACK_SHRINK);
  show_all_children();
}

// --- Quick bar ------------------------------------------------------------------------------------

QuickReactionBar::QuickReactionBar(std::function<void(std::string)> onPick, std::set<std::string> myKeys)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 0), _onPick(std::move(onPick)) {
  installReactionStyle();
  set_name("brelo-quick-reactions");
  set_homogeneous(true);
  for (std::string_view reaction : kQuickReactions) {
    const std::string key(reaction);
    auto* button = Gtk::manage(new Gtk::Button());
    button->get_style_context()->add_class("reaction-quick");
    if (myKeys.count(key)) button->get_style_context()->add_class("mine");
    button->set_halign(Gtk::ALIGN_CENTER);
    button->set_valign(Gtk::ALIGN_CENTER);
    button->set_relief(Gtk::RELIEF_NONE);
    button->set_can_focus(false);
    button->add(*emojiLabel(key, kQuickFont));
    button->signal_clicked().connect([this, key] {
      // Calls a copy, so the action may destroy this bar and its `_onPick` while it runs. An empty
      // action is skipped.
      if (auto pick = _onPick) pick(key);
    });
    pack_start(*button, Gtk::PACK_EXPAND_WIDGET);
    _buttons.push_back(button);
  }
  auto* more = Gtk::manage(new Gtk::Button());
  more->set_name("brelo-more-reactions");
  more->get_style_context()->add_class("reaction-more");
  more->set_halign(Gtk::ALIGN_CENTER);
  more->set_valign(Gtk::ALIGN_CENTER);
  more->set_relief(Gtk::RELIEF_NONE);
  more->set_can_focus(false);
  more->set_tooltip_text(tr("Autres réactions"));
  more->add(*Gtk::manage(new AddReactionIcon(24)));
  more->signal_clicked().connect([this] {
    if (auto pick = _onPick) pick("+");
  });
  pack_start(*more, Gtk::PACK_EXPAND_WIDGET);
  // Must stay the last one added, since `moreButton` answers the back of the list.
  _buttons.push_back(more);
  show_all();
}

// --- Grid sheet -----------------------------------------------------------------------------------

ReactionGrid::ReactionGrid() : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0) {
  installReactionStyle();
  set_name("brelo-reaction-grid");
  auto* grid = Gtk::manage(new Gtk::Grid());
  grid->set_column_homogeneous(true);
  grid->set_row_spacing(4);
  grid->set_column_spacing(4);
  grid->set_margin_start(12);
  grid->set_margin_end(12);
  grid->set_margin_bottom(16);
  constexpr int kColumns = 8;
  for (std::size_t i = 0; i < kReactionGrid.size(); ++i) {
    const std::string key(kReactionGrid[i]);
    auto* button = Gtk::manage(new Gtk::Button());
    button->get_style_context()->add_class("reaction-cell");
    button->set_relief(Gtk::RELIEF_NONE);
    button->set_can_focus(false);
    button->add(*emojiLabel(key, kGridFont));
    button->signal_clicked().connect([this, key] {
      // The key is the result the sheet closes with, and a `std::string` as `pickReaction` asks of
      // `showSheet`.
      if (auto* navigator = kit::Navigator::of(*this)) navigator->popRouteOf(*this, key);
    });
    // Fills row by row: index 10 goes to column 2 of row 1, both counted from 0.
    grid->attach(*button, static_cast<int>(i % kColumns), static_cast<int>(i / kColumns));
    _buttons.push_back(button);
  }
  pack_start(*grid, Gtk::PACK_SHRINK);
  show_all();
}

// `context` serves only to find the navigator and is not read again once the sheet is up.
kit::Task<std::optional<std::string>> pickReaction(const Gtk::Widget& context) {
  kit::Navigator* navigator = kit::Navigator::of(context);
  if (!navigator) navigator = kit::Navigator::root();
  // With nowhere to show the sheet, the caller gets the same answer as for a dismissal.
  if (!navigator) co_return std::nullopt;
  kit::ModalOptions options;
  options.dragHandle = true;
  co_return co_await navigator->showSheet<std::string>(std::make_unique<ReactionGrid>(), options);
}

}  // namespace brelo
