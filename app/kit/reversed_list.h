#pragma once
// A long list of rows of any height, anchored at its bottom: row 0 is the newest, drawn at the
// bottom, and the scroll offset is the distance from that newest end (0: the newest row in
// view). Only the rows in view exist as widgets; each is built by the caller when it comes into
// view, measured for the list's width, and destroyed when it leaves, so memory stays flat
// however far the list is scrolled. Heights measured are kept by row key; rows never measured
// count with the mean of the measured ones.
//
//   kit::ReversedList list({.count = [&] { return rows.size(); },
//                           .key = [&](std::size_t i) { return rows[i].id; },
//                           .stamp = [&](std::size_t i) { return rows[i].revision; },
//                           .build = [&](std::size_t i) { return makeRow(rows[i]); }});
//   list.reload();   // after the rows changed
//
// The view stays still while rows change: rows added at the newest end push the view up only
// when it sits at the newest end; rows added at the oldest end, and rows whose measured height
// differs from the estimate, never move the rows in view.
//
// Scrolling moves the window the rows are drawn in, not the rows: a row keeps its place in that
// window from the moment it is built, so a scrolled frame neither allocates nor measures the
// rows already in view, and only the rows coming into view cost anything.

#include <gtkmm.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kit/curves.h"
#include "kit/notifier.h"
#include "kit/task.h"

namespace brelo::kit {

class AnimationController;

class ReversedList : public Gtk::Box {
 public:
  struct Source {
    std::function<std::size_t()> count;
    // A stable identity of row i (rows move between indexes as rows are added).
    std::function<std::string(std::size_t)> key;
    // Changes when row i must be built again (its content changed); may be null.
    std::function<std::uint64_t(std::size_t)> stamp;
    std::function<std::unique_ptr<Gtk::Widget>(std::size_t)> build;
  };

  explicit ReversedList(Source source, int estimatedRowHeight = 56, int paddingTop = 0, int paddingBottom = 0);
  ~ReversedList() override;

  // The rows changed: reads the count and the keys again, keeps the view where it was, builds
  // again the rows in view whose stamp changed.
  void reload();
  // Builds every row in view again.
  void refresh();

  // Distance from the newest end, in pixels; the largest it can be (estimated).
  double offset() const { return _offset; }
  double maxOffset() const;
  double viewHeight() const;
  // Moves the view at once.
  void jumpTo(double offset);
  // Animates the offset over `durationMs` on the frame clock (Cancelled when replaced).
  Task<void> animateTo(double offset, int durationMs, Curve curve);
  // The offset that shows row `index` a little above the bottom edge (estimated for rows not
  // measured yet); and the distance from the current offset to it.
  double offsetOf(std::size_t index) const;
  // Animates to row `index` over a duration chosen from the distance by `duration`, then
  // corrects the last pixels once the rows on the way are measured.
  Task<void> animateToIndex(std::size_t index, std::function<int(double distance)> duration, Curve curve);

  // Builds ahead, in idle time between frames, the rows within `pixels` beyond either edge of
  // the view (at most `rows` on each side), measured, placed and allocated, so that the frame
  // that scrolls them into view finds them ready. Rows further away are destroyed as before.
  // 0 (the default): only the rows in view exist.
  void setBuildAhead(int pixels, std::size_t rows);

  // The rows in view, [first, last): first is the newest (lowest index) in view.
  std::pair<std::size_t, std::size_t> visibleRange() const { return _shown; }
  // Every row widget that exists, in view or built ahead.
  std::size_t builtRows() const { return _built.size(); }
  // Rows built since the list was made: all of them, and those built ahead between frames.
  std::size_t rowsBuiltInAll() const { return _buildCount; }
  std::size_t rowsBuiltAhead() const { return _aheadCount; }
  // The widget of row `index` when it is built.
  Gtk::Widget* rowWidget(std::size_t index) const;
  // Every move of the view: scrolling, animations and jumps (not the rows' own changes).
  sigc::signal<void>& signalScrolled() { return _scrolled; }
  sigc::signal<void>& signalVisibleRowsChanged() { return _visibleChanged; }

 protected:
  void on_realize() override;
  void on_unrealize() override;

 private:
  struct Built {
    std::unique_ptr<Gtk::Widget> widget;
    std::uint64_t stamp = 0;
    bool placed = false;
    int y = 0;  // its top in the content window
  };
  void layoutRows();
  // The rows kept around the view [first, last): the view and the rows built ahead of it.
  std::pair<std::size_t, std::size_t> band(std::size_t first, std::size_t last) const;
  void placeRows(std::size_t first, std::size_t last, std::size_t viewFirst, std::size_t viewLast);
  // Measures a row for the width; true when its height changed.
  bool measure(std::size_t index, const Built& row);
  // Builds the nearest missing row around the view; false when none is missing.
  bool buildAheadOnce();
  void removeBuilt(std::unordered_map<std::string, Built>::iterator it);
  void placeOnce();
  void ensureSums() const;
  double heightOf(std::size_t index) const;
  double bottomOf(std::size_t index) const;  // content coordinate of a row's bottom edge
  double totalHeight() const;
  std::size_t firstRowReaching(double y) const;  // lowest index whose top is above y
  void setOffset(double offset, bool fromUser);
  void syncScrollbar();
  bool onScroll(GdkEventScroll* event);
  std::uint64_t stampOf(std::size_t index) const;

  Source _source;
  int _estimate;
  int _padTop;
  int _padBottom;
  std::size_t _count = 0;
  std::vector<std::string> _keys;
  std::unordered_map<std::string, std::size_t> _indexOf;
  std::unordered_map<std::string, int> _measured;  // key → height at `_width`
  std::vector<int> _heights;                        // per row, -1 when not measured
  mutable std::vector<double> _sums;                // _sums[i] = bottom of row i
  mutable bool _sumsDirty = true;
  double _meanHeight = 0;
  double _measuredTotal = 0;
  std::size_t _measuredCount = 0;
  std::unordered_map<std::string, Built> _built;
  double _offset = 0;
  int _width = 0;
  int _height = 0;
  bool _laying = false;
  int _aheadPixels = 0;
  std::size_t _aheadRows = 0;
  int _direction = 1;  // the last move: +1 towards the oldest rows, -1 towards the newest
  sigc::connection _buildAhead;
  // Right after each painted frame, a burst of rows built ahead (a few milliseconds at most),
  // before the main loop's other work can take the time until the next frame.
  sigc::connection _burst;
  GdkFrameClock* _clock = nullptr;
  gulong _afterPaint = 0;
  std::size_t _buildCount = 0;
  std::size_t _aheadCount = 0;
  bool _syncing = false;
  std::pair<std::size_t, std::size_t> _shown{0, 0};
  // The rows' window: `_content` is its scroll position, moved by the offset.
  Glib::RefPtr<Gtk::Adjustment> _content;
  Gtk::Layout _layout;
  Glib::RefPtr<Gtk::Adjustment> _adjustment;
  Gtk::Scrollbar _scrollbar;
  std::unique_ptr<AnimationController> _animation;
  ListenerHandle _animationFrames;
  sigc::connection _reallocate;
  sigc::signal<void> _scrolled;
  sigc::signal<void> _visibleChanged;
};

}  // namespace brelo::kit
