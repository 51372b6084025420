#include "kit/reversed_list.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "kit/animation.h"

namespace brelo::kit {
namespace {

// The height of the content window the rows are placed in. Rows are placed near its middle and
// stay where they were put while the view scrolls over them; after 2 million pixels of scrolling
// one way the rows in view are placed again around the middle.
constexpr int kContentHeight = 1 << 22;
// How long a burst of rows built ahead may take after a painted frame (a frame every 16 ms).
constexpr gint64 kBurstUs = 5000;

}  // namespace

ReversedList::ReversedList(Source source, int estimatedRowHeight, int paddingTop, int paddingBottom)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 0),
      _source(std::move(source)),
      _estimate(std::max(1, estimatedRowHeight)),
      _padTop(std::max(0, paddingTop)),
      _padBottom(std::max(0, paddingBottom)),
      _content(Gtk::Adjustment::create(0, 0, kContentHeight, 1, 1, 1)),
      _layout(Glib::RefPtr<Gtk::Adjustment>(), _content),
      _adjustment(Gtk::Adjustment::create(0, 0, 1, 1, 1, 1)),
      _scrollbar(_adjustment, Gtk::ORIENTATION_VERTICAL) {
  set_name("brelo-reversed-list");
  _layout.add_events(Gdk::SCROLL_MASK | Gdk::SMOOTH_SCROLL_MASK);
  _layout.signal_scroll_event().connect(sigc::mem_fun(*this, &ReversedList::onScroll), false);
  _layout.signal_size_allocate().connect([this](Gtk::Allocation& a) {
    const bool widthChanged = a.get_width() != _width;
    if (!widthChanged && a.get_height() == _height) return;
    _width = a.get_width();
    _height = a.get_height();
    _layout.set_size(static_cast<guint>(std::max(_width, 1)), kContentHeight);
    if (widthChanged) {
      // Heights depend on the width: measure again.
      _measured.clear();
      _measuredTotal = 0;
      _measuredCount = 0;
      std::fill(_heights.begin(), _heights.end(), -1);
      _sumsDirty = true;
      for (auto& [key, built] : _built) built.widget->set_size_request(_width, -1);
    }
    layoutRows();
    placeOnce();
  });
  _adjustment->signal_value_changed().connect([this] {
    if (_syncing) return;
    const double value = _adjustment->get_value();
    setOffset(totalHeight() - viewHeight() - value, true);
  });
  pack_start(_layout, Gtk::PACK_EXPAND_WIDGET);
  pack_start(_scrollbar, Gtk::PACK_SHRINK);
  _layout.show();
  _scrollbar.show();
}

ReversedList::~ReversedList() {
  _reallocate.disconnect();
  _buildAhead.disconnect();
  _burst.disconnect();
  if (_clock && _afterPaint) g_signal_handler_disconnect(_clock, _afterPaint);
  _animationFrames.reset();
  _animation.reset();
  for (auto& [key, built] : _built) _layout.remove(*built.widget);
}

std::uint64_t ReversedList::stampOf(std::size_t index) const { return _source.stamp ? _source.stamp(index) : 0; }

void ReversedList::reload() {
  // The row at the top of the view keeps its place on screen, unless the view sits at the newest
  // end, where it stays.
  std::optional<std::string> anchorKey;
  double anchorBottom = 0;
  if (_offset > 0 && _shown.second > _shown.first && _shown.second - 1 < _keys.size()) {
    ensureSums();
    anchorKey = _keys[_shown.second - 1];
    anchorBottom = _sums[_shown.second - 1];
  }
  const std::size_t count = _source.count ? _source.count() : 0;
  // Most reloads (receipts, a status) leave the rows where they were: the keys are compared
  // before anything is rebuilt.
  bool keysChanged = count != _count;
  for (std::size_t i = 0; i < count && !keysChanged; ++i) keysChanged = _source.key(i) != _keys[i];
  if (keysChanged) {
    _count = count;
    _keys.resize(_count);
    _indexOf.clear();
    _indexOf.reserve(_count);
    _heights.assign(_count, -1);
    for (std::size_t i = 0; i < _count; ++i) {
      _keys[i] = _source.key(i);
      _indexOf.emplace(_keys[i], i);
      if (auto it = _measured.find(_keys[i]); it != _measured.end()) _heights[i] = it->second;
    }
    _sumsDirty = true;
  }
  // Rows gone go; rows whose content changed are built again (by `layoutRows`, in view).
  for (auto it = _built.begin(); it != _built.end();) {
    auto index = _indexOf.find(it->first);
    if (index == _indexOf.end() || stampOf(index->second) != it->second.stamp) {
      auto gone = it++;
      removeBuilt(gone);
    } else {
      ++it;
    }
  }
  if (keysChanged && anchorKey) {
    if (auto it = _indexOf.find(*anchorKey); it != _indexOf.end()) {
      ensureSums();
      _offset += _sums[it->second] - anchorBottom;
    }
  }
  layoutRows();
}

