// Our client and an independent one (nio, run as its own process) share a poll, a checklist and
// an expense group through the local homeserver: nio reads the roots our client posts and our
// vote, and its vote (changed once), tick, added line and expense in dollars reach the cards'
// and the group page's models as every client of ours shows them.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>

#include "devserver.h"
#include "kit/main_loop.h"
#include "l10n/langue.h"
#include "matrix/client.h"
#include "matrix/room.h"
#include "peer_process.h"
#include "screens/checklist/checklist_models.h"
#include "screens/partavo/partavo_models.h"
#include "screens/poll/poll_card_model.h"
#include "services/matrix_ops/matrix_ops.h"
#include "services/tools/tool_room_ops.h"

using namespace brelo;
using kit::runUntilDone;

TEST(ToolsNioInterop, PollChecklistAndExpensesCrossBothWays) {
  // The peer is a script in the source tree, not beside the test binary, so the tree's path has to
  // come from the environment. Without it the test stops here, before any server is started.
  const char* source = std::getenv("BRELO_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  Langue::current().set("fr");
  devserver::Options options;
  // The token both accounts register with below.
  options.registrationTokens = {"jeton"};
  auto server = devserver::Server::start(options);

  matrix::Client ana;
  runUntilDone(ana.checkHomeserver(server->baseUrl()));
  runUntilDone(ana.registerAccount("ana", "mot-de-passe-long", "jeton"));
  std::string nilsId;
  {
    // This client only creates the account and learns its user id. It is gone before the peer
    // starts, so what Nils does later in the room comes from nio alone.
    matrix::Client nils;
    runUntilDone(nils.checkHomeserver(server->baseUrl()));
    runUntilDone(nils.registerAccount("nils", "mot-de-passe-nils", "jeton"));
    nilsId = nils.userId();
  }
  // Nils is only invited here; he has to accept from his own side, which the first wait below
  // checks.
  nlohmann::json body = {{"preset", "private_chat"}, {"invite", {nilsId}}, {"name", "Outils"}};
  const std::string roomId = runUntilDone(ana.createRoom(body));

  test::PeerProcess peer;
  // Everything that varies is quoted because the command goes through a shell. The order of the
  // arguments is part of the contract with the script: server address, Nils's id, his password,
  // the room, Ana's id.
  peer.start("/usr/bin/python3 " + test::shellQuoted(std::string(source) + "/tests/screens/tools/nio_tools_peer.py") +
             " " + test::shellQuoted(server->baseUrl()) + " " + test::shellQuoted(nilsId) + " mot-de-passe-nils " +
             test::shellQuoted(roomId) + " " + test::shellQuoted(ana.userId()));

  ana.startSync();
  // One deadline for the whole test, not one per wait: time spent on an early step is taken from
  // the later ones.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // Runs Ana's sync until `ready` holds, and fails with the peer's output once the deadline passes
  // or the peer has ended. `ready` is asked again after seeing `peer.done`, since the last event
  // may have arrived between the two checks. The caller decides whether a false result ends the
  // test.
  auto until = [&](const std::function<bool()>& ready, const char* what) {
    while (!ready()) {
      if (std::chrono::steady_clock::now() > deadline || (peer.done && !ready())) {
        ADD_FAILURE() << "waiting for " << what << "; peer said: " << peer.soFar();
        return false;
      }
      // A quiet two seconds is not a failure: the timeout is swallowed so that the loop comes
      // round to look at the condition, the deadline and the peer again.
      try {
        runUntilDone(ana.waitForNextSync(std::chrono::seconds(2)));
      } catch (const kit::TimeoutError&) {
      }
    }
    return true;
  };
  // The room is unknown to Ana's client until a sync brings it, so the pointer is tested before
  // the membership is read.
  ASSERT_TRUE(until([&] { return ana.room(roomId) && ana.room(roomId)->memberMembership(nilsId) == matrix::Membership::Join; },
                    "nils to join"));

  // The three roots, as the creation screens build and send them.
  tools::Poll poll{"Dessert ?", {{"0", "Glace"}, {"1", "Tarte"}, {"2", "Fruits"}}, false, false, false, false, true};
  tools::Checklist list{"Courses", {{"i0", "Pain"}, {"i1", "Lait"}}, true};
  tools::Partavo group{"Sortie", "EUR", {{"p0", "Ana", ana.userId()}, {"p1", "Nils", nilsId}}, true};
  const auto pollId = runUntilDone(tools::sendPoll(ana, roomId, poll));
  const auto listId = runUntilDone(tools::sendChecklist(ana, roomId, list));
  const auto groupId = runUntilDone(tools::sendPartavo(ana, roomId, group));
  // Each send gives an optional event id. All three are needed, as they are dereferenced from here
  // on.
  ASSERT_TRUE(pollId && listId && groupId);
  // A reference, so the conditions below see the votes, ticks and lines that later syncs add.
  const matrix::Timeline& timeline = ana.room(roomId)->timeline();
  ASSERT_TRUE(until([&] { return timeline.find(*pollId) && timeline.find(*listId) && timeline.find(*groupId); }, "the roots"));
  // Copies, so the roots stay as they are here while syncs go on changing the timeline.
  const matrix::Event pollEvent = *timeline.find(*pollId);
  const matrix::Event listEvent = *timeline.find(*listId);
  const matrix::Event groupEvent = *timeline.find(*groupId);
  // Ana takes "1", Tarte. With Nils ending on "2", Fruits, each has half of the votes and "0" has
  // none.
  ASSERT_TRUE(runUntilDone(tools::sendVote(ana, pollEvent, {{"1", 1}})));

  // Nils's second vote replaces his first; his tick and his line (trimmed) show; his expense in
  // dollars comes to 10,00 € owed by Ana.
  auto names = [&](const std::string& id) { return ops::userName(ana, roomId, id); };
  poll::PollCardModel pollCard(poll, ana.userId(), ana.userId());
  // The number of voters alone would also be right after Nils's first vote, so the rows are
  // compared too. They tell that the second vote took the place of the first.
  ASSERT_TRUE(until(
      [&] {
        const auto look = pollCard.look(tools::tallyIn(timeline, pollEvent, poll), names);
        return look.voters == "2 votants" && look.rows[0].result == "0 %" && look.rows[2].result == "50 %";
      },
      "nils's changed vote"));
  checklist::ChecklistCardModel listCard(list, ana.userId(), ana.userId());
  // The size is tested first because it guards `lines[2]`: the root has two lines and the third is
  // the one Nils adds.
  ASSERT_TRUE(until(
      [&] {
        const auto state = tools::checklistStateIn(timeline, listEvent, list);
        const auto look = listCard.look(state, names);
        return look.lines.size() == 3 && look.lines[2].text == "Café" && look.lines[0].ticked &&
               look.lines[0].tickedBy == "cochée par nils";
      },
      "nils's tick and line"));
  partavo::PartavoPageModel page(groupEvent, group, ana.userId());
  // Expenses are fetched from the server on every pass instead of being read from the timeline, so
  // this also exercises the request the group's page relies on.
  ASSERT_TRUE(until(
      [&] {
        page.loaded(runUntilDone(tools::fetchExpenseEvents(ana, groupEvent)));
        return page.expenses().size() == 1;
      },
      "nils's expense"));
  EXPECT_EQ(tools::formatCents(page.total(), "EUR"), "10,00 €");
  // Balances are in cents and negative for a debtor: Ana is 10,00 € down and Nils, who paid, is up
  // by as much.
  EXPECT_EQ(tools::balanceOf(page.balances(), "p0"), -1000);
  EXPECT_EQ(tools::balanceOf(page.balances(), "p1"), 1000);
  ASSERT_EQ(page.transfers().size(), 1u);
  // The page was built for Ana, so she is shown as "Toi" and Nils by his name.
  EXPECT_EQ(page.who(page.transfers()[0].from) + " → " + page.who(page.transfers()[0].to), "Toi → Nils");

  // Not an ASSERT: on failure the sync, the thread and the server below must still be brought to
  // an end.
  EXPECT_TRUE(until([&] { return bool(peer.done); }, "the peer to finish"));
  ana.stopSync();
  // Joined before the status is read, so the thread has finished with it. Joining a thread that
  // isn't joinable throws, hence the test.
  if (peer.thread.joinable()) peer.thread.join();
  EXPECT_EQ(peer.status, 0) << peer.soFar();
  // The exit status alone doesn't prove that the script reached its end, so its closing message is
  // looked for as well.
  EXPECT_NE(peer.soFar().find("NIO OK"), std::string::npos) << peer.soFar();
  server->stop();
}
