#pragma once
// The base of the GUI flows that run the program's screens against the in-process homeserver: a
// devserver that takes one registration code, sessions registered on it, a 600 × 900 window with
// real input, the page on top of its navigator, and the bubbles of the conversation shown.

#include <gtest/gtest.h>
#include <gtkmm.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../matrix/crypto/own_keys.h"
#include "devserver.h"
#include "kit/main_loop.h"
#include "kit/navigator.h"
#include "kit/reversed_list.h"
#include "l10n/langue.h"
#include "login_ui.h"
#include "matrix/crypto/crypto_store.h"
#include "matrix/room.h"
#include "matrix/store.h"
#include "screens/chat/chat_screen.h"
#include "screens/chat/composer_view.h"
#include "screens/home_room_tile.h"
#include "screens/home_screen.h"
#include "screens/varlette_app.h"
#include "services/session/invite_service.h"
#include "services/session/matrix_service.h"
#include "theme/pelsot_theme.h"
#include "screens/chat/message_bubble.h"
#include "widget_search.h"

namespace brelo::testing {

class DevserverFlow : public ::testing::Test {
 protected:
  static constexpr const char* kCode = "sesame-du-nid";
  static constexpr const char* kPassword = "mot-de-passe-long";

  void SetUp() override {
    initDisplay();
    Langue::current().set("fr");
    ActiveTheme::apply(Brightness::light);
    devserver::Options options;
    options.registrationTokens = {kCode};
    server = devserver::Server::start(options);
  }
  // Widgets first, then the sessions the fixture keeps, then the server.
  void TearDown() override {
    app.reset();
    window.reset();
    for (auto& s : services) s->client().stopSync();
    services.clear();
    kit::runPending();
    server->stop();
  }

  // A user name no other run on the machine takes.
  static std::string unique(const std::string& stem) {
    static std::mt19937 rng{std::random_device{}()};
    return stem + std::to_string(rng() % 1000000);
  }
  // A session on the devserver, not registered yet; end-to-end encrypted when `encrypted`.
  std::unique_ptr<MatrixService> newSession(bool encrypted) {
    MatrixService::Options o;
    o.config = SessionConfig{server->baseUrl(), "localhost", "https://dl.example", "0.1.0"};
    if (encrypted) {
      o.cryptoStore = std::make_shared<matrix::crypto::MemoryCryptoStore>();
      o.pickleKey = std::string(32, 'k');
    }
    return MatrixService::createWith(std::make_unique<matrix::MemoryStore>(), std::move(o));
  }
  void registerAs(MatrixService& s, const std::string& stem) {
    kit::runUntilDone(s.registerAccount(unique(stem), kPassword, kCode));
  }
  // An encrypted session, registered and named, that the fixture keeps until its end.
  MatrixService& user(const std::string& stem, const std::string& name) {
    services.push_back(newSession(true));
    MatrixService& s = *services.back();
    registerAs(s, stem);
    EXPECT_TRUE(ownKeysOnServer(*s.crypto()));
    kit::runUntilDone(s.client().setDisplayName(name));
    return s;
  }

  // The 600 × 900 window, filled by `fill`, shown, with real input on it.
  void openWindow(const std::function<void(Gtk::Window&)>& fill) {
    window = std::make_unique<Gtk::Window>();
    window->set_default_size(600, 900);
    fill(*window);
    window->show_all();
    input = std::make_unique<RealInput>(*window);
  }
  // The program's root view on `session` in the window.
  void openApp(MatrixService& session) {
    shown = &session;
    openWindow([&](Gtk::Window& w) {
      app = std::make_unique<VarletteApp>(session, invites);
      w.add(*app);
    });
  }

  bool until(const std::function<bool()>& done, int ms = 30000) { return kit::runUntil(done, ms); }
  virtual kit::Navigator& nav() { return app->layers().navigator(); }
  Gtk::Widget* top() { return nav().topPage(); }
  ChatScreen* chat() { return dynamic_cast<ChatScreen*>(top()); }
  ComposerView* composer() { return find<ComposerView>(chat()); }
  std::string fieldText() { return composer()->field().get_buffer()->get_text(true); }

  // Opens the room with a real click on its row of the room list.
  void openFromList(const std::string& name) {
    // The home's start-up chain makes the special rooms, which move the rows: wait for it.
    ASSERT_TRUE(until([&] {
      auto* home = dynamic_cast<RoomsScreen*>(top());
      return home && home->startupChainDone();
    }));
    // A room joined a moment ago can still be listed as an invitation, whose row opens nothing:
    // wait for the row of the joined room. Rows are recycled, so the row is looked up again
    // right before the click.
    ASSERT_TRUE(until([&] {
      input->frame();
      return roomRow(name) != nullptr;
    })) << name;
    input->click([&] { return roomRow(name); });
    ASSERT_TRUE(until([&] { return chat() && chat()->timelineLoaded() && chat()->get_mapped(); }))
        << "the room " << name << " did not open";
    const matrix::Room* room = shown ? shown->client().room(chat()->roomId()) : nullptr;
    ASSERT_TRUE(room && room->displayName() == name) << "the row clicked opened " << chat()->roomId();
  }

  // The title of the row of the room list named `name`, when that row is a room's (not an
  // invitation's, which shows its "Se percher" button).
  Gtk::Widget* roomRow(const std::string& name) {
    Gtk::Widget* label = findLabel(top(), name);
    Gtk::Widget* tile = label;
    while (tile && !dynamic_cast<HomeRoomTile*>(tile)) tile = tile->get_parent();
    if (!tile) return label;  // not in the list: nothing tells an invitation apart
    std::vector<Gtk::Button*> buttons;
    collect(tile, buttons);
    for (auto* b : buttons)
      if (b->get_visible()) return nullptr;
    return label;
  }

  // The bubbles of the conversation on top, or of `screen`.
  std::vector<MessageBubble*> bubbles(ChatScreen* screen = nullptr) {
    std::vector<MessageBubble*> out;
    if (!screen) screen = chat();
    if (screen) collect(screen->list(), out);
    return out;
  }
  MessageBubble* bubble(const std::string& text, ChatScreen* screen = nullptr) {
    for (auto* b : bubbles(screen))
      if (b->text() == text) return b;
    return nullptr;
  }

  std::unique_ptr<devserver::Server> server;
  std::vector<std::unique_ptr<MatrixService>> services;
  InviteService invites;
  std::unique_ptr<Gtk::Window> window;
  std::unique_ptr<VarletteApp> app;
  std::unique_ptr<RealInput> input;
  // The session whose root view the window shows.
  MatrixService* shown = nullptr;
};

}  // namespace brelo::testing
