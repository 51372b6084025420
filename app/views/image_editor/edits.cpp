/*
 * Turns each edit into a new picture with cairo and Pango, and keeps the list of edits that undo
 * and redo walk through. Painting and text are drawn on a copy of the picture, while the other
 * edits hand the pixels to the picture operations. The hit tests repeat the geometry of the
 * drawing code, so a radius or padding changed in one must change in the other. The history
 * renders nothing itself: when undo or redo lands on a dropped render, renderTo makes it again
 * from the original and the applied edits, and setCurrent stores it.
 */
#include "views/image_editor/edits.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace brelo::editor {

namespace {

// Joins several lambdas into one callable, so std::visit picks the one whose parameter is the type
// held. A new alternative in Edit without a lambda in applyEdit does not compile.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// NaN and both infinities give 0, because std::clamp would pass a NaN through to the pixel
// arithmetic.
double clamp01(double v) { return std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : 0.0; }

// A copy of `picture` to draw on.
struct Canvas {
  // The order of the members matters: `cr` is created on the surface of `out`, so `out` has to be
  // declared, and thus built, first.
  explicit Canvas(const Picture& picture) : out(picture.copy()), cr(cairo_create(out.surface())) {}
  // The context goes before the flush, and `out` is still alive here since members are destroyed
  // after this body.
  ~Canvas() {
    cairo_destroy(cr);
    cairo_surface_flush(out.surface());
  }
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;
  Picture out;
  cairo_t* cr;
};

// Needs at least one point; drawShape returns early on an empty shape.
void polyline(cairo_t* cr, const std::vector<Point>& points) {
  cairo_move_to(cr, points.front().x, points.front().y);
  // A single click has no length to stroke, so a tiny stub lets the round cap make a dot as wide
  // as the line.
  if (points.size() == 1) cairo_line_to(cr, points.front().x + 0.01, points.front().y);
  for (std::size_t i = 1; i < points.size(); ++i) cairo_line_to(cr, points[i].x, points[i].y);
}

// The caller owns the layout and releases it with g_object_unref. Measuring and drawing both go
// through here, so the box of a layer agrees with the text drawn.
PangoLayout* layoutFor(cairo_t* cr, const Layer& layer) {
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* font = pango_font_description_from_string(layer.emoji ? "Noto Color Emoji" : "Sans Bold");
  // An absolute size is in pixels, not points, so the screen resolution does not alter the result.
  pango_font_description_set_absolute_size(font, std::clamp(layer.fontSize, 1.0, 4000.0) * PANGO_SCALE);
  pango_layout_set_font_description(layout, font);
  pango_font_description_free(font);
  pango_layout_set_alignment(layout, layer.align == TextAlign::left    ? PANGO_ALIGN_LEFT
                                      : layer.align == TextAlign::right ? PANGO_ALIGN_RIGHT
                                                                        : PANGO_ALIGN_CENTER);
  // Plain text: the user's text is never read as markup. Invalid UTF-8 is cut where it starts.
  const char* end = nullptr;
  // `end` stops at the first invalid byte, and only the bytes before it are shown: two valid
  // letters followed by a bad byte give a length of 2.
  g_utf8_validate(layer.text.data(), gssize(layer.text.size()), &end);
  pango_layout_set_text(layout, layer.text.data(), int(end - layer.text.data()));
  return layout;
}

double luminance(const Colour& c) { return 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b; }

}  // namespace

bool CropRotate::isIdentity() const {
  // Whole circles count as no turn, so 4 or -4 quarter turns pass like 0.
  return quarterTurns % 4 == 0 && !flipHorizontal && !flipVertical && x <= 0 && y <= 0 && width >= 1 && height >= 1;
}

// Rounds the two edges rather than the size: x 0.25 and width 0.5 on 101 pixels give edges 25 and
// 76, so 51 pixels. `w` and `h` must be at least 1, or the bounds given to std::clamp would be
// reversed.
IntRect cropRectOf(const CropRotate& e, int w, int h) {
  const double x0 = clamp01(e.x), y0 = clamp01(e.y);
  const double x1 = clamp01(e.x + e.width), y1 = clamp01(e.y + e.height);
  IntRect r;
  // Stopping at w - 1 leaves room for one pixel, so a crop starting at the far edge still yields a
  // picture.
  r.x = std::clamp(int(std::lround(x0 * w)), 0, w - 1);
  r.y = std::clamp(int(std::lround(y0 * h)), 0, h - 1);
  r.width = std::clamp(int(std::lround(x1 * w)) - r.x, 1, w - r.x);
  r.height = std::clamp(int(std::lround(y1 * h)) - r.y, 1, h - r.y);
  return r;
}

