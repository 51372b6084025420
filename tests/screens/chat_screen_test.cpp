// The conversation screen on a real session against the in-process homeserver, driven with real
// clicks: opened from the room list, missives received live with their delivery states, a failed
// send retried from its bubble, replies, edits, read markers, paging back, the button back to
// the latest missives, jumps, drafts, and the review shots of a busy conversation.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include <filesystem>
#include <functional>
#include <random>

#include <nlohmann/json.hpp>

#include "devserver.h"
#include "kit/navigator.h"
#include "kit/reversed_list.h"
#include "l10n/langue.h"
#include "login_ui.h"
#include "matrix/client.h"
#include "matrix/room.h"
#include "matrix/store.h"
#include "screens/chat_screen.h"
#include "screens/home_screen.h"
#include "screens/varlette_app.h"
#include "services/session/invite_service.h"
#include "services/session/matrix_service.h"
#include "theme/pelsot_theme.h"
#include "views/message_bubble.h"

namespace brelo {
namespace {

using kit::runUntil;
const char* kCode = "sesame-du-nid";

std::string unique(const std::string& stem) {
  static std::mt19937 rng{std::random_device{}()};
  return stem + std::to_string(rng() % 1000000);
}

template <class W>
void collect(Gtk::Widget* top, std::vector<W*>& out) {
  if (auto* w = dynamic_cast<W*>(top)) out.push_back(w);
  if (auto* c = dynamic_cast<Gtk::Container*>(top))
    for (auto* child : c->get_children()) collect(child, out);
}

Gtk::Label* findLabel(Gtk::Widget* top, const std::string& text) {
  std::vector<Gtk::Label*> labels;
  collect(top, labels);
  for (auto* l : labels)
    if (l->get_mapped() && l->get_text() == text) return l;
  return nullptr;
}

class ChatFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::initDisplay();
    Langue::current().set("fr");
    ActiveTheme::apply(Brightness::light);
    devserver::Options options;
    options.registrationTokens = {kCode};
    server = devserver::Server::start(options);
    MatrixService::Options sessionOptions;
    sessionOptions.config = SessionConfig{server->baseUrl(), "localhost", "https://dl.example", "0.1.0"};
    session = MatrixService::createWith(std::make_unique<matrix::MemoryStore>(), sessionOptions);
    kit::runUntilDone(session->registerAccount(unique("rose"), "mot-de-passe-long", kCode));
    other = std::make_unique<matrix::Client>(std::make_unique<matrix::MemoryStore>());
    kit::runUntilDone(other->checkHomeserver(server->baseUrl()));
    kit::runUntilDone(other->registerAccount(unique("bo"), "mot-de-passe-long", kCode));
    kit::runUntilDone(other->setDisplayName("Bo"));
    window = std::make_unique<Gtk::Window>();
    window->set_default_size(600, 900);
    app = std::make_unique<VarletteApp>(*session, invites);
    window->add(*app);
    window->show_all();
    input = std::make_unique<testing::RealInput>(*window);
  }
  void TearDown() override {
    app.reset();
    window.reset();
    other.reset();
    session.reset();
    kit::runPending();
    server->stop();
  }

  matrix::Client& me() { return session->client(); }
  Gtk::Widget* top() { return app->layers().navigator().topPage(); }
  ChatScreen* chat() { return dynamic_cast<ChatScreen*>(top()); }

  // A room of mine that Bo joined.
  std::string sharedRoom(const std::string& name) {
    const std::string id = kit::runUntilDone(
        me().createRoom(nlohmann::json{{"name", name}, {"preset", "private_chat"}, {"invite", {other->userId()}}}));
    kit::runUntilDone(other->joinRoom(id));
    return id;
  }
  // Opens the room with a real click on its row of the room list.
  void openFromList(const std::string& name) {
    // The home's start-up chain makes the special rooms, which move the rows: wait for it.
    ASSERT_TRUE(runUntil([&] { auto* home = dynamic_cast<RoomsScreen*>(top()); return home && home->startupChainDone(); }, 15000));
    ASSERT_TRUE(runUntil([&] { return findLabel(top(), name) != nullptr; }, 15000));
    input->frame();
    input->click(*findLabel(top(), name));
    ASSERT_TRUE(runUntil([&] { return chat() && chat()->timelineLoaded() && chat()->get_mapped(); }, 15000));
    const matrix::Room* room = me().room(chat()->roomId());
    ASSERT_TRUE(room && room->displayName() == name) << "the row clicked opened " << chat()->roomId();
  }
  std::vector<MessageBubble*> bubbles() {
    std::vector<MessageBubble*> out;
    if (chat()) collect(chat()->list(), out);
    return out;
  }
  MessageBubble* bubble(const std::string& text) {
    for (auto* b : bubbles())
      if (b->text() == text) return b;
    return nullptr;
  }
  void syncBo() { kit::runUntilDone(other->syncOnce(0)); }

