// The recovery key's printable sheet: one A4 page, written with libharu in its base fonts.
#include <fcntl.h>
#include <unistd.h>

#include <glib.h>
#include <hpdf.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "l10n/tr.h"
#include "platform/file_io.h"
#include "platform/sealed_blob.h"
#include "services/keys/recovery_key_helper.h"

namespace brelo {

using sealed::wipe;

namespace {

// A4 in PDF points, 72 to the inch. The origin is the bottom left corner, so moving down the page
// means subtracting from y.
constexpr float kPageWidth = 595.28f;
constexpr float kPageHeight = 841.89f;
constexpr float kMargin = 48;
// 595.28 - 2 * 48 = 499.28 points for text.
constexpr float kColumn = kPageWidth - 2 * kMargin;

// The base fonts speak WinAnsi: the texts are converted from UTF-8 (anything else becomes "?").
std::string winAnsi(const std::string& text) {
  // An "é" takes two bytes in UTF-8 and one in WINDOWS-1252. Conversion therefore comes before
  // measuring, or the width would count two glyphs for it.
  gsize written = 0;
  gchar* converted =
      g_convert_with_fallback(text.c_str(), -1, "WINDOWS-1252", "UTF-8", "?", nullptr, &written, nullptr);
  // Input that is not valid UTF-8 gives null, and the text then goes on unconverted.
  if (!converted) return text;
  std::string out(converted, written);
  g_free(converted);
  return out;
}

// A single PDF page filled from top to bottom. `_y` is the cursor, the height at which the next
// block starts, and `paragraph`, `space` and `keyBox` each lower it, so the order of calls is the
// order on paper. Nothing starts a second page: the whole content has to fit on this one. Call
// `bytes` last, once everything is drawn.
class Sheet {
 public:
  // Without an error handler libharu does not interrupt the drawing calls. It records the error in
  // the document, where `bytes` looks for it.
  Sheet() : _pdf(HPDF_New(nullptr, nullptr)) {
    if (!_pdf) throw std::runtime_error("PDF impossible à créer");
    _page = HPDF_AddPage(_pdf);
    HPDF_Page_SetWidth(_page, kPageWidth);
    HPDF_Page_SetHeight(_page, kPageHeight);
    // The cursor starts at 841.89 - 48 = 793.89.
    _y = kPageHeight - kMargin;
  }
  ~Sheet() {
    // Pages and fonts belong to the document and are freed with it.
    if (_pdf) HPDF_Free(_pdf);
  }
  Sheet(const Sheet&) = delete;
  Sheet& operator=(const Sheet&) = delete;

  void title(const std::string& text) { HPDF_SetInfoAttr(_pdf, HPDF_INFO_TITLE, winAnsi(text).c_str()); }
  HPDF_Font font(const char* name) { return HPDF_GetFont(_pdf, name, "WinAnsiEncoding"); }

  // Words laid out in lines no wider than `width`; the spaces between two words of one line
  // stay as written, those where a line breaks go.
  std::vector<std::string> wrap(const std::string& text, HPDF_Font f, float size, float width) {
    // libharu measures with the page's current font, so it has to be set before the first
    // `HPDF_Page_TextWidth`.
    HPDF_Page_SetFontAndSize(_page, f, size);
    std::vector<std::string> lines;
    std::string line;
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t wordStart = text.find_first_not_of(' ', pos);
      if (wordStart == std::string::npos) break;
      std::size_t wordEnd = text.find(' ', wordStart);
      if (wordEnd == std::string::npos) wordEnd = text.size();
      // `pos` stands just after the previous word, so this is the run of spaces between the two.
      // With room for six characters of equal width, "AB  CD EF" gives "AB  CD", both spaces kept,
      // then "EF", the space at the break dropped.
      const std::string separator = line.empty() ? std::string() : text.substr(pos, wordStart - pos);
      const std::string word = text.substr(wordStart, wordEnd - wordStart);
      std::string candidate = line + separator + word;
      // A word wider than the line is not split: it gets a line to itself and runs past the width.
      // The test for an empty line keeps a blank line from being pushed before it.
      if (!line.empty() && HPDF_Page_TextWidth(_page, candidate.c_str()) > width) {
        lines.push_back(line);
        line = word;
      } else {
        line = std::move(candidate);
      }
      pos = wordEnd;
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
  }