void ReversedList::refresh() {
  for (auto& [key, built] : _built) _layout.remove(*built.widget);
  _built.clear();
  layoutRows();
}

void ReversedList::removeBuilt(std::unordered_map<std::string, Built>::iterator it) {
  _layout.remove(*it->second.widget);
  _built.erase(it);
}

void ReversedList::ensureSums() const {
  if (!_sumsDirty && _sums.size() == _count + 1) return;
  _sums.resize(_count + 1);
  double y = _padBottom;
  for (std::size_t i = 0; i < _count; ++i) {
    _sums[i] = y;
    y += heightOf(i);
  }
  _sums[_count] = y;
  _sumsDirty = false;
}

double ReversedList::heightOf(std::size_t index) const {
  if (index < _heights.size() && _heights[index] >= 0) return _heights[index];
  return _measuredCount ? _measuredTotal / static_cast<double>(_measuredCount) : _estimate;
}

double ReversedList::bottomOf(std::size_t index) const {
  ensureSums();
  return _sums[std::min(index, _count)];
}

double ReversedList::totalHeight() const {
  ensureSums();
  return _sums[_count] + _padTop;
}

double ReversedList::viewHeight() const { return std::max(0, _height); }

double ReversedList::maxOffset() const { return std::max(0.0, totalHeight() - viewHeight()); }

void ReversedList::jumpTo(double offset) {
  if (_animation) _animation->stop();
  setOffset(offset, false);
}

void ReversedList::setOffset(double offset, bool fromUser) {
  if (fromUser && _animation) _animation->stop();
  offset = std::clamp(offset, 0.0, maxOffset());
  if (offset == _offset) return;
  _direction = offset > _offset ? 1 : -1;
  _offset = offset;
  layoutRows();
  _scrolled.emit();
}

double ReversedList::offsetOf(std::size_t index) const {
  if (_count == 0) return 0;
  index = std::min(index, _count - 1);
  ensureSums();
  // The row's middle a third of the way up from the bottom edge.
  const double middle = _sums[index] + heightOf(index) / 2;
  return std::clamp(middle - viewHeight() / 3, 0.0, maxOffset());
}

Task<void> ReversedList::animateTo(double offset, int durationMs, Curve curve) {
  _animationFrames.reset();
  _animation = std::make_unique<AnimationController>(*this, std::chrono::milliseconds(std::max(1, durationMs)),
                                                     std::move(curve));
  const double from = _offset;
  const double to = std::clamp(offset, 0.0, maxOffset());
  AnimationController* animation = _animation.get();
  _animationFrames = animation->addListener([this, animation, from, to] {
    setOffset(from + (to - from) * animation->value(), false);
  });
  co_await animation->forward();
}

Task<void> ReversedList::animateToIndex(std::size_t index, std::function<int(double)> duration, Curve curve) {
  const double target = offsetOf(index);
  co_await animateTo(target, duration(std::abs(target - _offset)), std::move(curve));
  // The rows passed on the way are measured now: the last pixels of the estimate.
  const double exact = offsetOf(index);
  if (std::abs(exact - _offset) >= 1) setOffset(exact, false);
}

Gtk::Widget* ReversedList::rowWidget(std::size_t index) const {
  if (index >= _keys.size()) return nullptr;
  auto it = _built.find(_keys[index]);
  return it == _built.end() ? nullptr : it->second.widget.get();
}