// Follows the longer side, so a blur looks alike at any size: amount 0.5 on 4000 × 3000 gives a
// radius of 50.
double blurRadius(double amount, int width, int height) {
  return clamp01(amount) * std::max(width, height) / 40.0;
}

namespace {
double segmentDistance(Point p, Point a, Point b) {
  const double dx = b.x - a.x, dy = b.y - a.y, len = dx * dx + dy * dy;
  // `t` is where the nearest point lies along the segment, held between its ends. A segment of no
  // length keeps t at 0 and measures to `a`.
  const double t = len > 0 ? std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / len, 0.0, 1.0) : 0;
  return std::hypot(p.x - (a.x + t * dx), p.y - (a.y + t * dy));
}
}  // namespace

bool shapeHit(const Shape& s, Point p, double reach) {
  if (s.points.empty()) return false;
  const double near = reach + s.width / 2;
  const Point a = s.points.front(), b = s.points.back();
  switch (s.kind) {
    // For an arrow only the shaft is tested, not the two strokes of its head.
    case ShapeKind::line:
    case ShapeKind::arrow:
    case ShapeKind::dashLine:
      return segmentDistance(p, a, b) <= near;
    case ShapeKind::circle: {
      const double cx = (a.x + b.x) / 2, cy = (a.y + b.y) / 2;
      // The same minimum radius as in drawShape, which also keeps the divisions below away from
      // zero.
      const double rx = std::max(std::abs(b.x - a.x) / 2, 0.5), ry = std::max(std::abs(b.y - a.y) / 2, 0.5);
      // Distance along the ray from the centre, in units of the radii, then back to pixels.
      const double d = std::hypot((p.x - cx) / rx, (p.y - cy) / ry);
      if (s.fill && d <= 1) return true;
      // `scale` is the number of pixels per unit along this ray. With radii 100 and 50, a point 60
      // below the centre has d = 1.2 and scale 50, so it is 10 pixels from the outline. At the
      // very centre there is no ray, and the smaller radius stands in.
      const double scale = d > 1e-6 ? std::hypot((p.x - cx), (p.y - cy)) / d : std::min(rx, ry);
      return std::abs(d - 1) * scale <= near;
    }
    default:
      if (s.points.size() == 1) return std::hypot(p.x - a.x, p.y - a.y) <= near;
      for (std::size_t i = 1; i < s.points.size(); ++i)
        if (segmentDistance(p, s.points[i - 1], s.points[i]) <= near) return true;
      return false;
  }
}

namespace {
// The blur radius, or the pixelate cell, of a brush on a picture of that size.
double brushStrength(ShapeKind kind, int width, int height) {
  // Follows the shorter side: 1200 pixels give cells of 30 or a blur radius of 20. The minimums
  // keep the effect visible on small pictures.
  const int side = std::min(width, height);
  return kind == ShapeKind::pixelate ? std::max(6, side / 40) : std::max(4.0, side / 60.0);
}
}  // namespace

Picture brushEffect(const Picture& picture, ShapeKind kind, int fullWidth, int fullHeight) {
  // A caller passing a cropped part must give the full size. Otherwise a 200-pixel part of a
  // 1200-pixel picture would be blurred with radius 4 instead of 20.
  if (fullWidth <= 0 || fullHeight <= 0) {
    fullWidth = picture.width();
    fullHeight = picture.height();
  }
  const double strength = brushStrength(kind, fullWidth, fullHeight);
  if (kind == ShapeKind::pixelate) return pixelate(picture, int(strength));
  return blur(picture, strength);
}

