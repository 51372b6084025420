/*
 * Checks how a caught error becomes the access that was refused, and how that access becomes text
 * for the user and for the log. Errors go in as exception pointers with a flag for a video call,
 * and come out as an optional access that is empty when the error is not a refusal. The messages
 * depend on the shared current language, so each message test sets it before reading a text and
 * leaves it at French.
 */
#include <gtest/gtest.h>

#include <system_error>

#include "kit/errors.h"
#include "l10n/langue.h"
#include "views/permission_help.h"

namespace brelo {
namespace {

// Many rows fit several rules, so the expected values fix which is tried first.
// "AudioAccessDenied" also contains "Denied", the mark of a camera refusal, yet must give the
// microphone.
TEST(PermissionHelp, RecognisesRefusalsInTheirOrder) {
  struct Case {
    // An exception pointer can carry any thrown type, which lets one table hold camera, platform
    // and GIO errors, a plain int and no error at all.
    std::exception_ptr error;
    // Matters when the text tells of a refusal without saying of what: "Permission denied" gives
    // the microphone in a voice call and both devices in a video call. A precise code such as
    // "AudioAccessRestricted" gives the microphone even with video.
    bool video;
    std::optional<Access> access;
    const char* why;
  } cases[] = {
      {std::make_exception_ptr(CameraError("AudioAccessDenied", "")), false, Access::microphone,
       "AudioAccess wins over Denied"},
      {std::make_exception_ptr(CameraError("AudioAccessRestricted", "")), true, Access::microphone, "audio code"},
      {std::make_exception_ptr(CameraError("CameraAccessDenied", "")), false, Access::camera, "Denied"},
      {std::make_exception_ptr(CameraError("CameraAccessRestricted", "")), false, Access::camera, "Restricted"},
      {std::make_exception_ptr(CameraError("cameraNotFound", "Permission denied")), false, std::nullopt,
       "camera errors stop at their code"},
      {std::make_exception_ptr(PlatformCallError("camera_access_denied", "")), false, Access::camera, "facility"},
      {std::make_exception_ptr(PlatformCallError("photo_access_denied", "")), false, Access::photos, "facility"},
      {std::make_exception_ptr(PlatformCallError("read_external_storage_denied", "")), false, Access::files,
       "facility"},
      {std::make_exception_ptr(PlatformCallError("other", "Permission denied")), false, Access::microphone,
       "facility with another code, message says denied"},
      {std::make_exception_ptr(PlatformCallError("other", "Permission denied")), true, Access::cameraAndMicrophone,
       "the same in a video call"},
      {std::make_exception_ptr(PlatformCallError("PermissionDenied", "")), false, Access::microphone,
       "the code is part of the text form"},
      {std::make_exception_ptr(std::runtime_error("NotAllowedError: getUserMedia")), true,
       Access::cameraAndMicrophone, "media engine"},
      {std::make_exception_ptr(kit::GlibError(0, 14, "Error opening file: Permission denied")), false,
       Access::microphone, "a GIO error"},
      {std::make_exception_ptr(std::runtime_error("permission denied")), false, std::nullopt, "case matters"},
      {std::make_exception_ptr(std::runtime_error("Connexion perdue")), false, std::nullopt, "not a refusal"},
      {std::make_exception_ptr(42), false, std::nullopt, "not an exception object"},
      {nullptr, false, std::nullopt, "no error"},
  };
  // The optionals are compared whole, so finding an access where none is expected fails just as a
  // wrong one does.
  for (const auto& c : cases) EXPECT_EQ(deniedAccess(c.error, c.video), c.access) << c.why;
}

TEST(PermissionHelp, MessagesNamesAndLogLine) {
  // The texts below are compared letter by letter in French, so the language can't be left to
  // whatever an earlier test set.
  Langue::current().set("fr");
  EXPECT_EQ(accessMessage(Access::microphone), "Brelo n’a pas le droit d’utiliser ton micro : sans lui, pas d’appel.");
  EXPECT_EQ(accessMessage(Access::camera), "Brelo n’a pas le droit d’utiliser ta caméra.");
  EXPECT_EQ(accessMessage(Access::cameraAndMicrophone), "Brelo n’a pas le droit d’utiliser ton micro ou ta caméra.");
  EXPECT_EQ(accessMessage(Access::location), "Brelo n’a pas le droit de connaître ta position.");
  EXPECT_EQ(accessMessage(Access::locationOff), "La localisation du téléphone est désactivée.");
  EXPECT_EQ(accessMessage(Access::photos), "Brelo n’a pas le droit de voir tes photos.");
  EXPECT_EQ(accessMessage(Access::files), "Brelo n’a pas le droit d’ouvrir tes fichiers.");
  // The text form carries the type's name before the value, while the log line below has the bare
  // value.
  EXPECT_EQ(accessText(Access::cameraAndMicrophone), "Access.cameraAndMicrophone");
  EXPECT_EQ(deniedLogLine(Access::camera), "[Autorisation] Refusée : camera");
}

// The English wording isn't fixed here: the message must differ from the French one and not be
// empty, so a missing translation fails either way.
TEST(PermissionHelp, MessagesFollowTheLanguage) {
  Langue::current().set("en");
  EXPECT_NE(accessMessage(Access::camera), "Brelo n’a pas le droit d’utiliser ta caméra.");
  EXPECT_FALSE(accessMessage(Access::camera).empty());
  // Reached even when a check above fails, because the EXPECT macros don't leave the test.
  Langue::current().set("fr");
}

}  // namespace
}  // namespace brelo
