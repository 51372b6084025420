#include "services/local_store/colis_name.h"

#include <cstdint>

namespace brelo::colis {

namespace {

bool kept(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// The length of the valid UTF-8 sequence at the start of `text`, or 0 when it is not one.
std::size_t sequenceLength(std::string_view text) {
  const auto b0 = static_cast<unsigned char>(text[0]);
  std::size_t length = 0;
  std::uint32_t cp = 0;
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and code points past U+10FFFF are not characters.
  if ((length == 3 && cp < 0x800) || (length == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return length;
}

}  // namespace

std::string filterNamePart(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t length = sequenceLength(text);
    if (length == 1 && kept(static_cast<unsigned char>(text[0]))) {
      out.push_back(text[0]);
    } else {
      out.push_back('_');
    }
    text.remove_prefix(length == 0 ? 1 : length);
  }
  return out;
}

std::string_view baseName(std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  const auto slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

std::string storedFileName(std::string_view eventId, std::string_view fileName) {
  std::string id = filterNamePart(eventId);
  std::string name = filterNamePart(baseName(fileName));
  constexpr std::size_t room = kMaxFileNameBytes - 1;  // both parts, without the joining "_"
  if (id.size() + name.size() > room) {
    // The id keeps what the name leaves, at least half of the room; the name keeps its end (its
    // extension).
    const std::size_t idRoom = name.size() < room / 2 ? room - name.size() : room / 2;
    if (id.size() > idRoom) id.resize(idRoom);
    if (id.size() + name.size() > room) name.erase(0, id.size() + name.size() - room);
  }
  return id + "_" + name;
}

bool isStoredFileName(std::string_view name) {
  if (name.empty() || name.size() > kMaxFileNameBytes || name == "." || name == ".." || name == kIndexFileName)
    return false;
  for (char c : name)
    if (!kept(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace brelo::colis
