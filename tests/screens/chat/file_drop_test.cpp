// Dropped items: the URI list read as hostile input, and only existing regular local files
// handed on (folders, devices, other hosts and schemes, malformed URIs left out).
#include <gtest/gtest.h>

#include <glib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "screens/chat/file_drop.h"

namespace brelo {
namespace {

namespace fs = std::filesystem;

std::string uriOf(const fs::path& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}

class FileDrop : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/brelo-drop-XXXXXX";
    dir = mkdtemp(tmpl);
    auto make = [&](const std::string& name) {
      std::ofstream(dir / name) << "x";
      return dir / name;
    };
    a = make("a.txt");
    odd = make("l'été \"x\" $(rm -rf ~) ;\nnom.png");
    hash = make("#dièse 100%.pdf");
    fs::create_directory(dir / "dossier");
    fs::create_symlink(a, dir / "lien");
    fs::create_symlink(dir / "dossier", dir / "lien-dossier");
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir, a, odd, hash;
};

TEST_F(FileDrop, OnlyExistingRegularLocalFilesAreSent) {
  std::string list = "# from a file manager\r\n" + uriOf(dir / "dossier") + "\r\n" + uriOf(a) + "\r\n\r\n" +
                     uriOf(odd) + "\r\n" + uriOf(hash) + "\n" + uriOf(a) + "\n  " + uriOf(dir / "lien") + "  \n";
  auto files = droppedFiles(parseUriList(list));
  EXPECT_EQ(files, (std::vector<std::string>{a.string(), odd.string(), hash.string(), (dir / "lien").string()}));
}

TEST_F(FileDrop, HostileItemsAreLeftOut) {
  const std::string hostile[] = {
      uriOf(dir / "dossier"),                       // a folder
      uriOf(dir / "lien-dossier"),                  // a link to a folder
      uriOf(dir / "absent.txt"),                    // missing
      "file:///dev/null",                           // a device
      "file://autre-machine" + a.string(),          // another host
      "https://example.org/a.txt",                  // another scheme
      "a.txt",                                      // relative
      "file:a.txt",                                 // no path
      "file://" + dir.string() + "/a.txt%00.png",   // an escaped NUL
      "file://" + dir.string() + "%2Fa.txt",        // an escaped slash
      "file://" + dir.string() + "/%ZZ",            // a broken escape
      "file://" + dir.string() + "/../" + dir.filename().string() + "/dossier",  // a folder reached by ".."
      std::string("file://") + dir.string() + std::string("/a.txt\0.png", 11),                   // a NUL in the item
      "",
      std::string(100000, 'x'),
      "file://" + std::string(5000, '/') ,
  };
  for (const auto& uri : hostile) EXPECT_TRUE(droppedFiles({uri}).empty()) << uri.substr(0, 80);
  // The localhost form is a local file.
  EXPECT_EQ(droppedFiles({"file://localhost" + a.string()}), std::vector<std::string>{a.string()});
}

TEST_F(FileDrop, TheListIsReadLineByLine) {
  EXPECT_EQ(parseUriList(""), std::vector<std::string>{});
  EXPECT_EQ(parseUriList("#only a comment"), std::vector<std::string>{});
  EXPECT_EQ(parseUriList("a\r\nb\nc"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(parseUriList("\n\n\t a \t\r\n"), std::vector<std::string>{"a"});
  std::string many;
  for (int i = 0; i < 10000; ++i) many += "file:///x" + std::to_string(i) + "\r\n";
  EXPECT_EQ(parseUriList(many).size(), 10000u);
}

}  // namespace
}  // namespace brelo
