/*
 * Runs the attachment menu of a chat, from the sheet of choices to the chosen action. The sheet
 * closes its own route with the clicked row's key, which comes back to the waiting attach() as the
 * result of showSheet and is dispatched by _route(). Each action is a coroutine that may open a
 * chooser, a second sheet or a whole screen, and its failures climb back to attach() to be shown
 * as a message. Room pointers and the navigator are looked up again after some waits, since the
 * chat can change or leave meanwhile.
 */
#include "screens/chat/attach_menu.h"

#include <algorithm>

#include "kit/completer.h"
#include "kit/errors.h"
#include "kit/navigator.h"
#include "l10n/tr.h"
#include "matrix/client.h"
#include "matrix/room.h"
#include "screens/chat/chat_screen.h"
#include "screens/chat/media_send.h"
#include "screens/chifoumi/chifoumi_cards.h"
#include "screens/partavo/partavo_create_screen.h"
#include "screens/poll/poll_create_screen.h"
#include "screens/wheel/wheel_create_screen.h"
#include "services/games/chess_service.h"
#include "services/games/live_show.h"
#include "services/session/matrix_service.h"
#include "views/menu_icons.h"
#include "views/mxc_avatar.h"
#include "views/permission_help.h"
#include "views/smooth_svg.h"

namespace brelo {
namespace {

void installStyle() {
  // The provider is attached to the whole screen, so once is enough; without the flag each new
  // sheet would stack another copy.
  static bool done = false;
  if (done) return;
  done = true;
  auto css = Gtk::CssProvider::create();
  css->load_from_data(R"(
.attach-sheet button.attach-item { border-radius: 0; padding: 10px 24px; background-image: none;
  background-color: transparent; border: none; box-shadow: none; }
.attach-sheet button.attach-item:hover { background-color: alpha(@on_surface, 0.08); }
.attach-sheet button.attach-item label { color: @on_surface; }
.attach-sheet button.attach-item label.attach-subtitle { color: @on_surface_variant; font-size: smaller; }
.attach-sheet button.attach-item image { color: @on_surface_variant; }
.attach-sheet label.attach-title { color: @on_surface; font-weight: bold; padding: 8px 24px; }
)");
  // One step below the application priority, so a rule the application installs at that priority
  // overrides these.
  Gtk::StyleContext::add_provider_for_screen(Gdk::Screen::get_default(), css,
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION - 1);
}

// The four game and bill icons are widgets of their own and return at once; the other cases only
// pick a theme icon name for the shared image below.
Gtk::Widget* iconOf(AttachIcon icon) {
  const char* name = nullptr;
  switch (icon) {
    case AttachIcon::wheel: return Gtk::manage(new WheelMenuIcon());
    case AttachIcon::chifoumi: return Gtk::manage(new ChifoumiMenuIcon());
    case AttachIcon::bill: return Gtk::manage(new BillMenuIcon());
    case AttachIcon::chess: return Gtk::manage(new ChessMenuIcon());
    case AttachIcon::gallery: name = "image-x-generic-symbolic"; break;
    case AttachIcon::camera: name = "camera-photo-symbolic"; break;
    case AttachIcon::file: name = "mail-attachment-symbolic"; break;
    case AttachIcon::place: name = "mark-location-symbolic"; break;
    case AttachIcon::map: name = "find-location-symbolic"; break;
    case AttachIcon::poll: name = "view-list-bullet-symbolic"; break;
    case AttachIcon::checklist: name = "object-select-symbolic"; break;
    case AttachIcon::more: name = "pan-down-symbolic"; break;
  }
  auto* image = Gtk::manage(new Gtk::Image());
  image->set_from_icon_name(name, Gtk::ICON_SIZE_LARGE_TOOLBAR);
  image->set_size_request(28, 28);
  return image;
}

// Builds the row shared by both sheets. `subtitleLabel` is written only when there is a subtitle,
// so the caller must set its pointer to null beforehand. The widget name carries the key, which
// lets a row be found from outside.
Gtk::Button* itemButton(const std::string& key, Gtk::Widget* leading, const std::string& text,
                        const std::string& subtitle, Gtk::Label** subtitleLabel = nullptr) {
  auto* button = Gtk::manage(new Gtk::Button());
  button->set_name("brelo-attach-" + key);
  button->get_style_context()->add_class("attach-item");
  button->set_relief(Gtk::RELIEF_NONE);
  auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 20));
  if (leading) row->pack_start(*leading, Gtk::PACK_SHRINK);
  auto* texts = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 2));
  texts->set_valign(Gtk::ALIGN_CENTER);
  auto* label = Gtk::manage(new Gtk::Label(text));
  label->set_xalign(0);
  texts->pack_start(*label, Gtk::PACK_SHRINK);
  if (!subtitle.empty()) {
    auto* sub = Gtk::manage(new Gtk::Label(subtitle));
    sub->set_xalign(0);
    sub->get_style_context()->add_class("attach-subtitle");
    texts->pack_start(*sub, Gtk::PACK_SHRINK);
    if (subtitleLabel) *subtitleLabel = sub;
  }
  row->pack_start(*texts, Gtk::PACK_EXPAND_WIDGET);
  button->add(*row);
  return button;
}

