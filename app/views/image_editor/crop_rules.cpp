/*
 * Keeps a crop rectangle in step with a picture that is turned, mirrored or held to an aspect
 * ratio. The rectangle is stored as fractions of the turned picture, and is converted to pixels
 * only to fit a shape, find a handle or move one. Quarter turns come first and the mirror second,
 * an order that both rotate() and flip() count on. A drag first asks handleAt() what was pressed,
 * then passes that handle and the crop of that moment to moveHandle().
 */
#include "views/image_editor/crop_rules.h"

#include <algorithm>
#include <cmath>

namespace brelo::editor {

const std::vector<CropRatio>& cropRatios() {
  static const std::vector<CropRatio> list{{"Free", 0},      {"Original", -1},  {"1*1", 1.0},     {"4*3", 4.0 / 3},
                                           {"3*4", 3.0 / 4}, {"16*9", 16.0 / 9}, {"9*16", 9.0 / 16}};
  return list;
}

// The crop turns with the picture: x 0.1, y 0.2, width 0.3, height 0.4 becomes x 0.4, y 0.1, width
// 0.4, height 0.3. "Original" keeps its name, and its inverted ratio is that of the turned
// picture.
void CropState::rotate() {
  // Turning a mirrored picture clockwise is mirroring it after turning it anticlockwise.
  _edit.quarterTurns = ((_edit.flipHorizontal ? _edit.quarterTurns + 3 : _edit.quarterTurns + 1) % 4);
  // A copy, since the lines below overwrite fields that later ones still read.
  const CropRotate e = _edit;
  _edit.x = 1 - e.y - e.height;
  _edit.y = e.x;
  _edit.width = e.height;
  _edit.height = e.width;
  if (_ratio) _ratio = 1 / *_ratio;
  // A named ratio turns with the picture: 4*3 becomes 3*4.
  for (const auto& r : cropRatios())
    if (r.name == _ratioName && r.value > 0) {
      // Compared with a tolerance, as 1 / (4.0 / 3) need not equal 3.0 / 4 to the last bit.
      for (const auto& other : cropRatios())
        if (other.value > 0 && std::abs(other.value - 1 / r.value) < 1e-9) _ratioName = other.name;
      // Without this the outer loop would reach 3*4, by now the current name, and turn it back to
      // 4*3.
      break;
    }
}

void CropState::flip() {
  _edit.flipHorizontal = !_edit.flipHorizontal;
  // The right margin becomes the left one: x 0.1 with width 0.3 gives 0.6.
  _edit.x = 1 - _edit.x - _edit.width;
}

// An unknown name changes nothing. "Free" leaves the crop as it is, because _fitRatio() returns at
// once without a ratio.
void CropState::setRatio(std::string_view name) {
  for (const auto& r : cropRatios()) {
    if (r.name != name) continue;
    _ratioName = r.name;
    if (r.value == 0)
      _ratio.reset();
    else if (r.value < 0)
      _ratio = double(turnedWidth()) / turnedHeight();
    else
      _ratio = r.value;
    _fitRatio();
    return;
  }
}

void CropState::reset() {
  _edit = CropRotate{};
  _ratio.reset();
  _ratioName = "Free";
}

// For 1*1 on 4000 × 3000, shape is 0.75; full width would need a height of 1.33, so height becomes
// 1 and width 0.75, which is 3000 pixels each way.
void CropState::_fitRatio() {
  if (!_ratio) return;
  const double W = turnedWidth(), H = turnedHeight();
  // In fractions of the picture: width / height = ratio × H / W.
  const double shape = *_ratio * H / W;
  double w = 1, h = w / shape;
  if (h > 1) {
    h = 1;
    w = shape;
  }
  const double cx = _edit.x + _edit.width / 2, cy = _edit.y + _edit.height / 2;
  _edit.width = w;
  _edit.height = h;
  _edit.x = std::clamp(cx - w / 2, 0.0, 1 - w);
  _edit.y = std::clamp(cy - h / 2, 0.0, 1 - h);
}

// The order decides overlaps: corners before sides, sides before the body, and left or top first
// when a small crop puts opposite sides within reach.
CropHandle CropState::handleAt(Point p, double reach) const {
  const double W = turnedWidth(), H = turnedHeight();
  const double l = _edit.x * W, t = _edit.y * H, r = (_edit.x + _edit.width) * W, b = (_edit.y + _edit.height) * H;
  const bool nearL = std::abs(p.x - l) <= reach, nearR = std::abs(p.x - r) <= reach;
  const bool nearT = std::abs(p.y - t) <= reach, nearB = std::abs(p.y - b) <= reach;
  const bool withinX = p.x >= l - reach && p.x <= r + reach, withinY = p.y >= t - reach && p.y <= b + reach;
  if (nearL && nearT) return CropHandle::topLeft;
  if (nearR && nearT) return CropHandle::topRight;
  if (nearL && nearB) return CropHandle::bottomLeft;
  if (nearR && nearB) return CropHandle::bottomRight;
  if (nearL && withinY) return CropHandle::left;
  if (nearR && withinY) return CropHandle::right;
  if (nearT && withinX) return CropHandle::top;
  if (nearB && withinX) return CropHandle::bottom;
  if (p.x > l && p.x < r && p.y > t && p.y < b) return CropHandle::body;
  return CropHandle::none;
}

// Works from `from` and the whole distance since the press, so clamping at an edge never adds up
// over a drag.
void CropState::moveHandle(CropHandle handle, const CropRotate& from, double dx, double dy, double minSide) {
  const double W = turnedWidth(), H = turnedHeight();
  double l = from.x * W, t = from.y * H, r = (from.x + from.width) * W, b = (from.y + from.height) * H;
  const double minW = std::min(minSide, W), minH = std::min(minSide, H);
  if (handle == CropHandle::body) {
    const double w = r - l, h = b - t;
    l = std::clamp(l + dx, 0.0, W - w);
    t = std::clamp(t + dy, 0.0, H - h);
    r = l + w;
    b = t + h;
  } else {
    const bool left = handle == CropHandle::left || handle == CropHandle::topLeft || handle == CropHandle::bottomLeft;
    const bool right = handle == CropHandle::right || handle == CropHandle::topRight || handle == CropHandle::bottomRight;
    const bool top = handle == CropHandle::top || handle == CropHandle::topLeft || handle == CropHandle::topRight;
    const bool bottom = handle == CropHandle::bottom || handle == CropHandle::bottomLeft || handle == CropHandle::bottomRight;
    if (left) l = std::clamp(l + dx, 0.0, r - minW);
    if (right) r = std::clamp(r + dx, l + minW, W);
    if (top) t = std::clamp(t + dy, 0.0, b - minH);
    if (bottom) b = std::clamp(b + dy, t + minH, H);
    if (_ratio) {
      // The side moved leads; the other follows, anchored at the opposite side or corner, and
      // both shrink when the picture's edge stops it.
      const double ratio = *_ratio;
      const bool horizontalLeads = (left || right) && !(top || bottom) ? true : (top || bottom) && !(left || right) ? false
                                                                                                                   : std::abs(dx) >= std::abs(dy);
      double w = r - l, h = b - t;
      if (horizontalLeads)
        h = w / ratio;
      else
        w = h * ratio;
      // A side handle has no opposite corner, so the other axis grows evenly around the crop's
      // centre and its room is twice the nearer distance to an edge.
      const double anchorX = left ? r : right ? l : (l + r) / 2;
      const double anchorY = top ? b : bottom ? t : (t + b) / 2;
      const double roomX = left ? anchorX : right ? W - anchorX : 2 * std::min(anchorX, W - anchorX);
      const double roomY = top ? anchorY : bottom ? H - anchorY : 2 * std::min(anchorY, H - anchorY);
      // On 400 × 300 at 1*1, a crop from (100, 100) to (200, 200) dragged at bottom right by (150,
      // 50) asks for 250 × 250. The room is 300 × 200, so fit is 0.8 and the crop becomes 200 ×
      // 200.
      const double fit = std::min({1.0, roomX / w, roomY / h});
      w *= fit;
      h *= fit;
      l = left ? anchorX - w : right ? anchorX : anchorX - w / 2;
      r = l + w;
      t = top ? anchorY - h : bottom ? anchorY : anchorY - h / 2;
      b = t + h;
    }
  }
  _edit.x = l / W;
  _edit.y = t / H;
  _edit.width = (r - l) / W;
  _edit.height = (b - t) / H;
}

}  // namespace brelo::editor
