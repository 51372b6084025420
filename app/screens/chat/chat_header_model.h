#pragma once
// What the conversation's header and banners say, decided without widgets: the subtitle line
// under the room's name, the header's buttons, and the text of the sealed-keys banner.

#include <cstdint>
#include <string>
#include <vector>

namespace brelo::matrix {
class Room;
}

namespace brelo {

struct HeaderSubtitle {
  std::string text;
  bool sealedMascot = false;  // the mascot's sealed pose stands before the text
  bool operator==(const HeaderSubtitle&) const = default;
};

// The subtitle, the first that applies: the members other than me who are typing; in a group,
// my notes room's line or the joined-member count; in a direct chat, the partner's presence
// line (`presenceText`, possibly empty), else whether the room is encrypted. The sealed mascot
// leads it in an encrypted room while nobody types.
HeaderSubtitle headerSubtitle(const matrix::Room& room, const std::string& myUserId, bool isNest,
                              const std::string& presenceText);

enum class HeaderButton { VoiceCall, VideoCall, GroupCall, SendJournal, Search };

struct HeaderFacts {
  bool embeddedInCall = false;
  bool direct = false;
  bool joined = false;  // my membership is join
  bool bureau = false;  // the claims desk
  bool nest = false;    // my private notes room
  std::int64_t joinedCount = 0;
};

// The header's buttons, in their order.
std::vector<HeaderButton> headerButtons(const HeaderFacts& facts);
// The translated tooltip of a button.
std::string headerButtonTooltip(HeaderButton button);

// The sealed-keys banner's text for `count` undecryptable messages (count ≥ 1).
std::string sealedBannerText(std::int64_t count);

}  // namespace brelo
