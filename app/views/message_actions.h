#pragma once
// The message actions of a missive, without widgets: what the sheet offers for a missive and a
// user, in the sheet's order with each item's text and key, and what each key runs.
//
// The sheet reads two events, the source event (the missive as it came) and the display event
// (with its latest edit applied), plus the text selected in the timeline. What it offers comes
// from flags derived once, when it opens (`missiveFlags`); the items follow from the flags and
// from which operations the application has (`ActionSupport`): an item whose operation is not
// there is never shown, and it counts as not shown for the items that depend on it.

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kit/task.h"
#include "matrix/event.h"

namespace brelo {

// What the screen knows of a missive beyond its two events.
struct MissiveFacts {
  std::string myUserId;
  // The room allows the user to redact it: the user's own, or the power levels allow redacting
  // others' missives.
  bool mayRedact = false;
  // The screen's timeline is loaded.
  bool timelineLoaded = false;
  // A disappearing missive (it has a lifetime).
  bool disappearing = false;
  // Among the room's pinned missives.
  bool pinned = false;
  // The keys of the user's own counted reactions to it.
  std::set<std::string> myReactionKeys;
};

struct MissiveFlags {
  bool mine = false;
  bool failed = false;
  bool sent = false;  // reached the server
  bool torn = false;
  bool editable = false;
  bool attachment = false;  // sent, not torn, and the display event carries an attachment
  bool forwardable = false;
  bool pinned = false;
  bool reactable = false;
  bool mayRedact = false;
  bool image = false;               // the display event is an m.image
  bool carriesAttachment = false;   // the display content has a text url or a file map
  std::set<std::string> myKeys;     // empty unless reactable
};

MissiveFlags missiveFlags(const matrix::Event& source, const matrix::Event& display, const MissiveFacts& facts);

// The operations the sheet may call that the application has.
struct ActionSupport {
  bool reactions = false;         // the quick reaction bar and its grid
  bool forwarding = false;        // "Transférer"
  bool attachmentViews = false;   // open, copy, save and show in the folder
  bool pins = false;              // "Épingler" / "Désépingler"
  bool keptAttachments = false;   // "Supprimer la pièce jointe…"
};

enum class ActionIcon { copy, reply, forward, refresh, remove, openWith, download, folder, pin, pinFilled, edit };

struct ActionItem {
  std::string key;
  std::string text;  // as shown, in the user's language
  ActionIcon icon;
  bool operator==(const ActionItem&) const = default;
};

// The quick reaction bar heads the sheet: reactable, and the reactions exist.
bool offersQuickReactions(const MissiveFlags& flags, const ActionSupport& support);
// The items under it, top to bottom.
std::vector<ActionItem> actionItems(const MissiveFlags& flags, const std::string& selection,
                                    const ActionSupport& support);

// What the screen does for each key. Every operation that waits is awaited; one left unset is
// skipped (the sheet never offers its key).
struct ActionHandlers {
  // "react:+": the grid of reactions; none when it was dismissed or the screen has gone.
  std::function<kit::Task<std::optional<std::string>>()> pickReaction;
  // Changes the user's reaction to the missive (needs the loaded timeline: not called without).
  std::function<kit::Task<void>(matrix::Event source, std::string emoji)> toggleReaction;
  std::function<bool()> timelineLoaded;
  std::function<void(const matrix::Event& source)> startReply;
  std::function<kit::Task<void>(matrix::Event display)> forward;
  // "open", "save", "showInFolder", "copyAttachment" with the display event.
  std::function<kit::Task<void>(std::string key, matrix::Event display)> attachment;
  std::function<kit::Task<void>(matrix::Event source)> retry;
  // Drops the unsent event from the local store and the timeline.
  std::function<void(const matrix::Event& source)> cancel;
  // Puts a text on the clipboard, without a message.
  std::function<void(const std::string& text)> copyText;
  std::function<void(const matrix::Event& display, const matrix::Event& source)> startEdit;
  std::function<kit::Task<void>(matrix::Event source)> tear;
  std::function<kit::Task<void>(matrix::Event source)> deleteAttachment;
  std::function<kit::Task<void>(matrix::Event source)> togglePin;
};

// Runs the action of `key` (the key the sheet closed with) and awaits it. An unknown key does
// nothing.
kit::Task<void> dispatchAction(std::string key, matrix::Event source, matrix::Event display, std::string selection,
                               ActionHandlers handlers);

}  // namespace brelo
