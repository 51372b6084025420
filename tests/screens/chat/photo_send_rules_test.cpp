// The photo preview's rules that need no display: titles, names after an edit, captions.

#include <gtest/gtest.h>

#include "l10n/langue.h"
#include "screens/chat/photo_to_send.h"

namespace brelo {
namespace {

TEST(PhotoSendRules, TitlesInBothLanguages) {
  Langue::current().set("fr");
  EXPECT_EQ(photo_send::title(0, 1), "Photo");
  EXPECT_EQ(photo_send::title(1, 3), "Photo 2 sur 3");
  Langue::current().set("en");
  EXPECT_EQ(photo_send::title(0, 1), "Photo");
  EXPECT_EQ(photo_send::title(2, 3), "Photo 3 of 3");
  Langue::current().set("fr");
}

TEST(PhotoSendRules, NameAfterAnEdit) {
  const std::pair<const char*, const char*> cases[] = {
      {"IMG_2041.png", "IMG_2041.jpg"}, {"photo", "photo.jpg"},   {".png", ".png.jpg"},
      {"a.b.heic", "a.b.jpg"},          {"x.", "x.jpg"},         {"", ".jpg"},
      {"IMG.JPG", "IMG.jpg"},           {"été 2024.webp", "été 2024.jpg"},
  };
  for (const auto& [name, edited] : cases) EXPECT_EQ(photo_send::editedName(name), edited) << name;
}

TEST(PhotoSendRules, CaptionsTrimmed) {
  const std::pair<std::string, std::string> cases[] = {
      {"  Bonjour  ", "Bonjour"},
      {"     ", ""},
      {"\n\tLigne 1\nLigne 2 \n", "Ligne 1\nLigne 2"},
      {"\u00a0\u2003Plage\u3000", "Plage"},  // no-break, em and ideographic spaces
      {"Déjà vu", "Déjà vu"},
      {std::string("ok \xff"), "ok \xef\xbf\xbd"},  // invalid UTF-8 replaced, not cut
      {"", ""},
  };
  for (const auto& [text, trimmed] : cases) EXPECT_EQ(photo_send::trimCaption(text), trimmed) << text;
}

TEST(PhotoSendRules, IndexAfterRemoval) {
  EXPECT_EQ(photo_send::indexAfterRemoval(1, 2), 1u);  // the next one takes its place
  EXPECT_EQ(photo_send::indexAfterRemoval(2, 2), 1u);  // the last removed: the new last
  EXPECT_EQ(photo_send::indexAfterRemoval(0, 1), 0u);
}

}  // namespace
}  // namespace brelo
