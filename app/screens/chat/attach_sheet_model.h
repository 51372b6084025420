#pragma once
// What the attach sheet of the conversation offers, without widgets: the rows in their order,
// the key each closes the sheet with, and the "Plus" row that unfolds the games in place. The
// sheet is made afresh each time it opens, so it always opens folded.
//
// Only keys that have a route in this build are offered (`routed`): an entry whose screen does
// not exist yet would open nothing. The GIF row is never offered on the desktop.

#include <set>
#include <string>
#include <vector>

namespace brelo {

enum class AttachIcon { gallery, camera, file, place, map, poll, checklist, more, wheel, chifoumi, bill, chess };

struct AttachRow {
  std::string key;       // what the sheet closes with; kAttachMore unfolds instead
  std::string label;     // in the interface's language
  std::string subtitle;  // "" when none
  AttachIcon icon = AttachIcon::file;
  bool operator==(const AttachRow&) const = default;
};

// The row that unfolds the games; it never closes the sheet.
inline constexpr const char* kAttachMore = "more";

class AttachSheetModel {
 public:
  // `directChat`: chess is offered only there. `routed`: the keys this build can start.
  AttachSheetModel(bool directChat, std::set<std::string> routed);

  bool expanded() const { return _expanded; }
  // The "Plus" row: unfolds the games; nothing when already unfolded.
  void expand() { _expanded = true; }

  // The rows above the fold, then, folded, the "Plus" row (when a game is offered).
  std::vector<AttachRow> mainRows() const;
  // Unfolded: the games offered (after a divider in the view); folded: none.
  std::vector<AttachRow> gameRows() const;

 private:
  std::vector<AttachRow> allGames() const;
  bool _direct;
  std::set<std::string> _routed;
  bool _expanded = false;
};

}  // namespace brelo
