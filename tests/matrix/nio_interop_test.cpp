// Our client and an independent one (nio, run as a separate process) talk through the local
// homeserver: messages, edits, reactions and redactions cross both ways.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "peer_process.h"
#include "devserver.h"
#include "kit/main_loop.h"
#include "matrix/client.h"

using namespace brelo;
using namespace brelo::matrix;
using kit::runUntilDone;

namespace {

using test::shellQuoted;

}  // namespace

// The test stays on one thread, which also serves the homeserver through the main loop; the peer's
// output is read on a second thread. What the peer made of ana's messages shows only in its exit
// status and printed text, checked at the end.
TEST(MatrixNioInterop, MessagesEditsReactionsAndRedactionsCrossBothWays) {
  const char* source = std::getenv("BRELO_SOURCE_DIR");
  // The script's path is built from this variable, and a std::string cannot be made from null.
  ASSERT_NE(source, nullptr);
  devserver::Options options;
  options.registrationTokens = {"jeton"};
  auto server = devserver::Server::start(options);

  Client ana;
  runUntilDone(ana.checkHomeserver(server->baseUrl()));
  runUntilDone(ana.registerAccount("ana", "mot-de-passe-long", "jeton"));
  std::string nilsId;
  {
    Client nils;
    runUntilDone(nils.checkHomeserver(server->baseUrl()));
    runUntilDone(nils.registerAccount("nils", "mot-de-passe-nils", "jeton"));
    nilsId = nils.userId();
  }
  nlohmann::json body = {{"preset", "private_chat"}, {"invite", {nilsId}}, {"name", "Interop"}};
  std::string roomId = runUntilDone(ana.createRoom(body));

  test::PeerProcess peer;
  // popen hands the command to a shell, so the path, URL and ids are quoted; the literal password
  // holds only letters and hyphens.
  peer.start("/usr/bin/python3 " + shellQuoted(std::string(source) + "/tests/matrix/nio_peer.py") + " " +
             shellQuoted(server->baseUrl()) + " " + shellQuoted(nilsId) + " mot-de-passe-nils " + shellQuoted(roomId) + " " +
             shellQuoted(ana.userId()));

  ana.startSync();
  // One deadline covers all the waits together, not 90 seconds for each.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  auto until = [&](const std::function<bool()>& ready, const char* what) {
    while (!ready()) {
      // The second ready() matters in the last wait, where the condition is peer.done itself: it
      // may turn true just after the loop tested it, and that is no failure.
      if (std::chrono::steady_clock::now() > deadline || (peer.done && !ready())) {
        ADD_FAILURE() << "waiting for " << what << "; peer said: " << peer.soFar();
        return false;
      }
      try {
        // Two seconds without a sync only lead back to the checks above; other exceptions pass
        // through.
        runUntilDone(ana.waitForNextSync(std::chrono::seconds(2)));
      } catch (const kit::TimeoutError&) {
      }
    }
    return true;
  };
  auto fromNils = [&](const std::string& text) -> const Event* {
    Room* room = ana.room(roomId);
    if (!room) return nullptr;
    for (const Event* e : room->timeline().eventsNewestFirst())
      if (e->sender() == nilsId && e->type() == "m.room.message" && e->body() == text) return e;
    return nullptr;
  };

  ASSERT_TRUE(until([&] { return ana.room(roomId) && ana.room(roomId)->memberMembership(nilsId) == Membership::Join; },
                    "nils to join"));
  std::string mine = runUntilDone(ana.sendText(roomId, "Bonjour de Brelo"));
  ASSERT_TRUE(until([&] { return fromNils("Bonjour de nio") != nullptr; }, "nils's message"));
  std::string his = fromNils("Bonjour de nio")->eventId();

  runUntilDone(ana.sendText(roomId, "Bonjour de Brelo (corrigé)", mine));
  runUntilDone(ana.sendReaction(roomId, his, "👍"));
  std::string doomed = runUntilDone(ana.sendText(roomId, "supprimé"));
  runUntilDone(ana.redact(roomId, doomed));

  // A reference, so the waits below see what later syncs add.
  const Timeline& timeline = ana.room(roomId)->timeline();
  // EXPECT from here on, so that one missing event does not hide the results of the later waits.
  EXPECT_TRUE(until([&] { return timeline.displayEvent(*timeline.find(his)).body() == "Bonjour de nio (corrigé)"; },
                    "nils's edit"));
  EXPECT_TRUE(until(
      [&] {
        for (const auto& [key, events] : timeline.annotations(mine))
          if (key == "🎉" && events.size() == 1 && events[0]->sender() == nilsId) return true;
        return false;
      },
      "nils's reaction"));
  EXPECT_TRUE(until(
      [&] {
        // The redacted message is recognised by sender, type and the redacted flag, without
        // relying on its former text.
        for (const Event* e : timeline.eventsNewestFirst())
          if (e->sender() == nilsId && e->type() == "m.room.message" && e->isRedacted()) return true;
        return false;
      },
      "nils's redaction"));
  // The main loop must run until the peer ends: joining its thread earlier would stop the
  // homeserver it talks to.
  EXPECT_TRUE(until([&] { return bool(peer.done); }, "the peer to finish"));
  ana.stopSync();
  if (peer.thread.joinable()) peer.thread.join();
  // status starts at -1, so a popen that failed does not pass for success.
  EXPECT_EQ(peer.status, 0) << peer.soFar();
  EXPECT_NE(peer.soFar().find("NIO OK"), std::string::npos) << peer.soFar();
  server->stop();
}
