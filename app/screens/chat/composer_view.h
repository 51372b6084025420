#pragma once
// The composer at the foot of the conversation, drawn from its model: the edit banner, the
// reply bar and the mention suggestions above the row of the attach button, the text field
// (with its emoji button) and the send button, the mascot in its sending pose.
//
// The view lives as long as the conversation screen shows the room: rebuilding the screen must
// keep it (the field holds the focus, the selection and what the input method is composing).

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <vector>

#include "kit/listeners.h"
#include "kit/task_scope.h"
#include "screens/chat/composer_model.h"

namespace brelo {

class PelsotIcon;

class ComposerView : public Gtk::Box {
 public:
  explicit ComposerView(ComposerModel& model);
  ~ComposerView() override;

  // The long press on the send button, when the long-press sheet's choices exist.
  std::function<void()> onLongPress;
  // The attach button (the attach sheet).
  std::function<void()> onAttach;

  // For tests and the screen.
  ComposerModel& model() { return _model; }
  Gtk::TextView& field() { return _field; }
  Gtk::Button& sendButton() { return _sendButton; }
  Gtk::Button& emojiButton() { return _emoji; }
  Gtk::Button& attachButton() { return _attach; }
  Gtk::Label& hint() { return _hint; }
  Gtk::Box& editBanner() { return _editBanner; }
  Gtk::Button& editClose() { return _editClose; }
  Gtk::Box& replyBar() { return _replyBar; }
  Gtk::Label& replyTitle() { return _replyTitle; }
  Gtk::Label& replySubtitle() { return _replySubtitle; }
  Gtk::Button& replyClose() { return _replyClose; }
  // The rows of the mention suggestions, in their order.
  std::vector<Gtk::Button*> suggestionRows();
  // Gives the field the keyboard focus; false when it cannot take it (not writable).
  bool focusField();

 private:
  void _buildRow();
  void _buildBars();
  void _refresh();
  void _applyModelText();
  void _onBufferChanged();
  bool _onKey(GdkEventKey* event);
  void _send();
  std::size_t _cursorBytes() const;

  ComposerModel& _model;

  // Bars above the row.
  Gtk::Box _editBanner{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Image _editIcon;
  Gtk::Label _editLabel;
  Gtk::Button _editClose;
  Gtk::Box _replyBar{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Image _replyIcon;
  Gtk::Box _replyTexts{Gtk::ORIENTATION_VERTICAL, 2};
  Gtk::Label _replyTitle;
  Gtk::Label _replySubtitle;
  Gtk::Button _replyClose;
  Gtk::Box _suggestions{Gtk::ORIENTATION_VERTICAL, 0};

  // The row.
  Gtk::Box _row{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Button _attach;
  Gtk::Box _fieldBox{Gtk::ORIENTATION_HORIZONTAL, 0};
  Gtk::Overlay _fieldOverlay;
  Gtk::ScrolledWindow _scroll;
  Gtk::TextView _field;
  Gtk::Label _hint;
  Gtk::Button _emoji;
  Gtk::Button _sendButton;
  std::unique_ptr<PelsotIcon> _sendIcon;
  Glib::RefPtr<Gtk::GestureLongPress> _longPress;

  std::uint64_t _appliedRevision = 0;
  bool _applying = false;
  std::vector<std::string> _shownSuggestions;
  std::vector<std::unique_ptr<Gtk::Button>> _rows;
  std::vector<std::unique_ptr<Gtk::Button>> _retiredRows;
  kit::ListenerHandle _listening;
  kit::TaskScope _tasks;  // last: its tasks end before the members they use
};

}  // namespace brelo
