#include "screens/chat/chat_parts.h"

#include "kit/listeners.h"
#include "kit/main_loop.h"
#include "kit/navigator.h"
#include "l10n/tr.h"
#include "kit/task_scope.h"
#include "matrix/client.h"
#include "matrix/room.h"
#include "matrix/stream.h"
#include "screens/chat/attach_menu.h"
#include "screens/chat/chat_header.h"
#include "screens/chat/chat_rows.h"
#include "screens/chat/chat_screen.h"
#include "screens/checklist/checklist_composer.h"
#include "screens/chat/composer_model.h"
#include "screens/chat/clipboard_read.h"
#include "screens/chat/composer_view.h"
#include "screens/chat/file_drop.h"
#include "screens/chat/file_drop_area.h"
#include "screens/chat/media_send.h"
#include "screens/chat/photo_send_screen.h"
#include "screens/chat/sealed_banner.h"
#include "screens/enigma/enigma_logo.h"
#include "screens/enigma/enigma_screen.h"
#include "services/games/enigma_store.h"
#include "services/matrix_ops/matrix_ops.h"
#include "kit/errors.h"
#include "matrix/content.h"
#include "services/keys/sealed_keys.h"
#include "services/session/matrix_service.h"
#include "services/tools/tool_room_ops.h"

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
        _view(_model),
        _media(session.client(), screen.roomId(), mediaHooks()),
        _attach(screen, session, _media) {
    pack_start(_view, Gtk::PACK_SHRINK);
    _view.onAttach = [this] { _tasks.spawn(_attach.attach(), "chat.attach"); };
    show_all();
    ChatScreen::ComposerHooks hooks;
    hooks.text = [this] { return _model.text(); };
    hooks.setText = [this](std::string text) { _model.restoreDraft(std::move(text)); };
    hooks.editing = [this] { return _model.editing().has_value(); };
    hooks.focus = [this] { return _view.focusField(); };
    hooks.startEdit = [this](const matrix::Event& source) { _model.startEdit(source); };
    hooks.startChecklist = [this] { _startChecklist(); };
    _screen.mountComposer(std::move(hooks));
    // The reply target: a swipe sets it on the screen, the composer ends it (a send, the close
    // button) and the screen hears that.
    _screenReply = _screen.replyChanged().addListener([this] { _followScreen(); });
    _modelChanges = _model.addListener([this] { _followModel(); });
    _updates = _screen.updated().addListener([this] { _countSealed(); });
    _tasks.spawn(_model.loadMembers(), "composer.members");
    // A long press on the send button, with text to send and nothing being rewritten: the
    // special sends (the Enigma machine).
    _view.onLongPress = [this] { _tasks.spawn(_chooseSpecialSend(), "composer.special"); };
    _countSealed();
    // Ctrl+V (and every other paste into the field): files, then text, then a picture.
    g_signal_connect(_view.field().gobj(), "paste-clipboard", G_CALLBACK(+[](GtkTextView* field, gpointer self) {
                       g_signal_stop_emission_by_name(field, "paste-clipboard");
                       auto* area = static_cast<ComposerArea*>(self);
                       area->_tasks.spawn(area->_paste(), "composer.paste");
                     }),
                     this);
  }

  Gtk::TextView& field() { return _view.field(); }
  // The checklist composer while the conversation is in checklist mode; null otherwise.
  checklist::ChecklistComposer* checklistComposer() const { return _checklist; }

  // Files dropped on the screen (folders and the like already left out).
  void sendDropped(std::vector<std::string> paths) {
    std::vector<PickedFile> files;
    for (auto& path : paths) files.push_back(PickedFile{std::move(path)});
    _tasks.spawn(_sendDropped(std::move(files)), "chat.drop");
  }

 private:
  void _startChecklist() {
    if (_checklist) return;
    matrix::Client& client = _session.client();
    const std::string roomId = _screen.roomId();
    _checklist = Gtk::manage(new checklist::ChecklistComposer(
        [&client, roomId](tools::Checklist list) -> kit::Task<void> {
          co_await tools::unowned(tools::sendChecklist(client, roomId, std::move(list)));
        },
        [this] {
          // Back to the message composer; the panel goes on the next turn, not under its handler.
          checklist::ChecklistComposer* panel = std::exchange(_checklist, nullptr);
          remove(*panel);
          kit::postToMain([panel] { delete panel; });
          _view.show();
        }));
    _view.hide();
    pack_start(*_checklist, Gtk::PACK_SHRINK);
    _checklist->show();
  }
  MediaSender::Hooks mediaHooks() {
    MediaSender::Hooks hooks;
    // The attachment answers the message being answered, and only it: the target is taken.
    hooks.takeReply = [this] {
      std::optional<matrix::Event> reply = _model.replyTo();
      if (reply) _model.cancelReply();
      return reply;
    };
    hooks.showMessage = [this](const std::string& message) {
      if (auto* nav = _screen.navigator()) nav->showSnack(message);
    };
    // Still pictures pass through the photo preview, a page of its own.
    hooks.preview = [this](PhotoList photos) -> kit::Task<std::optional<PhotoList>> {
      auto* nav = _screen.navigator();
      if (!nav) co_return std::nullopt;
      co_return co_await nav->push<PhotoList>(std::make_unique<PhotoSendScreen>(std::move(photos)));
    };
    return hooks;
  }
  kit::Task<void> _chooseSpecialSend() {
    kit::Navigator* nav = _screen.navigator();
    if (!nav) co_return;
    auto sheet = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
    sheet->set_name("brelo-special-send");
    Gtk::Box* self = sheet.get();
    auto* entry = Gtk::manage(new Gtk::Button());
    entry->set_relief(Gtk::RELIEF_NONE);
    auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 12));
    row->pack_start(*Gtk::manage(new enigma::EnigmaLogo(24)), Gtk::PACK_SHRINK);
    auto* texts = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 2));
    auto* title = Gtk::manage(new Gtk::Label(tr("Chiffrer avec Enigma")));
    title->set_xalign(0);
    auto* subtitle = Gtk::manage(new Gtk::Label(tr("Seul qui a la clé de la machine pourra la lire.")));
    subtitle->set_xalign(0);
    subtitle->get_style_context()->add_class("on-surface-variant");
    texts->pack_start(*title, Gtk::PACK_SHRINK);
    texts->pack_start(*subtitle, Gtk::PACK_SHRINK);
    row->pack_start(*texts, Gtk::PACK_EXPAND_WIDGET);
    entry->add(*row);
    entry->signal_clicked().connect([self] {
      if (auto* n = kit::Navigator::of(*self)) n->popRouteOf(*self, std::any(std::string("enigma")));
    });
    sheet->pack_start(*entry, Gtk::PACK_SHRINK);
    sheet->show_all();
    auto choice = co_await nav->showSheet<std::string>(std::move(sheet));
    if (choice && *choice == "enigma") co_await _sendEnigma();
  }
  // The composer's text enciphered on the Enigma page, then sent as an Enigma missive; its clear
  // text is kept on this device under the transaction id, then the event id.
  kit::Task<void> _sendEnigma() {
    kit::Navigator* nav = _screen.navigator();
    if (!nav) co_return;
    std::string text = _model.text();
    const auto first = text.find_first_not_of(" \t\n\r");
    text = first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of(" \t\n\r") - first + 1);
    auto result = co_await nav->push<games::EnigmaSendResult>(
        std::make_unique<enigma::EnigmaScreen>(_screen.roomId(), text, std::nullopt));
    if (!result) co_return;
    std::optional<matrix::Event> reply = _model.replyTo();
    _model.cancelReply();
    _model.restoreDraft("");
    matrix::Client& client = _session.client();
    const std::string txn = client.newTransactionId();
    games::EnigmaStore& store = games::EnigmaStore::instance();
    nlohmann::json content = games::enigmaMessageContent(result->body);
    if (reply) content = matrix::replyContent(*reply, std::move(content), client.userId());
    kit::Attempt<std::optional<std::string>> sent = co_await kit::attempt([&]() -> kit::Task<std::optional<std::string>> {
      co_await store.remember(txn, result->clearText);
      co_return co_await ops::sendMessage(client, _screen.roomId(), std::move(content), txn);
    });
    if (!sent) {
      nav->showSnack(tr("Ça n’a pas marché : {e}", {{"e", kit::errorText(sent.failure())}}));
      co_return;
    }
    if (*sent) co_await store.remember(**sent, result->clearText);
  }
  kit::Task<void> _sendDropped(std::vector<PickedFile> files) {
    try {
      co_await _media.sendMedia(std::move(files));
    } catch (const UnreadableFile& e) {
      if (auto* nav = _screen.navigator())
        nav->showSnack(tr("Envoi de « {name} » impossible : {e}", {{"name", e.name()}, {"e", e.what()}}));
    }
  }
  kit::Task<void> _paste() {
    // 1. Files: the local regular files of the clipboard's list. An error here (the list, a file
    // that cannot be read) lets the next case be tried.
    bool sent = false;
    try {
      std::vector<std::string> paths = droppedFiles(co_await clipboard::uris());
      if (!paths.empty()) {
        std::vector<PickedFile> files;
        for (auto& path : paths) files.push_back(PickedFile{std::move(path)});
        co_await _media.sendMedia(std::move(files));
        sent = true;
      }
    } catch (const kit::Cancelled&) {
      throw;
    } catch (const std::exception&) {
    }
    if (sent) co_return;
    // 2. Text: in place of the selection, the cursor after it; the composer hears the change.
    std::optional<std::string> text = co_await clipboard::text();
    if (text && !text->empty()) {
      Glib::RefPtr<Gtk::TextBuffer> buffer = _view.field().get_buffer();
      buffer->erase_selection(true, _view.field().get_editable());
      buffer->insert_interactive_at_cursor(*text, _view.field().get_editable());
      _view.field().scroll_to(buffer->get_insert());
      co_return;
    }
    // 3. A picture: written to "colles" under a name of the time, then sent like a picked file.
    std::optional<std::string> png = co_await clipboard::png();
    if (!png) co_return;
    PickedFile file;
    try {
      file = tempFile(*png, pastedImageName(std::chrono::system_clock::now()), "image/png");
    } catch (const std::exception& e) {
      if (auto* nav = _screen.navigator()) nav->showSnack(tr("Ça n’a pas marché : {e}", {{"e", std::string(e.what())}}));
      co_return;
    }
    std::vector<PickedFile> one;
    one.push_back(std::move(file));
    co_await _media.sendMedia(std::move(one));
  }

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
    _banner.setCount(chat::sealedMissiveCount(
        _loadedEvents(), [](const matrix::Event& e) { return SealedKeys::missingKey(e).has_value(); }));
  }

  ChatScreen& _screen;
  MatrixService& _session;
  SealedBanner& _banner;
  ComposerModel _model;
  ComposerView _view;
  MediaSender _media;
  AttachMenu _attach;
  kit::ListenerHandle _screenReply;
  kit::ListenerHandle _modelChanges;
  kit::ListenerHandle _updates;
  checklist::ChecklistComposer* _checklist = nullptr;
  kit::TaskScope _tasks;  // last
};

