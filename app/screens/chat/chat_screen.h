#pragma once
// The conversation screen of one room: the timeline of missives, newest at the bottom, with day
// separators, the read marker, the floating day label, the button back to the latest missives,
// jumps to an event and the loader of the whole history; the header, the banners and the
// composer are mounted in its slots by their own views (makeChatScreen, chat_parts.h, builds the
// whole page).
//
// The screen draws its model (ChatModel, chat_model.h: the rows, the loaders, the read marker,
// the away count, the highlight and the day label, all without widgets). It builds its skeleton
// once (the loader until the timeline is loaded, then the list) and afterwards updates it in
// place: the model's rows are recomputed and the list reloaded, which builds only the rows in
// view (kit::ReversedList). Its steps run in the screen's task scope, so nothing resumes on a
// closed screen.

#include <gtkmm.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/clock.h"
#include "kit/screen.h"
#include "kit/task.h"
#include "matrix/client.h"
#include "matrix/event.h"
#include "matrix/stream.h"
#include "screens/chat/chat_model.h"
#include "screens/chat/chat_rows.h"

namespace brelo {

class MatrixService;
class WindowLifecycle;
namespace kit {
class ReversedList;
}
namespace matrix {
class Client;
class Room;
}  // namespace matrix

class ChatScreen : public kit::Screen {
 public:
  ChatScreen(MatrixService& session, std::string roomId, bool embeddedInCall = false);
  ~ChatScreen() override;

  const std::string& roomId() const { return _roomId; }
  bool embeddedInCall() const { return _embeddedInCall; }

  // --- State (read by the views mounted in the screen and by tests): the model's ----------------
  ChatModel& model() { return _model; }
  const ChatModel& model() const { return _model; }
  bool timelineLoaded() const { return _model.loaded(); }
  const std::vector<matrix::Event>& rows() const { return _model.rows(); }
  bool historyComplete() const { return _model.historyComplete(); }
  bool requestingHistory() const { return _model.requestingHistory(); }
  bool awayFromLatest() const { return _model.awayFromLatest(); }
  int newWhileAway() const { return _model.newWhileAway(); }
  const std::optional<std::string>& highlighted() const { return _model.highlighted(); }
  const std::optional<chat::LocalDay>& stickyDay() const { return _model.stickyDay(); }
  bool stickyVisible() const { return _model.stickyVisible(); }
  const std::optional<std::string>& lastReadMarker() const { return _model.lastReadMarker(); }
  const std::vector<std::string>& members() const { return _model.members(); }
  // The missive being answered; set by a swipe (and by the message actions).
  const std::optional<matrix::Event>& replyTo() const { return _model.replyTo(); }
  void setReplyTo(std::optional<matrix::Event> event) { _model.setReplyTo(std::move(event)); }
  kit::ChangeNotifier& replyChanged() { return _model.replyChanged(); }
  // Told after each update of the screen from its state (the views in its slots follow it).
  kit::ChangeNotifier& updated() { return _updated; }

  // --- Actions ---------------------------------------------------------------------------------
  // Scrolls to a missive (paging back when it is not loaded) and highlights it; "Missive
  // introuvable dans le fil" when it cannot be found.
  kit::Task<void> jumpToEvent(std::string eventId);
  // The button back to the latest missives.
  void scrollToBottom();

  // --- Slots for the views of the neighbouring parts ------------------------------------------
  // The header (a stand-in bar with the back button and the room's name until it is mounted),
  // the banners under it, and the composer area at the foot.
  Gtk::Box& headerSlot() { return _headerSlot; }
  Gtk::Box& bannerSlot() { return _bannerSlot; }
  Gtk::Box& composerSlot() { return _composerSlot; }
  // The composer's text, as the drafts need it: mounted by the composer. Until one is mounted,
  // a draft taken at the start is kept aside and left again at the end, so it is never lost.
  struct ComposerHooks {
    std::function<std::string()> text;
    std::function<void(std::string)> setText;
    std::function<bool()> editing;
    // Gives the composer's field the keyboard focus; false when it cannot take it (a room
    // the user cannot write in).
    std::function<bool()> focus;
    // Rewrites a missive (its source event): the composer takes its newest text, the cursor at
    // the end, without taking the focus.
    std::function<void(const matrix::Event&)> startEdit;
    // The checklist mode: the checklist composer takes the composer's place until it sends or
    // is closed.
    std::function<void()> startChecklist;
  };
  void mountComposer(ComposerHooks hooks);
  // Puts the conversation in checklist mode (the attach menu's "Liste à cocher").
  void startChecklist() {
    if (_composer.startChecklist) _composer.startChecklist();
  }
  // A widget around the whole page (the drop target for files): mounted once; the page is its
  // child from then on.
  void mountPageWrapper(std::unique_ptr<Gtk::Bin> wrapper);

