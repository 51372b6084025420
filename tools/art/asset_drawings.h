#pragma once
// The compositions of the picture files under assets/: the round poses in light and dark,
// the two other pose pictures, the logo, the twelve chess pieces and the tray icon.

#include <string>
#include <vector>

namespace brelo::art {

struct AssetFile {
  std::string path;  // relative to the source root, e.g. "assets/images/brelo.svg"
  std::string svg;
};

std::vector<AssetFile> assetDrawings();

// The SVG drawn into assets/images/varlette_tray.png.
std::string trayIconSvg();

}  // namespace brelo::art
