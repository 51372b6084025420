#pragma once
// The permission help: recognises in an error that the user refused the application a
// permission, names it (`Access`), and reports it.

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace brelo {

enum class Access { microphone, camera, cameraAndMicrophone, location, locationOff, photos, files };

// "microphone", "cameraAndMicrophone"…
std::string_view accessName(Access access);
// "Access." followed by the value's name.
std::string accessText(Access access);
// The message shown to the user, in the current language.
std::string accessMessage(Access access);

// An error of the camera interface; its code is a text such as "CameraAccessDenied".
class CameraError : public std::runtime_error {
 public:
  CameraError(std::string code, const std::string& message) : std::runtime_error(message), _code(std::move(code)) {}
  const std::string& code() const noexcept { return _code; }

 private:
  std::string _code;
};

// An error answered by a desktop facility call, with its code ("camera_access_denied"…).
class PlatformCallError : public std::runtime_error {
 public:
  PlatformCallError(std::string code, const std::string& message)
      : std::runtime_error(message), _code(std::move(code)) {}
  const std::string& code() const noexcept { return _code; }

 private:
  std::string _code;
};

// The text form of an error as matched by `deniedAccess`: the message, and for a facility
// error "PlatformCallError(<code>, <message>)".
std::string errorText(const std::exception& error);

// The permission the error reveals was refused, or nothing:
//  1. a camera error: code starting with "AudioAccess" → microphone; containing "Denied" or
//     "Restricted" → camera; any other → nothing (camera errors stop here);
//  2. a facility error: "camera_access_denied" → camera, "photo_access_denied" → photos,
//     "read_external_storage_denied" → files; other codes go on;
//  3. any error whose text contains "NotAllowedError", "Permission denied" or
//     "PermissionDenied" → cameraAndMicrophone for a video call, microphone otherwise.
std::optional<Access> deniedAccess(const std::exception& error, bool video = false);
std::optional<Access> deniedAccess(std::exception_ptr error, bool video = false);

// The warning logged for a refusal: "[Autorisation] Refusée : camera".
std::string deniedLogLine(Access access);

}  // namespace brelo

namespace Gtk {
class Widget;
}

namespace brelo {

namespace kit {
class SnackBar;
}

// Shows the denial message for 10 seconds on `bar`, hiding what it showed. At the first denial
// of the process, an observer starts that closes the last denial message whenever the
// application comes back to the front.
void showAccessDeniedOn(kit::SnackBar& bar, Access access);
// The same on the message area of the screen that holds `context`; nothing when it has none.
void showAccessDenied(const Gtk::Widget& context, Access access);
// True when `error` was a refused permission, which is then logged and shown.
bool reportIfDenied(const Gtk::Widget& context, std::exception_ptr error);
// What the observer does when the application comes back to the front.
void closeLastDenialMessage();

}  // namespace brelo
