// The self-update: version order, release descriptions, refusals, and the download, check and
// install against the download site stand-in serving a folder of the test's own.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <glib.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>

#include "download_site.h"
#include "kit/main_loop.h"
#include "matrix/log.h"
#include "services/update/update_service.h"

using namespace brelo;

namespace {

namespace fs = std::filesystem;

// SHA-256 in lower-case hex of exactly the five bytes "Hello", with no newline. A served file must
// hold just that to match; the refusal test serves "Hello, altered" under this same fingerprint to
// make the check fail.
const char* kHelloSha = "185f8db32271fe25f561a6fc938b2e264306ec304eda518007d1764826381969";  // "Hello"

// Creates the missing parent folders, which an ofstream would not do. The stream is a temporary,
// closed at the end of its statement, so the file is complete on return; an existing file is
// replaced, which lets a test publish twice.
void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A missing file reads as "", so comparing with a non-empty text also proves that the file exists.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the task to its end on the main loop and turns the outcome into text: the exception's
// message, or "" on success. Comparing with "" therefore means that nothing was thrown.
std::string errorOf(kit::Task<void> task) {
  try {
    kit::runUntilDone(std::move(task));
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Wraps the entry in the nesting that desktopRelease reads. The version is set in any case, the
// file name only when the caller gave none. A bare {} arrives as a null value, which the first
// operator[] turns into an object.
nlohmann::json description(const std::string& version, nlohmann::json linux) {
  linux["version"] = version;
  if (!linux.contains("fichier")) linux["fichier"] = "Brelo.AppImage";
  return {{"ordinateur", {{"linux", linux}}}};
}

class UpdateFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests run in parallel processes out of each other's
    // folders.
    root = fs::temp_directory_path() / ("brelo-update-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run with the same process id may have left, since a stale file
    // could satisfy or spoil a check.
    fs::remove_all(root);
    fs::create_directories(root / "site" / "telecharger");
    fs::create_directories(root / "tmp");
    matrix::setLogSink([this](matrix::LogLevel, const std::string& line) { logs.push_back(line); });
  }
  void TearDown() override {
    // The sink captures this fixture, so it must be gone before the fixture is destroyed; a later
    // log line would otherwise write into a dead vector.
    matrix::setLogSink(nullptr);
    site.reset();
    fs::remove_all(root);
  }

  // With announceLength false the download's size is not announced, the case where no progress can
  // be computed.
  void serve(bool announceLength = true) {
    standins::DownloadSite::Options options;
    options.folder = root / "site" / "telecharger";
    options.announceLength = announceLength;
    // Small pieces make a large file arrive in many steps: the 3,145,728 bytes of the AppImage
    // test take 3,146 of them.
    options.chunkBytes = 1000;
    site = standins::DownloadSite::start(options);
  }
  void publish(const std::string& relative, const nlohmann::json& json) {
    writeFile(root / "site" / "telecharger" / relative, json.dump());
  }

  // The callbacks capture the fixture, so the service must not outlive it; tests hold it in a
  // local, destroyed before TearDown. The default executable lies outside /opt/le-varlette, the
  // folder the package test uses.
  std::unique_ptr<UpdateService> service(std::optional<fs::path> appImage = std::nullopt,
                                         fs::path executable = "/usr/local/bin/le_varlette") {
    UpdateService::Settings settings;
    settings.site = site->baseUrl();
    // The version the offers and refusals are measured against: 1.4.0 may be installed, 1.3.0 and
    // 1.2.0 are refused.
    settings.installedVersion = "1.3.0";
    settings.appImage = appImage;
    settings.executable = executable;
    settings.tempFolder = [this] { return root / "tmp"; };
    settings.relaunch = [this](const fs::path& program) { relaunched.push_back(program); };
    // The co_return makes this lambda a coroutine, so it yields the Task the setting expects while
    // only counting the call.
    settings.quit = [this]() -> kit::Task<void> {
      ++quits;
      co_return;
    };
    return std::make_unique<UpdateService>(std::move(settings));
  }

  fs::path root;
  // Null until serve() is called.
  std::unique_ptr<standins::DownloadSite> site;
  std::vector<std::string> logs;
  std::vector<fs::path> relaunched;
  int quits = 0;
};

}  // namespace

// The comparison is strict: equal versions give false in both directions.
TEST(UpdateVersions, Order) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  };
  // Numbers compare as numbers, so 1.10.0 passes 1.9.9. A missing or unreadable number counts as
  // 0: 1.x.0 is read as 1.0.0, below 1.0.1. With equal numbers a finished version beats its beta,
  // and what follows "+" does not count.
  const Case cases[] = {
      {"1.4.0", "1.3.9", true},          {"1.3.9", "1.4.0", false},
      {"1.10.0", "1.9.9", true},         {"1.4.0", "1.4.0-beta.3", true},
      {"1.4.0-beta.4", "1.4.0-beta.3", true}, {"1.4.0-beta.3", "1.4.0-beta.4", false},
      {"1.4.0+7", "1.4.0+3", false},     {"1.4.0-beta.3", "1.4.0", false},
      {"1.4", "1.4.0", false},           {"1.4.0", "1.4", false},
      {"2", "1.99.99", true},            {"1.4.0.9", "1.4.0", false},  // only three numbers count
      {"x.y.z", "0.0.0", false},         {"1.x.0", "1.0.1", false},
      {"", "", false},                   {"99999999999999999999.0.0", "1.0.0", false},  // too long: 0
      {"1.4.0-rc", "1.4.0-beta.3", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isNewerVersion(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

TEST(UpdateDescriptions, ReleaseForThisDesktop) {
  const std::string folder = "https://site.example/telecharger/";
  auto full = nlohmann::json::parse(R"({"notes":["haut"],"ordinateur":{"linux":{"version":"2.0.0",
      "fichier":"Brelo-2.AppImage","sha256":"AB","deb":"le-varlette_2.deb","deb_sha256":"cd","notes":["un","deux"]}}})");
  // The last argument tells whether the program was installed from the package. With false the
  // AppImage's name and fingerprint are taken, and the entry's own notes win over the top-level
  // "haut".
  auto appImage = desktopRelease(full, folder, false);
  ASSERT_TRUE(appImage);
  EXPECT_EQ(appImage->version, "2.0.0");
  EXPECT_EQ(appImage->file, "Brelo-2.AppImage");
  EXPECT_EQ(appImage->sha256, "AB");
  EXPECT_EQ(appImage->apkUri, folder + "Brelo-2.AppImage");
  EXPECT_EQ(appImage->notes, (std::vector<std::string>{"un", "deux"}));
  auto deb = desktopRelease(full, folder, true);
  EXPECT_EQ(deb->file, "le-varlette_2.deb");
  EXPECT_EQ(deb->sha256, "cd");

  // Without the package's fingerprint, the package installation takes the AppImage entry.
  auto partial = full;
  partial["ordinateur"]["linux"].erase("deb_sha256");
  // With the entry's notes gone too, the top-level ones take their place.
  partial["ordinateur"]["linux"].erase("notes");
  auto fallback = desktopRelease(partial, folder, true);
  EXPECT_EQ(fallback->file, "Brelo-2.AppImage");
  EXPECT_EQ(fallback->notes, (std::vector<std::string>{"haut"}));

  // A file given as a full address is kept as it is instead of being appended to the folder.
  auto elsewhere = full;
  elsewhere["ordinateur"]["linux"]["fichier"] = "https://cdn.example/x/Brelo.AppImage";
  EXPECT_EQ(desktopRelease(elsewhere, folder, false)->apkUri, "https://cdn.example/x/Brelo.AppImage");

  // Hostile or incomplete descriptions give no release; wrong optional types are ignored.
  const char* none[] = {R"({})", R"({"ordinateur":{}})", R"({"ordinateur":{"linux":[]}})",
                        R"({"ordinateur":{"linux":{"version":"1"}}})", R"({"ordinateur":{"linux":{"fichier":"f"}}})",
                        R"({"ordinateur":{"linux":{"version":2,"fichier":"f"}}})", R"([1,2])", R"("texte")"};
  // Each text must give an empty result and not an exception, though several hold a list, a string
  // or a number where an object or a string is expected.
  for (const char* text : none) EXPECT_FALSE(desktopRelease(nlohmann::json::parse(text), folder, false)) << text;
  // A fingerprint of the wrong type counts as absent and the release is still returned; install
  // then refuses it for want of a fingerprint.
  auto odd = desktopRelease(
      nlohmann::json::parse(R"({"ordinateur":{"linux":{"version":"3","fichier":"f","sha256":7,"notes":"pas une liste"}}})"),
      folder, false);
  ASSERT_TRUE(odd);
  EXPECT_FALSE(odd->sha256);
  EXPECT_TRUE(odd->notes.empty());
}

