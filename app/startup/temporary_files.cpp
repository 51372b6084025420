/*
 * Chooses and checks the per-user folder, then clears known leftovers from it. `privateTempDir`
 * settles the location and passes it through `ensurePrivateFolder`, which throws unless the result
 * is a real directory of this user. Cleaning works with error codes entry by entry, and the
 * version without arguments turns a refused folder into a log line.
 */
#include "startup/temporary_files.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace brelo {

namespace fs = std::filesystem;

fs::path ensurePrivateFolder(const fs::path& folder) {
  // An entry that already exists is accepted here and judged below.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::runtime_error("Dossier temporaire impossible à créer : " + folder.string() + " (" +
                             std::strerror(errno) + ")");
  }
  struct stat st {};
  // `lstat` looks at the entry itself: a link to a directory fails the `S_ISDIR` test, where
  // `stat` would have followed it.
  if (::lstat(folder.c_str(), &st) != 0) {
    throw std::runtime_error("Dossier temporaire illisible : " + folder.string());
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    throw std::runtime_error("Dossier temporaire refusé (lien, fichier ou autre propriétaire) : " + folder.string());
  }
  // A folder left at 0755, for example, is tightened to 0700; one already at 0700 skips the call.
  if ((st.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
    throw std::runtime_error("Dossier temporaire non privé : " + folder.string());
  }
  return folder;
}

fs::path privateTempDir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime && fs::path(runtime).is_absolute() && fs::is_directory(runtime)) {
    return ensurePrivateFolder(fs::path(runtime) / "fr.levarlette.LeVarlette");
  }
  // The system folder is shared between users, so the uid keeps their folder names apart.
  return ensurePrivateFolder(fs::path(g_get_tmp_dir()) / ("fr.levarlette.LeVarlette-" + std::to_string(::getuid())));
}

void cleanTemporaryFiles(const fs::path& folder) {
  for (std::string_view name : kTemporaryFolders) {
    std::error_code error;
    fs::path path = folder / name;
    if (fs::symlink_status(path, error).type() == fs::file_type::not_found) continue;
    // remove_all does not follow links: a link is removed, its target left alone.
    fs::remove_all(path, error);
    if (error) g_message("Nettoyage : %s laissé (%s)", path.c_str(), error.message().c_str());
  }
  std::error_code error;
  fs::path document = folder / kRecoveryKeyDocument;
  if (fs::symlink_status(document, error).type() != fs::file_type::not_found) {
    // This is a single file, so plain `remove` is enough; a directory of that name with content is
    // left and logged.
    fs::remove(document, error);
    if (error) g_message("Nettoyage : %s laissé (%s)", document.c_str(), error.message().c_str());
  }
}

void cleanTemporaryFiles() {
  try {
    cleanTemporaryFiles(privateTempDir());
  } catch (const std::exception& error) {
    g_message("Nettoyage impossible : %s", error.what());
  }
}

}  // namespace brelo
