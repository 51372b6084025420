/*
 * Exercises the clean-up of a temporary folder and the making of a private one on real files. Each
 * test gets its own directory from mkdtemp, builds the entries it needs below it, mostly with
 * touch, and TearDown removes the tree. The last test also changes XDG_RUNTIME_DIR, which the
 * whole process shares, and puts it back at the end.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "startup/temporary_files.h"

namespace brelo {
namespace {

namespace fs = std::filesystem;

class TemporaryFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the
    // X's.
    char pattern[] = "/tmp/brelo-temp-test-XXXXXX";
    _root = mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(_root); }
  // Makes missing parents first, since ofstream creates a file but no folders and would fail
  // without a word.
  static void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  }
  fs::path _root;
};

TEST_F(TemporaryFiles, CleaningRemovesTheNamedEntriesOnly) {
  touch(_root / "missives" / "photo.jpg");
  touch(_root / "restauration" / "a" / "b.json");
  touch(_root / "mises-a-jour" / "brelo.deb");
  touch(_root / "varlette-installeur" / "le-varlette.deb");  // what the self-update downloads
  touch(_root / "cle-varlette.pdf");
  touch(_root / "colles" / "image.png");                 // pasted images stay
  touch(_root / "varlette-sauvegarde-2026-01-01.zip");   // the backup zip stays
  cleanTemporaryFiles(_root);
  for (const char* gone : {"missives", "restauration", "mises-a-jour", "varlette-installeur", "cle-varlette.pdf"}) {
    EXPECT_FALSE(fs::exists(_root / gone)) << gone;
  }
  EXPECT_TRUE(fs::exists(_root / "colles" / "image.png"));
  EXPECT_TRUE(fs::exists(_root / "varlette-sauvegarde-2026-01-01.zip"));
}

TEST_F(TemporaryFiles, MissingEntriesAndMissingFolderAreNothingToDo) {
  EXPECT_NO_THROW(cleanTemporaryFiles(_root));
  EXPECT_NO_THROW(cleanTemporaryFiles(_root / "absent"));
}

TEST_F(TemporaryFiles, LinksAreRemovedWithoutTouchingTheirTargets) {
  fs::path outside = _root / "ailleurs";
  touch(outside / "precious.txt");
  fs::create_directory(_root / "private");
  fs::create_directory_symlink(outside, _root / "private" / "missives");
  fs::create_symlink(outside / "precious.txt", _root / "private" / "cle-varlette.pdf");
  cleanTemporaryFiles(_root / "private");
  // symlink_status looks at the link itself; plain exists would follow it and report a leftover
  // link as gone if the target had been deleted.
  EXPECT_FALSE(fs::exists(fs::symlink_status(_root / "private" / "missives")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(_root / "private" / "cle-varlette.pdf")));
  EXPECT_TRUE(fs::exists(outside / "precious.txt"));
}

TEST_F(TemporaryFiles, AnEntryThatCannotGoIsSkippedAndTheNextTried) {
  // "restauration" is a file inside a folder that refuses deletion of its entries: with the
  // owner's write bit gone, removal fails for anyone but root.
  if (::getuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  // Deleting a.txt needs write permission on "locked", so mode 0500 makes the removal of
  // "missives" fail there.
  touch(_root / "missives" / "locked" / "a.txt");
  ::chmod((_root / "missives" / "locked").c_str(), 0500);
  touch(_root / "mises-a-jour" / "b.deb");
  cleanTemporaryFiles(_root);
  // An EXPECT lets the test go on to the chmod below; without the write bit back, remove_all in
  // TearDown would throw.
  EXPECT_FALSE(fs::exists(_root / "mises-a-jour"));
  ::chmod((_root / "missives" / "locked").c_str(), 0700);
}

TEST_F(TemporaryFiles, PrivateFolderIsMadeOwnerOnly) {
  fs::path folder = ensurePrivateFolder(_root / "prive");
  struct stat st {};
  // lstat does not follow links, so this reads the entry at the path itself.
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode carries beside the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // An existing folder that is too open is closed again.
  ::chmod(folder.c_str(), 0755);
  ensurePrivateFolder(folder);
  ::lstat(folder.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(TemporaryFiles, PrivateFolderRefusesLinksAndFiles) {
  fs::create_directory(_root / "cible");
  fs::create_directory_symlink(_root / "cible", _root / "lien");
  EXPECT_THROW(ensurePrivateFolder(_root / "lien"), std::runtime_error);
  touch(_root / "fichier");
  EXPECT_THROW(ensurePrivateFolder(_root / "fichier"), std::runtime_error);
}

TEST_F(TemporaryFiles, PrivateFolderLivesInTheRuntimeFolderWhenThereIsOne) {
  const char* before = std::getenv("XDG_RUNTIME_DIR");
  // Copied because setenv may invalidate the text getenv returned; afterwards `before` serves only
  // to tell set from unset.
  std::string saved = before ? before : "";
  ::setenv("XDG_RUNTIME_DIR", _root.c_str(), 1);
  EXPECT_EQ(privateTempDir(), _root / "fr.levarlette.LeVarlette");
  ::unsetenv("XDG_RUNTIME_DIR");
  fs::path fallback = privateTempDir();
  EXPECT_EQ(fallback.filename().string(), "fr.levarlette.LeVarlette-" + std::to_string(::getuid()));
  EXPECT_NE(fallback.parent_path(), _root);
  if (before) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
}

}  // namespace
}  // namespace brelo
