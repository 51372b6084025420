/*
 * Checks which picture stands for a pose at a given size, brightness and set of options. A given
 * colour outranks the other options; without one the answer is the plain bird on request, a
 * silhouette at small sizes, and otherwise a round asset, another asset or the drawn tile. The
 * tests call the local choose and compare the source's SVG text or asset path, and where it
 * matters the flags for dark recolouring and round clipping.
 */
#include <gtest/gtest.h>

#include "theme/assets.h"
#include "theme/pelsot_art.h"
#include "theme/pelsot_icon_choice.h"

namespace brelo {
namespace {

constexpr Brightness L = Brightness::light;
constexpr Brightness D = Brightness::dark;

// Takes the primary from the scheme of the same brightness, so small icons are expected in crimson
// for light and pink for dark. An empty `round` leaves the shape to the size.
PelsotPicture choose(PelsotPose pose, double size, Brightness b = L, std::optional<Rgb> colour = {},
                     bool birdOnly = false, std::optional<bool> round = {}) {
  Rgb primary = pelsotScheme(b).primary;
  return choosePelsotPicture(pose, size, colour, birdOnly, round, b, primary);
}

TEST(PelsotIconChoice, SmallIconsWithoutColourAreSilhouettesInThePrimary) {
  EXPECT_EQ(choose(PelsotPose::standing, 16).source.svg, art::silhouetteSvg(PelsotPose::standing, palette::crimson));
  EXPECT_EQ(choose(PelsotPose::standing, 20, D).source.svg, art::silhouetteSvg(PelsotPose::standing, palette::pink));
  // Size 20 is still a silhouette and 21 is not; the 20.5 row in the table further down narrows
  // the change to just above 20.
  PelsotPicture at21 = choose(PelsotPose::standing, 21);
  EXPECT_EQ(at21.source.assetPath, "assets/images/brelo/rond/debout-clair.svg");
}

TEST(PelsotIconChoice, AGivenColourAlwaysGivesTheSilhouette) {
  // Size 200, bird only and round would each lead elsewhere; the colour wins over all three.
  PelsotPicture p = choose(PelsotPose::sealed, 200, D, palette::rose, true, true);
  EXPECT_EQ(p.source.svg, art::silhouetteSvg(PelsotPose::sealed, palette::rose));
  EXPECT_FALSE(p.darkTable);
  EXPECT_FALSE(p.clipCircle);
}

TEST(PelsotIconChoice, BirdOnlyIsThePlainBirdOfTheBrightness) {
  EXPECT_EQ(choose(PelsotPose::flock, 64, L, {}, true).source.svg, art::birdSvg(BirdColors::plainLight()));
  EXPECT_EQ(choose(PelsotPose::flock, 64, D, {}, true).source.svg, art::birdSvg(BirdColors::plainDark()));
}

TEST(PelsotIconChoice, RoundAssetsTilesAndOtherAssets) {
  // With `round` empty, the row at 56 is round and the one at 57 square. A set value overrides the
  // size: true keeps megaphone round at 88, false makes standing a tile at 20.5. Round assets have
  // a dark file of their own, so darkTable stays false for them.
  struct Case {
    PelsotPose pose;
    double size;
    Brightness brightness;
    std::optional<bool> round;
    std::string asset;  // empty: the drawn tile
    bool darkTable, clip;
  } cases[] = {
      {PelsotPose::standing, 56, L, {}, "assets/images/brelo/rond/debout-clair.svg", false, false},
      {PelsotPose::flock, 40, D, {}, "assets/images/brelo/rond/volee-sombre.svg", false, false},
      {PelsotPose::megaphone, 88, L, true, "assets/images/brelo/rond/reclamations-clair.svg", false, false},
      {PelsotPose::flying, 30, L, {}, "assets/images/brelo/rond/envoi-clair.svg", false, false},
      // perched has no round asset: its tile, clipped when round, square otherwise.
      {PelsotPose::perched, 40, L, {}, "", false, true},
      {PelsotPose::perched, 72, L, {}, "", false, false},
      {PelsotPose::perched, 72, D, {}, "", true, false},
      // Large send and newMessage use their other asset, through the dark table in dark theme.
      {PelsotPose::send, 80, L, {}, "assets/images/brelo/envoyer.svg", false, false},
      {PelsotPose::send, 80, D, {}, "assets/images/brelo/envoyer.svg", true, false},
      {PelsotPose::newMessage, 57, D, {}, "assets/images/brelo/nouveau-message.svg", true, false},
      {PelsotPose::standing, 20.5, D, false, "", true, false},
      {PelsotPose::sealed, 120, L, {}, "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(poseName(c.pose)) + " " + std::to_string(c.size));
    PelsotPicture p = choose(c.pose, c.size, c.brightness, {}, false, c.round);
    if (c.asset.empty()) {
      EXPECT_EQ(p.source.svg, art::tileSvg(c.pose));
    } else {
      EXPECT_EQ(p.source.assetPath, c.asset);
    }
    EXPECT_EQ(p.darkTable, c.darkTable);
    EXPECT_EQ(p.clipCircle, c.clip);
  }
}

TEST(PelsotIconChoice, EveryAssetAPoseCanAskForExists) {
  for (PelsotPose pose : kAllPelsotPoses) {
    for (Brightness b : {L, D}) {
      // A pose may lack either asset, so only names that are returned get read, the round ones in
      // both brightnesses.
      if (auto name = roundAssetName(pose)) {
        EXPECT_TRUE(readAsset(roundAssetPath(*name, b))) << *name;
      }
    }
    if (auto other = otherAsset(pose)) {
      EXPECT_TRUE(readAsset(*other)) << *other;
    }
  }
  EXPECT_TRUE(readAsset("assets/chess/wN.svg"));
}

// Two separate calls must compare equal, for a clipped tile and for a silhouette alike.
TEST(PelsotIconChoice, SamePoseAndSizeGiveTheSamePicture) {
  EXPECT_EQ(choose(PelsotPose::perched, 40), choose(PelsotPose::perched, 40));
  EXPECT_EQ(choose(PelsotPose::sealed, 16), choose(PelsotPose::sealed, 16));
}

}  // namespace
}  // namespace brelo
