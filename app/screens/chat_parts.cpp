#include "screens/chat_parts.h"

#include "kit/listeners.h"
#include "kit/task_scope.h"
#include "matrix/client.h"
#include "matrix/room.h"
#include "matrix/stream.h"
#include "screens/chat_header.h"
#include "screens/chat_screen.h"
#include "screens/composer_model.h"
#include "screens/composer_view.h"
#include "screens/sealed_banner.h"
#include "services/keys/sealed_keys.h"
#include "services/session/matrix_service.h"

namespace brelo {
namespace {

// The composer's slot: it owns the composer's model and the links between the screen, the
// composer and the banner. It goes first when the screen ends (its slot is the last of the
// screen's), so nothing of it outlives the views it updates.
class ComposerArea : public Gtk::Box {
 public:
  ComposerArea(ChatScreen& screen, MatrixService& session, SealedBanner& banner)
      : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0),
        _screen(screen),
        _session(session),
        _banner(banner),
        _model(session.client(), screen.roomId()),
        _view(_model) {
    pack_start(_view, Gtk::PACK_SHRINK);
    show_all();
    ChatScreen::ComposerHooks hooks;
    hooks.text = [this] { return _model.text(); };
    hooks.setText = [this](std::string text) { _model.restoreDraft(std::move(text)); };
    hooks.editing = [this] { return _model.editing().has_value(); };
    hooks.focus = [this] { return _view.focusField(); };
    _screen.mountComposer(std::move(hooks));
    // The reply target: a swipe sets it on the screen, the composer ends it (a send, the close
    // button) and the screen hears that.
    _screenReply = _screen.replyChanged().addListener([this] { _followScreen(); });
    _modelChanges = _model.addListener([this] { _followModel(); });
    _updates = _screen.updated().addListener([this] { _countSealed(); });
    _tasks.spawn(_model.loadMembers(), "composer.members");
    _countSealed();
  }

 private:
  static bool sameEvent(const std::optional<matrix::Event>& a, const std::optional<matrix::Event>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || (a->eventId() == b->eventId() && a->transactionId() == b->transactionId());
  }
  void _followScreen() {
    if (sameEvent(_screen.replyTo(), _model.replyTo())) return;
    if (_screen.replyTo()) {
      _model.startReply(*_screen.replyTo());
      _view.focusField();
    } else {
      _model.cancelReply();
    }
  }
  void _followModel() {
    if (!sameEvent(_screen.replyTo(), _model.replyTo())) _screen.setReplyTo(_model.replyTo());
  }
  std::vector<matrix::Event> _loadedEvents() const {
    std::vector<matrix::Event> events;
    if (const matrix::Room* room = _session.client().room(_screen.roomId()))
      for (const matrix::Event* e : room->timeline().eventsNewestFirst()) events.push_back(*e);
    return events;
  }
  // The banner shows once the timeline is loaded; its count is taken again at every change.
  void _countSealed() {
    if (!_screen.timelineLoaded()) {
      _banner.setCount(0);
      return;
    }
    _banner.setCount(SealedKeys::count(_loadedEvents()));
  }

  ChatScreen& _screen;
  MatrixService& _session;
  SealedBanner& _banner;
  ComposerModel _model;
  ComposerView _view;
  kit::ListenerHandle _screenReply;
  kit::ListenerHandle _modelChanges;
  kit::ListenerHandle _updates;
  kit::TaskScope _tasks;  // last
};

}  // namespace

void mountChatParts(ChatScreen& screen, MatrixService& session) {
  matrix::Client& client = session.client();
  const matrix::Room* room = client.room(screen.roomId());

  // The header takes the place of the screen's stand-in bar.
  for (auto* child : screen.headerSlot().get_children()) {
    child->hide();
    child->set_no_show_all(true);
  }
  ChatHeader::Options options;
  options.embeddedInCall = screen.embeddedInCall();
  options.isNest = room && session.isNest(*room);
  auto* header = Gtk::manage(new ChatHeader(client, screen.roomId(), options));
  screen.headerSlot().pack_start(*header, Gtk::PACK_SHRINK);
  // Rebuilt with the screen: typing members, member count and presence follow the syncs.
  header->followUpdates(screen.updated());

  const std::string roomId = screen.roomId();
  auto* banner = Gtk::manage(new SealedBanner([&session, &client, roomId] {
    const matrix::Room* r = client.room(roomId);
    if (!r) return;
    std::vector<matrix::Event> events;
    for (const matrix::Event* e : r->timeline().eventsNewestFirst()) events.push_back(*e);
    SealedKeys::request(session, *r, events, /*force=*/true);
  }));
  screen.bannerSlot().pack_start(*banner, Gtk::PACK_SHRINK);

  auto* area = Gtk::manage(new ComposerArea(screen, session, *banner));
  screen.composerSlot().pack_start(*area, Gtk::PACK_SHRINK);
}

}  // namespace brelo