  // A left-aligned paragraph at the cursor.
  void paragraph(const std::string& utf8, const char* fontName, float size, float leading = 0) {
    HPDF_Font f = font(fontName);
    for (const auto& line : wrap(winAnsi(utf8), f, size, kColumn)) {
      // PDF text is placed by its baseline, one font size below the cursor. At size 12 the cursor
      // then drops 14.4 points per line, plus any leading.
      text(line, f, size, kMargin, _y - size);
      _y -= size * 1.2f + leading;
    }
  }
  void space(float points) { _y -= points; }

  // The key in a rounded box with a 2-point border and 20 points of padding.
  void keyBox(const std::string& key) {
    const float size = 20, spacing = 6, padding = 20, radius = 8;
    HPDF_Font f = font("Courier-Bold");
    // The padding leaves 499.28 - 40 = 459.28 points. Courier-Bold at size 20 advances 12 points
    // per character, so 38 fit on a line.
    auto lines = wrap(winAnsi(key), f, size, kColumn - 2 * padding);
    // Gaps lie between lines, one fewer than the lines. Two lines make 40 + 40 + 6 = 86 points.
    const float height = 2 * padding + lines.size() * size + (lines.size() - 1) * spacing;
    HPDF_Page_SetLineWidth(_page, 2);
    HPDF_Page_SetRGBStroke(_page, 0, 0, 0);
    // The rectangle is given by its lower left corner, hence the height taken off the cursor.
    roundedRect(kMargin, _y - height, kColumn, height, radius);
    // The path must be painted before the text, as libharu does not accept text while a path is
    // open.
    HPDF_Page_Stroke(_page);
    float top = _y - padding;
    for (const auto& line : lines) {
      // Courier's capitals stand about 0.8 of the size above the baseline.
      text(line, f, size, kMargin + padding, top - size * 0.8f);
      top -= size + spacing;
    }
    _y -= height;
  }

  // Saves the document into libharu's memory stream and copies it out. The result contains the
  // key, so the caller has to wipe it.
  std::string bytes() {
    if (HPDF_SaveToStream(_pdf) != HPDF_OK) throw std::runtime_error("PDF impossible à écrire");
    HPDF_UINT32 size = HPDF_GetStreamSize(_pdf);
    std::string out(size, '\0');
    // Goes in as the room available and comes out as the number of bytes read.
    HPDF_UINT32 read = size;
    if (HPDF_ReadFromStream(_pdf, reinterpret_cast<HPDF_BYTE*>(out.data()), &read) != HPDF_OK &&
        HPDF_GetError(_pdf) != HPDF_STREAM_EOF)
      throw std::runtime_error("PDF impossible à lire");
    out.resize(read);
    // The drawing calls' results are not tested one by one, so a recorded error is looked for
    // here. Reaching the stream's end is the one accepted.
    if (HPDF_GetError(_pdf) != HPDF_OK && HPDF_GetError(_pdf) != HPDF_STREAM_EOF)
      throw std::runtime_error("PDF incomplet");
    return out;
  }