// The desktop's chooser, answered through a completer (no nested main loop).
kit::Task<std::vector<std::string>> choose(Gtk::Widget& context, bool media) {
  auto* window = dynamic_cast<Gtk::Window*>(context.get_toplevel());
  auto chooser = Gtk::FileChooserNative::create(media ? tr("Photo ou vidéo de la galerie") : tr("Fichier"),
                                                Gtk::FILE_CHOOSER_ACTION_OPEN);
  if (window) chooser->set_transient_for(*window);
  chooser->set_modal(true);
  // Several files at once only for media; the plain file picker uses just the first path.
  chooser->set_select_multiple(media);
  if (media) {
    auto filter = Gtk::FileFilter::create();
    filter->add_mime_type("image/*");
    filter->add_mime_type("video/*");
    chooser->add_filter(filter);
  }
  kit::Completer<std::vector<std::string>> done;
  // The coroutine's frame holds the chooser until it answers (the handler only points at it).
  Gtk::FileChooserNative* raw = chooser.get();
  // Any response other than accept completes with an empty list, so cancelling is an ordinary
  // answer and not an error. Files without a local path, such as some remote ones, are left out,
  // so even an accepted choice can come back empty.
  chooser->signal_response().connect([raw, done](int response) mutable {
    std::vector<std::string> paths;
    if (response == Gtk::RESPONSE_ACCEPT)
      for (const auto& file : raw->get_files())
        if (file && !file->get_path().empty()) paths.push_back(file->get_path());
    done.complete(std::move(paths));
  });
  chooser->show();
  std::vector<std::string> paths = co_await done.wait();
  chooser->hide();
  co_return paths;
}

}  // namespace

// --- The sheet --------------------------------------------------------------------------------

AttachSheet::AttachSheet(AttachSheetModel model) : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0), _model(std::move(model)) {
  installStyle();
  set_name("brelo-attach-sheet");
  get_style_context()->add_class("attach-sheet");
  set_margin_bottom(8);
  _fill();
}

// `_rows` keeps the order of display and `_subtitles` holds only the rows that have one. The click
// handler takes its own copy of the key, because `item` is just a reference to a row of the
// model's list and may be gone by the time of the click.
void AttachSheet::_add(const AttachRow& item) {
  Gtk::Label* sub = nullptr;
  Gtk::Button* button = itemButton(item.key, iconOf(item.icon), item.label, item.subtitle, &sub);
  const std::string key = item.key;
  button->signal_clicked().connect([this, key] { _choose(key); });
  pack_start(*button, Gtk::PACK_SHRINK);
  button->show_all();
  _rows.emplace_back(item.key, button);
  if (sub) _subtitles.emplace_back(item.key, sub);
}

void AttachSheet::_fill() {
  for (const AttachRow& item : _model.mainRows()) _add(item);
}

