#pragma once
// The home screen (`RoomsScreen`): the app bar (logo, the seal and profile buttons), the update
// and seal banners over the live room list, and the floating button of new conversations. The
// creation of its state runs the session's start-up chain: the first encryption check, the push
// registration, the special rooms, the quiet update check and, four seconds later, the
// reminders. It stays the first page of the session; Back never leaves it.

#include <gtkmm/button.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kit/clock.h"
#include "kit/navigator.h"
#include "kit/screen.h"
#include "matrix/client.h"
#include "services/update/update_service.h"

namespace brelo {

class MatrixService;
class HomeRoomList;

// The calls of the start-up chain into other services; the process-wide services unless a
// test gives its own.
struct HomeServices {
  std::function<kit::Task<void>()> ensurePushRegistered;
  std::function<kit::Task<std::optional<AppRelease>>()> checkUpdateQuietly;
  // The release the update service found newer at its last check, or none.
  std::function<std::optional<AppRelease>()> lastFoundRelease;
  // The page "Mettre à jour" opens.
  std::function<std::unique_ptr<Gtk::Widget>()> updateScreen;
  // The security screen, pushed and awaited (mandatory: the first check's form that stays
  // until done or skipped; check mode: straight to the key check); whether the recovery-key
  // reminder is due (it notes the reminder when it answers true).
  std::function<kit::Task<void>(kit::Navigator&, bool mandatory, bool checkMode)> openSecurity;
  std::function<kit::Task<bool>()> shouldRemindKey;
  // The backup reminder: whether it is due, noting that it is shown, and how many attachments
  // are kept; the backup page its "Sauvegarder" opens (unset until that page exists: the button
  // is then insensitive).
  std::function<kit::Task<bool>()> shouldRemindBackup;
  std::function<kit::Task<void>()> markBackupReminded;
  std::function<std::size_t()> keptCount;
  std::function<std::unique_ptr<Gtk::Widget>()> backupScreen;
  // Screens of other areas, unset until they exist (their buttons are then insensitive): the
  // conversation of a room, a new conversation.
  std::function<void(kit::Navigator&, const std::string& roomId)> openRoom;
  std::function<kit::Task<void>(kit::Navigator&)> newConversation;
  static HomeServices standard(MatrixService& session);
};

class RoomsScreen : public kit::Screen {
 public:
  RoomsScreen(MatrixService& session, HomeServices services, kit::Clock* clock = nullptr);
  explicit RoomsScreen(MatrixService& session) : RoomsScreen(session, HomeServices::standard(session)) {}
  ~RoomsScreen() override;

  // State, for the tests.
  const std::optional<bool>& cryptoConnected() const { return _crypto; }
  int cryptoChecks() const { return _cryptoChecks; }
  const std::optional<AppRelease>& releaseOnOffer() const { return _release; }
  const std::optional<matrix::Profile>& ownProfile() const { return _ownProfile; }
  HomeRoomList& roomList() { return *_rooms; }
  // True once every step of the start-up chain that runs at once has ended.
  bool startupChainDone() const { return _chainSteps == 0; }
  bool remindersDone() const { return _remindersDone; }

  // Back never leaves the home screen.
  bool willPop() override { return false; }

  kit::Task<void> _checkCrypto(bool firstCheck = false);
  kit::Task<void> _setupPush();
  kit::Task<void> _specialRooms();
  kit::Task<void> _checkUpdate();
  kit::Task<void> _reminders();
  kit::Task<void> _openUpdate();
  kit::Task<void> _fetchOwnProfile();
  kit::Task<void> _openSecurity(bool mandatory = false);
  kit::Task<void> _remindKey();
  kit::Task<void> _remindBackup();

 protected:
  std::unique_ptr<Gtk::Widget> build() override;

 private:
  std::unique_ptr<Gtk::Widget> appBar();
  std::unique_ptr<Gtk::Widget> updateBanner();
  std::unique_ptr<Gtk::Widget> sealBanner();
  kit::Clock& clock() const;

  // borrowed
  MatrixService& _session;
  kit::Clock* _clock;
  // owned
  HomeServices _services;
  std::optional<bool> _crypto;          // unset until the first check answers
  int _cryptoChecks = 0;                // answered checks
  std::optional<AppRelease> _release;   // the release the update banner offers
  std::optional<matrix::Profile> _ownProfile;
  bool _remindersDone = false;
  int _chainSteps = 4;
  std::unique_ptr<HomeRoomList> _rooms;  // kept across rebuilds (its rows and scroll)
};

}  // namespace brelo
