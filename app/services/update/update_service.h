#pragma once
// The self-update: reads the download site's release description, tells whether a release is
// newer than the installed version, downloads the installer for the way the application was
// installed (an AppImage, or the Debian package under /opt/le-varlette/), checks its SHA-256,
// installs it, starts the new version with "--remplace" and quits.
//
// Only HTTPS addresses are fetched, except a development site on the loopback address. An
// installer without a fingerprint, a release that is not newer than the installed version and
// an installer name that is not one plain file name are refused before anything is downloaded.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kit/task.h"

typedef struct _SoupSession SoupSession;

namespace brelo {

struct AppRelease {
  std::string version;
  std::vector<std::string> notes;
  std::string file;                   // the installer's file name in the download folder, or an address
  std::optional<std::string> sha256;  // hexadecimal
  std::string apkUri;                 // `file` resolved against the download folder
  bool operator==(const AppRelease&) const = default;
};

// Is version `a` newer than version `b`? Build metadata ("+…") is ignored; numbers compare
// first; a release beats its pre-releases; pre-releases compare by the last number of their suffix.
bool isNewerVersion(const std::string& a, const std::string& b);

// The release of a description for this desktop, none when it lacks a required member.
// `installedFromDeb` takes the Debian package when the description offers it with its fingerprint.
std::optional<AppRelease> desktopRelease(const nlohmann::json& description, const std::string& folderAddress,
                                         bool installedFromDeb);

// Whether the update may fetch this address: HTTPS, or plain HTTP on the loopback address.
bool isAllowedUpdateAddress(const std::string& address);

// The installer's local file name: the last segment of `file`, refused (std::runtime_error) when
// it is not one plain name.
std::string installerFileName(const std::string& file);

class UpdateService {
 public:
  struct Settings {
    std::string site;                       // the download site's origin
    std::string installedVersion;           // empty: the application's own version
    std::optional<std::filesystem::path> appImage;  // the running AppImage (APPIMAGE)
    std::filesystem::path executable;               // the running executable, resolved
    // The private temporary folder; the installer goes into its folder "varlette-installeur".
    std::function<std::filesystem::path()> tempFolder;
    std::string pkexec = "pkexec";
    std::filesystem::path debProgram = "/opt/le-varlette/le_varlette";
    // Starts `program` detached with the single argument "--remplace".
    std::function<void(const std::filesystem::path&)> relaunch;
    // The start-up's orderly quit.
    std::function<kit::Task<void>()> quit;
  };

  static UpdateService& instance();
  // The settings read from the environment and the build (APPIMAGE, /proc/self/exe).
  static Settings defaultSettings();

  explicit UpdateService(Settings settings);
  ~UpdateService();
  UpdateService(const UpdateService&) = delete;
  UpdateService& operator=(const UpdateService&) = delete;

  Settings& settings() { return _settings; }
  std::string currentVersion() const;
  bool installedFromDeb() const;

  std::string folderAddress() const { return _settings.site + "/telecharger/"; }
  std::string stableAddress() const { return folderAddress() + "version.json"; }
  std::string testAddress() const { return folderAddress() + "test/version.json"; }

  kit::Task<std::optional<AppRelease>> check();
  kit::Task<std::optional<AppRelease>> checkTest();
  kit::Task<std::optional<AppRelease>> checkQuietly();
  const std::optional<AppRelease>& lastStable() const { return _lastStable; }

  // Downloads, checks and installs `release`, then quits; failures carry the user's text.
  kit::Task<void> install(AppRelease release, std::function<void(double)> progress);

  // The Debian package installation through pkexec (exit codes mapped to texts).
  kit::Task<void> _installDeb(std::filesystem::path file);

 private:
  kit::Task<std::optional<AppRelease>> _fetch(std::string address);
  kit::Task<void> _installDesktop(const AppRelease& release, const std::filesystem::path& file);

  Settings _settings;
  SoupSession* _session = nullptr;
  std::optional<AppRelease> _lastStable;
};

}  // namespace brelo
