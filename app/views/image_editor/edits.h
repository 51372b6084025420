#pragma once
// What the user did to a picture, one committed edit at a time, and the history that replays
// them with undo and redo. Each edit is plain data in the pixels of the picture it was made on;
// `applyEdit` turns the picture before it into the picture after it, without a display.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "views/image_editor/picture.h"
#include "views/image_editor/picture_ops.h"

namespace brelo::editor {

struct Point {
  double x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

struct Colour {
  double r = 1, g = 1, b = 1;  // 0 … 1
  bool operator==(const Colour&) const = default;
};

// Crop and rotate: quarter turns clockwise, then the mirrors, then the part kept, given as
// fractions (0 … 1) of the turned and mirrored picture.
struct CropRotate {
  int quarterTurns = 0;
  bool flipHorizontal = false;
  bool flipVertical = false;
  double x = 0, y = 0, width = 1, height = 1;
  bool operator==(const CropRotate&) const = default;
  bool isIdentity() const;
};

// The crop of `edit` in pixels of a picture of `width` × `height` once turned.
IntRect cropRectOf(const CropRotate& edit, int turnedWidth, int turnedHeight);

enum class ShapeKind { freestyle, arrow, line, circle, dashLine, blur, pixelate };

// One mark of the painting tool. Lines, arrows, dash lines and circles use their first and last
// points (a circle fills the box between them); freestyle, blur and pixelate follow every point.
struct Shape {
  ShapeKind kind = ShapeKind::freestyle;
  std::vector<Point> points;
  Colour colour;
  double width = 6;     // pixels of the picture
  double opacity = 1;   // 0 … 1
  bool fill = false;    // circles only
  bool operator==(const Shape&) const = default;
};

struct Paint {
  std::vector<Shape> shapes;
  bool operator==(const Paint&) const = default;
};

enum class TextAlign { left, center, right };
enum class TextBackground { none, solid, translucent };

// A text or an emoji laid on the picture: centred on `centre`, turned by `rotation` radians.
struct Layer {
  std::string text;        // UTF-8, shown as plain text
  bool emoji = false;      // an emoji is drawn in its own colours, without background
  Colour colour;
  TextAlign align = TextAlign::center;
  TextBackground background = TextBackground::none;
  double fontSize = 48;    // pixels of the picture
  Point centre;
  double rotation = 0;
  bool operator==(const Layer&) const = default;
};

struct Layers {
  std::vector<Layer> layers;
  bool operator==(const Layers&) const = default;
};

// Brightness and contrast in −1 … 1.
struct Tune {
  double brightness = 0, contrast = 0;
  bool operator==(const Tune&) const = default;
};

struct Filter {
  std::string name;
  bool operator==(const Filter&) const = default;
};

// A blur of the whole picture; `amount` in 0 … 1 of the strongest blur.
struct Blur {
  double amount = 0;
  bool operator==(const Blur&) const = default;
};

using Edit = std::variant<CropRotate, Paint, Layers, Tune, Filter, Blur>;

// The picture after `edit`.
Picture applyEdit(const Picture& before, const Edit& edit);

// Pieces of the painting tool, also drawn live by the editor while the user paints. A blur or
// pixelate mark shows its effect (the picture blurred or pixelated, of any size, stretched over
// the area it stands for, in picture pixels) under its stroke; without one it draws nothing.
struct EffectArea {
  const Picture* picture = nullptr;
  double x = 0, y = 0, width = 0, height = 0;
};
void drawShape(cairo_t* cr, const Shape& shape, EffectArea effect = {});
// The blurred or pixelated picture that blur and pixelate marks show, as strong as on a picture
// of `fullWidth` × `fullHeight` (the picture itself when 0): `picture` may be a part of it.
Picture brushEffect(const Picture& picture, ShapeKind kind, int fullWidth = 0, int fullHeight = 0);
// The part of a picture of `width` × `height` that a blur or pixelate mark needs to have its
// effect computed on: its stroke and the reach of the effect, pixelate cells kept whole.
IntRect brushArea(const Shape& shape, int width, int height);
// Whether `p` touches the mark, within `reach` pixels of its stroke (or inside a filled circle):
// what the eraser takes away.
bool shapeHit(const Shape& shape, Point p, double reach);
void drawLayer(cairo_t* cr, const Layer& layer);
// The blur radius in pixels for an amount of a whole-picture blur on a picture of that size.
double blurRadius(double amount, int width, int height);
// The box a layer covers (before its rotation), centred on its centre, for hit tests.
struct LayerBox {
  double width = 0, height = 0;
};
LayerBox layerBox(const Layer& layer);
// Whether `p` lies on the layer (its box turned with it), within `reach` pixels.
bool layerHit(const Layer& layer, Point p, double reach);
// Where the layer's rotate-and-scale handle lies: its box's bottom-right corner, turned.
Point layerHandle(const Layer& layer);

// The committed edits of one editing, with undo and redo. The rendered picture of each step is
// kept for the latest few steps; an older one is rendered again from the start when undo
// reaches it (`renderTo`, safe on a worker thread).
class EditHistory {
 public:
  explicit EditHistory(Picture original);

  const Picture& original() const { return _original; }
  // The picture after the applied edits, or none when it must be rendered again first.
  Picture current() const;
  bool needsRender() const { return !current(); }
  // The applied edits, oldest first.
  std::vector<Edit> appliedEdits() const;
  std::size_t appliedCount() const { return _applied; }

  // Adds an edit with the picture it gave, dropping the edits undone before it.
  void push(Edit edit, Picture result);
  bool canUndo() const { return _applied > 0; }
  bool canRedo() const { return _applied < _steps.size(); }
  void undo();
  void redo();
  // Stores the picture rendered for the current step.
  void setCurrent(Picture rendered);
  // Whether the picture differs from the original by any applied edit.
  bool changed() const { return _applied > 0; }

  static constexpr std::size_t kKeptRenders = 3;

 private:
  struct Step {
    Edit edit;
    Picture result;
  };
  void _trimRenders();

  Picture _original;
  std::vector<Step> _steps;
  std::size_t _applied = 0;
};

// The picture after `edits` applied in order to `original`.
Picture renderTo(const Picture& original, const std::vector<Edit>& edits);

}  // namespace brelo::editor