// Takes the bounding box of the points, widens it by the reach and cuts it to the picture. A blur
// dot at (500, 500), 40 wide, on 1200 × 1200 reaches 20 + 64 = 84 pixels, so the area runs from
// 416 to 584 both ways.
IntRect brushArea(const Shape& s, int width, int height) {
  if (s.points.empty()) return {0, 0, 1, 1};
  double x0 = s.points[0].x, x1 = x0, y0 = s.points[0].y, y1 = y0;
  for (const Point& p : s.points) {
    x0 = std::min(x0, p.x), x1 = std::max(x1, p.x);
    y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
  }
  const double strength = brushStrength(s.kind, width, height);
  // Three box passes reach three radii (and a little more for rounding).
  const double reach = s.width / 2 + (s.kind == ShapeKind::pixelate ? strength : 3 * strength + 4);
  int left = int(std::floor(std::max(0.0, x0 - reach))), top = int(std::floor(std::max(0.0, y0 - reach)));
  int right = int(std::ceil(std::min(double(width), x1 + reach)));
  int bottom = int(std::ceil(std::min(double(height), y1 + reach)));
  if (s.kind == ShapeKind::pixelate) {
    // Cells as on the whole picture.
    const int cell = int(strength);
    // The start goes down and the end up to a multiple of the cell: with cells of 30, 460 … 550
    // becomes 450 … 570. The end then stops at the picture's edge, where the last cell may be
    // partial.
    left -= left % cell;
    top -= top % cell;
    right = std::min(width, (right + cell - 1) / cell * cell);
    bottom = std::min(height, (bottom + cell - 1) / cell * cell);
  }
  // A mark wholly off the picture still gives one pixel, so the crop that follows is never asked
  // for an empty area.
  if (right <= left || bottom <= top) return {0, 0, 1, 1};
  return {left, top, right - left, bottom - top};
}

void drawShape(cairo_t* cr, const Shape& s, EffectArea area) {
  if (s.points.empty()) return;
  const double opacity = clamp01(s.opacity);
  const double width = std::clamp(std::isfinite(s.width) ? s.width : 1.0, 0.5, 2000.0);
  cairo_save(cr);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_set_line_width(cr, width);
  const Point a = s.points.front(), b = s.points.back();
  if (s.kind == ShapeKind::blur || s.kind == ShapeKind::pixelate) {
    const Picture* effect = area.picture;
    // Without an effect the mark draws nothing, but the state saved above must still be restored.
    if (effect && *effect && area.width > 0 && area.height > 0) {
      // The effect shows through the stroke, as a mask.
      cairo_push_group_with_content(cr, CAIRO_CONTENT_ALPHA);
      polyline(cr, s.points);
      cairo_set_source_rgba(cr, 0, 0, 0, 1);
      cairo_stroke(cr);
      cairo_pattern_t* mask = cairo_pop_group(cr);
      // The effect stretched over the picture (the source is part of the saved state, so its
      // scale goes in the pattern).
      cairo_pattern_t* source = cairo_pattern_create_for_surface(effect->surface());
      cairo_matrix_t m;
      // A pattern matrix goes from drawing coordinates to the effect's pixels, and the translation
      // added last acts first. For an effect 150 wide over an area 300 wide at x = 100, x = 250
      // reads effect column (250 - 100) × 0.5 = 75.
      cairo_matrix_init_scale(&m, effect->width() / area.width, effect->height() / area.height);
      cairo_matrix_translate(&m, -area.x, -area.y);
      cairo_pattern_set_matrix(source, &m);
      cairo_pattern_set_filter(source, CAIRO_FILTER_GOOD);
      cairo_set_source(cr, source);
      // The context holds its own reference to the source, so only ours is dropped here.
      cairo_pattern_destroy(source);
      cairo_mask(cr, mask);
      cairo_pattern_destroy(mask);
    }
    cairo_restore(cr);
    return;
  }
  // Drawn whole, then laid with its opacity, so a stroke crossing itself is not darker there.
  cairo_push_group(cr);
  cairo_set_source_rgb(cr, s.colour.r, s.colour.g, s.colour.b);
  switch (s.kind) {
    case ShapeKind::freestyle:
      polyline(cr, s.points);
      cairo_stroke(cr);
      break;
    case ShapeKind::dashLine: {
      const double dashes[] = {width * 2.5, width * 2};
      cairo_set_dash(cr, dashes, 2, 0);
      // Round caps would lengthen each dash by half the width at both ends: at width 10 the gap of
      // 20 would shrink to 10.
      cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
      cairo_move_to(cr, a.x, a.y);
      cairo_line_to(cr, b.x, b.y);
      cairo_stroke(cr);
      break;
    }
    case ShapeKind::line:
      cairo_move_to(cr, a.x, a.y);
      cairo_line_to(cr, b.x, b.y);
      cairo_stroke(cr);
      break;
    case ShapeKind::arrow: {
      cairo_move_to(cr, a.x, a.y);
      cairo_line_to(cr, b.x, b.y);
      // The head is four widths long, 24 pixels at width 6, and never under 12. Its two strokes
      // run back from the tip at 0.5 radians on either side of the shaft.
      const double angle = std::atan2(b.y - a.y, b.x - a.x), head = std::max(12.0, width * 4);
      for (double side : {-1.0, 1.0}) {
        cairo_move_to(cr, b.x, b.y);
        cairo_line_to(cr, b.x - head * std::cos(angle + side * 0.5), b.y - head * std::sin(angle + side * 0.5));
      }
      cairo_stroke(cr);
      break;
    }
    case ShapeKind::circle: {
      const double cx = (a.x + b.x) / 2, cy = (a.y + b.y) / 2;
      // A click without a drag gives radii of 0, and cairo puts the context in an error state when
      // scaled by 0.
      const double rx = std::max(std::abs(b.x - a.x) / 2, 0.5), ry = std::max(std::abs(b.y - a.y) / 2, 0.5);
      cairo_save(cr);
      cairo_translate(cr, cx, cy);
      cairo_scale(cr, rx, ry);
      cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
      // The path keeps its shape after the restore, and the pen is round again. Stroking before it
      // would make the outline thicker along the longer axis.
      cairo_restore(cr);
      if (s.fill)
        cairo_fill(cr);
      else
        cairo_stroke(cr);
      break;
    }
    case ShapeKind::blur:
    case ShapeKind::pixelate:
      break;
  }
  cairo_pop_group_to_source(cr);
  cairo_paint_with_alpha(cr, opacity);
  cairo_restore(cr);
}