TEST(UpdateDescriptions, AddressesAndInstallerNames) {
  EXPECT_TRUE(isAllowedUpdateAddress("https://levarlette.fr/telecharger/version.json"));
  EXPECT_TRUE(isAllowedUpdateAddress("http://127.0.0.1:8080/telecharger/x"));
  EXPECT_TRUE(isAllowedUpdateAddress("http://localhost:1/x"));
  EXPECT_FALSE(isAllowedUpdateAddress("http://levarlette.fr/telecharger/version.json"));
  // The host is compared whole: this one merely begins with the loopback address.
  EXPECT_FALSE(isAllowedUpdateAddress("http://127.0.0.1.evil.example/x"));
  EXPECT_FALSE(isAllowedUpdateAddress("file:///etc/passwd"));
  EXPECT_FALSE(isAllowedUpdateAddress("ftp://levarlette.fr/x"));
  EXPECT_FALSE(isAllowedUpdateAddress("pas une adresse"));

  EXPECT_EQ(installerFileName("Brelo.AppImage"), "Brelo.AppImage");
  // The name is the last segment of the path, without the query. So "a/.." comes down to ".." and
  // "dossier/" to nothing, both refused below.
  EXPECT_EQ(installerFileName("https://cdn.example/a/b/le-varlette_2.deb?x=1"), "le-varlette_2.deb");
  for (const char* bad : {"", "..", "a/..", "x/.", "dossier/", "nul\x01", "a\\b"})
    EXPECT_THROW(installerFileName(bad), std::runtime_error) << bad;
}

