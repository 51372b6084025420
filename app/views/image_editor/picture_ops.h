#pragma once
// The editor's operations on whole pictures. Each makes a new picture and leaves its input as
// it was; none needs a display.

#include <string>
#include <string_view>
#include <vector>

#include "views/image_editor/picture.h"

namespace brelo::editor {

struct IntRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const IntRect&) const = default;
};

// A quarter turn clockwise, `turns` times (any integer, negative turns go the other way).
Picture rotateQuarters(const Picture& picture, int turns);
// Mirrored left to right (`horizontal`) or top to bottom.
Picture flip(const Picture& picture, bool horizontal);
// The part inside `rect`, clipped to the picture (at least one pixel).
Picture crop(const Picture& picture, IntRect rect);

// Brightness and contrast, each in −1 … 1 (0 leaves the picture as it is): brightness adds up to
// ±255 to each channel, contrast stretches the channels about the middle grey by (1 + c) / (1 − c).
Picture tune(const Picture& picture, double brightness, double contrast);

// The named colour filters, in the order the editor shows them; their names stay in English.
struct FilterInfo {
  std::string_view name;
};
const std::vector<FilterInfo>& filters();
// The filter of that name ("None" leaves the picture as it is); an unknown name is ignored.
Picture applyFilter(const Picture& picture, std::string_view name);

// A blur of the whole picture (three box blurs, close to a Gaussian of that radius in pixels).
Picture blur(const Picture& picture, double radius);
// Square cells of `cell` pixels, each of its mean colour.
Picture pixelate(const Picture& picture, int cell);

}  // namespace brelo::editor
