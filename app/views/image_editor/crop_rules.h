#pragma once
// The rules of the crop and rotate tool, without a display: turning and mirroring the crop along
// with the picture, aspect ratios, and moving the crop's corners, sides and body.

#include <optional>
#include <string_view>
#include <vector>

#include "views/image_editor/edits.h"

namespace brelo::editor {

// The ratios offered, their names left in English: "Free", "Original", "1*1", "4*3", "3*4",
// "16*9", "9*16".
struct CropRatio {
  std::string_view name;
  double value;  // width / height; 0 for free, −1 for the picture's own
};
const std::vector<CropRatio>& cropRatios();

// Which part of the crop a press holds.
enum class CropHandle { none, body, left, right, top, bottom, topLeft, topRight, bottomLeft, bottomRight };

class CropState {
 public:
  // The picture as it is before this tool, `width` × `height` pixels.
  CropState(int width, int height) : _width(width), _height(height) {}

  const CropRotate& edit() const { return _edit; }
  // The size of the picture once turned (what the tool shows).
  int turnedWidth() const { return _edit.quarterTurns % 2 ? _height : _width; }
  int turnedHeight() const { return _edit.quarterTurns % 2 ? _width : _height; }
  // The ratio asked, width / height in pixels, or none when free.
  std::optional<double> ratio() const { return _ratio; }
  std::string_view ratioName() const { return _ratioName; }

  // A quarter turn clockwise of the picture and its crop.
  void rotate();
  // The picture and its crop mirrored left to right (as the user sees it now).
  void flip();
  // Picks a ratio by its name: the largest crop of that shape inside the picture, centred on
  // the crop's centre as far as the picture allows.
  void setRatio(std::string_view name);
  void reset();

  // The handle at `p` (picture pixels once turned), `reach` pixels around corners and sides.
  CropHandle handleAt(Point p, double reach) const;
  // Moves `handle` by (dx, dy) pixels from the crop `from` (as it was when the press began);
  // the crop stays inside the picture, at least `minSide` pixels, and keeps its ratio.
  void moveHandle(CropHandle handle, const CropRotate& from, double dx, double dy, double minSide = 24);

 private:
  void _fitRatio();

  int _width, _height;
  CropRotate _edit;
  std::optional<double> _ratio;
  std::string_view _ratioName = "Free";
};

}  // namespace brelo::editor
