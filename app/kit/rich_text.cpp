/*
 * Turns a list of text runs and placeholders into one Pango layout, then measures, draws and
 * hit-tests it. layoutRichText joins the pieces into a single string and records byte offsets for
 * links and placeholders; RichLayout later maps those offsets to positions and back. The widget's
 * sizing methods build throwaway layouts at trial widths, while drawing and pointer events share a
 * cached one. Any change to pieces, style or limits must go through changed(), which drops that
 * cache.
 */
#include "kit/rich_text.h"

#include <gtkmm.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>

namespace brelo::kit {
namespace {

// U+FFFC OBJECT REPLACEMENT CHARACTER: the character a placeholder takes in the layout's text.
constexpr std::string_view kObject = "\xEF\xBF\xBC";

// Pango measures in 1/1024 pixel: 1.5 px gives 1536 units, and pixels() turns 1536 back into 1.5.
int units(double px) { return int(std::lround(px * PANGO_SCALE)); }
double pixels(int u) { return double(u) / PANGO_SCALE; }

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// A run's text with its invalid UTF-8 replaced, so that Pango never sees bad bytes.
std::string validText(const std::string& text) {
  // With a length given, an embedded NUL also counts as invalid, so such text takes the slower
  // path below.
  if (g_utf8_validate(text.data(), gssize(text.size()), nullptr)) return text;
  gchar* fixed = g_utf8_make_valid(text.data(), gssize(text.size()));
  std::string out(fixed);
  g_free(fixed);
  return out;
}

// Offsets are bytes, not characters, and `end` is exclusive. The list takes ownership of `attr`,
// so callers must not free it.
void addAttr(PangoAttrList* list, PangoAttribute* attr, int start, int end) {
  attr->start_index = guint(start);
  attr->end_index = guint(end);
  pango_attr_list_insert(list, attr);
}

// The number of lines kept: all, or the first `maxLines`.
int keptLines(const Glib::RefPtr<Pango::Layout>& layout, std::optional<int> maxLines) {
  // A limit of 0 or less counts as 1; 5 lines with a limit of 3 give 3.
  int count = layout->get_line_count();
  return maxLines ? std::min(count, std::max(*maxLines, 1)) : count;
}

// The layout's logical height in pixels down to the bottom of its last kept line.
double keptHeight(const Glib::RefPtr<Pango::Layout>& layout, std::optional<int> maxLines) {
  int kept = keptLines(layout, maxLines);
  // When nothing is cut, the whole layout's extents answer without walking its lines.
  if (kept == layout->get_line_count()) return pixels(layout->get_logical_extents().get_height());
  PangoLayoutIter* iter = pango_layout_get_iter(layout->gobj());
  int bottom = 0;
  for (int line = 0; line < kept; ++line) {
    int y0 = 0, y1 = 0;
    pango_layout_iter_get_line_yrange(iter, &y0, &y1);
    // Ranges run from the layout's top, so the last kept line's lower edge is the height itself,
    // not a sum.
    bottom = y1;
    if (!pango_layout_iter_next_line(iter)) break;
  }
  pango_layout_iter_free(iter);
  return pixels(bottom);
}

}  // namespace

bool isSafeLinkScheme(std::string_view address) {
  return startsWithNoCase(address, "https://") || startsWithNoCase(address, "http://") ||
         startsWithNoCase(address, "mailto:");
}

RichLayout layoutRichText(const Glib::RefPtr<Pango::Context>& context, const std::vector<InlinePiece>& pieces,
                          const Pango::FontDescription& baseFont, const TextStyle& style, const LayoutLimits& limits) {
  RichLayout out;
  out.layout = Pango::Layout::create(context);
  Pango::FontDescription font = baseFont;
  // An absolute size is in Pango units of device pixels, not points, so 14 becomes 14336 whatever
  // the screen's resolution.
  if (style.fontSize) font.set_absolute_size(*style.fontSize * PANGO_SCALE);
  if (style.bold) font.set_weight(*style.bold ? Pango::WEIGHT_BOLD : Pango::WEIGHT_NORMAL);
  out.layout->set_font_description(font);

  // The middle of the text: half-way between the font's ascent and descent.
  Pango::FontMetrics metrics = context->get_metrics(font);
  // Relative to the baseline, where negative is up: an ascent of 12 px and a descent of 4 px give
  // -4 px.
  const int middle = (metrics.get_descent() - metrics.get_ascent()) / 2;

  std::string text;
  PangoAttrList* attrs = pango_attr_list_new();
  if (style.color) {
    const Gdk::RGBA& c = *style.color;
    // Inserted first and over an open-ended range, since the text's final length is not known yet.
    addAttr(attrs, pango_attr_foreground_new(guint16(c.get_red_u()), guint16(c.get_green_u()), guint16(c.get_blue_u())),
            0, G_MAXINT);
  }
  for (std::size_t index = 0; index < pieces.size(); ++index) {
    const int start = int(text.size());
    if (const auto* run = std::get_if<TextRun>(&pieces[index])) {
      text += validText(run->text);
      // Measured after validation, which can lengthen the text: "a" plus one bad byte grows from 2
      // bytes to 4. Offsets taken from the raw run would shift every later range.
      const int end = int(text.size());
      // An empty run adds no bytes, so it gets no attributes and no link range.
      if (end == start) continue;
      if (run->bold) addAttr(attrs, pango_attr_weight_new(PANGO_WEIGHT_BOLD), start, end);
      if (run->italic) addAttr(attrs, pango_attr_style_new(PANGO_STYLE_ITALIC), start, end);
      if (run->monospace) addAttr(attrs, pango_attr_family_new("monospace"), start, end);
      if (run->strikethrough) addAttr(attrs, pango_attr_strikethrough_new(TRUE), start, end);
      // A link that fails this test gets neither underline nor range, so linkAt can never return
      // it.
      if (!run->link.empty() && isSafeLinkScheme(run->link)) {
        addAttr(attrs, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE), start, end);
        out.links.push_back(LinkRange{start, end, run->link});
      }
    } else {
      const auto& holder = std::get<InlinePlaceholder>(pieces[index]);
      text += kObject;
      const int h = units(holder.height);
      // Centred on `middle`: with -4 px and a height of 16 px, the drawing spans -12 to 4 px
      // around the baseline. The ink rectangle is the drawing itself; the logical one adds both
      // margins and sets how far the line advances.
      PangoRectangle ink{units(holder.marginX), middle - h / 2, units(holder.width), h};
      PangoRectangle logical{0, middle - h / 2, units(holder.width + 2 * holder.marginX), h};
      addAttr(attrs, pango_attr_shape_new(&ink, &logical), start, int(text.size()));
      out.placeholderIndexes.emplace_back(start, index);
    }
  }
  out.layout->set_text(text);
  pango_layout_set_attributes(out.layout->gobj(), attrs);
  // The layout holds its own reference to the list, so this only gives up the local one.
  pango_attr_list_unref(attrs);