TEST_F(UpdateFixture, ChecksStableAndTestReleases) {
  serve();
  publish("version.json", description("1.4.0", {{"sha256", kHelloSha}, {"notes", {"Nouveau nid"}}}));
  auto updates = service();
  auto stable = kit::runUntilDone(updates->check());
  ASSERT_TRUE(stable);
  EXPECT_EQ(stable->version, "1.4.0");
  // check() remembers its result, and checkTest() measures test releases against it as well as
  // against the installed version.
  EXPECT_EQ(updates->lastStable(), stable);

  // A test release equal to the stable one, or between the installed and the stable one, is not offered.
  publish("test/version.json", description("1.4.0", {}));
  EXPECT_FALSE(kit::runUntilDone(updates->checkTest()));
  // 1.3.5 is newer than the installed 1.3.0 but older than the remembered stable 1.4.0.
  publish("test/version.json", description("1.3.5", {}));
  EXPECT_FALSE(kit::runUntilDone(updates->checkTest()));
  publish("test/version.json", description("1.5.0-beta.1", {}));
  EXPECT_EQ(kit::runUntilDone(updates->checkTest())->version, "1.5.0-beta.1");
  fs::remove(root / "site" / "telecharger" / "test" / "version.json");
  EXPECT_FALSE(kit::runUntilDone(updates->checkTest()));  // any failure: none

  // The installed version or older: none, and remembered as none.
  publish("version.json", description("1.3.0", {}));
  EXPECT_FALSE(kit::runUntilDone(updates->check()));
  EXPECT_FALSE(updates->lastStable());

  // Failures propagate from check, and only a verbose log line from the quiet check.
  fs::remove(root / "site" / "telecharger" / "version.json");
  // errorOf takes a Task<void> while check() returns a release, hence the wrapping coroutine. Its
  // closure is a temporary that lives until the end of the full expression, long enough because
  // errorOf runs the task to its end.
  EXPECT_EQ(errorOf([&]() -> kit::Task<void> { co_await updates->check(); }()), "HTTP 404");
  // Five thousand opening brackets are deeply nested and never closed, so the parser fails on a
  // file that was itself served normally.
  writeFile(root / "site" / "telecharger" / "version.json", std::string(5000, '['));
  EXPECT_FALSE(kit::runUntilDone(updates->checkQuietly()));
  EXPECT_NE(logs.back().find("Vérification des mises à jour impossible"), std::string::npos);
}

