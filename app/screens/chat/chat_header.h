#pragma once
// The conversation's header: the back button (not inside a call), the room's name and its live
// subtitle (who is typing, the member count or my notes, the partner's presence or whether the
// room is sealed), led by the mascot's sealed pose in an encrypted room while nobody types.
// `refresh` reads it all again; the screen calls it at each rebuild, so it follows the syncs.

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kit/notifier.h"
#include "matrix/presence.h"

namespace brelo::matrix {
class Client;
}

namespace brelo {

class MxcAvatar;
class PelsotIcon;
class PresenceBuilder;

class ChatHeader : public Gtk::Box {
 public:
  struct Options {
    bool embeddedInCall = false;
    bool isNest = false;  // my private notes room
  };
  ChatHeader(matrix::Client& client, std::string roomId, Options options);
  ~ChatHeader() override;

  void refresh();
  // Refreshes whenever `updates` is told (the screen's updates), for the header's life.
  void followUpdates(kit::ChangeNotifier& updates);

  Gtk::Button& backButton() { return _back; }
  Gtk::Label& title() { return _title; }
  Gtk::Label& subtitle() { return _subtitle; }
  // The sealed mascot before the subtitle (shown or not).
  Gtk::Widget& sealedMascot();
  MxcAvatar& avatar() { return *_avatar; }

 private:
  matrix::Client& _client;
  std::string _roomId;
  Options _options;
  Gtk::Button _back;
  std::unique_ptr<MxcAvatar> _avatar;
  std::string _avatarKey;
  Gtk::Box _texts{Gtk::ORIENTATION_VERTICAL, 0};
  Gtk::Label _title;
  Gtk::Box _subtitleRow{Gtk::ORIENTATION_HORIZONTAL, 4};
  std::unique_ptr<PelsotIcon> _sealed;
  Gtk::Label _subtitle;
  // A direct chat's partner: the presence it last told (its builder refreshes the header).
  std::optional<matrix::UserPresence> _presence;
  std::unique_ptr<PresenceBuilder> _partner;
  kit::ListenerHandle _updates;
};

}  // namespace brelo
