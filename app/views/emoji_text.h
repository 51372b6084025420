#pragma once
// Emoji text: the flag of Texas (U+1F3F4 and the tags u, s, t, x, cancel) is drawn by the
// program, since the desktop's emoji fonts draw a black flag in its place; every other text is
// left to the text renderer.

#include <gtkmm/box.h>
#include <gtkmm/drawingarea.h>
#include <gtkmm/label.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/rich_text.h"

namespace brelo {

// The sequence as UTF-8.
extern const std::string_view kTexasFlagSequence;

// The flag's place in a line of text of `fontSize` logical pixels: the drawing's size and the
// margin on each side (none above or below).
struct TexasFlagSize {
  double width = 0;
  double height = 0;
  double marginX = 0;
};
TexasFlagSize texasFlagSize(double fontSize);

// Draws the flag filling `width` × `height` from the origin.
void paintTexasFlag(const Cairo::RefPtr<Cairo::Context>& cr, double width, double height);

// The text cut at every flag: text pieces (never empty) and flag placeholders on the middle of
// the line, in order. A text without the flag is one text piece.
std::vector<kit::InlinePiece> emojiSpans(std::string_view text, double fontSize);

// The flag as a view of its own, sized for text of `fontSize`.
class TexasFlag : public Gtk::DrawingArea {
 public:
  explicit TexasFlag(double fontSize);
  double fontSize() const { return _fontSize; }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  double _fontSize;
};

// A text view: rich text with the flags drawn when the text holds one, else a plain label;
// both with the style, the number of lines and the overflow given.
class EmojiText : public Gtk::Box {
 public:
  // `overflow`: how the text is cut past `maxLines` (ellipsis or clip); none: ellipsis when
  // lines are limited.
  explicit EmojiText(std::string text = {}, kit::TextStyle style = {}, std::optional<int> maxLines = std::nullopt,
                     std::optional<Pango::EllipsizeMode> overflow = std::nullopt);

  void setText(std::string text);
  const std::string& text() const { return _text; }
  // The view showing the text now: the label, or the rich text when the text holds a flag.
  bool showsRichText() const { return _rich != nullptr; }
  Gtk::Label* label() { return _label.get(); }
  kit::RichText* richText() { return _rich.get(); }
  // The font size of the flags: the style's, else the widget's own text, else 14.
  double fontSize();

 protected:
  void on_style_updated() override;

 private:
  // Shows the text in the label or the rich text, whichever it needs.
  void present();

  std::string _text;
  kit::TextStyle _style;
  std::optional<int> _maxLines;
  std::optional<Pango::EllipsizeMode> _overflow;
  std::unique_ptr<Gtk::Label> _label;
  std::unique_ptr<kit::RichText> _rich;
};

}  // namespace brelo