 private:
  // Expects text already in WinAnsi, as `wrap` returns it when given converted text.
  void text(const std::string& line, HPDF_Font f, float size, float x, float baseline) {
    HPDF_Page_BeginText(_page);
    HPDF_Page_SetFontAndSize(_page, f, size);
    HPDF_Page_SetRGBFill(_page, 0, 0, 0);
    HPDF_Page_TextOut(_page, x, baseline, line.c_str());
    HPDF_Page_EndText(_page);
  }
  // Runs counter-clockwise from the right of the lower left corner, a line then a curve for each
  // side. With a radius of 8, `k` is about 4.42.
  void roundedRect(float x, float y, float w, float h, float r) {
    const float k = 0.5523f * r;  // control distance of a quarter circle
    HPDF_Page_MoveTo(_page, x + r, y);
    HPDF_Page_LineTo(_page, x + w - r, y);
    HPDF_Page_CurveTo(_page, x + w - r + k, y, x + w, y + r - k, x + w, y + r);
    HPDF_Page_LineTo(_page, x + w, y + h - r);
    HPDF_Page_CurveTo(_page, x + w, y + h - r + k, x + w - r + k, y + h, x + w - r, y + h);
    HPDF_Page_LineTo(_page, x + r, y + h);
    HPDF_Page_CurveTo(_page, x + r - k, y + h, x, y + h - r + k, x, y + h - r);
    HPDF_Page_LineTo(_page, x, y + r);
    HPDF_Page_CurveTo(_page, x, y + r - k, x + r - k, y, x + r, y);
    HPDF_Page_ClosePath(_page);
  }

  HPDF_Doc _pdf;
  HPDF_Page _page;
  float _y;
};

// Writes `bytes` as a new file (0600, never through a link), replacing an older one, flushed.
void writePrivateFile(const std::filesystem::path& path, const std::string& bytes) {
  // The creation below demands that nothing has this name, so an older sheet goes first. Having
  // none is the normal first case. If the name is a link, the link is removed and not its target.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    throw std::runtime_error("ancienne fiche impossible à remplacer : " + std::string(std::strerror(errno)));
  // O_EXCL makes the call fail if something took the name since the unlink, so the key goes only
  // into a file created here.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("fiche impossible à créer : " + std::string(std::strerror(errno)));
  if (!writeAllTo(fd, bytes)) {
    // Saved because `close` and `unlink` may both change errno.
    int error = errno;
    ::close(fd);
    ::unlink(path.c_str());
    throw std::runtime_error("fiche impossible à écrire : " + std::string(std::strerror(error)));
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(path.c_str());
    throw std::runtime_error("fiche impossible à écrire : " + std::string(std::strerror(errno)));
  }
}

}  // namespace

// Lays the page out in reading order, then writes it under a fixed name in `folder`, so a new
// sheet replaces the previous one. It throws if the PDF or the file cannot be made, and the file
// is left for the caller to deal with.
std::filesystem::path RecoveryKeyHelper::writeKeySheet(const std::filesystem::path& folder, const std::string& key,
                                                       const std::string& userId, const std::string& date) {
  Sheet sheet;
  sheet.title(tr("Clé de Brelo"));
  sheet.paragraph(tr("Brelo : clé de récupération"), "Helvetica-Bold", 24);
  sheet.space(8);
  sheet.paragraph(tr("Compte : {user}   ·   Créée le {date}", {{"user", userId}, {"date", date}}), "Helvetica", 12);
  sheet.space(32);
  sheet.keyBox(key);
  sheet.space(32);
  sheet.paragraph(_explanation(userId), "Helvetica", 12);
  sheet.space(12);
  sheet.paragraph(tr("Pour l’utiliser : sur le nouveau téléphone, connecte-toi, puis saisis cette clé quand l’app la "
                     "demande (Profil > Sécurité et clé de récupération)."),
                  "Helvetica", 12);
  sheet.space(12);
  sheet.paragraph(tr("Range cette feuille en lieu sûr, loin du téléphone. Personne, pas même l’administrateur du "
                     "serveur, ne peut retrouver cette clé à ta place."),
                  "Helvetica", 12);
  std::string bytes = sheet.bytes();
  auto path = folder / kSheetName;
  // Caught only to wipe the bytes, which hold the key, before the error goes on.
  try {
    writePrivateFile(path, bytes);
  } catch (...) {
    wipe(bytes);
    throw;
  }
  wipe(bytes);
  return path;
}

}  // namespace brelo