// The drop target around the screen: it takes files only while I am a joined member, and names
// the room as it is now.
class ChatDropArea : public FileDropArea {
 public:
  ChatDropArea(ChatScreen& screen, matrix::Client& client, FilesHandler onFiles)
      : FileDropArea("", std::move(onFiles)), _screen(screen), _client(client) {
    _updates = screen.updated().addListener([this] { _follow(); });
    _follow();
  }

 private:
  void _follow() {
    const matrix::Room* room = _client.room(_screen.roomId());
    setAccepting(room && room->membership() == matrix::Membership::Join);
    if (room && room->displayName() != _name) {
      _name = room->displayName();
      setRoomName(_name);
    }
  }

  ChatScreen& _screen;
  matrix::Client& _client;
  std::string _name;
  kit::ListenerHandle _updates;
};

void mountChatParts(ChatScreen& screen, MatrixService& session) {
  matrix::Client& client = session.client();
  // The clear texts of Enigma missives, loaded once; their cards show them when it completes.
  kit::spawn(games::EnigmaStore::instance().init(), "enigma.textes");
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

  // The whole screen takes files dropped from the desktop, while I am a joined member.
  auto drop = std::make_unique<ChatDropArea>(screen, client, [area](std::vector<std::string> paths) {
    area->sendDropped(std::move(paths));
  });
  FileDropArea::passFilesThrough(area->field());
  screen.mountPageWrapper(std::move(drop));
}

}  // namespace

std::unique_ptr<ChatScreen> makeChatScreen(MatrixService& session, std::string roomId, bool embeddedInCall) {
  auto screen = std::make_unique<ChatScreen>(session, std::move(roomId), embeddedInCall);
  mountChatParts(*screen, session);
  return screen;
}

}  // namespace brelo