  // --- For tests and the benchmark --------------------------------------------------------------
  kit::ReversedList* list() { return _list.get(); }
  Gtk::Button& latestButton() { return _latestButton; }
  Gtk::Label& latestBadge() { return _latestBadge; }
  std::string stickyLabelText() const;
  // Recomputes the rows and reloads the list now (what every change asks for once per frame).
  void update();
  // The plain text selected in the timeline's missives ("" when nothing is).
  std::string selection() const;

 protected:
  std::unique_ptr<Gtk::Widget> build() override;
  // Keyboard focus: see `focusComposer`.
  bool on_focus(Gtk::DirectionType direction) override;
  void on_map() override;
  void on_unmap() override;

 private:
  matrix::Room* room() const { return _model.room(); }
  matrix::Client& client() const { return _model.client(); }
  bool inForeground() const;
  void scheduleUpdate();
  std::unique_ptr<Gtk::Widget> buildRow(std::size_t index);
  std::uint64_t rowStamp(std::size_t index) const;
  std::string rowKey(std::size_t index) const;
  ChatModel::Links modelLinks();
  void onLoaded();
  void onScroll();
  void updateStickyDay();
  void updateOverlays();
  // Typing goes to the composer: the focus coming into the screen (opened, or shown again
  // under a closed page) lands in its field, and so does a focus left nowhere because the
  // widget holding it went away (a button that hides once pressed, a bar that closes).
  bool focusComposer();
  void onWindowFocus(Gtk::Widget* focus);

  // The message actions (chat_screen_actions.cpp): the sheet of a missive, opened by a long
  // press or a right click on its bubble and by its retry line, and what its keys run.
  void openActions(const matrix::Event& source, const matrix::Event& display, std::string selection);
  kit::Task<void> _showActions(matrix::Event source, matrix::Event display, std::string selection);
  void _startReply(const matrix::Event& event);
  void _startEdit(const matrix::Event& display, const matrix::Event& source);
  kit::Task<void> _retry(matrix::Event event);
  // Places a call in this room (the call lines' call-back).
  void _call(bool video);
  void _cancel(const matrix::Event& event);
  kit::Task<void> _delete(matrix::Event event);
  kit::Task<void> _deleteAttachment(matrix::Event event);

  MatrixService& _session;
  std::string _roomId;
  bool _embeddedInCall;
  ChatModel _model;
  kit::ChangeNotifier _updated;
  std::optional<std::string> _pendingDraft;
  ComposerHooks _composer;
  bool _actionsOpen = false;  // one action sheet at a time

  // Owned widgets: the skeleton, built once.
  Gtk::Box _page{Gtk::ORIENTATION_VERTICAL, 0};
  std::unique_ptr<Gtk::Bin> _pageWrapper;
  Gtk::Box _headerSlot{Gtk::ORIENTATION_VERTICAL, 0};
  Gtk::Box _bannerSlot{Gtk::ORIENTATION_VERTICAL, 0};
  Gtk::Box _composerSlot{Gtk::ORIENTATION_VERTICAL, 0};
  Gtk::Stack _main;
  Gtk::Overlay _overlay;
  std::unique_ptr<kit::ReversedList> _list;
  Gtk::Revealer _sticky;
  Gtk::Box _stickyBox{Gtk::ORIENTATION_HORIZONTAL, 0};
  Gtk::Label _stickyLabel;
  Gtk::Revealer _latest;
  Gtk::Overlay _latestOverlay;
  Gtk::Button _latestButton;
  Gtk::Label _latestBadge;
  Gtk::Label _title;

  bool _composerOnEntry = true;
  sigc::connection _windowFocus;
  sigc::connection _refocus;

  sigc::connection _pendingUpdate;
  gint64 _lastUpdateUs = 0;
  kit::ListenerHandle _modelChanged;
  kit::ListenerHandle _modelLoaded;
  kit::ListenerHandle _modelOverlays;
  kit::ListenerHandle _replies;
  kit::ListenerHandle _keptChanged;
  std::unique_ptr<WindowLifecycle> _lifecycle;
  // This room marked as the one on screen (its notifications stay quiet) while the mark lives.
  std::shared_ptr<const std::string> _roomOnScreen;
};

}  // namespace brelo
