/*
 * Splits the space left on each axis in half and holds the result at the work area's top left.
 */
#include "startup/window_geometry.h"

#include <algorithm>

namespace brelo {

WindowRect centredWindow(const WindowRect& workArea, int width, int height) {
  // A 1920-wide area at 0 gives (1920 - 1100) / 2 = 410; an 800-wide one gives -150, raised to 0
  // below.
  int x = workArea.x + (workArea.width - width) / 2;
  int y = workArea.y + (workArea.height - height) / 2;
  return {std::max(x, workArea.x), std::max(y, workArea.y), width, height};
}

}  // namespace brelo