void AttachSheet::_unfold() {
  // The "Plus" row hides (its click is running) and the games follow a divider.
  if (Gtk::Button* more = row(kAttachMore)) more->hide();
  // The button stays in the box, hidden, but leaves both lists so that keys() and row() no longer
  // report it.
  std::erase_if(_rows, [](const auto& r) { return r.first == kAttachMore; });
  std::erase_if(_subtitles, [](const auto& r) { return r.first == kAttachMore; });
  // The model is expanded before its game rows are read. With no games the sheet simply loses its
  // "Plus" row and gets no divider.
  _model.expand();
  std::vector<AttachRow> games = _model.gameRows();
  if (games.empty()) return;
  auto* divider = Gtk::manage(new Gtk::Separator(Gtk::ORIENTATION_HORIZONTAL));
  divider->set_margin_top(4);
  divider->set_margin_bottom(4);
  pack_start(*divider, Gtk::PACK_SHRINK);
  divider->show();
  for (const AttachRow& item : games) _add(item);
}

// "Plus" is the one key that keeps the sheet open. Any other closes the sheet's route and becomes
// the result that attach() waits for; outside a navigator the click does nothing.
void AttachSheet::_choose(const std::string& key) {
  if (key == kAttachMore) {
    _unfold();
    return;
  }
  if (auto* navigator = kit::Navigator::of(*this)) navigator->popRouteOf(*this, key);
}

std::vector<std::string> AttachSheet::keys() const {
  std::vector<std::string> out;
  for (const auto& [key, button] : _rows) out.push_back(key);
  return out;
}

// Null when the key has no row, which is also the case for "Plus" once unfolded.
Gtk::Button* AttachSheet::row(const std::string& key) const {
  for (const auto& [k, button] : _rows)
    if (k == key) return button;
  return nullptr;
}

Gtk::Label* AttachSheet::subtitleOf(const std::string& key) const {
  for (const auto& [k, label] : _subtitles)
    if (k == key) return label;
  return nullptr;
}

PickSheet::PickSheet(const std::string& title) : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0) {
  installStyle();
  get_style_context()->add_class("attach-sheet");
  set_margin_bottom(8);
  auto* label = Gtk::manage(new Gtk::Label(title));
  label->set_xalign(0);
  label->get_style_context()->add_class("attach-title");
  pack_start(*label, Gtk::PACK_SHRINK);
}

// Rows appear in the order of the calls. The key is what showSheet returns on a click, while the
// text is only for display, so two rows may share a text but need distinct keys. The returned
// button belongs to the sheet.
Gtk::Button& PickSheet::add(const std::string& key, Gtk::Widget* leading, const std::string& text) {
  Gtk::Button* button = itemButton(key, leading, text, "");
  button->signal_clicked().connect([this, key] {
    if (auto* navigator = kit::Navigator::of(*this)) navigator->popRouteOf(*this, key);
  });
  pack_start(*Gtk::manage(button), Gtk::PACK_SHRINK);
  show_all_children();
  _rows.emplace_back(key, button);
  return *button;
}

Gtk::Button* PickSheet::row(const std::string& key) const {
  for (const auto& [k, button] : _rows)
    if (k == key) return button;
  return nullptr;
}

// --- The routes -------------------------------------------------------------------------------

AttachMenu::Pickers& AttachMenu::pickers() {
  // One shared set, returned by reference, so replacing a member changes the chooser for every
  // later attachment.
  static Pickers p{
      [](Gtk::Widget& context) { return choose(context, true); },
      [](Gtk::Widget& context) -> kit::Task<std::optional<std::string>> {
        std::vector<std::string> paths = co_await choose(context, false);
        // A cancelled chooser gives an empty list, turned here into no path.
        if (paths.empty()) co_return std::nullopt;
        co_return paths.front();
      },
  };
  return p;
}

// Given to the sheet's model. Each key here has its branch in _route(); a new one needs both, as
// _route() ignores a key it does not know without a word.
std::set<std::string> AttachMenu::routedKeys() {
  return {"gallery", "file", "poll", "checklist", "wheel", "chifoumi", "partavo", "chess"};
}

