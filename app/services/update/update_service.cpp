/*
 * Finds a newer Linux release, downloads its installer, compares its SHA-256 digest and puts it in
 * place. A check fetches a JSON description, picks the entry that suits the way the application
 * was installed, and compares versions. `check` stores the stable release it offers in
 * `_lastStable`, which `checkTest` reads, so the stable check must finish first for that
 * comparison to count. `install` goes through its refusals, the download and the digest before
 * `_installDesktop` replaces the AppImage or runs apt-get, relaunches the program and quits.
 */
#include "services/update/update_service.h"

#include "kit/services.h"
#include <fcntl.h>
#include <gio/gio.h>
#include <libsoup/soup.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "kit/clock.h"
#include "kit/errors.h"
#include "kit/gio.h"
#include "kit/soup.h"
#include "l10n/tr.h"
#include "matrix/json_parse.h"
#include "matrix/log.h"
#include "platform/file_io.h"
#include "services/http_stream/streamed_response.h"

namespace brelo {

namespace {

constexpr const char* kInstallerFolder = "varlette-installeur";
// The closing slash matters to the prefix test in `installedFromDeb`: without it a sibling folder
// whose name merely starts the same way would match.
constexpr const char* kDebPrefix = "/opt/le-varlette/";

// "1.4.0-beta.3+7" becomes the numbers 1, 4, 0 and the suffix "beta.3"; what follows the plus sign
// is dropped.
struct ParsedVersion {
  std::vector<long long> numbers;
  std::string suffix;
};

long long partValue(const std::string& part) {
  // Eighteen digits always fit a `long long`, so `stoll` below cannot overflow and throw. Empty,
  // longer or non-numeric parts count as 0.
  if (part.empty() || part.size() > 18) return 0;
  for (char c : part)
    if (!std::isdigit(static_cast<unsigned char>(c))) return 0;
  return std::stoll(part);
}

// Gives at least one part, even for an empty text, so callers may use `back()` on the result.
// Empty parts are kept: "1..2" gives "1", "" and "2".
std::vector<std::string> splitDots(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

ParsedVersion parseVersion(const std::string& version) {
  // The build part goes first, otherwise the dash in "1.2.0+build-5" would be read as the start of
  // a suffix.
  std::string core = version.substr(0, version.find('+'));
  ParsedVersion parsed;
  std::size_t dash = core.find('-');
  if (dash != std::string::npos) parsed.suffix = core.substr(dash + 1);
  for (const auto& part : splitDots(core.substr(0, dash))) parsed.numbers.push_back(partValue(part));
  return parsed;
}

std::string lowerHex(const unsigned char* bytes, std::size_t size) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

std::string lower(std::string text) {
  // The lambda takes an `unsigned char` because `tolower` is undefined for negative values, which
  // a plain `char` above 127 can be.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

const nlohmann::json* member(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> stringMember(const nlohmann::json& object, const char* name) {
  const auto* value = member(object, name);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// No value means that there is no list at all; an empty list is still a value. `desktopRelease`
// relies on this: an empty list in the Linux entry keeps the general notes from being used.
std::optional<std::vector<std::string>> notesMember(const nlohmann::json& object) {
  const auto* value = member(object, "notes");
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<std::string> notes;
  for (const auto& note : *value)
    if (note.is_string()) notes.push_back(note.get<std::string>());
  return notes;
}

// Follows the usual rules for relative addresses, so an absolute `file` replaces the folder
// altogether. A failure gives an empty text, which `isAllowedUpdateAddress` refuses when `install`
// looks at the address.
std::string resolveAddress(const std::string& folder, const std::string& file) {
  GError* error = nullptr;
  char* resolved = g_uri_resolve_relative(folder.c_str(), file.c_str(), G_URI_FLAGS_NONE, &error);
  if (!resolved) {
    if (error) g_error_free(error);
    return {};
  }
  std::string out(resolved);
  g_free(resolved);
  return out;
}

// The file descriptor of the installer being written, closed on every path.
struct FileDescriptor {
  int fd = -1;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// Takes the digest piece by piece, so the installer need not be held in memory. `hex` finalises
// the context: call it once, after the last `update`.
struct DigestContext {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  DigestContext() {
    if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 indisponible");
  }
  ~DigestContext() { EVP_MD_CTX_free(ctx); }
  void update(const std::string& piece) { EVP_DigestUpdate(ctx, piece.data(), piece.size()); }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx, digest, &size);
    return lowerHex(digest, size);
  }
};

// Starts the program without waiting for it. A failed start throws, and since `_installDesktop`
// calls this before `quit`, the running application then stays open.
void relaunchDetached(const std::filesystem::path& program) {
  std::string path = program.string();
  gchar* argv[] = {path.data(), const_cast<gchar*>("--remplace"), nullptr};
  GError* error = nullptr;
  if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error)) {
    std::string message = error ? error->message : "?";
    if (error) g_error_free(error);
    throw std::runtime_error(message);
  }
}

}  // namespace

// Strict comparison: equal versions give false both ways. Three numbers count and missing ones are
// 0, so "1.2" equals "1.2.0".
bool isNewerVersion(const std::string& a, const std::string& b) {
  ParsedVersion left = parseVersion(a), right = parseVersion(b);
  for (std::size_t i = 0; i < 3; ++i) {
    long long x = i < left.numbers.size() ? left.numbers[i] : 0;
    long long y = i < right.numbers.size() ? right.numbers[i] : 0;
    if (x != y) return x > y;
  }
  // With equal numbers and two suffixes, only the last dotted part is compared, as a number:
  // "1.3.0-beta.10" is newer than "1.3.0-beta.9", which a text comparison would get wrong.
  if (!left.suffix.empty() && !right.suffix.empty())
    return partValue(splitDots(left.suffix).back()) > partValue(splitDots(right.suffix).back());
  // A version without a suffix is newer than the same numbers with one: 1.3.0 replaces
  // 1.3.0-beta.4, not the reverse.
  return left.suffix.empty() && !right.suffix.empty();
}

std::optional<AppRelease> desktopRelease(const nlohmann::json& description, const std::string& folderAddress,
                                         bool installedFromDeb) {
  const auto* computer = member(description, "ordinateur");
  const auto* linux = computer ? member(*computer, "linux") : nullptr;
  if (!linux || !linux->is_object()) return std::nullopt;
  auto version = stringMember(*linux, "version");
  auto file = stringMember(*linux, "fichier");
  // "fichier" is required even when the .deb entry is chosen below.
  if (!version || !file) return std::nullopt;
  AppRelease release;
  release.version = *version;
  auto deb = stringMember(*linux, "deb");
  auto debSha = stringMember(*linux, "deb_sha256");
  // The .deb is chosen only when its digest is there too, so that a file is never paired with the
  // other file's digest. Otherwise the general file is used, and its digest may be absent:
  // `install` refuses it then.
  if (installedFromDeb && deb && debSha) {
    release.file = *deb;
    release.sha256 = *debSha;
  } else {
    release.file = *file;
    release.sha256 = stringMember(*linux, "sha256");
  }
  if (auto notes = notesMember(*linux)) {
    release.notes = *notes;
  } else if (auto topNotes = notesMember(description)) {
    release.notes = *topNotes;
  }
  // Despite the field's name, this is the address of the Linux installer chosen above.
  release.apkUri = resolveAddress(folderAddress, release.file);
  return release;
}

// Accepts https with any host, and plain http only for this machine's own names. Scheme and host
// are lower-cased first, since neither depends on case.
bool isAllowedUpdateAddress(const std::string& address) {
  GUri* uri = g_uri_parse(address.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return false;
  std::string scheme = g_uri_get_scheme(uri) ? lower(g_uri_get_scheme(uri)) : "";
  std::string host = g_uri_get_host(uri) ? lower(g_uri_get_host(uri)) : "";
  g_uri_unref(uri);
  if (host.empty()) return false;
  if (scheme == "https") return true;
  return scheme == "http" && (host == "127.0.0.1" || host == "localhost" || host == "::1" || host == "[::1]");
}

std::string installerFileName(const std::string& file) {
  // Keeps what follows the last slash, then cuts a query or fragment: "linux/app.deb?v=2" gives
  // "app.deb". The result is joined to the download folder, so "..", control characters and
  // backslashes are refused.
  std::string name = file.substr(file.rfind('/') == std::string::npos ? 0 : file.rfind('/') + 1);
  name = name.substr(0, name.find_first_of("?#"));
  bool plain = !name.empty() && name != "." && name != ".." && name.size() <= 255;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f || c == '\\') plain = false;
  if (!plain) throw std::runtime_error(tr("Nom de l’installeur refusé : {v0}", {{"v0", name}}));
  return name;
}

UpdateService& UpdateService::instance() {
  return kit::serviceOr<UpdateService>([]() -> UpdateService& {
    static UpdateService service(defaultSettings());
    return service;
  });
}

UpdateService::Settings UpdateService::defaultSettings() {
  Settings settings;
  settings.site = BRELO_DOWNLOAD_SITE_ADDRESS;
  // The environment names another site (development: the local stand-in), as for the share links.
  if (const char* site = g_getenv("BRELO_DOWNLOAD_SITE_ADDRESS"); site && *site) settings.site = site;
  settings.installedVersion = BRELO_APPLICATION_VERSION;
  if (const char* appImage = g_getenv("APPIMAGE"); appImage && *appImage) settings.appImage = appImage;
  std::error_code error;
  // On an error the path is empty, which makes `installedFromDeb` answer false instead of stopping
  // the start.
  settings.executable = std::filesystem::read_symlink("/proc/self/exe", error);
  settings.relaunch = &relaunchDetached;
  return settings;
}

UpdateService::UpdateService(Settings settings) : _settings(std::move(settings)) {
  while (!_settings.site.empty() && _settings.site.back() == '/') _settings.site.pop_back();
  if (!_settings.relaunch) _settings.relaunch = &relaunchDetached;
  _session = soup_session_new();
}

UpdateService::~UpdateService() {
  if (_session) g_object_unref(_session);
}

std::string UpdateService::currentVersion() const {
  return _settings.installedVersion.empty() ? std::string(BRELO_APPLICATION_VERSION) : _settings.installedVersion;
}

bool UpdateService::installedFromDeb() const {
  // An AppImage wins over the path test. `rfind` with position 0 looks only at the start of the
  // text.
  return !_settings.appImage && _settings.executable.string().rfind(kDebPrefix, 0) == 0;
}

kit::Task<std::optional<AppRelease>> UpdateService::_fetch(std::string address) {
  if (!isAllowedUpdateAddress(address))
    throw std::runtime_error(tr("Adresse refusée : HTTPS obligatoire ({v0})", {{"v0", address}}));
  kit::HttpRequest request("GET", address);
  request.headers.emplace_back("cache-control", "no-cache");
  // The limit covers the request as a whole; passing it fails the check.
  kit::HttpResponse response = co_await kit::withTimeout(kit::sendRequest(_session, std::move(request)),
                                                         std::chrono::seconds(15));
  if (response.status != 200) throw std::runtime_error("HTTP " + std::to_string(response.status));
  // The description may hold at most 1 << 20 bytes, that is 1,048,576.
  matrix::ParsedJson description = matrix::parseJson(response.body, {.maxBytes = 1 << 20});
  if (!description.ok() || !description.value.is_object())
    throw std::runtime_error(tr("Description de version illisible"));
  co_return desktopRelease(description.value, folderAddress(), installedFromDeb());
}

kit::Task<std::optional<AppRelease>> UpdateService::check() {
  std::optional<AppRelease> release = co_await _fetch(stableAddress());
  // An offer that is not newer is cleared before it is stored, so `_lastStable` holds only a
  // release worth installing. When the fetch throws, the earlier value stays.
  if (release && !isNewerVersion(release->version, currentVersion())) release.reset();
  _lastStable = release;
  co_return release;
}

kit::Task<std::optional<AppRelease>> UpdateService::checkTest() {
  std::optional<AppRelease> release;
  try {
    release = co_await _fetch(testAddress());
  } catch (const kit::Cancelled&) {
    // Cancellation must pass through: the clause below would turn it into "no test release".
    throw;
  } catch (...) {
    co_return std::nullopt;
  }
  if (!release || !isNewerVersion(release->version, currentVersion())) co_return std::nullopt;
  // A test release must also beat the stable one on offer. With 1.2.0 installed and 1.3.0 offered,
  // 1.3.0-beta.2 is dropped and 1.4.0-beta.1 is kept.
  if (_lastStable && !isNewerVersion(release->version, _lastStable->version)) co_return std::nullopt;
  co_return release;
}

kit::Task<std::optional<AppRelease>> UpdateService::checkQuietly() {
  std::string failure;
  try {
    co_return co_await check();
  } catch (const kit::Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    // The text is copied out because `e` ends with its handler, while the log line comes after it.
    // Failures that are not standard exceptions still reach the caller.
    failure = e.what();
  }
  matrix::log(matrix::LogLevel::Verbose, "[Mise à jour] Vérification des mises à jour impossible : " + failure);
  co_return std::nullopt;
}

kit::Task<void> UpdateService::install(AppRelease release, std::function<void(double)> progress) {
  // Everything that can be refused is refused before a byte is downloaded.
  if (!isNewerVersion(release.version, currentVersion()))
    throw std::runtime_error(tr("Cette version n’est pas plus récente que celle installée"));
  if (!release.sha256 || release.sha256->empty()) throw std::runtime_error(tr("Empreinte de la mise à jour absente"));
  if (!isAllowedUpdateAddress(release.apkUri))
    throw std::runtime_error(tr("Adresse refusée : HTTPS obligatoire ({v0})", {{"v0", release.apkUri}}));
  std::string name = installerFileName(release.file);
  if (!_settings.tempFolder) throw std::runtime_error(tr("Dossier temporaire indisponible"));

  matrix::log(matrix::LogLevel::Info, "[Mise à jour] téléchargement de " + release.version);
  // A session of its own, closed with the download whatever happens.
  std::shared_ptr<SoupSession> session(soup_session_new(), g_object_unref);
  kit::HttpRequest request("GET", release.apkUri);
  std::unique_ptr<StreamedResponse> answer = co_await StreamedResponse::open(session.get(), std::move(request));
  if (answer->status() != 200) throw std::runtime_error("HTTP " + std::to_string(answer->status()));

  std::filesystem::path folder = _settings.tempFolder() / kInstallerFolder;
  // Clears what an earlier attempt left: a file of the same name would make the exclusive open
  // below fail.
  std::filesystem::remove_all(folder);
  std::filesystem::create_directory(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  std::filesystem::path file = folder / name;
  FileDescriptor out;
  // `O_EXCL` insists on creating the file and `O_NOFOLLOW` refuses a symbolic link in its place.
  // `O_CLOEXEC` keeps the descriptor out of programs started meanwhile.
  out.fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out.fd < 0) throw std::system_error(errno, std::generic_category(), file.string());

  DigestContext digest;
  std::int64_t received = 0;
  std::optional<std::int64_t> length = answer->contentLength();
  while (true) {
    std::string piece = co_await answer->read();
    if (piece.empty()) break;
    // The digest takes the same pieces as the file, so the installer need not be read again
    // afterwards.
    digest.update(piece);
    if (!writeAllTo(out.fd, piece)) throw std::system_error(errno, std::generic_category(), file.string());
    received += static_cast<std::int64_t>(piece.size());
    // Without a positive length from the server there is no fraction to give, and `progress` is
    // not called.
    if (length && *length > 0 && progress) progress(static_cast<double>(received) / static_cast<double>(*length));
  }
  // `exchange` sets the field to -1 before the close, so the destructor does not close the same
  // number twice. If `fsync` fails, the close is skipped here and left to the destructor.
  if (::fsync(out.fd) != 0 || ::close(std::exchange(out.fd, -1)) != 0)
    throw std::system_error(errno, std::generic_category(), file.string());
  answer.reset();

  // `hex` writes lower-case digits, so the published digest is lowered before the comparison.
  bool good = digest.hex() == lower(*release.sha256);
  matrix::log(matrix::LogLevel::Info, "[Mise à jour] " + release.version + " téléchargée (" + std::to_string(received) +
                                          " octets), empreinte " + (good ? "bonne" : "FAUSSE"));
  if (!good) {
    // A failed removal is ignored, so that the user gets the message about the damaged download
    // and not one about the file.
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    throw std::runtime_error(tr("Mise à jour abîmée au téléchargement, réessaie"));
  }
  co_await _installDesktop(release, file);
}

kit::Task<void> UpdateService::_installDesktop(const AppRelease& release, const std::filesystem::path& file) {
  (void)release;
  if (_settings.appImage) {
    std::filesystem::path target = *_settings.appImage;
    std::filesystem::path copy = target;
    // The copy lies beside the target, hence on the same file system, where `rename` replaces the
    // old file in one step. The temporary folder may be on another one, where a rename would fail.
    copy += ".nouveau";
    // `copy_file` fails when its destination exists, so a copy left by an interrupted update goes
    // first.
    std::filesystem::remove(copy);
    std::filesystem::copy_file(file, copy);
    // The download was created with mode 0600; adding the execute bits gives 0711, and without
    // them the relaunch could not start it.
    std::filesystem::permissions(copy,
                                 std::filesystem::perms::owner_exec | std::filesystem::perms::group_exec |
                                     std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
    std::filesystem::rename(copy, target);
    _settings.relaunch(target);
  } else if (file.extension() == ".deb") {
    co_await _installDeb(file);
    _settings.relaunch(_settings.debProgram);
  } else {
    throw std::runtime_error(
        tr("Mise à jour automatique impossible ici : télécharge la nouvelle version sur la page de Brelo"));
  }
  // Quitting comes last: a failed replacement or relaunch throws before it and leaves the
  // application running.
  if (_settings.quit) co_await _settings.quit();
}

kit::Task<void> UpdateService::_installDeb(std::filesystem::path file) {
  std::string path = file.string();
  // Arguments go to the process one by one, without a shell, so spaces in the path do no harm. The
  // pointers lead into `path` and `_settings`, which must stay unchanged until the process starts.
  // apt-get reads a name with a slash as a file, and waits up to 60 seconds for the package lock.
  const gchar* argv[] = {_settings.pkexec.c_str(), "apt-get", "install", "-y", "--allow-downgrades", "-o",
                         "DPkg::Lock::Timeout=60", path.c_str(), nullptr};
  GError* error = nullptr;
  GSubprocess* process = g_subprocess_newv(argv, GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                                                  G_SUBPROCESS_FLAGS_STDERR_PIPE), &error);
  if (!process) {
    if (error) g_error_free(error);
    throw std::runtime_error(tr("Mise à jour impossible : pkexec manque. Télécharge la nouvelle version sur la page de Brelo"));
  }
  // Holds the process across the suspension below and releases it on each way out, exceptions
  // included.
  std::shared_ptr<GSubprocess> owner(process, g_object_unref);
  kit::AsyncResult result = co_await kit::gioAsync([&](GAsyncReadyCallback ready, gpointer data) {
    // Reads both pipes while it waits; a full pipe that nobody read would block apt-get.
    g_subprocess_communicate_utf8_async(process, nullptr, nullptr, ready, data);
  });
  char* out = nullptr;
  char* err = nullptr;
  g_subprocess_communicate_utf8_finish(process, result.get(), &out, &err, &error);
  std::string standardOut = out ? out : "", standardError = err ? err : "";
  // The texts are copied and freed before `throwIfError`, so a throw there leaks nothing.
  g_free(out);
  g_free(err);
  kit::throwIfError(error);
  // The exit status may be read only after a normal exit; a process ended by a signal counts as -1
  // and so as a failure.
  int code = g_subprocess_get_if_exited(process) ? g_subprocess_get_exit_status(process) : -1;
  if (code == 0) co_return;
  // pkexec itself answers 126 when the user closes the dialog and 127 when the authorisation is
  // not obtained.
  if (code == 126 || code == 127)
    throw std::runtime_error(tr("Mise à jour annulée : mot de passe refusé ou fenêtre fermée"));
  matrix::log(matrix::LogLevel::Warning, "[Mise à jour] Mise à jour du .deb : apt-get " + std::to_string(code) + "\n" +
                                             standardOut + "\n" + standardError);
  throw std::runtime_error(tr("Installation de la mise à jour impossible (code {code})", {{"code", code}}));
}

}  // namespace brelo
