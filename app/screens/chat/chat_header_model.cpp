/*
 * Turns a room's state and a few flags into the header's words and buttons, keeping nothing
 * between calls. The subtitle is a chain of early returns, so the order of its tests is their
 * priority; the buttons are appended in the order they are shown.
 */
#include "screens/chat/chat_header_model.h"

#include "l10n/tr.h"
#include "matrix/room.h"

namespace brelo {

HeaderSubtitle headerSubtitle(const matrix::Room& room, const std::string& myUserId, bool isNest,
                              const std::string& presenceText) {
  std::string typing;
  for (const auto& id : room.typingUserIds()) {
    // My own id is skipped, so typing alone leaves the usual subtitle. With me, Ana and Léo
    // typing, the names joined are "Ana, Léo".
    if (id == myUserId) continue;
    if (!typing.empty()) typing += ", ";
    typing += room.userDisplayName(id);
  }
  if (!typing.empty()) return {tr("{v0} griffonne une missive…", {{"v0", typing}}), false};
  bool sealed = room.isEncrypted();
  if (!room.isDirect()) {
    if (isNest) return {tr("Tes notes, rien que pour toi"), sealed};
    return {tr("{v0} membres sur ce perchoir", {{"v0", room.joinedCount()}}), sealed};
  }
  if (!presenceText.empty()) return {presenceText, sealed};
  return {sealed ? tr("Missives scellées de bout en bout") : tr("Missives non scellées"), sealed};
}

std::vector<HeaderButton> headerButtons(const HeaderFacts& f) {
  std::vector<HeaderButton> out;
  if (!f.embeddedInCall && f.direct && f.joined) {
    out.push_back(HeaderButton::VoiceCall);
    out.push_back(HeaderButton::VideoCall);
  }
  // A joined group of four outside a call gets GroupCall then Search; with a joined count of 1
  // there is nobody to ring.
  if (!f.embeddedInCall && !f.direct && !f.bureau && f.joined && f.joinedCount > 1 && !f.nest)
    out.push_back(HeaderButton::GroupCall);
  if (f.bureau) out.push_back(HeaderButton::SendJournal);
  out.push_back(HeaderButton::Search);
  return out;
}

std::string headerButtonTooltip(HeaderButton button) {
  // There is no default case, so a compiler can warn about a button left without a tooltip; the
  // empty return covers values outside the enum.
  switch (button) {
    case HeaderButton::VoiceCall: return tr("Appel audio");
    case HeaderButton::VideoCall: return tr("Appel vidéo");
    case HeaderButton::GroupCall: return tr("Appeler le groupe");
    case HeaderButton::SendJournal: return tr("Envoyer le journal technique");
    case HeaderButton::Search: return tr("Fouiller les missives");
  }
  return {};
}

std::string sealedBannerText(std::int64_t count) {
  if (count == 1)
    return tr("1 missive scellée : sa clé n’est pas arrivée sur cet appareil. Ouvre Brelo sur l’appareil qui l’a "
              "envoyée, puis redemande-la.");
  return tr("{n} missives scellées : leurs clés ne sont pas arrivées sur cet appareil. Ouvre Brelo sur l’appareil "
            "qui les a envoyées, puis redemande-les.",
            {{"n", count}});
}

}  // namespace brelo
