/*
 * Maps each pose to its name and, where one exists, to its asset files; an empty optional sends
 * the caller on to another picture.
 */
#include "theme/pelsot_pose.h"

namespace brelo {

std::string_view poseName(PelsotPose pose) {
  switch (pose) {
    case PelsotPose::standing: return "standing";
    case PelsotPose::send: return "send";
    case PelsotPose::flying: return "flying";
    case PelsotPose::newMessage: return "newMessage";
    case PelsotPose::sealed: return "sealed";
    case PelsotPose::perched: return "perched";
    case PelsotPose::flock: return "flock";
    case PelsotPose::megaphone: return "megaphone";
  }
  // Reached just for a value outside the enumerators, since every case above returns.
  return "standing";
}

std::optional<std::string_view> roundAssetName(PelsotPose pose) {
  switch (pose) {
    case PelsotPose::standing: return "debout";
    case PelsotPose::send:
    // flying shares the drawing of send, here and in otherAsset.
    case PelsotPose::flying: return "envoi";
    case PelsotPose::newMessage: return "nouveau-message";
    case PelsotPose::sealed: return "scelle";
    case PelsotPose::perched: return std::nullopt;
    case PelsotPose::flock: return "volee";
    case PelsotPose::megaphone: return "reclamations";
  }
  return std::nullopt;
}

std::optional<std::string_view> otherAsset(PelsotPose pose) {
  switch (pose) {
    case PelsotPose::send:
    case PelsotPose::flying: return "assets/images/brelo/envoyer.svg";
    case PelsotPose::newMessage: return "assets/images/brelo/nouveau-message.svg";
    // A newly added pose lands here silently and gets its drawn tile, whereas the other two
    // switches list every pose.
    default: return std::nullopt;
  }
}

}  // namespace brelo
