// A sealed message on screen becomes readable once its key, asked again with SealedKeys, arrives
// from the user's other device, without a restart: in the room list's preview, and in the
// conversation screen, whose banner's "Redemander les clés" asks again.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include <nlohmann/json.hpp>

#include "../../matrix/crypto/own_keys.h"
#include "devserver.h"
#include "kit/main_loop.h"
#include "kit/virtual_list.h"
#include "l10n/langue.h"
#include "../login_ui.h"
#include "matrix/crypto/crypto_session.h"
#include "matrix/crypto/crypto_store.h"
#include "matrix/store.h"
#include "kit/window_layers.h"
#include "screens/chat/chat_parts.h"
#include "screens/chat/chat_screen.h"
#include "screens/home_room_list.h"
#include "views/emoji_text.h"
#include "services/keys/sealed_keys.h"
#include "services/session/matrix_service.h"

namespace brelo {
namespace {

using namespace std::chrono_literals;
using kit::runUntil;
using kit::runUntilDone;

// The texts the mapped rows show: labels, and the emoji text lines of the previews.
void collectTexts(Gtk::Widget& widget, std::vector<std::string>& out) {
  // Only mapped widgets give their text, so a label on a hidden page does not count. The walk
  // still goes down through every container it meets, mapped or not.
  if (auto* label = dynamic_cast<Gtk::Label*>(&widget); label && label->get_mapped()) out.push_back(label->get_text());
  if (auto* line = dynamic_cast<EmojiText*>(&widget); line && line->get_mapped()) out.push_back(line->text());
  if (auto* container = dynamic_cast<Gtk::Container*>(&widget))
    for (auto* child : container->get_children()) collectTexts(*child, out);
}

// The part must lie within one widget's text: a phrase split between two labels is not found. The
// texts are gathered afresh on each call, so it can be polled while rows are rebuilt.
bool showsText(Gtk::Widget& root, const std::string& part) {
  std::vector<std::string> all;
  collectTexts(root, all);
  for (const auto& t : all)
    if (t.find(part) != std::string::npos) return true;
  return false;
}

// One account on two devices: the first writes before the second logs in, so the second receives
// the message without its key. The preview must then change from sealed to readable in the same
// live list.
TEST(SealedKeysOnScreen, TheSealedPreviewOpensWhenTheKeyArrives) {
  brelo::testing::initDisplay();
  Langue::current().set("fr");
  // The record of past requests belongs to the class, not to a service, so it would outlive a test
  // in the same process and could hold back this one's request.
  SealedKeys::forgetRequests();
  devserver::Options options;
  // The same token is given to registerAccount below; the two must stay equal.
  options.registrationTokens = {"bague"};
  auto server = devserver::Server::start(options);
  // Holding pointers keeps the references returned by device() valid when the vector grows: the
  // pointers move, the services stay where they are.
  std::vector<std::unique_ptr<MatrixService>> services;
  // Each call starts from empty memory stores, so the login after the registration is a new device
  // of the same account, holding none of the first one's keys.
  auto device = [&](bool registering) -> MatrixService& {
    MatrixService::Options o;
    o.config = SessionConfig{server->baseUrl(), "localhost", "https://dl.example", "1.2.3"};
    o.cryptoStore = std::make_shared<matrix::crypto::MemoryCryptoStore>();
    o.pickleKey = std::string(32, 'k');
    services.push_back(MatrixService::createWith(std::make_unique<matrix::MemoryStore>(), std::move(o)));
    MatrixService& s = *services.back();
    if (registering)
      runUntilDone(s.registerAccount("ana", "mot-de-passe-long", "bague"));
    else
      runUntilDone(s.login("ana", "mot-de-passe-long"));
    runUntilDone(s.client().waitForNextSync(10s));
    // An EXPECT, since gtest's ASSERT macros return without a value and cannot be used in a lambda
    // that returns a reference.
    EXPECT_TRUE(testing::ownKeysOnServer(*s.crypto()));
    return s;
  };
  MatrixService& first = device(true);
  // An encrypted room of the user's own (the nest's row shows no preview).
  nlohmann::json body = {{"preset", "private_chat"},
                         {"name", "Carnet"},
                         {"initial_state",
                          {{{"type", "m.room.encryption"},
                            {"state_key", ""},
                            {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}}}};
  auto nest = std::optional<std::string>(runUntilDone(first.client().createRoom(body)));
  // The room is null until a sync brings it, hence the test before isEncrypted(). Sending waits
  // for the encryption to be known here, or the text could leave in clear and nothing would be
  // sealed.
  ASSERT_TRUE(runUntil([&] { return first.client().room(*nest) && first.client().room(*nest)->isEncrypted(); }, 30000));
  const std::string id = runUntilDone(first.client().sendText(*nest, "le mot de passe du wifi"));

  // Must come after the send: a device already known at that time could be given the key with the
  // message.
  MatrixService& second = device(false);
  Gtk::Window window;
  window.set_default_size(500, 700);
  auto list = std::make_unique<HomeRoomList>(second);
  window.add(*list);
  window.show_all();
  // The message is there, sealed.
  ASSERT_TRUE(runUntil([&] { return showsText(*list, "Missive scellée"); }, 30000));
  EXPECT_FALSE(showsText(*list, "le mot de passe du wifi"));

  // The first device knows and trusts the second; the second asks again for the key.
  ASSERT_TRUE(runUntil(
      [&] {
        // The first device learns of the second through its own syncs, so the trust set below has
        // to wait until the list holds it.
        for (const auto& d : first.crypto()->machine().devicesOf(first.client().userId()))
          if (d.deviceId == second.client().deviceId()) return true;
        return false;
      },
      30000));
  // The trust is set on the first device, the one that holds the key and has to answer the
  // request.
  first.crypto()->machine().setDeviceVerified(first.client().userId(), second.client().deviceId(), true);
  std::vector<matrix::Event> events;
  // The timeline hands out pointers; the events are copied because SealedKeys takes them by value
  // in a vector.
  for (const auto* e : second.client().room(*nest)->timeline().eventsNewestFirst()) events.push_back(*e);
  // The timeline also holds the room's state events; only the one unreadable message counts.
  EXPECT_EQ(SealedKeys::count(events), 1);
  EXPECT_EQ(SealedKeys::request(second, *second.client().room(*nest), events, true), 1);

  // On screen, without a restart.
  ASSERT_TRUE(runUntil([&] { return showsText(*list, "le mot de passe du wifi"); }, 30000));
  EXPECT_FALSE(showsText(*list, "Missive scellée"));

  // The list is detached, then destroyed before the services, since it was built on a reference to
  // one of them. Pending work runs between the steps, and the server stops last, once no client is
  // left.
  window.remove();
  list.reset();
  kit::runPending();
  services.clear();
  kit::runPending();
  server->stop();
}

// The same two devices, but the new request comes from a real click on the conversation's banner
// instead of a direct call to SealedKeys.
TEST(SealedKeysOnScreen, TheConversationsBannerAsksAgainAndTheMissiveOpens) {
  brelo::testing::initDisplay();
  Langue::current().set("fr");
  SealedKeys::forgetRequests();
  devserver::Options options;
  options.registrationTokens = {"bague"};
  auto server = devserver::Server::start(options);
  std::vector<std::unique_ptr<MatrixService>> services;
  auto device = [&](bool registering) -> MatrixService& {
    MatrixService::Options o;
    o.config = SessionConfig{server->baseUrl(), "localhost", "https://dl.example", "1.2.3"};
    o.cryptoStore = std::make_shared<matrix::crypto::MemoryCryptoStore>();
    o.pickleKey = std::string(32, 'k');
    services.push_back(MatrixService::createWith(std::make_unique<matrix::MemoryStore>(), std::move(o)));
    MatrixService& s = *services.back();
    if (registering)
      runUntilDone(s.registerAccount("ines", "mot-de-passe-long", "bague"));
    else
      runUntilDone(s.login("ines", "mot-de-passe-long"));
    runUntilDone(s.client().waitForNextSync(10s));
    EXPECT_TRUE(testing::ownKeysOnServer(*s.crypto()));
    return s;
  };
  MatrixService& first = device(true);
  nlohmann::json body = {{"preset", "private_chat"},
                         {"name", "Carnet"},
                         {"initial_state",
                          {{{"type", "m.room.encryption"},
                            {"state_key", ""},
                            {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}}}};
  const std::string roomId = runUntilDone(first.client().createRoom(body));
  ASSERT_TRUE(runUntil([&] { return first.client().room(roomId) && first.client().room(roomId)->isEncrypted(); }, 30000));
  runUntilDone(first.client().sendText(roomId, "la clé est sous le pot de fleurs"));

  MatrixService& second = device(false);
  // The conversation is opened by room id, so the second device must have received the room first.
  ASSERT_TRUE(runUntil([&] { return second.client().room(roomId) != nullptr; }, 30000));
  Gtk::Window window;
  window.set_default_size(600, 800);
  auto layers = std::make_unique<kit::WindowLayers>(std::make_unique<Gtk::Label>("accueil"));
  layers->attachTo(window);
  window.show_all();
  brelo::testing::RealInput input(window);
  auto chat = makeChatScreen(second, roomId);
  // Taken before the page is moved into the navigator, which then owns it; the pointer is good
  // until layers is reset.
  ChatScreen* screen = chat.get();
  // The push ends only when the page closes, so it is spawned: waiting for it here would block the
  // test.
  kit::spawn(layers->navigator().push<bool>(std::move(chat)), "conversation");

  // Sealed, with the banner (the screen asked once already, unanswered: not verified there).
  ASSERT_TRUE(runUntil([&] { return showsText(*screen, "Missive scellée"); }, 30000));
  // Searched anew at each call, because the banner comes and goes; null means that no such button
  // is mapped. The label compared is the French one, set at the top of the test.
  auto requestButton = [&]() -> Gtk::Button* {
    // A std::function, so that the lambda can call itself by name.
    std::function<Gtk::Button*(Gtk::Widget&)> find = [&](Gtk::Widget& w) -> Gtk::Button* {
      if (auto* b = dynamic_cast<Gtk::Button*>(&w); b && b->get_mapped() && b->get_label() == "Redemander les clés")
        return b;
      if (auto* c = dynamic_cast<Gtk::Container*>(&w))
        for (auto* child : c->get_children())
          if (auto* found = find(*child)) return found;
      return nullptr;
    };
    return find(*screen);
  };
  ASSERT_TRUE(runUntil([&] { return requestButton() != nullptr; }));
  EXPECT_FALSE(showsText(*screen, "la clé est sous le pot de fleurs"));

  ASSERT_TRUE(runUntil(
      [&] {
        for (const auto& d : first.crypto()->machine().devicesOf(first.client().userId()))
          if (d.deviceId == second.client().deviceId()) return true;
        return false;
      },
      30000));
  first.crypto()->machine().setDeviceVerified(first.client().userId(), second.client().deviceId(), true);
  // Within the hour only the banner's button (forced) asks again.
  input.click(*requestButton());
  ASSERT_TRUE(runUntil([&] { return showsText(*screen, "la clé est sous le pot de fleurs"); }, 30000));
  EXPECT_FALSE(showsText(*screen, "Missive scellée"));
  ASSERT_TRUE(runUntil([&] { return requestButton() == nullptr; })) << "the banner leaves with the last sealed missive";

  // Destroys the conversation with its layers while the service it refers to still exists; screen
  // and requestButton must not be used after this.
  layers.reset();
  kit::runPending();
  services.clear();
  kit::runPending();
  server->stop();
}

}  // namespace
}  // namespace brelo
