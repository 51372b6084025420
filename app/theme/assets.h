#pragma once
// The application's pictures. The files under assets/images and assets/chess are compiled
// into libtessel as GResources, so the program and the tests find them wherever they run.

#include <optional>
#include <string>
#include <string_view>

namespace brelo {

// The resource path of an asset path: "assets/images/brelo.svg" →
// "/fr/levarlette/LeVarlette/assets/images/brelo.svg".
std::string assetResourcePath(std::string_view assetPath);

// The bytes of an asset ("assets/images/brelo.svg"), or nothing when there is no such asset.
std::optional<std::string> readAsset(std::string_view assetPath);

}  // namespace brelo
