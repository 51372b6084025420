#pragma once
// The action sheet of a missive: a modal bottom sheet with a drag handle, headed by the quick
// reaction bar when there is one, then one row per item (icon and text). A tap closes the sheet
// with the item's key; dismissing it closes it without one. What it offers is decided by
// views/message_actions.h.

#include <gtkmm.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/task.h"
#include "views/message_actions.h"

namespace brelo {

namespace kit {
class Navigator;
}

class ActionSheet : public Gtk::Box {
 public:
  explicit ActionSheet(const std::vector<ActionItem>& items);

  // Puts a view above the items (the quick reaction bar); it closes the sheet with `choose`.
  void setHead(Gtk::Widget& head);
  // Closes the sheet with `key`.
  void choose(const std::string& key);

  // For tests: the keys in order, and the row of one key (null when it is not offered).
  std::vector<std::string> keys() const;
  Gtk::Button* item(const std::string& key) const;

 private:
  Gtk::Box _head{Gtk::ORIENTATION_VERTICAL, 0};
  std::vector<std::pair<std::string, Gtk::Button*>> _items;
};

// Opens the sheet and answers the key it was closed with.
kit::Task<std::optional<std::string>> showActionSheet(kit::Navigator& navigator, std::unique_ptr<ActionSheet> sheet);

}  // namespace brelo
