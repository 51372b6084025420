/*
 * Turns an icon's fields and theme into a picture description; the cases are tested in order and
 * the first that fits returns at once. Nothing is loaded or drawn here.
 */
#include "theme/pelsot_icon_choice.h"

#include "theme/pelsot_art.h"

namespace brelo {

std::string roundAssetPath(std::string_view name, Brightness brightness) {
  return "assets/images/brelo/rond/" + std::string(name) + "-" +
         (brightness == Brightness::dark ? "sombre" : "clair") + ".svg";
}

PelsotPicture choosePelsotPicture(PelsotPose pose, double size, std::optional<Rgb> colour, bool birdOnly,
                                  std::optional<bool> round, Brightness brightness, Rgb primary) {
  const bool dark = brightness == Brightness::dark;
  if (!colour && size <= 20) colour = primary;
  if (colour) return {PictureSource::text(art::silhouetteSvg(pose, *colour))};
  if (birdOnly) {
    return {PictureSource::text(art::birdSvg(dark ? BirdColors::plainDark() : BirdColors::plainLight()))};
  }
  const bool isRound = round.value_or(size <= 56);
  if (isRound) {
    // Round assets come in one file per brightness, so darkTable stays false. A perched pose at
    // size 40 has no such asset and falls through to its tile, clipped to a circle.
    if (auto name = roundAssetName(pose)) return {PictureSource::asset(roundAssetPath(*name, brightness))};
  }
  PelsotPicture picture;
  if (auto asset = otherAsset(pose)) {
    picture.source = PictureSource::asset(std::string(*asset));
  } else {
    picture.source = PictureSource::text(art::tileSvg(pose));
  }
  picture.darkTable = dark;
  picture.clipCircle = isRound;
  return picture;
}

}  // namespace brelo
