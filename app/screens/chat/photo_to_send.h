#pragma once
// One picture waiting to be sent into a conversation, and the rules of the photo preview that
// need no display.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelo {

struct PhotoToSend {
  std::string bytes;
  std::string name;
  std::optional<std::string> mimeType;  // none when the picked file did not tell it
  std::string caption;
};

// The preview changes the pictures it is given in place (bytes, name and type after an edit,
// caption on sending), so the list holds shared objects.
using PhotoList = std::vector<std::shared_ptr<PhotoToSend>>;

namespace photo_send {

// "Photo" for one picture, else "Photo {v0} sur {length}" (through `tr`).
std::string title(std::size_t index, std::size_t count);
// The file name of an edited picture: cut before its last "." when that "." is not the first
// character, then ".jpg" added ("IMG_2041.png" → "IMG_2041.jpg", "photo" → "photo.jpg",
// ".png" → ".png.jpg").
std::string editedName(std::string_view name);
// A caption without its leading and trailing white space (Unicode spaces and line breaks
// included); invalid UTF-8 is replaced first.
std::string trimCaption(std::string_view text);
// The index shown after removing the picture at `index`, with `remaining` pictures left.
std::size_t indexAfterRemoval(std::size_t index, std::size_t remaining);

}  // namespace photo_send
}  // namespace brelo