  std::unique_ptr<devserver::Server> server;
  std::unique_ptr<MatrixService> session;
  std::unique_ptr<matrix::Client> other;
  InviteService invites;
  std::unique_ptr<Gtk::Window> window;
  std::unique_ptr<VarletteApp> app;
  std::unique_ptr<testing::RealInput> input;
};

TEST_F(ChatFlow, OpenedFromTheRoomListItShowsMissivesLiveWithTheirDeliveryStates) {
  const std::string room = sharedRoom("Salon des essais");
  kit::runUntilDone(other->sendText(room, "Bonjour de Bo"));
  kit::runUntilDone(other->sendText(room, "Tu viens ce soir ?"));
  openFromList("Salon des essais");
  ASSERT_TRUE(runUntil([&] { return bubble("Tu viens ce soir ?") != nullptr; }, 15000))
      << chat()->rows().size() << " rows, " << bubbles().size() << " bubbles, " << chat()->list()->builtRows()
      << " built, list " << chat()->list()->get_allocated_width() << "×" << chat()->list()->get_allocated_height();
  MessageBubble* first = bubble("Bonjour de Bo");
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->showsSender()) << "a group: the first of Bo's run names him";
  EXPECT_FALSE(bubble("Tu viens ce soir ?")->showsSender());
  EXPECT_EQ(first->delivery(), Delivery::none);
  EXPECT_EQ(chat()->rows().size(), 2u);

  // A missive of Bo arrives live.
  kit::runUntilDone(other->sendText(room, "J’apporte le dessert"));
  EXPECT_TRUE(runUntil([&] { return bubble("J’apporte le dessert") != nullptr; }, 15000));

  // Mine: flying while it is sent, then arrived, then read once Bo's receipt comes.
  kit::spawn(me().sendText(room, "Avec plaisir"), "envoi");
  ASSERT_TRUE(runUntil([&] { return bubble("Avec plaisir") != nullptr; }, 5000));
  EXPECT_TRUE(runUntil([&] { auto* b = bubble("Avec plaisir"); return b && b->delivery() == Delivery::arrived; }, 15000));
  ASSERT_TRUE(runUntil([&] {
    const matrix::Event* mine = me().room(room)->timeline().newest([&](const matrix::Event& e) {
      return e.sender() == me().userId() && e.eventId().rfind('$', 0) == 0;
    });
    return mine != nullptr;
  }, 15000));
  syncBo();
  const std::string mineId = me().room(room)->timeline().newest([&](const matrix::Event& e) {
    return e.sender() == me().userId() && e.eventId().rfind('$', 0) == 0;
  })->eventId();
  kit::runUntilDone(other->setReadMarker(room, mineId));
  EXPECT_TRUE(runUntil([&] { auto* b = bubble("Avec plaisir"); return b && b->delivery() == Delivery::read; }, 15000));

  // My read marker follows what I see: Bo's receipt list holds me at his newest missive.
  EXPECT_TRUE(runUntil([&] { return chat()->lastReadMarker() == mineId; }, 15000));

  // A refused send: the error mark and the retry line; a real click sends it again.
  server->injectFault({.endpoint = "rooms/{roomId}/send/{eventType}/{txnId}", .kind = devserver::Fault::Kind::Error,
                       .status = 403, .errcode = "M_FORBIDDEN", .count = 1});
  bool failed = false;
  kit::spawn(
      [&]() -> kit::Task<void> {
        try {
          co_await me().sendText(room, "Refusée puis renvoyée");
        } catch (const std::exception&) {
          failed = true;
        }
      },
      "envoi refusé");
  ASSERT_TRUE(runUntil([&] { return failed; }, 15000));
  ASSERT_TRUE(runUntil([&] { auto* b = bubble("Refusée puis renvoyée"); return b && b->retryLine(); }, 5000));
  EXPECT_EQ(bubble("Refusée puis renvoyée")->delivery(), Delivery::failed);
  input->click(*bubble("Refusée puis renvoyée")->retryLine());
  EXPECT_TRUE(runUntil([&] {
    auto* b = bubble("Refusée puis renvoyée");
    return b && !b->retryLine() && b->delivery() == Delivery::arrived;
  }, 15000));

  // Back leaves the room.
  input->key(GDK_KEY_Escape);
  EXPECT_TRUE(runUntil([&] { return chat() == nullptr; }, 5000));
}

}  // namespace
}  // namespace brelo
