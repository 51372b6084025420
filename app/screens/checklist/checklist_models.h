#pragma once
// The checklist composer and the checklist card, without widgets.
//
// The composer holds an optional title, up to 50 lines typed one after the other and whether the
// others may tick. The card holds the member's changes that the list rebuilt from the timeline
// does not show yet (ticks, lines being added, lines being removed) and reconciles them with
// every new state.

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kit/alive.h"
#include "kit/notifier.h"
#include "kit/task.h"
#include "kit/task_scope.h"
#include "services/tools/checklist_service.h"
#include "services/tools/tool_room_ops.h"

namespace brelo::checklist {

class ChecklistComposerModel : public kit::ChangeNotifier, public kit::Owner {
 public:
  // Posts the checklist; raises the send's failure.
  using Send = std::function<kit::Task<void>(tools::Checklist)>;
  explicit ChecklistComposerModel(Send send) : _send(std::move(send)) {}

  const std::string& title() const { return _title; }
  const std::vector<std::string>& lines() const { return _lines; }
  bool othersCanCheck() const { return _othersCanCheck; }
  bool sending() const { return _sending; }

  // The lines trimmed, blank ones left out, in order.
  std::vector<std::string> texts() const;
  bool canSend() const { return !_sending && !texts().empty(); }
  // A line shows its remove button when there are several lines or it holds text.
  bool removable(std::size_t index) const;

  void setTitle(std::string text);
  void setLine(std::size_t index, std::string text);
  void setOthersCanCheck(bool on);
  // Enter in a line: a new empty line right after it, whose index is answered (none at 50 lines).
  std::optional<std::size_t> newLineAfter(std::size_t index);
  // Removes the line (the only line is emptied instead); answers the line that takes the focus.
  std::size_t remove(std::size_t index);

  // The checklist the composer would send: the trimmed title, ids "i0", "i1"… for the texts.
  tools::Checklist build() const;
  // Sends; true once sent (the panel then closes). A failure answers false with its text in
  // `failure`, everything typed kept.
  kit::Task<bool> send();
  const std::optional<std::string>& failure() const { return _failure; }

 private:
  void changed() { notifyListeners(); }
  Send _send;
  std::string _title;
  std::vector<std::string> _lines{""};
  bool _othersCanCheck = true;
  bool _sending = false;
  std::optional<std::string> _failure;
};

struct ChecklistLineLook {
  std::string id;
  std::string text;
  bool ticked = false;
  std::optional<std::string> tickedBy;  // "cochée par Anne", when another member's tick shows
};

struct ChecklistCardLook {
  std::string label;
  std::string count;  // "2/5"
  std::vector<ChecklistLineLook> lines;  // the visible lines
  std::vector<std::string> pending;      // lines being added
  bool canCheck = false;
  bool adding = false;
  bool addButton = false;                // "Ajouter une ligne"
  std::optional<std::string> rule;       // who alone may tick
};

using NameOf = std::function<std::string(const std::string& userId)>;

class ChecklistCardModel : public kit::ChangeNotifier {
 public:
  ChecklistCardModel(tools::Checklist checklist, std::string author, std::string me)
      : _checklist(std::move(checklist)), _author(std::move(author)), _me(std::move(me)) {}

  const tools::Checklist& checklist() const { return _checklist; }
  bool canCheck() const { return _checklist.canCheck(_me, _author); }

  // Drops the pending changes that `state` now shows; first thing on every build.
  void reconcile(const tools::ChecklistState& state);
  ChecklistCardLook look(const tools::ChecklistState& state, const NameOf& name) const;
  // Whether the line shows ticked: its pending tick, else the state's.
  bool ticked(const tools::ChecklistState& state, const std::string& id) const;

  // Each answers false when the member may not act; the view then sends.
  bool tick(const std::string& id, bool value);
  void tickFailed(const std::string& id);
  bool removing(const std::string& id);
  void removeFailed(const std::string& id);
  // The trimmed text of the new line field; none when it is blank (the field then closes).
  std::optional<std::string> adding(const std::string& text);
  void addFailed(const std::string& text);
  void setAdding(bool on);
  bool isAdding() const { return _adding; }

  // The sends behind the pending changes: each runs whatever happens to the card that started it
  // (the model outlives a card made again); a failure undoes its change and is kept for the card
  // to show ("Liste pas mise à jour : {e}").
  void sendTick(const std::string& id, bool value, tools::SendResult send);
  void sendRemoval(const std::string& id, tools::SendResult send);
  // `text` as `adding` answered it.
  void sendAddition(const std::string& text, tools::SendResult send);
  std::optional<std::string> takeFailure();

 private:
  void changed() { notifyListeners(); }
  tools::Checklist _checklist;
  std::string _author;
  std::string _me;
  std::map<std::string, bool> _pendingTicks;
  std::vector<std::string> _pendingLines;
  std::set<std::string> _pendingRemovals;
  bool _adding = false;
  std::optional<std::string> _failure;
  kit::TaskScope _tasks;  // last
};

}  // namespace brelo::checklist