  if (limits.width >= 0) {
    out.layout->set_width(limits.width * PANGO_SCALE);
    out.layout->set_wrap(Pango::WRAP_WORD_CHAR);
    if (limits.maxLines && limits.ellipsize) {
      out.layout->set_ellipsize(Pango::ELLIPSIZE_END);
      // A negative height is a number of lines for each paragraph, not for the layout. Text with
      // line breaks can therefore still exceed the limit, which is why keptHeight counts lines
      // again.
      out.layout->set_height(-std::max(*limits.maxLines, 1));
    }
  }
  // Without a width nothing wraps, but line breaks in the text would still start new lines; this
  // mode keeps them on the one line.
  if (limits.maxLines && *limits.maxLines == 1 && limits.width < 0) out.layout->set_single_paragraph_mode(true);
  return out;
}

// Walks the laid-out runs and matches their glyphs to the recorded byte indexes, so positions
// reflect wrapping and ellipsis.
std::vector<PlacedPlaceholder> RichLayout::placeholders() const {
  std::vector<PlacedPlaceholder> placed;
  if (!layout || placeholderIndexes.empty()) return placed;
  PangoLayoutIter* iter = pango_layout_get_iter(layout->gobj());
  do {
    PangoLayoutRun* run = pango_layout_iter_get_run_readonly(iter);
    // The iterator gives a null run at the end of each line. `continue` still evaluates the loop's
    // condition, which moves to the next run.
    if (!run) continue;
    const PangoAttrShape* shape = nullptr;
    for (GSList* a = run->item->analysis.extra_attrs; a; a = a->next) {
      auto* attr = static_cast<PangoAttribute*>(a->data);
      if (attr->klass->type == PANGO_ATTR_SHAPE) shape = reinterpret_cast<const PangoAttrShape*>(attr);
    }
    if (!shape) continue;
    PangoRectangle logical;
    pango_layout_iter_get_run_extents(iter, nullptr, &logical);
    const int baseline = pango_layout_iter_get_baseline(iter);
    int x = logical.x;
    for (int g = 0; g < run->glyphs->num_glyphs; ++g) {
      // Cluster offsets count from the item's start: an item at byte 6 with clusters 0 and 3
      // covers two neighbouring placeholders, at bytes 6 and 9, since U+FFFC takes three bytes.
      const int byte = run->item->offset + run->glyphs->log_clusters[g];
      const int advance = run->glyphs->glyphs[g].geometry.width;
      auto found = std::find_if(placeholderIndexes.begin(), placeholderIndexes.end(),
                                [byte](const auto& p) { return p.first == byte; });
      if (found != placeholderIndexes.end()) {
        // Every glyph of a shaped run carries the same shape: its own rectangles.
        placed.push_back(PlacedPlaceholder{found->second, pixels(x + shape->ink_rect.x),
                                           pixels(baseline + shape->ink_rect.y), pixels(shape->ink_rect.width),
                                           pixels(shape->ink_rect.height)});
      }
      // Advances by the logical width, margins included, so the next glyph starts after this one's
      // right margin.
      x += advance;
    }
  } while (pango_layout_iter_next_run(iter));
  pango_layout_iter_free(iter);
  return placed;
}

