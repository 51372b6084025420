// The stored names of kept copies: the filter, the base name, long names, and what may reach the
// file system.
#include <gtest/gtest.h>

#include <string>

#include "services/local_store/colis_name.h"

using namespace brelo;

namespace {

// Tables of names are run through the function that builds a stored name and the one that judges
// it, and the results of the first are fed to the second so that the two cannot drift apart. Long
// names are checked separately for length and for the parts that must survive shortening.
struct NameCase {
  const char* what;
  std::string eventId;
  std::string fileName;
  std::string stored;
};

// Each character outside ASCII letters, digits, dot, dash and underscore becomes one "_", and
// another "_" joins the two parts: "$x" and "été.png" give "_x", "_" and "_t_.png". Bytes that are
// not valid UTF-8 are replaced singly, so the overlong slash gives two and does not split the
// path.
TEST(ColisName, StoredNamesFilterBothParts) {
  const NameCase cases[] = {
      {"the documented example", "$ab:c/d", "photo 1.jpg", "_ab_c_d_photo_1.jpg"},
      {"only the last path segment", "$x", "dossier/sous dossier/note.txt", "_x_note.txt"},
      {"a trailing separator is no segment", "$x", "dossier/", "_x_dossier"},
      {"one _ per accented character", "$x", "été.png", "_x__t_.png"},
      {"one _ per emoji, not per byte", "$x", "🐦.gif", "_x__.gif"},
      {"invalid UTF-8 bytes one by one", "$x", "\xff\xfe.bin", "_x___.bin"},
      {"a lone continuation byte", "$x", "a\x80", "_x_a_"},
      {"an overlong slash stays no slash", "$x", "a\xc0\xaf" "b", "_x_a__b"},
      {"dots and dashes are kept", "$A-b_c.d", "..", "_A-b_c.d_.."},
      {"an empty name", "$x", "", "_x_"},
      {"a back slash is a character", "$x", "a\\b", "_x_a_b"},
  };
  for (const NameCase& c : cases) {
    EXPECT_EQ(colis::storedFileName(c.eventId, c.fileName), c.stored) << c.what;
    EXPECT_TRUE(colis::isStoredFileName(colis::storedFileName(c.eventId, c.fileName))) << c.what;
  }
}

TEST(ColisName, LongNamesFitAFileNameAndKeepTheirExtension) {
  const std::string id = "$" + std::string(50, 'e') + ":serveur";
  const std::string longName = std::string(400, 'n') + ".jpeg";
  const std::string stored = colis::storedFileName(id, longName);
  EXPECT_LE(stored.size(), colis::kMaxFileNameBytes);
  // The id part survives whole; the cut is taken from the run of n before the extension.
  EXPECT_TRUE(stored.starts_with("_" + std::string(50, 'e') + "_serveur_"));
  EXPECT_TRUE(stored.ends_with("nnn.jpeg"));
  // An id as long as the name: both shortened, still one "_" between them.
  const std::string both = colis::storedFileName("$" + std::string(600, 'i'), longName);
  // Unshortened this would be 601 + 1 + 405 = 1007 bytes.
  EXPECT_EQ(both.size(), colis::kMaxFileNameBytes);
  EXPECT_TRUE(both.ends_with(".jpeg"));
  EXPECT_TRUE(colis::isStoredFileName(both));
}

TEST(ColisName, OnlyPlainNamesMayBeStoredNames) {
  struct Case {
    std::string name;
    bool ok;
  };
  // The explicit length keeps the NUL inside the string; without it the name would be just "a" and
  // pass. The last two rows fix the limit at 255 bytes.
  const Case cases[] = {
      {"_ab_photo.jpg", true},   {"", false},          {".", false},         {"..", false},
      {"index.json", false},     {"../x", false},      {"/etc/x", false},    {"a/b", false},
      {"a\\b", false},           {"a b", false},       {"été", false},       {std::string("a\0b", 3), false},
      {std::string(255, 'a'), true}, {std::string(256, 'a'), false},
  };
  for (const Case& c : cases) EXPECT_EQ(colis::isStoredFileName(c.name), c.ok) << "«" << c.name << "»";
}

}  // namespace
