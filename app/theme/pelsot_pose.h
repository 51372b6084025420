#pragma once
// The mascot's poses and the colours its drawings use.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "theme/palette.h"

namespace brelo {

enum class PelsotPose { standing, send, flying, newMessage, sealed, perched, flock, megaphone };

inline constexpr std::array<PelsotPose, 8> kAllPelsotPoses{
    PelsotPose::standing, PelsotPose::send,  PelsotPose::flying, PelsotPose::newMessage,
    PelsotPose::sealed,   PelsotPose::perched, PelsotPose::flock, PelsotPose::megaphone};

// The pose's name as written in the code ("standing", "newMessage"…).
std::string_view poseName(PelsotPose pose);

// The name of the pose's round asset ("debout", "envoi"…), or nothing when it has none.
std::optional<std::string_view> roundAssetName(PelsotPose pose);

// The pose's other asset ("assets/images/brelo/envoyer.svg"…), or nothing.
std::optional<std::string_view> otherAsset(PelsotPose pose);

// The four colours of a bird drawing.
struct BirdColors {
  Rgb body, eye, pupil, beak;

  friend constexpr bool operator==(const BirdColors&, const BirdColors&) = default;

  // When body and eye share a colour the bird is drawn as a silhouette: the eye is a hole.
  bool silhouette() const { return body == eye; }

  static constexpr BirdColors plainLight() {
    return {palette::crimson, palette::nearWhite, palette::wine, palette::pink};
  }
  static constexpr BirdColors plainDark() {
    return {palette::pink, palette::wine, palette::nearWhite, palette::nearWhite};
  }
  static constexpr BirdColors onTile(bool backOfFlock = false) {
    return {backOfFlock ? palette::palePink : palette::nearWhite, palette::wine, palette::nearWhite, palette::pink};
  }
  static constexpr BirdColors mono(Rgb colour) { return {colour, colour, colour, colour}; }
};

}  // namespace brelo