const LinkRange* RichLayout::linkAt(double x, double y) const {
  if (!layout || links.empty()) return nullptr;
  int index = 0, trailing = 0;
  // Fails when the point lies outside the text, for example past a short line's end, so blank
  // space beside a link does not count as the link.
  if (!pango_layout_xy_to_index(layout->gobj(), units(x), units(y), &index, &trailing)) return nullptr;
  for (const LinkRange& link : links)
    if (index >= link.start && index < link.end) return &link;
  return nullptr;
}

// --- The widget ----------------------------------------------------------------------------------

RichText::RichText(std::vector<InlinePiece> pieces, TextStyle style, std::optional<int> maxLines, bool ellipsize)
    : _pieces(std::move(pieces)), _style(std::move(style)), _maxLines(maxLines), _ellipsize(ellipsize) {
  set_name("brelo-rich-text");
  // A drawing area does not receive these events unless it asks for them.
  add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK | Gdk::POINTER_MOTION_MASK | Gdk::LEAVE_NOTIFY_MASK);
}

void RichText::setPieces(std::vector<InlinePiece> pieces) {
  _pieces = std::move(pieces);
  changed();
}

void RichText::setStyle(TextStyle style) {
  _style = std::move(style);
  changed();
}

void RichText::setMaxLines(std::optional<int> maxLines, bool ellipsize) {
  _maxLines = maxLines;
  _ellipsize = ellipsize;
  changed();
}

// Joins the runs' original bytes, not the validated ones, so offsets in the result need not match
// those of the layout.
std::string RichText::plainText() const {
  std::string text;
  for (const InlinePiece& piece : _pieces) {
    if (const auto* run = std::get_if<TextRun>(&piece))
      text += run->text;
    else
      text += std::get<InlinePlaceholder>(piece).altText;
  }
  return text;
}

void RichText::changed() {
  _layout.reset();
  queue_resize();
  queue_draw();
}

// Leaves the cache alone, so the sizing methods can try any width. The cast lets a const method
// hand over a non-const Pango context.
RichLayout RichText::build(int width) const {
  auto* self = const_cast<RichText*>(this);
  Pango::FontDescription font = self->get_style_context()->get_font(self->get_style_context()->get_state());
  LayoutLimits limits{width, _maxLines, _ellipsize};
  return layoutRichText(self->get_pango_context(), _pieces, font, _style, limits);
}

// The reference holds until changed() or a call at another width replaces the layout; don't keep
// it across either.
const RichLayout& RichText::layout() {
  // GTK reports a width of 1 before the first allocation, so an unmapped widget at that width is
  // laid out unwrapped.
  const int width = get_allocated_width() > 1 || get_mapped() ? get_allocated_width() : -1;
  if (!_layout || _layoutWidth != width) {
    _layout = build(width);
    _layoutWidth = width;
  }
  return *_layout;
}

Gtk::SizeRequestMode RichText::get_request_mode_vfunc() const { return Gtk::SIZE_REQUEST_HEIGHT_FOR_WIDTH; }

// Natural width is that of the unwrapped text; the minimum never exceeds it.
void RichText::get_preferred_width_vfunc(int& minimum, int& natural) const {
  RichLayout whole = build(-1);
  natural = int(std::ceil(pixels(whole.layout->get_logical_extents().get_width())));
  // With a limit on lines the text can always shrink to its ellipsis; otherwise to its widest
  // unbreakable piece, which Pango gives at the width of one pixel.
  minimum = _maxLines && _ellipsize ? std::min(natural, 1) : natural;
  if (!(_maxLines && _ellipsize)) {
    RichLayout narrow = build(1);
    minimum = std::min(natural, int(std::ceil(pixels(narrow.layout->get_logical_extents().get_width()))));
  }
}