// Only references are kept, so the screen, session and sender must outlive the menu and any of its
// coroutines still running.
AttachMenu::AttachMenu(ChatScreen& screen, MatrixService& session, MediaSender& media)
    : _screen(screen), _session(session), _media(media) {}

kit::Task<void> AttachMenu::attach() {
  kit::Navigator* nav = _screen.navigator();
  // `_open` keeps a second click from stacking another sheet while the first is waiting.
  if (!nav || _open) co_return;
  const matrix::Room* room = _session.client().room(_screen.roomId());
  // An unknown room is treated as one that is not direct.
  auto sheet = std::make_unique<AttachSheet>(AttachSheetModel(room && room->isDirect(), routedKeys()));
  kit::ModalOptions options;
  options.dragHandle = true;
  _open = true;
  std::optional<std::string> key;
  try {
    key = co_await nav->showSheet<std::string>(std::move(sheet), options);
  } catch (...) {
    // Cleared on the failing way out too, otherwise the menu would refuse to open from then on.
    _open = false;
    throw;
  }
  // Cleared before the action runs, so the flag covers the sheet alone and not a long upload.
  _open = false;
  if (!key) co_return;  // dismissed
  try {
    co_await _route(*key);
  } catch (const kit::Cancelled&) {
    // Cancellation is passed on to the caller and not shown as a failed attachment.
    throw;
  } catch (...) {
    _failed(std::current_exception());
  }
}

// The key is taken by value so that the coroutine's frame owns it across its waits.
kit::Task<void> AttachMenu::_route(std::string key) {
  if (key == "gallery") co_await _sendGallery();
  else if (key == "file") co_await _sendFile();
  else if (key == "poll") co_await _push(std::make_unique<poll::PollCreateScreen>(_session.client(), _screen.roomId()));
  else if (key == "checklist") _screen.startChecklist();
  else if (key == "wheel") co_await _push(std::make_unique<wheel::WheelCreateScreen>(_session.client(), _screen.roomId()));
  else if (key == "partavo")
    co_await _push(std::make_unique<partavo::PartavoCreateScreen>(_session.client(), _screen.roomId()));
  else if (key == "chifoumi") co_await _startChifoumi();
  else if (key == "chess") co_await _startChess();
}

// The exception is rethrown here only to learn its type. A refused permission is handled first by
// reportIfDenied(); a ColisError is shown in its own words, and the rest is wrapped in the general
// message.
void AttachMenu::_failed(std::exception_ptr error) {
  kit::Navigator* nav = _screen.navigator();
  if (!nav) return;
  if (reportIfDenied(_screen, error)) return;
  std::string text;
  try {
    std::rethrow_exception(error);
  } catch (const ColisError& e) {
    nav->showSnack(e.what());  // too heavy: the media send's own words
    return;
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
    text = "unknown error";
  }
  nav->showSnack(tr("Impossible de préparer la pièce jointe : {e}", {{"e", text}}));
}

kit::Task<void> AttachMenu::_sendGallery() {
  std::vector<std::string> paths = co_await pickers().media(_screen);
  if (paths.empty()) co_return;
  std::vector<PickedFile> files;
  for (auto& path : paths) files.push_back(PickedFile{std::move(path)});
  // The whole selection goes in one call, in the chooser's order.
  co_await _media.sendMedia(std::move(files));
}

kit::Task<void> AttachMenu::_sendFile() {
  std::optional<std::string> path = co_await pickers().file(_screen);
  if (!path) co_return;
  PickedFile file{*path};
  std::string name = file.name();
  // The content is read whole into memory before sending; the path travels along in the options.
  std::string bytes = co_await readPicked(file);
  MediaSender::FileOptions options;
  options.path = *path;
  co_await _media.sendFile(std::move(bytes), std::move(name), std::nullopt, std::move(options));
}

