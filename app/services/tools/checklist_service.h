#pragma once
// Checklists: the record read from its root message, who may act, the contents of the root,
// edit and check events, the ids of added lines, and the state every client rebuilds from the
// events related to the checklist.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/event.h"

namespace brelo::tools {

inline constexpr const char* kChecklistType = "fr.levarlette.checklist";
inline constexpr const char* kChecklistEditType = "fr.levarlette.checklist.edit";
inline constexpr const char* kChecklistCheckType = "fr.levarlette.checklist.check";
// A list never grows past this many lines through additions.
inline constexpr std::size_t kChecklistMaxLines = 50;

struct ChecklistItem {
  std::string id;
  std::string text;
  friend bool operator==(const ChecklistItem&, const ChecklistItem&) = default;
};

struct Checklist {
  std::string title;
  std::vector<ChecklistItem> items;
  bool othersCanCheck = true;

  // The checklist carried by an event; none for anything that is not a readable checklist. Does
  // not look at redaction: callers skip redacted events first.
  static std::optional<Checklist> fromEvent(const matrix::Event& event);
  nlohmann::json toJson() const;
  // The title, or "Liste à cocher" through `tr` when it is empty.
  std::string label() const;
  // The plain-text fallback body, through `tr`.
  std::string fallback() const;
  // The content of the root message.
  nlohmann::json content() const;
  // Whether `userId` may tick, add and remove lines of a list written by `authorId`.
  bool canCheck(std::string_view userId, std::string_view authorId) const;

  friend bool operator==(const Checklist&, const Checklist&) = default;
};

// The content of an edit adding the line (`itemId`, `text`) to the checklist `checklistEventId`.
nlohmann::json checklistAddContent(std::string_view checklistEventId, std::string_view itemId, std::string_view text);
// The content of an edit removing the line `itemId`.
nlohmann::json checklistRemoveContent(std::string_view checklistEventId, std::string_view itemId);
// The content of a check event ticking (or, with false, unticking) the line `itemId`.
nlohmann::json checklistCheckContent(std::string_view checklistEventId, std::string_view itemId, bool checked);

// A new id for an added line: "l", the current time in microseconds in base 36, then a random
// number below 2^20 in base 36.
std::string newChecklistItemId();

struct CheckMark {
  std::string sender;  // whose check event ticked the line
  friend bool operator==(const CheckMark&, const CheckMark&) = default;
};

// The current lines and ticks of a checklist; computed, never stored.
struct ChecklistState {
  std::vector<ChecklistItem> items;
  std::map<std::string, CheckMark> checks;  // only the lines currently ticked

  // The state of `related`, the events the open timeline holds as related to the checklist (any
  // other event given is passed over). Events are walked by origin server time, equal times by
  // event id, so every client reaches the same state whatever the events' arrival order.
  static ChecklistState of(const matrix::Event& checklistEvent, const Checklist& checklist,
                           const std::vector<matrix::Event>& related);

  bool isChecked(std::string_view itemId) const { return checks.count(std::string(itemId)) > 0; }
  friend bool operator==(const ChecklistState&, const ChecklistState&) = default;
};

}  // namespace brelo::tools