void RichText::get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const {
  RichLayout built = build(width);
  // Both are equal because text at a given width cannot be squeezed in height.
  minimum = natural = int(std::ceil(keptHeight(built.layout, _maxLines)));
}

void RichText::get_preferred_height_vfunc(int& minimum, int& natural) const {
  int minWidth = 0, naturalWidth = 0;
  get_preferred_width_vfunc(minWidth, naturalWidth);
  get_preferred_height_for_width_vfunc(naturalWidth, minimum, natural);
}

// The height is ignored: this widget trades height for width, not the reverse.
void RichText::get_preferred_width_for_height_vfunc(int, int& minimum, int& natural) const {
  get_preferred_width_vfunc(minimum, natural);
}

void RichText::on_size_allocate(Gtk::Allocation& allocation) {
  Gtk::DrawingArea::on_size_allocate(allocation);
  if (_layoutWidth != allocation.get_width()) _layout.reset();
}

void RichText::on_style_updated() {
  Gtk::DrawingArea::on_style_updated();
  changed();
}

bool RichText::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const RichLayout& built = layout();
  const double height = keptHeight(built.layout, _maxLines);
  cr->save();
  // Without an ellipsis the layout still holds the lines beyond the limit; this clip hides them.
  cr->rectangle(0, 0, get_allocated_width(), height);
  cr->clip();
  auto context = get_style_context();
  // A colour set in the style is already an attribute of the layout; otherwise the glyphs take the
  // cairo source, here the theme's colour.
  if (!_style.color) Gdk::Cairo::set_source_rgba(cr, context->get_color(context->get_state()));
  pango_cairo_show_layout(cr->cobj(), built.layout->gobj());
  for (const PlacedPlaceholder& placed : built.placeholders()) {
    // Starts below the last kept line, so nothing of it would show.
    if (placed.y >= height) continue;
    const auto& holder = std::get<InlinePlaceholder>(_pieces[placed.piece]);
    if (!holder.paint) continue;
    cr->save();
    // Moves the origin to the drawing's corner; the save and restore keep one painter's changes
    // from reaching the next.
    cr->translate(placed.x, placed.y);
    holder.paint(cr, placed.width, placed.height);
    cr->restore();
  }
  cr->restore();
  return true;
}

void RichText::updateCursor(const LinkRange* link) {
  const bool hand = link != nullptr;
  // Without a window the flag stays as it was, so the cursor is set on a later motion once there
  // is one.
  if (hand == _handCursor || !get_window()) return;
  _handCursor = hand;
  get_window()->set_cursor(hand ? Gdk::Cursor::create(get_display(), "pointer") : Glib::RefPtr<Gdk::Cursor>());
}

bool RichText::on_button_press_event(GdkEventButton* event) {
  if (event->button != GDK_BUTTON_PRIMARY || event->type != GDK_BUTTON_PRESS) return false;
  const LinkRange* link = layout().linkAt(event->x, event->y);
  // Keeps the address, not the pointer, since the layout may be rebuilt before the release. A
  // press elsewhere clears it.
  _pressedLink = link ? link->address : std::string();
  // Presses outside links go to what lies below.
  return link != nullptr;
}

bool RichText::on_button_release_event(GdkEventButton* event) {
  if (event->button != GDK_BUTTON_PRIMARY || _pressedLink.empty()) return false;
  const LinkRange* link = layout().linkAt(event->x, event->y);
  std::string address = std::move(_pressedLink);
  // A moved-from string has no specified content, and a leftover address would make the next
  // release look like a click.
  _pressedLink.clear();
  // Releasing off the link cancels the click, but the event is still consumed because its press
  // was.
  if (!link || link->address != address) return true;
  // With no handler connected the signal returns false, so the desktop opens the address.
  if (!_linkActivated.emit(address)) {
    auto* toplevel = dynamic_cast<Gtk::Window*>(get_toplevel());
    GError* error = nullptr;
    gtk_show_uri_on_window(toplevel ? toplevel->gobj() : nullptr, address.c_str(), event->time, &error);
    if (error) {
      g_warning("Lien non ouvert : %s", error->message);
      g_error_free(error);
    }
  }
  return true;
}

bool RichText::on_motion_notify_event(GdkEventMotion* event) {
  updateCursor(layout().linkAt(event->x, event->y));
  return false;
}

bool RichText::on_leave_notify_event(GdkEventCrossing*) {
  updateCursor(nullptr);
  return false;
}

}  // namespace brelo::kit
