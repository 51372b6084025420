/*
 * Turns the facts of one moment of a call into display text and a button list, touching no widget.
 * Nothing is kept between calls, so equal facts give equal results.
 */
#include "screens/calls/call_screen_model.h"

#include <cstdio>

#include "l10n/tr.h"

namespace brelo::calls {

using matrix::voip::CallState;

// Hours appear only once there are any: 3904 s gives 3904/3600 = 1, 65 % 60 = 5 and 3904 % 60 = 4,
// so "1:05:04", while 3599 s stays "59:59". A negative duration counts as zero.
std::string elapsedText(std::chrono::seconds elapsed) {
  const long long total = std::max<long long>(0, elapsed.count());
  const long long hours = total / 3600;
  char buffer[48];
  if (hours > 0)
    std::snprintf(buffer, sizeof buffer, "%lld:%02lld:%02lld", hours, (total / 60) % 60, total % 60);
  else
    std::snprintf(buffer, sizeof buffer, "%02lld:%02lld", (total / 60) % 60, total % 60);
  return buffer;
}

// A carried call is answered by itself, so it does not count as ringing even in the Ringing state.
bool incomingRinging(const CallFacts& facts) { return facts.state == CallState::Ringing && !facts.carried; }
bool ending(const CallFacts& facts) { return facts.state == CallState::Ending || facts.state == CallState::Ended; }

std::string callStatusText(const CallFacts& facts) {
  switch (facts.state) {
    case CallState::Ringing:
      if (facts.carried) return tr("Connexion…");
      return facts.video ? tr("Appel vidéo entrant…") : tr("Appel entrant…");
    case CallState::Fledgling:
    case CallState::WaitLocalMedia:
    case CallState::CreateOffer:
    case CallState::InviteSent:
      return tr("On appelle {name}…", {{"name", facts.partnerName}});
    case CallState::CreateAnswer:
    case CallState::Connecting:
      return facts.slow ? tr("Réseau lent, on insiste…") : tr("Connexion…");
    case CallState::Connected:
      return facts.connectedFor ? elapsedText(*facts.connectedFor) : tr("En ligne");
    case CallState::Ending:
    case CallState::Ended:
      // Busy is tested before failed, so it wins when both flags are set.
      if (facts.busy) return tr("{name} est déjà en communication", {{"name", facts.partnerName}});
      if (facts.failed) return tr("Connexion impossible : rappelle");
      return tr("Appel terminé");
  }
  return {};
}

// The vector's order is part of the result. A local camera track, even muted, swaps GoVideo and
// Add for Camera, giving six buttons instead of seven.
std::vector<CallButton> inCallButtons(const InCallFacts& f) {
  const bool on = !f.ending;
  std::vector<CallButton> out;
  out.push_back({CallButtonId::Microphone, f.micMuted ? tr("Micro coupé") : tr("Micro"), on, f.micMuted});
  out.push_back({CallButtonId::Devices, tr("Périphériques"), on, false});
  if (f.localCamera) {
    out.push_back({CallButtonId::Camera, f.cameraMuted ? tr("Caméra coupée") : tr("Caméra"), on, f.cameraMuted});
  } else {
    out.push_back({CallButtonId::GoVideo, tr("Passer en vidéo"), on, false});
    out.push_back({CallButtonId::Add, tr("Ajouter"), on, false});
  }
  out.push_back({CallButtonId::Subtitles, tr("Sous-titres"), on, f.subtitlesOn});
  // Stays enabled while the call is ending, unlike the others.
  out.push_back({CallButtonId::Conversation, f.chatOpen ? tr("Plein écran") : tr("Missives"), true, f.chatOpen});
  out.push_back({CallButtonId::HangUp, tr("Raccrocher"), on, true, 52});
  return out;
}

}  // namespace brelo::calls
