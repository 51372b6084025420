#pragma once
// Sealed messages whose room key never reached this device: finding them among a
// conversation's loaded events, counting them for the conversation's banner, and asking the
// user's other devices and the key backup again for the missing keys.
//
// A key is asked at most once an hour per room and session in a process, unless the user
// insists (`force`); the hour starts again at every start of the program. The answer is the
// crypto session's business: a key that arrives decrypts its events in place (timeline and
// store), and the screens showing them rebuild.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "matrix/event.h"
#include "matrix/room.h"

namespace brelo {

class MatrixService;

// The key an undecryptable event lacks.
struct MissingKey {
  std::string senderKey;
  std::string sessionId;
  bool operator==(const MissingKey&) const = default;
};

class SealedKeys {
 public:
  // What a request needs of the session: whether end-to-end encryption is ready here, and the
  // request of one session's key (to our other devices and to the key backup) for an event of
  // it. `ask` may throw; the failure is logged and the next key is asked.
  class Asker {
   public:
    virtual ~Asker() = default;
    virtual bool ready() = 0;
    virtual void ask(const std::string& roomId, const MissingKey& key, const matrix::Event& event) = 0;
  };

  // The key of an event that the crypto session kept undecrypted for want of its key (an
  // unknown session, or one known only from a later message): an m.room.encrypted event with
  // the session's undecryptable record, and the strings session_id and sender_key in its
  // content. None for anything else, also for events that a key would not open (a replayed
  // index, another room's payload, a malformed event).
  static std::optional<MissingKey> missingKey(const matrix::Event& event);
  // How many of the events lack their key.
  static int count(const std::vector<matrix::Event>& events);

  // Asks again for each distinct missing key of the events (see above) and answers how many
  // were asked; 0 at once when this session has no end-to-end encryption.
  static int request(MatrixService& session, const matrix::Room& room, const std::vector<matrix::Event>& events,
                     bool force = false);
  static int request(Asker& asker, const std::string& roomId, const std::vector<matrix::Event>& events,
                     bool force = false);

  // Forgets every request time (tests: a new process).
  static void forgetRequests();
};

}  // namespace brelo