// Measures on a scratch surface, as a layout needs a context; its size of one pixel does not limit
// the text.
LayerBox layerBox(const Layer& layer) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  cairo_t* cr = cairo_create(s);
  PangoLayout* layout = layoutFor(cr, layer);
  int w = 0, h = 0;
  pango_layout_get_pixel_size(layout, &w, &h);
  g_object_unref(layout);
  cairo_destroy(cr);
  cairo_surface_destroy(s);
  // The same padding as the band in drawLayer: a font size of 48 adds 14.4 on each side.
  const double pad = layer.background == TextBackground::none || layer.emoji ? 0 : layer.fontSize * 0.3;
  return {w + 2 * pad, h + 2 * pad};
}

bool layerHit(const Layer& layer, Point p, double reach) {
  const LayerBox box = layerBox(layer);
  // Turns the point back by the layer's angle, so the box can be tested upright. With a box of 200
  // × 40 turned a quarter, a point 80 below the centre becomes (80, 0) and hits.
  const double c = std::cos(-layer.rotation), s = std::sin(-layer.rotation);
  const double dx = p.x - layer.centre.x, dy = p.y - layer.centre.y;
  const double lx = dx * c - dy * s, ly = dx * s + dy * c;
  return std::abs(lx) <= box.width / 2 + reach && std::abs(ly) <= box.height / 2 + reach;
}

// Rotates the other way from layerHit, from the upright box to the picture. A 200 × 40 box turned
// a quarter has its handle at (-20, 100) from the centre.
Point layerHandle(const Layer& layer) {
  const LayerBox box = layerBox(layer);
  const double c = std::cos(layer.rotation), s = std::sin(layer.rotation);
  const double lx = box.width / 2, ly = box.height / 2;
  return {layer.centre.x + lx * c - ly * s, layer.centre.y + lx * s + ly * c};
}

void drawLayer(cairo_t* cr, const Layer& layer) {
  if (layer.text.empty()) return;
  cairo_save(cr);
  // Moving the origin before rotating makes the layer turn about its own centre, and all that
  // follows is placed around (0, 0).
  cairo_translate(cr, layer.centre.x, layer.centre.y);
  if (std::isfinite(layer.rotation)) cairo_rotate(cr, layer.rotation);
  PangoLayout* layout = layoutFor(cr, layer);
  int w = 0, h = 0;
  pango_layout_get_pixel_size(layout, &w, &h);
  Colour ink = layer.colour;
  if (!layer.emoji && layer.background != TextBackground::none) {
    const double pad = layer.fontSize * 0.3, bw = w + 2 * pad, bh = h + 2 * pad, r = std::min(pad, bh / 2);
    const double x = -bw / 2, y = -bh / 2;
    // Starts the outline afresh, so no line runs in from an earlier point; cairo then joins the
    // four corner arcs with the straight sides.
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + bw - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x + bw - r, y + bh - r, r, 0, M_PI / 2);
    cairo_arc(cr, x + r, y + bh - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
    if (layer.background == TextBackground::solid) {
      // The chosen colour becomes the band; the text takes black or white on it.
      cairo_set_source_rgb(cr, layer.colour.r, layer.colour.g, layer.colour.b);
      // Yellow has a luminance of 0.93 and takes black text, pure red has 0.21 and takes white.
      ink = luminance(layer.colour) > 0.55 ? Colour{0, 0, 0} : Colour{1, 1, 1};
    } else {
      cairo_set_source_rgba(cr, 0, 0, 0, 0.5);
    }
    cairo_fill(cr);
  }
  cairo_set_source_rgb(cr, ink.r, ink.g, ink.b);
  cairo_move_to(cr, -w / 2.0, -h / 2.0);
  pango_cairo_show_layout(cr, layout);
  g_object_unref(layout);
  cairo_restore(cr);
}

