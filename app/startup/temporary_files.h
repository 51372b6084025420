#pragma once
// The application's temporary files live in one private folder per user, never directly in the
// shared temporary folder: $XDG_RUNTIME_DIR/fr.levarlette.LeVarlette when the runtime folder is
// set, else <system temporary folder>/fr.levarlette.LeVarlette-<uid>. The folder is created with
// mode 0700 and refused when it is a link or belongs to someone else.
//
// The start-up and the quit remove what earlier work left there: the folders "missives"
// (opened attachments), "restauration" (a backup restore), "mises-a-jour" (updates) and
// "varlette-installeur" (the installer the self-update downloads), and the file "cle-varlette.pdf"
// (the recovery-key document).

#include <array>
#include <filesystem>
#include <string_view>

namespace brelo {

inline constexpr std::array<std::string_view, 4> kTemporaryFolders{"missives", "restauration", "mises-a-jour",
                                                                    "varlette-installeur"};
inline constexpr std::string_view kRecoveryKeyDocument = "cle-varlette.pdf";

// The private temporary folder, created 0700 on first use. Throws std::runtime_error when it
// cannot be made safe (a link, another owner, or not a folder).
std::filesystem::path privateTempDir();

// The same checks and creation for an explicit location (tests).
std::filesystem::path ensurePrivateFolder(const std::filesystem::path& folder);

// Removes the temporary folders and the document from `folder`. Never fails: a missing entry
// is nothing to do, an entry that cannot be removed is skipped and the next one tried. Links
// are removed as links; what they point to is never touched.
void cleanTemporaryFiles(const std::filesystem::path& folder);

// `cleanTemporaryFiles(privateTempDir())`, silent when the folder cannot be had.
void cleanTemporaryFiles();

}  // namespace brelo