void ReversedList::layoutRows() {
  if (_laying) return;
  _laying = true;
  const double page = viewHeight();
  std::size_t first = 0, last = 0;
  if (page > 0 && _width > 0 && _count > 0) {
    for (int pass = 0; pass < 6; ++pass) {
      ensureSums();
      _offset = std::clamp(_offset, 0.0, maxOffset());
      // first: the lowest row whose top is above the bottom edge; last: the first row whose
      // bottom is at or above the top edge.
      first = static_cast<std::size_t>(std::upper_bound(_sums.begin() + 1, _sums.end(), _offset) - (_sums.begin() + 1));
      last = static_cast<std::size_t>(std::lower_bound(_sums.begin(), _sums.begin() + static_cast<long>(_count), _offset + page) -
                                      _sums.begin());
      first = std::min(first, _count);
      last = std::clamp(last, first, _count);
      const std::size_t anchor = last > first ? last - 1 : first;
      const double anchorBottom = anchor < _count ? _sums[anchor] : 0;
      bool changed = false;
      for (std::size_t i = first; i < last; ++i) {
        const std::string& key = _keys[i];
        auto it = _built.find(key);
        bool fresh = false;
        if (it == _built.end()) {
          // Stamps are compared when the rows change (`reload`), not on every scrolled frame.
          Built row{_source.build(i), stampOf(i)};
          ++_buildCount;
          row.widget->set_size_request(_width, -1);
          // In the list before it is measured, so that it is measured with the list's styles;
          // out of sight until it is placed.
          _layout.put(*row.widget, 0, 0);
          row.widget->show();
          it = _built.emplace(key, std::move(row)).first;
          fresh = true;
        }
        if ((fresh || _heights[i] < 0) && measure(i, it->second)) changed = true;
      }
      if (!changed) break;
      _sumsDirty = true;
      ensureSums();
      // Rows measured below the top row of the view keep that row where it was on screen.
      if (_offset > 0 && anchor < _count) _offset += _sums[anchor] - anchorBottom;
    }
  }
  // Rows out of view and beyond the rows built ahead go: memory stays what the view needs.
  const auto [low, high] = first < last ? band(first, last) : std::pair<std::size_t, std::size_t>{0, 0};
  for (auto it = _built.begin(); it != _built.end();) {
    auto index = _indexOf.find(it->first);
    if (index == _indexOf.end() || index->second < low || index->second >= high) {
      auto gone = it++;
      removeBuilt(gone);
    } else {
      ++it;
    }
  }
  placeRows(low, high, first, last);
  _laying = false;
  if (high - low > last - first && _built.size() < high - low && !_buildAhead.connected()) {
    // Below the frame clock's priority: the rows ahead are built between frames.
    _buildAhead = Glib::signal_idle().connect([this] { return buildAheadOnce(); }, G_PRIORITY_DEFAULT_IDLE);
  }
  syncScrollbar();
  const std::pair<std::size_t, std::size_t> shown{first, last};
  const bool rangeChanged = shown != _shown;
  _shown = shown;
  if (rangeChanged) _visibleChanged.emit();
}

bool ReversedList::measure(std::size_t index, const Built& row) {
  int minimum = 0, natural = 0;
  row.widget->get_preferred_height_for_width(_width, minimum, natural);
  const int h = std::max(1, std::max(minimum, natural));
  const std::string& key = _keys[index];
  auto known = _measured.find(key);
  if (known == _measured.end()) {
    _measured.emplace(key, h);
    _measuredTotal += h;
    ++_measuredCount;
  } else {
    _measuredTotal += h - known->second;
    known->second = h;
  }
  if (_heights[index] == h) return false;
  _heights[index] = h;
  return true;
}

void ReversedList::on_realize() {
  Gtk::Box::on_realize();
  _clock = gtk_widget_get_frame_clock(GTK_WIDGET(gobj()));
  if (!_clock) return;
  _afterPaint = g_signal_connect(_clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer data) {
                                   auto* self = static_cast<ReversedList*>(data);
                                   if (!self->_buildAhead.connected() || self->_burst.connected()) return;
                                   self->_burst = Glib::signal_idle().connect(
                                       [self] {
                                         const gint64 start = g_get_monotonic_time();
                                         while (g_get_monotonic_time() - start < kBurstUs && self->buildAheadOnce()) {
                                         }
                                         return false;
                                       },
                                       G_PRIORITY_DEFAULT);
                                 }),
                                 this);
}

void ReversedList::on_unrealize() {
  _burst.disconnect();
  if (_clock && _afterPaint) g_signal_handler_disconnect(_clock, _afterPaint);
  _clock = nullptr;
  _afterPaint = 0;
  Gtk::Box::on_unrealize();
}

void ReversedList::setBuildAhead(int pixels, std::size_t rows) {
  _aheadPixels = std::max(0, pixels);
  _aheadRows = _aheadPixels > 0 ? rows : 0;
  layoutRows();
}

std::pair<std::size_t, std::size_t> ReversedList::band(std::size_t first, std::size_t last) const {
  ensureSums();
  const double top = _offset + viewHeight();
  std::size_t low = std::min(first, _count);
  std::size_t high = std::min(std::max(last, low), _count);
  // Row low - 1 has its top at _sums[low]; row high its bottom at _sums[high].
  while (low > 0 && first - low < _aheadRows && _offset - _sums[low] < _aheadPixels) --low;
  while (high < _count && high - last < _aheadRows && _sums[high] - top < _aheadPixels) ++high;
  return {low, high};
}

