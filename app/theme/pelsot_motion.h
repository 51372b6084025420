#pragma once
// The timing of the pecking loader: one 1600 ms cycle, position x from 0 to 1.

namespace brelo {

inline constexpr int kLoaderCycleMs = 1600;

// The standard ease-in-out curve, cubic Bézier (0.42, 0) (0.58, 1).
double easeInOut(double t);

// Opacity of the middle grain: gone at the second peck, back before the next cycle.
double loaderGrainOpacity(double x);

// Clockwise turn of the bird in degrees: two pecks, each stretch eased in and out.
double loaderTilt(double x);

}  // namespace brelo
