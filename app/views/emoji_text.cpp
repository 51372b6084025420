/*
 * Finds the Texas flag sequence in a text and replaces it with a drawing, leaving the rest to
 * ordinary text widgets. emojiSpans() cuts the text into runs and placeholders that carry
 * paintTexasFlag() as their painter, and texasFlagSize() gives the proportions to both the inline
 * flag and the TexasFlag widget. EmojiText::present() chooses between a plain label and rich text
 * each time the text changes, and holds at most one of the two afterwards.
 */
#include "views/emoji_text.h"

#include <gtkmm.h>

#include <cmath>

namespace brelo {

// Six code points of four bytes each, 24 bytes in all, matched as a whole: a black flag with other
// tags stays text.
const std::string_view kTexasFlagSequence =
    "\xF0\x9F\x8F\xB4"   // U+1F3F4 waving black flag
    "\xF3\xA0\x81\xB5"   // U+E0075 tag u
    "\xF3\xA0\x81\xB3"   // U+E0073 tag s
    "\xF3\xA0\x81\xB4"   // U+E0074 tag t
    "\xF3\xA0\x81\xB8"   // U+E0078 tag x
    "\xF3\xA0\x81\xBF";  // U+E007F cancel tag

namespace {

void roundedRect(const Cairo::RefPtr<Cairo::Context>& cr, double x, double y, double w, double h, double r) {
  // Without a new subpath, Cairo would draw a line from the current point to the first arc. The
  // sides need no calls, since each arc is joined to the one before.
  cr->begin_new_sub_path();
  cr->arc(x + w - r, y + r, r, -M_PI / 2, 0);
  cr->arc(x + w - r, y + h - r, r, 0, M_PI / 2);
  cr->arc(x + r, y + h - r, r, M_PI / 2, M_PI);
  cr->arc(x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cr->close_path();
}

void fill(const Cairo::RefPtr<Cairo::Context>& cr, int rgb) {
  // The colour is packed as 0xRRGGBB: 0xBF0A30 gives 191, 10 and 48, each divided by 255.
  cr->set_source_rgb(((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0);
  cr->fill();
}

// The widget's own text size in logical pixels; 0 when it has none.
double widgetFontSize(Gtk::Widget& widget) {
  auto context = widget.get_style_context();
  Pango::FontDescription font = context->get_font(context->get_state());
  const double size = double(font.get_size()) / PANGO_SCALE;
  if (size <= 0) return 0;
  // An absolute size is in pixels already; otherwise it is in points, 72 to the inch, and 11
  // points at 96 dpi make about 14.67 pixels.
  if (font.get_size_is_absolute()) return size;
  double dpi = 96;
  if (auto screen = widget.get_screen()) {
    const double resolution = screen->get_resolution();
    if (resolution > 0) dpi = resolution;
  }
  return size * dpi / 72.0;
}

}  // namespace

TexasFlagSize texasFlagSize(double fontSize) {
  // Text of 14 gives a flag of 18.2 by about 12.13 with side margins of 1.12. The 3:2 ratio
  // matches the 30 × 20 grid of the painter, so the star is not distorted.
  const double width = 1.3 * fontSize;
  return TexasFlagSize{width, width * 2.0 / 3.0, 0.08 * fontSize};
}

void paintTexasFlag(const Cairo::RefPtr<Cairo::Context>& cr, double width, double height) {
  cr->save();
  // From here on all coordinates are on a 30 × 20 grid. The fields are painted over one another,
  // so their order matters: red everywhere first, then white, the blue band and the star on it.
  cr->scale(width / 30.0, height / 20.0);
  // The red field.
  roundedRect(cr, 0, 0, 30, 20, 2);
  fill(cr, 0xBF0A30);
  // The white field, upper right.
  cr->move_to(10, 0);
  cr->line_to(28, 0);
  // The corner is rounded again with the radius of the red field, or white would stick out past
  // it.
  cr->arc(28, 2, 2, -M_PI / 2, 0);
  cr->line_to(30, 10);
  cr->line_to(10, 10);
  cr->close_path();
  fill(cr, 0xFFFFFF);
  // The hoist band.
  cr->move_to(2, 0);
  cr->line_to(10, 0);
  cr->line_to(10, 20);
  cr->line_to(2, 20);
  cr->arc(2, 18, 2, M_PI / 2, M_PI);
  cr->line_to(0, 2);
  cr->arc(2, 2, 2, M_PI, 3 * M_PI / 2);
  cr->close_path();
  fill(cr, 0x002868);
  // The star.
  static constexpr double kStar[][2] = {{5, 6.4},     {5.81, 8.88},  {8.42, 8.89}, {6.31, 10.43}, {7.12, 12.91},
                                        {5, 11.38},   {2.88, 12.91}, {3.69, 10.43}, {1.58, 8.89}, {4.19, 8.88}};
  // Ten points, outer and inner by turns, around the middle of the band at x = 5.
  cr->move_to(kStar[0][0], kStar[0][1]);
  for (std::size_t i = 1; i < std::size(kStar); ++i) cr->line_to(kStar[i][0], kStar[i][1]);
  cr->close_path();
  fill(cr, 0xFFFFFF);
  // The outline.
  roundedRect(cr, 0.25, 0.25, 29.5, 19.5, 1.8);
  // The rectangle is set in by 0.25, half the line width, so the stroke stays inside the grid.
  cr->set_source_rgba(0, 0, 0, 0.18);
  cr->set_line_width(0.5);
  cr->stroke();
  cr->restore();
}

// "a", a flag and "b" give text, flag, text. Two flags in a row give two placeholders with nothing
// between them, and a flag at the end leaves no empty run after it.
std::vector<kit::InlinePiece> emojiSpans(std::string_view text, double fontSize) {
  std::vector<kit::InlinePiece> pieces;
  const TexasFlagSize size = texasFlagSize(fontSize);
  std::size_t from = 0;
  while (true) {
    const std::size_t at = text.find(kTexasFlagSequence, from);
    const std::string_view part = text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from);
    // An empty part is kept only when nothing else came out, so an empty text still gives one
    // piece, an empty run.
    if (!part.empty() || (at == std::string_view::npos && pieces.empty())) {
      kit::TextRun run;
      run.text = std::string(part);
      pieces.emplace_back(std::move(run));
    }
    if (at == std::string_view::npos) break;
    kit::InlinePlaceholder flag;
    flag.width = size.width;
    flag.height = size.height;
    flag.marginX = size.marginX;
    flag.paint = paintTexasFlag;
    // Keeps the original characters with the drawing that stands in for them.
    flag.altText = std::string(kTexasFlagSequence);
    pieces.emplace_back(std::move(flag));
    from = at + kTexasFlagSequence.size();
  }
  return pieces;
}

TexasFlag::TexasFlag(double fontSize) : _fontSize(fontSize) {
  set_name("brelo-texas-flag");
  const TexasFlagSize size = texasFlagSize(fontSize);
  // Rounded up so that the drawing is not cut: text of 14 asks for 21 × 13 pixels.
  set_size_request(int(std::ceil(size.width + 2 * size.marginX)), int(std::ceil(size.height)));
}

bool TexasFlag::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const TexasFlagSize size = texasFlagSize(_fontSize);
  cr->translate(size.marginX, (get_allocated_height() - size.height) / 2);
  paintTexasFlag(cr, size.width, size.height);
  return true;
}

EmojiText::EmojiText(std::string text, kit::TextStyle style, std::optional<int> maxLines,
                     std::optional<Pango::EllipsizeMode> overflow)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL), _text(std::move(text)), _style(std::move(style)), _maxLines(maxLines),
      _overflow(overflow) {
  set_name("brelo-emoji-text");
  present();
  Gtk::Box::show();
}

double EmojiText::fontSize() {
  if (_style.fontSize) return *_style.fontSize;
  const double own = widgetFontSize(*this);
  // The fallback keeps a flag from being drawn with no size.
  return own > 0 ? own : 14.0;
}

void EmojiText::setText(std::string text) {
  _text = std::move(text);
  present();
}

// Inline flags have fixed sizes and must be rebuilt when the inherited font changes. A style with
// its own font size is unaffected, and the label follows the CSS by itself.
void EmojiText::on_style_updated() {
  Gtk::Box::on_style_updated();
  // The flags follow the size of the surrounding text.
  if (_rich && !_style.fontSize) present();
}

// The style and the line limits are applied only when a child is created, which suffices because
// they do not change after construction. A later text of the same sort just replaces the content.
void EmojiText::present() {
  const bool ellipsize = !_overflow || *_overflow != Pango::ELLIPSIZE_NONE;
  if (_text.find(kTexasFlagSequence) != std::string::npos) {
    auto pieces = emojiSpans(_text, fontSize());
    // The child is taken out of the box before it is destroyed, and the same goes for the rich
    // text below.
    if (_label) {
      remove(*_label);
      _label.reset();
    }
    if (!_rich) {
      _rich = std::make_unique<kit::RichText>(std::move(pieces), _style, _maxLines, ellipsize);
      _rich->set_hexpand(true);
      pack_start(*_rich, Gtk::PACK_EXPAND_WIDGET);
      _rich->show();
    } else {
      _rich->setPieces(std::move(pieces));
    }
    return;
  }
  if (_rich) {
    remove(*_rich);
    _rich.reset();
  }
  if (!_label) {
    _label = std::make_unique<Gtk::Label>();
    _label->set_xalign(0);
    Pango::AttrList attrs;
    if (_style.fontSize) {
      // Pango counts in units of 1/1024, so 14.5 pixels become 14848.
      auto size = Pango::Attribute::create_attr_size_absolute(int(std::lround(*_style.fontSize * PANGO_SCALE)));
      attrs.insert(size);
    }
    if (_style.bold) {
      auto weight = Pango::Attribute::create_attr_weight(*_style.bold ? Pango::WEIGHT_BOLD : Pango::WEIGHT_NORMAL);
      attrs.insert(weight);
    }
    if (_style.color) {
      const Gdk::RGBA& c = *_style.color;
      auto color = Pango::Attribute::create_attr_foreground(c.get_red_u(), c.get_green_u(), c.get_blue_u());
      attrs.insert(color);
    }
    _label->set_attributes(attrs);
    if (_maxLines) {
      // Without a given overflow, a limited label ends in an ellipsis.
      _label->set_ellipsize(_overflow.value_or(Pango::ELLIPSIZE_END));
      if (*_maxLines == 1) {
        _label->set_single_line_mode(true);
      } else {
        _label->set_line_wrap(true);
        // Breaks between words where possible, and inside a word that is longer than the line.
        _label->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
        _label->set_lines(*_maxLines);
      }
    } else {
      _label->set_line_wrap(true);
      _label->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
    }
    pack_start(*_label, Gtk::PACK_EXPAND_WIDGET);
    _label->show();
  }
  _label->set_text(_text);
}

}  // namespace brelo
