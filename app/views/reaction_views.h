#pragma once
// The views of reactions: the chips under a bubble (`ReactionChips`), the quick bar at the top of
// a missive's action sheet (`QuickReactionBar`) and the sheet with the whole grid
// (`pickReaction`). They hold no state of their own: what they show comes from `reactionsOf`
// (views/reactions.h), and every choice goes to the action they were given.

#include <gtkmm.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kit/task.h"
#include "views/reactions.h"

namespace brelo {

// A row of widgets that wraps onto more lines when it is too narrow, `spacing` apart between
// widgets and between lines; each line aligned to the left, or to the right with `alignEnd`.
// Asks for the width of one line and the height of the lines at the width it is given.
class WrapRow : public Gtk::Container {
 public:
  explicit WrapRow(int spacing);
  ~WrapRow() override;
  void setAlignEnd(bool alignEnd);
  bool alignEnd() const { return _alignEnd; }

 protected:
  GType child_type_vfunc() const override;
  void forall_vfunc(gboolean includeInternals, GtkCallback callback, gpointer data) override;
  void on_add(Gtk::Widget* widget) override;
  void on_remove(Gtk::Widget* widget) override;
  Gtk::SizeRequestMode get_request_mode_vfunc() const override;
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const override;
  void get_preferred_height_vfunc(int& minimum, int& natural) const override;
  void get_preferred_width_for_height_vfunc(int height, int& minimum, int& natural) const override;
  void on_size_allocate(Gtk::Allocation& allocation) override;

 private:
  // Where each visible child goes at `width`, from the row's top left corner; answers the height.
  int layout(int width, std::vector<std::pair<Gtk::Widget*, Gtk::Allocation>>* places) const;

  int _spacing;
  bool _alignEnd = false;
  std::vector<Gtk::Widget*> _children;
};

// A wrapping row of chips, 4 px apart, one per summary: the key alone for one member, else the
// key and the number of members ("👍 3"). My own reaction's chip stands out. A tap calls
// `onReact(key)`; a long press shows who reacted.
class ReactionChips : public WrapRow {
 public:
  ReactionChips(std::vector<ReactionSummary> summaries, std::function<void(std::string)> onReact, bool isMine);

  // Shows other summaries (the row now stands for another missive, or its reactions changed).
  void set(std::vector<ReactionSummary> summaries, std::function<void(std::string)> onReact, bool isMine);
  const std::vector<ReactionSummary>& summaries() const { return _summaries; }
  // The chip of each summary, in order (for tests).
  const std::vector<Gtk::Widget*>& chips() const { return _chips; }

  // The chip's text: "👍" for one member, "👍 3" for three.
  static std::string chipText(const ReactionSummary& summary);

 private:
  void showWho(const ReactionSummary& summary);

  std::vector<ReactionSummary> _summaries;
  std::function<void(std::string)> _onReact;
  std::vector<Gtk::Widget*> _chips;
  std::vector<Glib::RefPtr<Gtk::EventController>> _gestures;  // of the chips, which they outlive
};

// The dialog of who reacted: the key large as its title, the names one per line, and "OK".
class ReactionWhoDialog : public Gtk::Box {
 public:
  explicit ReactionWhoDialog(const ReactionSummary& summary);
  std::string namesText() const { return _names.get_text(); }
  Gtk::Button& okButton() { return _ok; }

 private:
  Gtk::Label _names;
  Gtk::Button _ok;
};

// The seven quick reactions, evenly spaced, those of `myKeys` in a filled circle, and last the
// button "Autres réactions", which calls `onPick("+")`.
class QuickReactionBar : public Gtk::Box {
 public:
  QuickReactionBar(std::function<void(std::string)> onPick, std::set<std::string> myKeys);

  // The button of each quick reaction, in order, then the one for more (for tests).
  const std::vector<Gtk::Button*>& buttons() const { return _buttons; }
  Gtk::Button& moreButton() { return *_buttons.back(); }

 private:
  std::function<void(std::string)> _onPick;
  std::vector<Gtk::Button*> _buttons;
};

// The content of the grid sheet: the 51 reactions in 8 columns; a tap closes the sheet with it.
class ReactionGrid : public Gtk::Box {
 public:
  ReactionGrid();
  const std::vector<Gtk::Button*>& buttons() const { return _buttons; }

 private:
  std::vector<Gtk::Button*> _buttons;
};

// Opens the grid as a bottom sheet with a drag handle (in the navigator that holds `context`,
// else the window's) and answers the reaction chosen, or none when it is dismissed.
kit::Task<std::optional<std::string>> pickReaction(const Gtk::Widget& context);

// The add-reaction icon (a smiling face with a plus), in a square of `size` at the origin.
void paintAddReactionIcon(const Cairo::RefPtr<Cairo::Context>& cr, double size);

}  // namespace brelo
