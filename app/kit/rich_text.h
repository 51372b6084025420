#pragma once
// Rich text: one paragraph made of inline pieces — text runs (bold, italic, monospace, struck,
// links) and placeholders, small drawings that stand in the line like a character (a flag, a
// custom emoji) and sit on the middle of the line. Wraps to its width, stops at a number of
// lines with an ellipsis, and opens links only of safe schemes.
//
// The layout is built by `layoutRichText`, which needs only a Pango context, so its rules are
// tested without a display; `RichText` is the widget that sizes, draws and clicks it.

#include <gtkmm/drawingarea.h>
#include <pangomm/layout.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brelo::kit {

struct TextRun {
  std::string text;
  // The link's address; "" for plain text. A link of an unsafe scheme is shown as plain text.
  std::string link;
  bool bold = false;
  bool italic = false;
  bool monospace = false;
  bool strikethrough = false;
};

// A drawing of `width` × `height` logical pixels, with `marginX` empty on each side, set on the
// middle of its line. `paint` draws it with the origin at its top left corner.
struct InlinePlaceholder {
  double width = 0;
  double height = 0;
  double marginX = 0;
  std::function<void(const Cairo::RefPtr<Cairo::Context>&, double width, double height)> paint;
  // What the placeholder stands for, in the text the view gives back (`plainText`).
  std::string altText;
};

using InlinePiece = std::variant<TextRun, InlinePlaceholder>;

// The style of the whole text; unset fields come from the widget's own style.
struct TextStyle {
  std::optional<double> fontSize;  // logical pixels
  std::optional<bool> bold;
  std::optional<Gdk::RGBA> color;
};

// Schemes a link may open: http, https and mailto (case-insensitive).
bool isSafeLinkScheme(std::string_view address);

// Where a placeholder landed, in logical pixels from the layout's top left corner (its drawing,
// without the margins). Placeholders cut away by the ellipsis are not listed.
struct PlacedPlaceholder {
  std::size_t piece = 0;  // index in the pieces
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

struct LinkRange {
  int start = 0;  // byte range in the layout's text
  int end = 0;
  std::string address;
};

struct RichLayout {
  Glib::RefPtr<Pango::Layout> layout;
  std::vector<LinkRange> links;
  std::vector<std::pair<int, std::size_t>> placeholderIndexes;  // byte index → piece
  std::vector<PlacedPlaceholder> placeholders() const;
  // The link under (x, y), in logical pixels of the layout; none elsewhere.
  const LinkRange* linkAt(double x, double y) const;
};

struct LayoutLimits {
  int width = -1;                    // pixels; -1: no wrapping
  std::optional<int> maxLines;       // none: all lines
  bool ellipsize = true;             // cut the last line with "…" rather than clip it
};

RichLayout layoutRichText(const Glib::RefPtr<Pango::Context>& context, const std::vector<InlinePiece>& pieces,
                          const Pango::FontDescription& baseFont, const TextStyle& style, const LayoutLimits& limits);

class RichText : public Gtk::DrawingArea {
 public:
  RichText(std::vector<InlinePiece> pieces = {}, TextStyle style = {}, std::optional<int> maxLines = std::nullopt,
           bool ellipsize = true);

  void setPieces(std::vector<InlinePiece> pieces);
  void setStyle(TextStyle style);
  void setMaxLines(std::optional<int> maxLines, bool ellipsize = true);
  const std::vector<InlinePiece>& pieces() const { return _pieces; }
  // The text with each placeholder's alt text in its place.
  std::string plainText() const;
  // The layout at the current width (built on demand; for drawing and tests).
  const RichLayout& layout();

  // Told with a safe link's address when it is clicked; a handler answers true when it opened
  // it. Unanswered, the desktop's handler of the address opens it.
  sigc::signal<bool(const std::string&)>& signalLinkActivated() { return _linkActivated; }

 protected:
  Gtk::SizeRequestMode get_request_mode_vfunc() const override;
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const override;
  void get_preferred_height_vfunc(int& minimum, int& natural) const override;
  void get_preferred_width_for_height_vfunc(int height, int& minimum, int& natural) const override;
  void on_size_allocate(Gtk::Allocation& allocation) override;
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  void on_style_updated() override;
  bool on_button_press_event(GdkEventButton* event) override;
  bool on_button_release_event(GdkEventButton* event) override;
  bool on_motion_notify_event(GdkEventMotion* event) override;
  bool on_leave_notify_event(GdkEventCrossing* event) override;

 private:
  RichLayout build(int width) const;
  void changed();
  void updateCursor(const LinkRange* link);

  std::vector<InlinePiece> _pieces;
  TextStyle _style;
  std::optional<int> _maxLines;
  bool _ellipsize = true;
  std::optional<RichLayout> _layout;
  int _layoutWidth = -2;
  std::string _pressedLink;
  bool _handCursor = false;
  sigc::signal<bool(const std::string&)> _linkActivated;
};

}  // namespace brelo::kit