Picture applyEdit(const Picture& before, const Edit& edit) {
  return std::visit(
      Overloaded{
          [&](const CropRotate& e) {
            Picture p = rotateQuarters(before, e.quarterTurns);
            if (e.flipHorizontal) p = flip(p, true);
            if (e.flipVertical) p = flip(p, false);
            // The fractions refer to the turned picture, so its size is read after the turn: half
            // the width of a 400 × 300 picture turned once is 150 pixels, not 200.
            return crop(p, cropRectOf(e, p.width(), p.height()));
          },
          [&](const Paint& e) {
            Picture out;
            {
              // The inner block ends the canvas, and so flushes the drawing, before the picture is
              // returned.
              Canvas canvas(before);
              for (const Shape& s : e.shapes) {
                if (s.kind != ShapeKind::blur && s.kind != ShapeKind::pixelate) {
                  drawShape(canvas.cr, s);
                  continue;
                }
                // The effect of a brush is computed on the part it covers only, from the
                // picture as it was before the painting.
                const IntRect r = brushArea(s, before.width(), before.height());
                // `effect` has to outlive the drawShape call, which receives only a pointer to it.
                // A blur over an earlier stroke of the same Paint shows the blurred original
                // there, not the stroke.
                const Picture effect = brushEffect(crop(before, r), s.kind, before.width(), before.height());
                drawShape(canvas.cr, s, EffectArea{&effect, double(r.x), double(r.y), double(r.width), double(r.height)});
              }
              out = canvas.out;
            }
            return out;
          },
          [&](const Layers& e) {
            Picture out;
            {
              Canvas canvas(before);
              for (const Layer& l : e.layers) drawLayer(canvas.cr, l);
              out = canvas.out;
            }
            return out;
          },
          [&](const Tune& e) { return tune(before, e.brightness, e.contrast); },
          [&](const Filter& e) { return applyFilter(before, e.name); },
          [&](const Blur& e) { return blur(before, blurRadius(e.amount, before.width(), before.height())); },
      },
      edit);
}

// Without edits this is the original. The cost grows with the number of edits, since it always
// starts from the first.
Picture renderTo(const Picture& original, const std::vector<Edit>& edits) {
  Picture p = original;
  for (const Edit& e : edits) p = applyEdit(p, e);
  return p;
}

// --- History -------------------------------------------------------------------------------------

EditHistory::EditHistory(Picture original) : _original(std::move(original)) {}

// Step i holds the picture after edits 0 to i, hence the - 1. The result is empty when the render
// was dropped; the original is never dropped.
Picture EditHistory::current() const { return _applied == 0 ? _original : _steps[_applied - 1].result; }

std::vector<Edit> EditHistory::appliedEdits() const {
  std::vector<Edit> out;
  for (std::size_t i = 0; i < _applied; ++i) out.push_back(_steps[i].edit);
  return out;
}

void EditHistory::push(Edit edit, Picture result) {
  // Cuts off the undone steps first: with five steps and two undone, the new edit becomes the
  // fourth and redo has nothing left.
  _steps.resize(_applied);
  _steps.push_back(Step{std::move(edit), std::move(result)});
  _applied = _steps.size();
  _trimRenders();
}

// Moves only the count, so the step stays available to redo and no render is dropped until the
// next push or setCurrent.
void EditHistory::undo() {
  if (canUndo()) --_applied;
}

void EditHistory::redo() {
  if (canRedo()) ++_applied;
}

void EditHistory::setCurrent(Picture rendered) {
  // With no edit applied there is no step to fill, and the given picture is discarded.
  if (_applied > 0) _steps[_applied - 1].result = std::move(rendered);
  _trimRenders();
}

void EditHistory::_trimRenders() {
  // The renders nearest the current step stay; the others are rendered again when needed.
  for (std::size_t i = 0; i < _steps.size(); ++i) {
    const std::size_t step = i + 1;
    // The values are unsigned, so the smaller is taken from the larger. With five applied, steps
    // 5, 4 and 3 keep their renders and steps 2 and 1 lose them, but their edits remain for
    // replay.
    const std::size_t distance = step > _applied ? step - _applied : _applied - step;
    if (distance >= kKeptRenders) _steps[i].result = Picture();
  }
}

}  // namespace brelo::editor
