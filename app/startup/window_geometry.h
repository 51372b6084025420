#pragma once
// Where the window goes at start: 1100 × 760, centred in the visible area of the monitor under
// the pointer (the primary monitor when none is), with a minimum of 400 × 560.

namespace brelo {

struct WindowRect {
  int x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const WindowRect&, const WindowRect&) = default;
};

inline constexpr int kWindowWidth = 1100;
inline constexpr int kWindowHeight = 760;
inline constexpr int kWindowMinWidth = 400;
inline constexpr int kWindowMinHeight = 560;

// The window's rectangle centred in `workArea`. A work area smaller than the window keeps the
// window's top left inside it (the window manager then fits the rest).
WindowRect centredWindow(const WindowRect& workArea, int width = kWindowWidth, int height = kWindowHeight);

}  // namespace brelo