bool ReversedList::buildAheadOnce() {
  if (_laying || _width <= 0 || viewHeight() <= 0 || _aheadRows == 0) return false;
  const auto [first, last] = _shown;
  if (first >= last || last > _count) return false;
  const auto [low, high] = band(first, last);
  auto missing = [&](std::size_t i) { return _built.find(_keys[i]) == _built.end(); };
  std::optional<std::size_t> older, newer;
  for (std::size_t i = last; i < high && !older; ++i)
    if (missing(i)) older = i;
  for (std::size_t i = first; i-- > low && !newer;)
    if (missing(i)) newer = i;
  // The side the view is moving to first.
  const std::optional<std::size_t> pick = _direction > 0 ? (older ? older : newer) : (newer ? newer : older);
  if (!pick) return false;
  const std::size_t index = *pick;
  const std::size_t anchor = last - 1;
  const double anchorBottom = _sums[anchor];
  Built row{_source.build(index), stampOf(index)};
  ++_buildCount;
  ++_aheadCount;
  row.widget->set_size_request(_width, -1);
  _layout.put(*row.widget, 0, 0);
  row.widget->show();
  auto it = _built.emplace(_keys[index], std::move(row)).first;
  if (measure(index, it->second)) {
    _sumsDirty = true;
    ensureSums();
    // A row measured below the view keeps the rows in view where they are on screen.
    if (_offset > 0) _offset += _sums[anchor] - anchorBottom;
  }
  layoutRows();
  // Allocated now as the list will allocate it (its place and its smallest size), so that the
  // frame that shows it has nothing left to measure.
  if (auto placed = _built.find(_keys[index]); placed != _built.end() && placed->second.placed) {
    Gtk::Requisition minimum, natural;
    placed->second.widget->get_preferred_size(minimum, natural);
    Gtk::Allocation allocation(0, placed->second.y, minimum.width, minimum.height);
    placed->second.widget->size_allocate(allocation);
  }
  return true;
}

void ReversedList::placeRows(std::size_t first, std::size_t last, std::size_t viewFirst, std::size_t viewLast) {
  // Row i stands at `base - _sums[i + 1]` in the content window, and the window is scrolled to
  // `base - page - _offset`, so that on screen the row's top is `page - (_sums[i + 1] - _offset)`.
  // The base is chosen so that a row already placed keeps its place (the top row of the view
  // when it was placed before, else any row placed): scrolling then changes only the window's
  // position, and rows are moved only when one between them changed its height.
  const double page = viewHeight();
  if (page <= 0 || first >= last) return;
  ensureSums();
  std::optional<double> base;
  auto placedBase = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = to; i-- > from && !base;) {
      auto it = _built.find(_keys[i]);
      if (it != _built.end() && it->second.placed) base = it->second.y + _sums[i + 1];
    }
  };
  placedBase(viewFirst, viewLast);
  placedBase(first, last);
  const double middle = (kContentHeight - page) / 2;
  auto scrollFor = [&](double b) { return b - page - _offset; };
  if (!base || scrollFor(*base) < 0 || scrollFor(*base) > kContentHeight - page) base = middle + page + _offset;
  for (std::size_t i = first; i < last; ++i) {
    auto it = _built.find(_keys[i]);
    if (it == _built.end()) continue;
    Built& row = it->second;
    const int y = static_cast<int>(std::lround(*base - _sums[i + 1]));
    if (!row.placed || row.y != y) _layout.move(*row.widget, 0, y);
    row.placed = true;
    row.y = y;
  }
  const double scroll = std::lround(scrollFor(*base));
  _content->configure(scroll, 0, kContentHeight, std::max(1.0, page / 10), std::max(1.0, page * 0.9), page);
}

void ReversedList::placeOnce() {
  // Rows moved while the list itself is being allocated keep their old places until the next
  // allocation: ask for one once the current pass is over.
  if (_reallocate.connected()) return;
  _reallocate = Glib::signal_idle().connect([this] {
    _layout.queue_resize();
    return false;
  });
}

void ReversedList::syncScrollbar() {
  _syncing = true;
  const double total = totalHeight();
  const double page = viewHeight();
  _adjustment->configure(std::max(0.0, total - page - _offset), 0, std::max(total, page), std::max(1.0, page / 10),
                         std::max(1.0, page * 0.9), std::max(1.0, page));
  _scrollbar.set_visible(total > page + 0.5);
  _syncing = false;
}

bool ReversedList::onScroll(GdkEventScroll* event) {
  double dy = 0;
  switch (event->direction) {
    case GDK_SCROLL_UP: dy = -1; break;
    case GDK_SCROLL_DOWN: dy = 1; break;
    case GDK_SCROLL_SMOOTH: dy = event->delta_y; break;
    default: return false;
  }
  const double step = std::pow(std::max(1.0, viewHeight()), 2.0 / 3.0);
  // Down goes towards the newest end.
  setOffset(_offset - dy * step, true);
  return true;
}

}  // namespace brelo::kit
