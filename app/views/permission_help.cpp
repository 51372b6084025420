/*
 * Finds which permission an error says was refused, if any, and gives each permission its name,
 * its message for the user and its log line. The overload taking an exception pointer unwraps it
 * and hands the error to the other one, which goes by type and code first and then searches the
 * text made by `errorText`.
 */
#include "views/permission_help.h"

#include "l10n/tr.h"

namespace brelo {

std::string_view accessName(Access access) {
  switch (access) {
    case Access::microphone: return "microphone";
    case Access::camera: return "camera";
    case Access::cameraAndMicrophone: return "cameraAndMicrophone";
    case Access::location: return "location";
    case Access::locationOff: return "locationOff";
    case Access::photos: return "photos";
    case Access::files: return "files";
  }
  // Reached only by a value outside the enumeration, since the switch returns for each of its
  // names.
  return "microphone";
}

std::string accessText(Access access) { return "Access." + std::string(accessName(access)); }

std::string accessMessage(Access access) {
  switch (access) {
    case Access::microphone: return tr("Brelo n’a pas le droit d’utiliser ton micro : sans lui, pas d’appel.");
    case Access::camera: return tr("Brelo n’a pas le droit d’utiliser ta caméra.");
    case Access::cameraAndMicrophone: return tr("Brelo n’a pas le droit d’utiliser ton micro ou ta caméra.");
    case Access::location: return tr("Brelo n’a pas le droit de connaître ta position.");
    case Access::locationOff: return tr("La localisation du téléphone est désactivée.");
    case Access::photos: return tr("Brelo n’a pas le droit de voir tes photos.");
    case Access::files: return tr("Brelo n’a pas le droit d’ouvrir tes fichiers.");
  }
  return {};
}

std::string errorText(const std::exception& error) {
  // The code becomes part of the text, so a mark that stands only in the code is found too: code
  // "PermissionDenied" with message "x" gives "PlatformCallError(PermissionDenied, x)".
  if (auto* platform = dynamic_cast<const PlatformCallError*>(&error)) {
    return "PlatformCallError(" + platform->code() + ", " + platform->what() + ")";
  }
  return error.what();
}

std::optional<Access> deniedAccess(const std::exception& error, bool video) {
  if (auto* camera = dynamic_cast<const CameraError*>(&error)) {
    const std::string& code = camera->code();
    // Must come before the search for "Denied": "AudioAccessDenied" passes both tests and has to
    // give the microphone. `rfind` from position 0 matches only at the start.
    if (code.rfind("AudioAccess", 0) == 0) return Access::microphone;
    if (code.find("Denied") != std::string::npos || code.find("Restricted") != std::string::npos) {
      return Access::camera;
    }
    return std::nullopt;
  }
  if (auto* platform = dynamic_cast<const PlatformCallError*>(&error)) {
    const std::string& code = platform->code();
    if (code == "camera_access_denied") return Access::camera;
    if (code == "photo_access_denied") return Access::photos;
    if (code == "read_external_storage_denied") return Access::files;
  }
  const std::string text = errorText(error);
  for (const char* mark : {"NotAllowedError", "Permission denied", "PermissionDenied"}) {
    if (text.find(mark) != std::string::npos) return video ? Access::cameraAndMicrophone : Access::microphone;
  }
  return std::nullopt;
}

std::optional<Access> deniedAccess(std::exception_ptr error, bool video) {
  // A null pointer must not be rethrown, so it is answered here.
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return deniedAccess(e, video);
  } catch (...) {
    // A thrown value that is not a `std::exception` has no text to search.
    return std::nullopt;
  }
}

std::string deniedLogLine(Access access) { return "[Autorisation] Refusée : " + std::string(accessName(access)); }

}  // namespace brelo
