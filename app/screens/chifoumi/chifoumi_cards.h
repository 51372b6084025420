#pragma once
// Chifoumi in the conversation: the three live-show items (the picker of a new challenge, the
// answer to a challenge, the reveal of a duel), the live replays of a challenge to me and of the
// answer to my challenge, and the two timeline cards (`ChifoumiCard` for a challenge,
// `ChifoumiDuelCard` for a play). What the cards show is decided by chifoumi_models.h; they
// rebuild when the room's timeline changes and when the live show marks an event seen.

#include <gtkmm.h>

#include <memory>
#include <optional>
#include <string>

#include "kit/notifier.h"
#include "kit/task_scope.h"
#include "matrix/event.h"
#include "matrix/stream.h"
#include "screens/chifoumi/chifoumi_models.h"
#include "services/games/chifoumi_service.h"
#include "services/games/live_show.h"

namespace brelo::matrix {
class Client;
class Timeline;
}  // namespace brelo::matrix

namespace brelo::chifoumi {

// The picker of a new challenge to `opponent`; it closes once the challenge is sent.
class ChifoumiPickItem : public games::LiveShowItem {
 public:
  ChifoumiPickItem(matrix::Client& client, std::string roomId, std::string opponent)
      : _client(client), _roomId(std::move(roomId)), _opponent(std::move(opponent)) {}
  std::optional<std::string> eventId() const override { return std::nullopt; }
  std::unique_ptr<Gtk::Widget> build(std::function<void()> onClose) override;

 private:
  matrix::Client& _client;
  std::string _roomId, _opponent;
};

// The opponent's answer to a challenge (the invitation first when `inviting`).
class ChifoumiInviteItem : public games::LiveShowItem {
 public:
  ChifoumiInviteItem(matrix::Client& client, std::string roomId, games::ChifoumiChallenge challenge, bool inviting)
      : _client(client), _roomId(std::move(roomId)), _challenge(std::move(challenge)), _inviting(inviting) {}
  std::optional<std::string> eventId() const override { return _challenge.eventId; }
  std::unique_ptr<Gtk::Widget> build(std::function<void()> onClose) override;
  bool inviting() const { return _inviting; }

 private:
  matrix::Client& _client;
  std::string _roomId;
  games::ChifoumiChallenge _challenge;
  bool _inviting;
};

// The reveal of a duel, for the play event `playEventId`: `duel` when already verified, else the
// view waits for the launcher's reveal (or the limit).
class ChifoumiRevealItem : public games::LiveShowItem {
 public:
  ChifoumiRevealItem(matrix::Client& client, std::string roomId, std::string playEventId,
                     games::ChifoumiChallenge challenge, std::optional<games::ChifoumiDuel> duel)
      : _client(client), _roomId(std::move(roomId)), _playEventId(std::move(playEventId)),
        _challenge(std::move(challenge)), _duel(std::move(duel)) {}
  std::optional<std::string> eventId() const override { return _playEventId; }
  std::unique_ptr<Gtk::Widget> build(std::function<void()> onClose) override;

 private:
  matrix::Client& _client;
  std::string _roomId, _playEventId;
  games::ChifoumiChallenge _challenge;
  std::optional<games::ChifoumiDuel> _duel;
};

// The live replays: a fresh challenge to me opens its invitation; a fresh answer to my challenge
// opens the duel's reveal (which waits for my device's reveal of the sealed hand).
games::LiveReplay chifoumiChallengeReplay();
games::LiveReplay chifoumiPlayReplay();

class ChifoumiCard : public Gtk::Box {
 public:
  ChifoumiCard(matrix::Client& client, matrix::Event event, games::ChifoumiChallenge challenge,
               const matrix::Timeline* timeline, games::LiveShow& show = games::LiveShow::instance());
  ~ChifoumiCard() override;
  const ChallengeCardState& state() const { return _state; }
  Gtk::Button* playButton() const { return _play; }
  std::string text() const;

 private:
  void build(const matrix::Timeline* timeline);
  void schedule();

  matrix::Client& _client;
  matrix::Event _event;
  games::ChifoumiChallenge _challenge;
  games::LiveShow& _show;
  ChallengeCardState _state;
  bool _built = false;
  Gtk::Box _body{Gtk::ORIENTATION_VERTICAL, 4};
  Gtk::Button* _play = nullptr;
  sigc::connection _pending;
  matrix::Subscription _changed;
};

class ChifoumiDuelCard : public Gtk::EventBox {
 public:
  ChifoumiDuelCard(matrix::Client& client, matrix::Event event, games::ChifoumiPlay play,
                   games::LiveShow& show = games::LiveShow::instance());
  ~ChifoumiDuelCard() override;
  const DuelCardState& state() const { return _state; }
  std::string text() const;
  // What a tap does: the duel's reveal on the live show, or a short message when the play does
  // not answer its challenge.
  void reveal();

 private:
  void build();
  void schedule();

  matrix::Client& _client;
  matrix::Event _event;
  games::ChifoumiPlay _play;
  games::LiveShow& _show;
  DuelCardState _state;
  Gtk::Box _column{Gtk::ORIENTATION_VERTICAL, 4};
  std::vector<Gtk::Label*> _labels;
  sigc::connection _pending;
  matrix::Subscription _changed;
  kit::ListenerHandle _seen;
};

}  // namespace brelo::chifoumi
