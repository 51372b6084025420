#include "theme/assets.h"

#include <gio/gio.h>

#include <mutex>

extern "C" void brelo_assets_register_resource(void);

namespace brelo {

namespace {

// Registers the compiled-in bundle once per process; safe from any thread.
void ensureRegistered() {
  static std::once_flag once;
  std::call_once(once, [] { brelo_assets_register_resource(); });
}

}  // namespace

std::string assetResourcePath(std::string_view assetPath) {
  return "/fr/levarlette/LeVarlette/" + std::string(assetPath);
}

std::optional<std::string> readAsset(std::string_view assetPath) {
  ensureRegistered();
  // Asset paths are fixed names from the code; a ".." or an absolute path is refused all the same.
  if (assetPath.empty() || assetPath.front() == '/' || assetPath.find("..") != std::string_view::npos) {
    return std::nullopt;
  }
  std::string path = assetResourcePath(assetPath);
  GBytes* bytes = g_resources_lookup_data(path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!bytes) return std::nullopt;
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string out(data, size);
  g_bytes_unref(bytes);
  return out;
}

}  // namespace brelo