TEST_F(UpdateFixture, ReplacesTheAppImageWithProgress) {
  // Large enough to arrive in several pieces; the fingerprint in upper case still matches.
  std::string installer(3 << 20, 'B');
  // Scatters varied bytes, zeros included, so that a piece lost, repeated or moved would change
  // the content and the fingerprint.
  for (std::size_t i = 0; i < installer.size(); i += 7) installer[i] = static_cast<char>(i);
  writeFile(root / "site" / "telecharger" / "Brelo-1.4.0.AppImage", installer);
  gchar* hex = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(installer.data()),
                                           installer.size());
  std::string sha = hex;
  // GLib allocates the text and leaves it to the caller, who frees it once copied.
  g_free(hex);
  for (auto& c : sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  serve();
  fs::path appImage = root / "apps" / "Brelo.AppImage";
  writeFile(appImage, "ancienne version");
  auto updates = service(appImage);
  AppRelease release{"1.4.0", {}, "Brelo-1.4.0.AppImage", sha, site->baseUrl() + "/telecharger/Brelo-1.4.0.AppImage"};
  std::vector<double> progress;
  EXPECT_EQ(errorOf(updates->install(release, [&](double p) { progress.push_back(p); })), "");
  EXPECT_EQ(readFile(appImage), installer);
  // The replacement must be executable by its owner, or the relaunch could not start it.
  EXPECT_NE(fs::status(appImage).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_FALSE(fs::exists(root / "apps" / "Brelo.AppImage.nouveau"));
  // The AppImage itself is relaunched, not the path in settings.executable.
  EXPECT_EQ(relaunched, std::vector<fs::path>{appImage});
  EXPECT_EQ(quits, 1);
  ASSERT_GT(progress.size(), 1u);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_DOUBLE_EQ(progress.back(), 1.0);
  struct stat folder {};
  ASSERT_EQ(::stat((root / "tmp" / "varlette-installeur").c_str(), &folder), 0);
  // The mask drops the file type bits; 0700 leaves the download folder to its owner alone.
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_NE(std::find_if(logs.begin(), logs.end(),
                         [](const std::string& l) { return l.find("téléchargée (3145728 octets), empreinte bonne") != std::string::npos; }),
            logs.end());
}

TEST_F(UpdateFixture, RefusalsLeaveTheInstallationUntouched) {
  writeFile(root / "site" / "telecharger" / "Brelo.AppImage", "Hello, altered");
  serve();
  fs::path appImage = root / "apps" / "Brelo.AppImage";
  writeFile(appImage, "ancienne version");
  auto updates = service(appImage);
  const std::string address = site->baseUrl() + "/telecharger/Brelo.AppImage";

  // A wrong fingerprint: the download is deleted and nothing is installed.
  AppRelease wrong{"1.4.0", {}, "Brelo.AppImage", std::string(kHelloSha), address};
  EXPECT_EQ(errorOf(updates->install(wrong, nullptr)), "Mise à jour abîmée au téléchargement, réessaie");
  EXPECT_FALSE(fs::exists(root / "tmp" / "varlette-installeur" / "Brelo.AppImage"));
  EXPECT_NE(logs.back().find("empreinte FAUSSE"), std::string::npos);

  // Refused before any download: no fingerprint, not newer, a name that is not plain, plain HTTP elsewhere.
  struct Refusal {
    AppRelease release;
    std::string text;
  };
  // Each case spoils one field of an otherwise acceptable release, so the message shows which
  // check refused it.
  const Refusal refusals[] = {
      {{"1.4.0", {}, "Brelo.AppImage", std::nullopt, address}, "Empreinte de la mise à jour absente"},
      {{"1.3.0", {}, "Brelo.AppImage", std::string(kHelloSha), address},
       "Cette version n’est pas plus récente que celle installée"},
      {{"1.2.0", {}, "Brelo.AppImage", std::string(kHelloSha), address},
       "Cette version n’est pas plus récente que celle installée"},
      {{"1.4.0", {}, "..", std::string(kHelloSha), address}, "Nom de l’installeur refusé : .."},
      {{"1.4.0", {}, "Brelo.AppImage", std::string(kHelloSha), "http://levarlette.fr/telecharger/Brelo.AppImage"},
       "Adresse refusée : HTTPS obligatoire (http://levarlette.fr/telecharger/Brelo.AppImage)"},
  };
  // The wrong fingerprint above has already cost a download, so the count is compared with its
  // value here and not with zero.
  int before = site->requestCount("/telecharger/Brelo.AppImage");
  for (const auto& refusal : refusals) EXPECT_EQ(errorOf(updates->install(refusal.release, nullptr)), refusal.text);
  EXPECT_EQ(site->requestCount("/telecharger/Brelo.AppImage"), before);

  AppRelease missing{"1.4.0", {}, "Absent.AppImage", std::string(kHelloSha), site->baseUrl() + "/telecharger/Absent.AppImage"};
  EXPECT_EQ(errorOf(updates->install(missing, nullptr)), "HTTP 404");

  // Checked once at the end, for every refusal and failure above together.
  EXPECT_EQ(readFile(appImage), "ancienne version");
  EXPECT_TRUE(relaunched.empty());
  EXPECT_EQ(quits, 0);
}

TEST_F(UpdateFixture, WithoutALengthNoProgressIsReported) {
  writeFile(root / "site" / "telecharger" / "Brelo.AppImage", "Hello");
  serve(false);
  fs::path appImage = root / "apps" / "Brelo.AppImage";
  writeFile(appImage, "ancienne version");
  auto updates = service(appImage);
  int calls = 0;
  AppRelease release{"1.4.0", {}, "Brelo.AppImage", std::string(kHelloSha), site->baseUrl() + "/telecharger/Brelo.AppImage"};
  EXPECT_EQ(errorOf(updates->install(release, [&](double) { ++calls; })), "");
  // Not even a final 1.0 is reported, although the installation succeeds.
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(readFile(appImage), "Hello");
}

TEST_F(UpdateFixture, PackageInstallation) {
  // Installed from the package, a description without the package's fingerprint brings the AppImage
  // file, which cannot be installed here.
  writeFile(root / "site" / "telecharger" / "Brelo.AppImage", "Hello");
  writeFile(root / "site" / "telecharger" / "le-varlette.deb", "Hello");
  serve();
  publish("version.json", description("1.4.0", {{"sha256", kHelloSha}, {"deb", "le-varlette.deb"}}));
  // No AppImage and a program under /opt/le-varlette: the service takes this for a package
  // installation.
  auto updates = service(std::nullopt, "/opt/le-varlette/le_varlette");
  ASSERT_TRUE(updates->installedFromDeb());
  auto release = kit::runUntilDone(updates->check());
  ASSERT_TRUE(release);
  EXPECT_EQ(errorOf(updates->install(*release, nullptr)),
            "Mise à jour automatique impossible ici : télécharge la nouvelle version sur la page de Brelo");

  // With it, the package goes through pkexec; its exit codes decide.
  publish("version.json",
          description("1.4.0", {{"sha256", kHelloSha}, {"deb", "le-varlette.deb"}, {"deb_sha256", kHelloSha}}));
  release = kit::runUntilDone(updates->check());
  ASSERT_EQ(release->file, "le-varlette.deb");
  fs::path fake = root / "pkexec";
  struct Case {
    int code;
    std::string text;
  };
  // pkexec itself answers 126 or 127 when the authorisation is dismissed or not obtained; other
  // codes come from the command it ran. Success stands last, so the checks after the loop see a
  // single relaunch and the arguments of that run.
  const Case cases[] = {
      {126, "Mise à jour annulée : mot de passe refusé ou fenêtre fermée"},
      {127, "Mise à jour annulée : mot de passe refusé ou fenêtre fermée"},
      {100, "Installation de la mise à jour impossible (code 100)"},
      {0, ""},
  };
  for (const auto& c : cases) {
    writeFile(fake, "#!/bin/sh\necho \"$@\" > \"" + (root / "args").string() + "\"\necho sortie; echo erreur >&2\nexit " +
                        std::to_string(c.code) + "\n");
    // A file just written is not executable, and the service has to run this one.
    fs::permissions(fake, fs::perms::owner_all);
    updates->settings().pkexec = fake.string();
    EXPECT_EQ(errorOf(updates->install(*release, nullptr)), c.text) << c.code;
  }
  // The script puts spaces between the arguments and echo adds the newline. The package is named
  // by its full path, which makes apt-get install that file instead of looking the name up in its
  // sources.
  EXPECT_EQ(readFile(root / "args"), "apt-get install -y --allow-downgrades -o DPkg::Lock::Timeout=60 " +
                                         (root / "tmp" / "varlette-installeur" / "le-varlette.deb").string() + "\n");
  EXPECT_EQ(relaunched, std::vector<fs::path>{"/opt/le-varlette/le_varlette"});
  EXPECT_EQ(quits, 1);
  // The log joins both streams: the blank line is echo's own newline followed by the separator.
  auto aptLine = std::find_if(logs.begin(), logs.end(),
                              [](const std::string& l) { return l.find("apt-get 100\nsortie\n\nerreur") != std::string::npos; });
  EXPECT_NE(aptLine, logs.end());

  // A pkexec that cannot be started has its own message, distinct from the exit code 127 of one
  // that ran.
  updates->settings().pkexec = (root / "absent-pkexec").string();
  EXPECT_EQ(errorOf(updates->install(*release, nullptr)),
            "Mise à jour impossible : pkexec manque. Télécharge la nouvelle version sur la page de Brelo");
}