kit::Task<void> AttachMenu::_push(std::unique_ptr<Gtk::Widget> screen) {
  kit::Navigator* nav = _screen.navigator();
  if (!nav) co_return;
  co_await nav->push(std::move(screen));  // its result is not used
}

// Finds the opponent, then shows the pick item. A direct chat names its partner; elsewhere the
// joined members other than oneself are candidates. With three joined, two remain and a sheet
// asks; with two joined, the single other is taken without asking; alone, nothing happens.
kit::Task<void> AttachMenu::_startChifoumi() {
  matrix::Client& client = _session.client();
  const std::string me = client.userId();
  const matrix::Room* room = client.room(_screen.roomId());
  if (!room) co_return;
  std::optional<std::string> opponent;
  if (room->isDirect()) {
    opponent = room->directPartner();
  } else {
    co_await client.loadMembers(_screen.roomId());
    // Looked up again because the wait for the members may have left the earlier pointer stale.
    room = client.room(_screen.roomId());
    kit::Navigator* nav = _screen.navigator();
    if (!room || !nav) co_return;
    std::vector<std::string> candidates;
    for (const auto& id : room->members({matrix::Membership::Join}))
      if (id != me) candidates.push_back(id);
    if (candidates.size() == 1) {
      opponent = candidates.front();
    } else if (candidates.size() > 1) {
      auto sheet = std::make_unique<PickSheet>(tr("Qui veux-tu défier ?"));
      for (const auto& id : candidates) {
        const std::string name = room->userDisplayName(id);
        auto mxc = room->memberAvatarUrl(id);
        auto* avatar = Gtk::manage(new MxcAvatar(client, mxc.empty() ? std::nullopt : std::optional(mxc), name, 20,
                                                 false, false));
        // The user id is the key, so members with the same display name stay distinct.
        sheet->add(id, avatar, name);
      }
      kit::ModalOptions options;
      options.dragHandle = true;
      opponent = co_await nav->showSheet<std::string>(std::move(sheet), options);
    }
  }
  // The screen may have left its navigator while the sheet was open.
  if (!_screen.navigator()) co_return;
  if (opponent && *opponent != me) {
    games::LiveShow::instance().show(std::make_shared<chifoumi::ChifoumiPickItem>(client, _screen.roomId(), *opponent));
  } else if (opponent) {
    // A direct chat with oneself.
    _screen.navigator()->showSnack(tr("Personne à défier ici."));
  }
}

// Offered in direct chats only. The partner's id is copied before the sheet opens, so nothing
// after the wait depends on the room pointer.
kit::Task<void> AttachMenu::_startChess() {
  const matrix::Room* room = _session.client().room(_screen.roomId());
  kit::Navigator* nav = _screen.navigator();
  if (!room || !room->isDirect() || !nav) co_return;
  const std::string partner = *room->directPartner();
  auto sheet = std::make_unique<PickSheet>(tr("Avec quelles pièces joues-tu ?"));
  sheet->add("white", Gtk::manage(new SmoothSvg(PictureSource::asset("assets/chess/wK.svg"), false, 32)),
             tr("Les blancs (tu commences)"));
  sheet->add("black", Gtk::manage(new SmoothSvg(PictureSource::asset("assets/chess/bK.svg"), false, 32)),
             tr("Les noirs"));
  auto* dice = Gtk::manage(new Gtk::Image());
  dice->set_from_icon_name("media-playlist-shuffle-symbolic", Gtk::ICON_SIZE_DND);
  dice->set_pixel_size(32);
  sheet->add("random", dice, tr("Au hasard"));
  kit::ModalOptions options;
  options.dragHandle = true;
  std::optional<std::string> colour = co_await nav->showSheet<std::string>(std::move(sheet), options);
  if (!colour) co_return;
  // "random" matches neither test and leaves this empty, so the challenge is sent without a chosen
  // colour.
  std::optional<bool> white;
  if (*colour == "white") white = true;
  if (*colour == "black") white = false;
  co_await games::sendChessChallenge(_session.client(), _screen.roomId(), partner, white);
}

}  // namespace brelo
