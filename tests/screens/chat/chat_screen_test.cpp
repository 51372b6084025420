// The conversation screen on a real session against the in-process homeserver, driven with real
// clicks: opened from the room list, missives received live with their delivery states, a failed
// send retried from its bubble, replies and edits, the read marker, a long history paged in from
// the server, the button back to the latest missives, jumps, drafts, a sealed missive that becomes
// readable once its key arrives, and the review shots of a busy conversation in both themes.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include <filesystem>
#include <functional>
#include <random>

#include <nlohmann/json.hpp>

#include "../../platform/fake_secret_store.h"
#include "../../platform/temp_dir.h"
#include "devserver.h"
#include "../devserver_flow.h"
#include "kit/navigator.h"
#include "kit/reversed_list.h"
#include "kit/window_layers.h"
#include "l10n/langue.h"
#include "../login_ui.h"
#include "../theme_colours.h"
#include "../widget_search.h"
#include "matrix/client.h"
#include "matrix/crypto/crypto_session.h"
#include "matrix/crypto/machine.h"
#include "matrix/crypto/crypto_store.h"
#include "matrix/room.h"
#include "matrix/store.h"
#include "platform/encrypted_prefs.h"
#include "platform/vault.h"
#include "screens/chat/chat_header.h"
#include "screens/chat/chat_parts.h"
#include "screens/chat/chat_screen.h"
#include "screens/chat/composer_view.h"
#include "screens/home_screen.h"
#include "screens/chat/media_send.h"
#include "screens/chat/sealed_banner.h"
#include "screens/varlette_app.h"
#include "services/keys/sealed_keys.h"
#include "services/local_store/local_store.h"
#include "services/session/invite_service.h"
#include "services/session/matrix_service.h"
#include "theme/pelsot_theme.h"
#include "views/action_sheet.h"
#include "views/choice_dialog.h"
#include "views/emoji_text.h"
#include "screens/chat/message_bubble.h"
#include "views/reaction_views.h"
#include "views/reactions.h"

namespace brelo {
namespace {

using namespace std::chrono_literals;
using kit::runUntil;
using testing::collect;
using testing::find;
using testing::findLabel;
const char* kOneSealed =
    "1 missive scellée : sa clé n’est pas arrivée sur cet appareil. Ouvre Brelo sur l’appareil qui l’a envoyée, "
    "puis redemande-la.";

class ChatFlow : public testing::DevserverFlow {
 protected:
  void TearDown() override {
    app.reset();
    layers.reset();
    window.reset();
    bo.reset();
    session.reset();
    DevserverFlow::TearDown();
    if (vault) {
      LocalStore::replaceInstance(nullptr);
      Preferences::resetInstance();
      EncryptedPrefs::setInstance(nullptr);
    }
  }

  // Rose (on screen) and Bo (driven through the Matrix layer), both registered.
  void start(bool encrypted = false, bool withHome = true) {
    session = newSession(encrypted);
    registerAs(*session, "rose");
    bo = newSession(encrypted);
    registerAs(*bo, "bo");
    kit::runUntilDone(bo->client().setDisplayName("Bo"));
    ASSERT_TRUE(runUntil([&] { return !me().state().nextBatch().empty() && !other().state().nextBatch().empty(); }, 15000));
    if (encrypted) {
      ASSERT_TRUE(testing::ownKeysOnServer(*session->crypto()));
      ASSERT_TRUE(testing::ownKeysOnServer(*bo->crypto()));
    }
    if (withHome) {
      openApp(*session);
    } else {
      // The room alone, above a plain first page (the home's first check of a new encrypted
      // device would open the security screen over it).
      openWindow([&](Gtk::Window& w) {
        layers = std::make_unique<kit::WindowLayers>(std::make_unique<Gtk::Label>("accueil"));
        layers->attachTo(w);
      });
    }
  }

  matrix::Client& me() { return session->client(); }
  matrix::Client& other() { return bo->client(); }
  kit::Navigator& nav() override { return app ? app->layers().navigator() : layers->navigator(); }

  // A room of mine that Bo joined.
  std::string sharedRoom(const std::string& name, bool encrypted = false) {
    nlohmann::json body{{"name", name}, {"preset", "private_chat"}, {"invite", {other().userId()}}};
    if (encrypted)
      body["initial_state"] = {{{"type", "m.room.encryption"}, {"state_key", ""},
                                {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}};
    const std::string id = kit::runUntilDone(me().createRoom(body));
    kit::runUntilDone(other().joinRoom(id));
    waitBo([&] { return other().room(id) && other().room(id)->membership() == matrix::Membership::Join; });
    return id;
  }
  void waitBo(const std::function<bool()>& done) {
    for (int i = 0; i < 100 && !done(); ++i) runUntil([] { return false; }, 50);
    ASSERT_TRUE(done());
  }
  // The screen's sealed-keys banner, once shown.
  SealedBanner* shownSealedBanner() {
    std::vector<SealedBanner*> banners;
    collect(chat(), banners);
    if (banners.size() != 1) {
      ADD_FAILURE() << banners.size() << " sealed-keys banners";
      return nullptr;
    }
    EXPECT_TRUE(runUntil([&] { return banners[0]->get_mapped(); }, 5000));
    return banners[0];
  }
  // The chips under a bubble as shown ("👍 2 ❤️*": "*" after my own), "" without a row.
  std::string chipsOf(const std::string& text, ChatScreen* screen = nullptr) {
    MessageBubble* b = bubble(text, screen);
    if (!b || !b->reactions()) return "";
    std::string out;
    for (Gtk::Widget* chip : b->reactions()->chips()) {
      std::vector<EmojiText*> texts;
      collect(chip, texts);
      auto* pill = dynamic_cast<Gtk::Bin*>(chip)->get_child();
      if (!out.empty()) out += " ";
      out += (texts.empty() ? "?" : texts.front()->text()) + (pill->get_style_context()->has_class("mine") ? "*" : "");
    }
    return out;
  }
  std::string idOf(const std::string& roomId, const std::string& body) {
    const matrix::Event* e = me().room(roomId)->timeline().newest([&](const matrix::Event& e) {
      return e.eventId().rfind('$', 0) == 0 && e.bodyWithoutReplyFallback() == body;
    });
    return e ? e->eventId() : std::string();
  }
  // Review shots of the page on top, or of `what` (the navigator, to show a sheet over it).
  void shoot(const std::string& stem, Gtk::Widget* what = nullptr) {
    const char* build = g_getenv("BRELO_BUILD_DIR");
    std::filesystem::path folder = std::filesystem::path(build ? build : ".") / "chat-shots";
    std::filesystem::create_directories(folder);
    for (Brightness b : {Brightness::light, Brightness::dark}) {
      ActiveTheme::apply(b);
      ASSERT_TRUE(runUntil([&] { return ActiveTheme::scheme() == pelsotScheme(b); }));
      // The toolkit's own widgets (the scroll bar) fade to the new colours after the theme:
      // let their transitions end.
      runUntil([] { return false; }, 400);
      input->frame();
      input->frame();
      Gtk::Widget* page = what ? what : top();
      auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, page->get_allocated_width(),
                                                 page->get_allocated_height());
      auto cr = Cairo::Context::create(surface);
      gtk_widget_draw(GTK_WIDGET(page->gobj()), cr->cobj());
      const auto file = folder / (stem + (b == Brightness::light ? "-clair" : "-sombre") + ".png");
      surface->write_to_png(file.string());
      // Texts, icons and buttons in the theme's colours (the back arrow and the emoji button
      // included, in the dark theme as in the light one).
      brelo::testing::expectThemeColours(*page, pelsotScheme(b), file.filename().string(), /*pixels=*/false);
    }
    ActiveTheme::apply(Brightness::light);
  }

  std::unique_ptr<MatrixService> session;
  std::unique_ptr<MatrixService> bo;
  std::unique_ptr<kit::WindowLayers> layers;
  // The kept attachments store with its settings, for the tests that use it.
  brelo::testing::TempDir folder;
  std::unique_ptr<Vault> vault;
};

TEST_F(ChatFlow, OpenedFromTheRoomListItShowsMissivesLiveWithTheirDeliveryStates) {
  start();
  const std::string room = sharedRoom("Salon des essais");
  kit::runUntilDone(other().sendText(room, "Bonjour de Bo"));
  kit::runUntilDone(other().sendText(room, "Tu viens ce soir ?"));
  openFromList("Salon des essais");
  ASSERT_TRUE(runUntil([&] { return bubble("Tu viens ce soir ?") != nullptr; }, 15000));
  MessageBubble* first = bubble("Bonjour de Bo");
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->showsSender()) << "a group: the first of Bo's run names him";
  EXPECT_FALSE(bubble("Tu viens ce soir ?")->showsSender());
  EXPECT_EQ(first->delivery(), Delivery::none);
  EXPECT_EQ(chat()->rows().size(), 2u);

  // A missive of Bo arrives live.
  kit::runUntilDone(other().sendText(room, "J’apporte le dessert"));
  EXPECT_TRUE(runUntil([&] { return bubble("J’apporte le dessert") != nullptr; }, 15000));

  // Mine: flying while it is sent, then arrived, then read once Bo's receipt comes.
  // (Attempts refused by a passing server error keep it in flight: the error lasts until the
  // bubble was seen flying, then the next retry goes through.)
  server->injectFault({.endpoint = "rooms/{roomId}/send/{eventType}/{txnId}", .kind = devserver::Fault::Kind::Error,
                       .status = 503});
  kit::spawn(me().sendText(room, "Avec plaisir"), "envoi");
  ASSERT_TRUE(runUntil([&] { return bubble("Avec plaisir") != nullptr; }, 15000));
  EXPECT_EQ(bubble("Avec plaisir")->delivery(), Delivery::sending);
  server->clearFaults();
  EXPECT_TRUE(runUntil([&] { auto* b = bubble("Avec plaisir"); return b && b->delivery() == Delivery::arrived; }, 60000));
  std::string mineId;
  ASSERT_TRUE(runUntil([&] { return !(mineId = idOf(room, "Avec plaisir")).empty(); }, 15000));
  waitBo([&] { return other().room(room)->timeline().find(mineId) != nullptr; });
  kit::runUntilDone(other().setReadMarker(room, mineId));
  EXPECT_TRUE(runUntil([&] { auto* b = bubble("Avec plaisir"); return b && b->delivery() == Delivery::read; }, 15000));

  // My read marker follows what I see.
  EXPECT_TRUE(runUntil([&] { return chat()->lastReadMarker() == mineId; }, 15000));
  EXPECT_TRUE(runUntil([&] { return other().room(room)->readReceiptOf(me().userId()) == mineId; }, 15000));

  // A refused send: the error mark and the retry line; real clicks send it again.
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
  EXPECT_EQ(chat()->rows().front().body(), "Refusée puis renvoyée");
  input->click(*bubble("Refusée puis renvoyée")->retryLine());
  // The retry line opens the missive's actions; "Renvoyer" sends it again.
  ASSERT_TRUE(runUntil([&] { return dynamic_cast<ActionSheet*>(nav().topRoute()) != nullptr; }, 5000));
  input->click(*dynamic_cast<ActionSheet*>(nav().topRoute())->item("retry"));
  EXPECT_TRUE(runUntil([&] {
    auto* b = bubble("Refusée puis renvoyée");
    return b && !b->retryLine() && b->delivery() == Delivery::arrived;
  }, 15000));
  EXPECT_TRUE(runUntil([&] { return !idOf(room, "Refusée puis renvoyée").empty(); }, 15000)) << "sent for good";

  // Back leaves the room.
  input->key(GDK_KEY_Escape);
  EXPECT_TRUE(runUntil([&] { return chat() == nullptr; }, 5000));
}

TEST_F(ChatFlow, AMissiveHiddenForMeLeavesTheTimelineAtOnce) {
  vault = std::make_unique<Vault>(folder.path() / "data", std::make_shared<brelo::testing::FakeSecretStore>());
  ASSERT_TRUE(vault->openWithSystemNow());
  kit::runUntilDone(EncryptedPrefs::install(*vault));
  LocalStore::Setup setup;
  setup.vault = vault.get();
  LocalStore::replaceInstance(std::make_unique<LocalStore>(setup));
  start();
  kit::runUntilDone(LocalStore::instance().init(me()));
  const std::string room = sharedRoom("Masques");
  kit::runUntilDone(other().sendText(room, "À garder"));
  kit::runUntilDone(other().sendText(room, "À masquer"));
  openFromList("Masques");
  ASSERT_TRUE(runUntil([&] { return bubble("À garder") && bubble("À masquer"); }, 15000));
  kit::runUntilDone(LocalStore::instance().hideForMe(idOf(room, "À masquer")));
  ASSERT_TRUE(runUntil([&] { return bubble("À masquer") == nullptr; }, 5000));
  EXPECT_NE(bubble("À garder"), nullptr);
  EXPECT_EQ(chat()->rows().size(), 1u);
}

TEST_F(ChatFlow, RepliesAndEditsShowTheirQuoteAndTheirLatestVersion) {
  start();
  const std::string room = sharedRoom("Réponses");
  const std::string question = kit::runUntilDone(other().sendText(room, "Qui apporte le pain ?"));
  openFromList("Réponses");
  ASSERT_TRUE(runUntil([&] { return bubble("Qui apporte le pain ?") != nullptr; }, 15000));
  // My reply quotes Bo's question.
  const matrix::Event* kept = me().room(room)->timeline().find(question);
  ASSERT_NE(kept, nullptr);
  const matrix::Event target = *kept;
  kit::runUntilDone(me().sendText(room, "Moi !", std::nullopt, target));
  ASSERT_TRUE(runUntil([&] { auto* b = bubble("Moi !"); return b && b->quoteText() == "Qui apporte le pain ?"; }, 15000));
  // Bo rewrites his question: its bubble shows the new text, "réécrite" and the edit's time; the
  // quote follows the latest version.
  waitBo([&] { return other().room(room)->timeline().find(question) != nullptr; });
  kit::runUntilDone(other().sendText(room, "Qui apporte le pain et le fromage ?", question));
  ASSERT_TRUE(runUntil([&] { return bubble("Qui apporte le pain et le fromage ?") != nullptr; }, 15000));
  EXPECT_EQ(bubble("Qui apporte le pain ?"), nullptr);
  EXPECT_NE(bubble("Qui apporte le pain et le fromage ?")->footerText().find("réécrite · "), std::string::npos);
  EXPECT_EQ(chat()->rows().size(), 2u) << "the edit has no row of its own";
  // A quote of a missive that does not exist says so.
  nlohmann::json orphan = {{"msgtype", "m.text"},
                           {"body", "Réponse à rien"},
                           {"m.relates_to", {{"m.in_reply_to", {{"event_id", "$introuvable"}}}}}};
  kit::runUntilDone(other().sendMessage(room, orphan));
  EXPECT_TRUE(runUntil([&] { auto* b = bubble("Réponse à rien"); return b && b->quoteText() == "Missive introuvable"; }, 15000));
  // A torn missive keeps its footer and loses its quote.
  const std::string reply = idOf(room, "Moi !");
  kit::runUntilDone(me().redact(room, reply));
  EXPECT_TRUE(runUntil([&] { auto* b = bubble("Missive déchirée"); return b && b->quoteText().empty(); }, 15000));
}

TEST_F(ChatFlow, ALongHistoryPagedInJumpsTheLatestButtonAndDrafts) {
  start();
  // Bo writes 230 missives before Rose is invited: she gets the newest few, the rest by paging.
  const std::string room = kit::runUntilDone(other().createRoom(
      nlohmann::json{{"name", "Longue histoire"}, {"preset", "private_chat"}}));
  std::string oldest;
  for (int i = 1; i <= 230; ++i) {
    const std::string id = kit::runUntilDone(other().sendText(room, "Missive " + std::to_string(i)));
    if (i == 3) oldest = id;
  }
  kit::runUntilDone(other().invite(room, me().userId()));
  kit::runUntilDone(me().joinRoom(room));
  chat::Drafts::leave(room, "brouillon d’avant", false);
  openFromList("Longue histoire");
  // The room's draft is back in the composer's field.
  std::vector<ComposerView*> composers;
  collect(chat(), composers);
  ASSERT_EQ(composers.size(), 1u);
  ComposerView* composer = composers.front();
  EXPECT_EQ(composer->field().get_buffer()->get_text(), "brouillon d’avant");
  // The keyboard is in the field at once: keys typed go on with the draft.
  EXPECT_TRUE(composer->field().is_focus());
  input->type(" et");

  // The whole history arrives by the loaders; the rows grow while the view stays at the newest.
  EXPECT_TRUE(runUntil([&] { return chat()->historyComplete(); }, 30000));
  // (The rows follow within a frame: updates are at most one a frame.)
  EXPECT_TRUE(runUntil([&] { return chat()->rows().size() == 230u; }, 2000)) << chat()->rows().size();
  EXPECT_EQ(chat()->list()->offset(), 0);
  EXPECT_TRUE(bubble("Missive 230") != nullptr);

  // Far up: the floating day label shows, the button back to the latest appears.
  chat()->list()->jumpTo(5000);
  input->frame();
  EXPECT_TRUE(chat()->awayFromLatest());
  EXPECT_TRUE(chat()->stickyVisible());
  EXPECT_EQ(chat()->stickyLabelText(), "Aujourd’hui");
  EXPECT_TRUE(runUntil([&] { return chat()->latestButton().get_mapped(); }, 3000));
  EXPECT_TRUE(runUntil([&] { return !chat()->stickyVisible(); }, 3000)) << "hidden 1.5 s after the last move";
  kit::runUntilDone(other().sendText(room, "Nouvelle pendant ton absence"));
  EXPECT_TRUE(runUntil([&] { return chat()->newWhileAway() == 1; }, 15000));
  EXPECT_EQ(chat()->latestBadge().get_text(), "1");
  kit::runUntilDone(me().sendText(room, "La mienne ne compte pas"));
  runUntil([] { return false; }, 200);
  EXPECT_EQ(chat()->newWhileAway(), 1);
  // Pressed: a jump to 1500 px, then down to the newest.
  input->click(chat()->latestButton());
  EXPECT_LE(chat()->list()->offset(), 1500);
  EXPECT_TRUE(runUntil([&] { return chat()->list()->offset() == 0; }, 3000));
  EXPECT_FALSE(chat()->awayFromLatest());
  EXPECT_EQ(chat()->newWhileAway(), 0);
  EXPECT_TRUE(bubble("Nouvelle pendant ton absence") != nullptr);

  // A jump to an old missive scrolls to it and highlights it for a while.
  kit::runUntilDone(chat()->jumpToEvent(oldest));
  EXPECT_EQ(chat()->highlighted(), oldest);
  input->frame();
  ASSERT_NE(bubble("Missive 3"), nullptr);
  EXPECT_TRUE(bubble("Missive 3")->model().highlighted);
  EXPECT_TRUE(runUntil([&] { return !chat()->highlighted(); }, 4000));
  // One that is nowhere says so.
  kit::runUntilDone(chat()->jumpToEvent("$nulle-part"));
  EXPECT_TRUE(runUntil([&] { return findLabel(app.get(), "Missive introuvable dans le fil") != nullptr; }, 3000));
  // Still away: the button reached with the keyboard and pressed with Enter goes away once at
  // the newest end, and the keyboard comes back to the field instead of going nowhere.
  ASSERT_TRUE(runUntil([&] { return chat()->latestButton().get_mapped(); }, 3000));
  chat()->latestButton().grab_focus();
  input->key(GDK_KEY_Return);
  EXPECT_TRUE(runUntil([&] { return chat()->list()->offset() == 0 && !chat()->latestButton().get_mapped(); }, 3000));
  EXPECT_TRUE(runUntil([&] { return composer->field().is_focus(); }, 3000));

  // The button pressed and the jumps left the keyboard in the field; leaving keeps what is
  // typed as the room's draft.
  EXPECT_TRUE(composer->field().is_focus());
  input->type(" la suite");
  EXPECT_EQ(composer->field().get_buffer()->get_text(), "brouillon d’avant et la suite");
  input->key(GDK_KEY_Escape);
  ASSERT_TRUE(runUntil([&] { return chat() == nullptr; }, 5000));
  kit::runPending();
  EXPECT_EQ(chat::Drafts::peek(room), "brouillon d’avant et la suite");
  chat::Drafts::take(room);
}

TEST_F(ChatFlow, InAnEncryptedRoomASealedMissiveBecomesReadableOnceItsKeyArrives) {
  start(true, false);
  // Bo writes in his encrypted room before Rose is there: her device never gets that key.
  nlohmann::json body{{"name", "Perchoir scellé"}, {"preset", "private_chat"}};
  body["initial_state"] = {{{"type", "m.room.encryption"}, {"state_key", ""},
                            {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}};
  body["initial_state"].push_back({{"type", "m.room.history_visibility"}, {"state_key", ""},
                                   {"content", {{"history_visibility", "shared"}}}});
  const std::string room = kit::runUntilDone(other().createRoom(body));
  waitBo([&] { return other().room(room) && other().room(room)->isEncrypted(); });
  const std::string early = kit::runUntilDone(other().sendText(room, "Avant ton arrivée"));
  // His reaction to it and his edit of it, with the same key: sealed for her too, with their
  // relations in the clear.
  kit::runUntilDone(other().sendReaction(room, early, "👍"));
  kit::runUntilDone(other().sendText(room, "Avant ton arrivée, corrigé", early));
  kit::runUntilDone(other().invite(room, me().userId()));
  kit::runUntilDone(me().joinRoom(room));
  waitBo([&] { return other().room(room)->memberMembership(me().userId()) == matrix::Membership::Join; });
  kit::runUntilDone(other().sendText(room, "Bienvenue !"));
  (void)nav().push(makeChatScreen(*session, room));
  ASSERT_TRUE(runUntil([&] { return chat() && chat()->timelineLoaded() && chat()->get_mapped(); }, 15000));
  ASSERT_TRUE(runUntil([&] { return bubble("Bienvenue !") != nullptr; }, 20000));
  ASSERT_TRUE(runUntil([&] { return bubble("🔒 Missive scellée (clé absente de cet appareil)") != nullptr; }, 20000));
  // The sealed reaction and edit are in her timeline, yet only the missive has a row, and the
  // banner counts one missive.
  auto sealedEvents = [&] {
    std::vector<matrix::Event> events;
    for (const matrix::Event* e : me().room(room)->timeline().eventsNewestFirst()) events.push_back(*e);
    return SealedKeys::count(events);
  };
  ASSERT_TRUE(runUntil([&] { return sealedEvents() == 3; }, 20000)) << sealedEvents();
  chat()->update();
  EXPECT_EQ(chat()->rows().size(), 2u) << "the missive and the welcome";
  input->frame();
  int sealedBubbles = 0;
  for (auto* b : bubbles())
    if (b->text() == "🔒 Missive scellée (clé absente de cet appareil)") ++sealedBubbles;
  EXPECT_EQ(sealedBubbles, 1);
  SealedBanner* banner = shownSealedBanner();
  ASSERT_NE(banner, nullptr);
  EXPECT_EQ(banner->text().get_text(), kOneSealed);

  // Mine in the encrypted room: sent sealed, shown in clear to me and to Bo.
  kit::runUntilDone(me().sendText(room, "Merci, je suis là"));
  EXPECT_TRUE(runUntil([&] { auto* b = bubble("Merci, je suis là"); return b && b->delivery() == Delivery::arrived; }, 20000));
  waitBo([&] {
    return other().room(room)->timeline().newest([](const matrix::Event& e) { return e.body() == "Merci, je suis là"; }) != nullptr;
  });

  // The key comes (as a backup would bring it): the sealed missive turns into its text.
  const matrix::Event* sealed = other().room(room)->timeline().find(early);
  ASSERT_NE(sealed, nullptr);
  const auto& record = sealed->unsignedData().at(matrix::crypto::kE2eeRecord);
  const std::string sessionId = record.value("session_id", "");
  ASSERT_FALSE(sessionId.empty());
  auto exported = bo->crypto()->machine().exportRoomKey(room, sessionId);
  ASSERT_TRUE(exported);
  kit::runUntilDone(session->crypto()->importRoomKeys(nlohmann::json::array({*exported})));
  // Opened, the edit and the reaction act as what they are: the latest text, a chip under it.
  EXPECT_TRUE(runUntil([&] { return bubble("Avant ton arrivée, corrigé") != nullptr; }, 20000));
  EXPECT_TRUE(runUntil([&] { return chipsOf("Avant ton arrivée, corrigé") == "👍"; }, 20000))
      << chipsOf("Avant ton arrivée, corrigé");
  EXPECT_EQ(bubble("🔒 Missive scellée (clé absente de cet appareil)"), nullptr);
  EXPECT_EQ(sealedEvents(), 0);
  EXPECT_TRUE(runUntil([&] { return !banner->get_mapped(); }, 5000)) << "the banner leaves with the last sealed missive";
}

TEST_F(ChatFlow, ReactionsShowUnderTheirMissiveAndFollowTaps) {
  // Rose and Bo side by side, each with the room open in a screen of their own, in one window.
  start(false, false);
  window->hide();
  const std::string room = sharedRoom("Réactions");
  const std::string question = kit::runUntilDone(other().sendText(room, "Pizza ce soir ?"));
  waitBo([&] { return other().room(room)->timeline().find(question) != nullptr; });
  Gtk::Window both;
  both.set_default_size(1000, 700);
  Gtk::Box row(Gtk::ORIENTATION_HORIZONTAL, 0);
  row.set_homogeneous(true);
  Gtk::Box roseHost, boHost;
  kit::WindowLayers roseLayers(std::make_unique<Gtk::Label>("accueil de Rose"));
  kit::WindowLayers boLayers(std::make_unique<Gtk::Label>("accueil de Bo"));
  roseLayers.attachTo(roseHost);
  boLayers.attachTo(boHost);
  row.pack_start(roseHost, Gtk::PACK_EXPAND_WIDGET);
  row.pack_start(boHost, Gtk::PACK_EXPAND_WIDGET);
  both.add(row);
  both.show_all();
  testing::RealInput clicks(both);
  (void)roseLayers.navigator().push(makeChatScreen(*session, room));
  (void)boLayers.navigator().push(makeChatScreen(*bo, room));
  ChatScreen* rose = nullptr;
  ChatScreen* bos = nullptr;
  ASSERT_TRUE(runUntil([&] {
    rose = dynamic_cast<ChatScreen*>(roseLayers.navigator().topPage());
    bos = dynamic_cast<ChatScreen*>(boLayers.navigator().topPage());
    return rose && bos && rose->timelineLoaded() && bos->timelineLoaded() && bubble("Pizza ce soir ?", rose) &&
           bubble("Pizza ce soir ?", bos);
  }, 15000));
  EXPECT_EQ(bubble("Pizza ce soir ?", rose)->reactions(), nullptr) << "no row while no reaction counts";
  auto chipOf = [&](ChatScreen* screen) -> Gtk::Widget* {
    MessageBubble* b = bubble("Pizza ce soir ?", screen);
    return b && b->reactions() && !b->reactions()->chips().empty() ? b->reactions()->chips().front() : nullptr;
  };
  auto shows = [&](ChatScreen* screen, const std::string& chips) {
    return runUntil([&] { return chipsOf("Pizza ce soir ?", screen) == chips; }, 15000);
  };

  // Rose reacts; Bo sees her chip.
  kit::runUntilDone(toggleReaction(me(), *me().room(room)->timeline().find(question), "👍"));
  EXPECT_TRUE(shows(rose, "👍*")) << chipsOf("Pizza ce soir ?", rose);
  ASSERT_TRUE(shows(bos, "👍")) << chipsOf("Pizza ce soir ?", bos);
  // Bo taps it too (his newest missive's chip, at the foot of his list on the right, where the
  // faded button back to the latest missives sits): two on both sides, his own highlighted.
  clicks.click([&] { return chipOf(bos); });
  EXPECT_TRUE(shows(bos, "👍 2*")) << chipsOf("Pizza ce soir ?", bos);
  EXPECT_TRUE(shows(rose, "👍 2*")) << chipsOf("Pizza ce soir ?", rose);
  // Tapped again, his goes: one left, Rose's.
  clicks.click([&] { return chipOf(bos); });
  EXPECT_TRUE(shows(bos, "👍")) << chipsOf("Pizza ce soir ?", bos);
  EXPECT_TRUE(shows(rose, "👍*")) << chipsOf("Pizza ce soir ?", rose);
  // Rose taps her own chip: no reaction left, no row on either side.
  clicks.click([&] { return chipOf(rose); });
  EXPECT_TRUE(runUntil([&] { return bubble("Pizza ce soir ?", rose) && !bubble("Pizza ce soir ?", rose)->reactions(); }, 15000));
  EXPECT_TRUE(runUntil([&] { return bubble("Pizza ce soir ?", bos) && !bubble("Pizza ce soir ?", bos)->reactions(); }, 15000));
  // Bo reacts ❤️, then changes his mind for 😮: one chip, the latest.
  kit::runUntilDone(toggleReaction(other(), *other().room(room)->timeline().find(question), "❤️"));
  EXPECT_TRUE(shows(rose, "❤️")) << chipsOf("Pizza ce soir ?", rose);
  kit::runUntilDone(toggleReaction(other(), *other().room(room)->timeline().find(question), "😮"));
  EXPECT_TRUE(shows(rose, "😮")) << chipsOf("Pizza ce soir ?", rose);
  // Who reacted: a long press on the chip tells, "OK" closes.
  clicks.frame();
  ASSERT_NE(chipOf(rose), nullptr);
  clicks.longPress(*chipOf(rose));
  ReactionWhoDialog* who = nullptr;
  ASSERT_TRUE(runUntil([&] { return (who = dynamic_cast<ReactionWhoDialog*>(roseLayers.navigator().topRoute())) != nullptr; }, 5000));
  EXPECT_EQ(who->namesText(), "Bo");
  clicks.click(who->okButton());
  EXPECT_TRUE(runUntil([&] { return roseLayers.navigator().topRoute() != who; }, 5000));
  EXPECT_TRUE(shows(rose, "😮")) << "a long press reacts with nothing";
}

// The sheet's quick reactions and the deletion of an attachment, with real clicks, in a room
// Bo made: Rose may delete her own photo for everyone, Bo's only for herself.
TEST_F(ChatFlow, QuickReactionsAndAttachmentsDeletedFromTheSheet) {
  vault = std::make_unique<Vault>(folder.path() / "data", std::make_shared<brelo::testing::FakeSecretStore>());
  ASSERT_TRUE(vault->openWithSystemNow());
  kit::runUntilDone(EncryptedPrefs::install(*vault));
  LocalStore::Setup setup;
  setup.vault = vault.get();
  LocalStore::replaceInstance(std::make_unique<LocalStore>(setup));
  start();
  kit::runUntilDone(LocalStore::instance().init(me()));
  nlohmann::json body{{"name", "Album"}, {"preset", "private_chat"}, {"invite", {me().userId()}}};
  const std::string room = kit::runUntilDone(other().createRoom(body));
  ASSERT_TRUE(runUntil([&] { return me().room(room) != nullptr; }, 15000));
  kit::runUntilDone(me().joinRoom(room));
  auto photo = [](const std::string& caption, const std::string& name) {
    return nlohmann::json{
        {"msgtype", "m.image"}, {"body", caption}, {"filename", name}, {"url", "mxc://localhost/" + name}};
  };
  const std::string bosPhoto = kit::runUntilDone(other().sendMessage(room, photo("Le phare", "phare.png")));
  const std::string myPhoto = kit::runUntilDone(me().sendMessage(room, photo("La plage", "plage.png")));
  const std::string myText = kit::runUntilDone(me().sendText(room, "Quelle vue !"));
  for (const std::string& id : {bosPhoto, myPhoto})
    kit::runUntilDone(LocalStore::instance().save("octets", id, std::string("image/png"), "x.png", room));
  openFromList("Album");
  // A photo's bubble: its stand-in line, then its caption.
  auto bubbleWith = [&](const std::string& text) -> MessageBubble* {
    for (auto* b : bubbles())
      if (b->text() == text || b->text().ends_with("\n" + text)) return b;
    return nullptr;
  };
  ASSERT_TRUE(runUntil([&] { return bubble("Quelle vue !") && bubbleWith("Le phare") && bubbleWith("La plage"); }, 15000))
      << [&] { std::string t; for (auto* b : bubbles()) t += "[" + b->text() + "]"; return t; }();
  auto textOf = [&](const std::string& text) -> Gtk::Widget* {
    MessageBubble* b = bubbleWith(text);
    EmojiText* view = b ? find<EmojiText>(b) : nullptr;
    return view && view->label() ? static_cast<Gtk::Widget*>(view->label()) : view;
  };
  auto sheet = [&] { return dynamic_cast<ActionSheet*>(nav().topRoute()); };
  auto dialog = [&] { return dynamic_cast<ChoiceDialog*>(nav().topRoute()); };
  // A long press; again when a sync rebuilt the row under the held button.
  auto openSheet = [&](const std::string& text) {
    for (int attempt = 0; attempt < 3 && !sheet(); ++attempt) {
      input->frame();
      Gtk::Widget* target = textOf(text);
      ASSERT_NE(target, nullptr);
      input->clickNow(*target, 1, 1200);
      runUntil([&] { return sheet() != nullptr; }, 3000);
    }
    ASSERT_NE(sheet(), nullptr);
  };
  // The store's writes of a deletion end with a new revision (each removal, and the hidden list).
  auto revisionAfter = [&](std::int64_t steps) {
    const std::int64_t wanted = LocalStore::instance().revision.value() + steps;
    return [wanted] { return LocalStore::instance().revision.value() >= wanted; };
  };

  // The quick bar heads the sheet (review shots: <build>/chat-shots/actions-clair.png, -sombre.png):
  // 👍 reacts, and 👍 again takes it back.
  ASSERT_NO_FATAL_FAILURE(openSheet("Quelle vue !"));
  EXPECT_EQ(sheet()->keys(), (std::vector<std::string>{"reply", "copy", "edit", "delete"}));
  ASSERT_NO_FATAL_FAILURE(shoot("actions", &nav()));
  QuickReactionBar* bar = find<QuickReactionBar>(sheet());
  ASSERT_NE(bar, nullptr);
  input->click(*bar->buttons().at(4));  // 👍
  EXPECT_TRUE(runUntil([&] { return chipsOf("Quelle vue !") == "👍*"; }, 15000)) << chipsOf("Quelle vue !");
  ASSERT_NO_FATAL_FAILURE(openSheet("Quelle vue !"));
  input->click(*find<QuickReactionBar>(sheet())->buttons().at(4));
  EXPECT_TRUE(runUntil([&] { return chipsOf("Quelle vue !").empty(); }, 15000)) << chipsOf("Quelle vue !");
  // "+" opens the grid; its choice is the reaction.
  ASSERT_NO_FATAL_FAILURE(openSheet("Quelle vue !"));
  input->click(find<QuickReactionBar>(sheet())->moreButton());
  ASSERT_TRUE(runUntil([&] { return find<ReactionGrid>(nav().topRoute()) != nullptr; }, 5000));
  const std::size_t fire = std::find(kReactionGrid.begin(), kReactionGrid.end(), "🔥") - kReactionGrid.begin();
  input->click(*find<ReactionGrid>(nav().topRoute())->buttons().at(fire));
  EXPECT_TRUE(runUntil([&] { return chipsOf("Quelle vue !") == "🔥*"; }, 15000)) << chipsOf("Quelle vue !");

  // Bo's photo: deleted for me only; "Annuler" first keeps it.
  ASSERT_NO_FATAL_FAILURE(openSheet("Le phare"));
  EXPECT_EQ(sheet()->keys(), (std::vector<std::string>{"reply", "deleteAttachment"}));
  input->click(*sheet()->item("deleteAttachment"));
  ASSERT_TRUE(runUntil([&] { return dialog() != nullptr; }, 5000));
  EXPECT_EQ(dialog()->title().get_text(), "Supprimer la pièce jointe ?");
  EXPECT_EQ(dialog()->text().get_text(), "Elle disparaît de ce téléphone ; les autres la gardent.");
  ASSERT_EQ(dialog()->buttons().size(), 2u);
  input->click(*dialog()->button("Annuler"));
  ASSERT_TRUE(runUntil([&] { return dialog() == nullptr; }, 5000));
  EXPECT_TRUE(LocalStore::instance().has(bosPhoto));
  EXPECT_NE(bubbleWith("Le phare"), nullptr);
  ASSERT_NO_FATAL_FAILURE(openSheet("Le phare"));
  input->click(*sheet()->item("deleteAttachment"));
  ASSERT_TRUE(runUntil([&] { return dialog() != nullptr; }, 5000));
  auto hidden = revisionAfter(2);
  input->click(*dialog()->button("Pour moi"));
  EXPECT_TRUE(runUntil([&] { return bubbleWith("Le phare") == nullptr; }, 5000));
  EXPECT_TRUE(runUntil(hidden, 5000));
  EXPECT_FALSE(LocalStore::instance().has(bosPhoto));
  EXPECT_TRUE(LocalStore::instance().isHidden(bosPhoto));
  EXPECT_FALSE(other().room(room)->timeline().find(bosPhoto)->isRedacted()) << "Bo keeps it";

  // My photo for everyone, refused by the server: said at the foot, nothing deleted.
  server->injectFault({.endpoint = "rooms/{roomId}/redact/{eventId}/{txnId}", .kind = devserver::Fault::Kind::Error,
                       .status = 403, .errcode = "M_FORBIDDEN", .count = 1});
  ASSERT_NO_FATAL_FAILURE(openSheet("La plage"));
  input->click(*sheet()->item("deleteAttachment"));
  ASSERT_TRUE(runUntil([&] { return dialog() != nullptr; }, 5000));
  input->click(*dialog()->button("Pour tout le monde"));
  ASSERT_TRUE(runUntil([&] { return nav().snackBar().currentText().rfind("Suppression impossible : ", 0) == 0; }, 15000));
  EXPECT_NE(bubbleWith("La plage"), nullptr);
  EXPECT_TRUE(LocalStore::instance().has(myPhoto));
  nav().snackBar().hideCurrent();

  // Again: torn with its reason at Bo's, its kept copy gone.
  ASSERT_NO_FATAL_FAILURE(openSheet("La plage"));
  EXPECT_EQ(sheet()->keys(), (std::vector<std::string>{"reply", "edit", "deleteAttachment"}));
  input->click(*sheet()->item("deleteAttachment"));
  ASSERT_TRUE(runUntil([&] { return dialog() != nullptr; }, 5000));
  EXPECT_EQ(dialog()->text().get_text(),
            "Pour toi seulement, elle disparaît de ce téléphone. Pour tout le monde, elle est effacée de la "
            "conversation chez chacun.");
  ASSERT_EQ(dialog()->buttons().size(), 3u);
  auto removed = revisionAfter(1);
  input->click(*dialog()->button("Pour tout le monde"));
  EXPECT_TRUE(runUntil([&] { return bubbleWith("La plage") == nullptr; }, 15000));
  EXPECT_TRUE(runUntil(removed, 5000));
  waitBo([&] {
    const matrix::Event* e = other().room(room)->timeline().find(myPhoto);
    return e && e->isRedacted();
  });
  const nlohmann::json because = other().room(room)->timeline().find(myPhoto)->unsignedData()["redacted_because"];
  EXPECT_EQ(because["content"]["reason"], "Pièce jointe supprimée");
  EXPECT_FALSE(LocalStore::instance().has(myPhoto));
}

TEST_F(ChatFlow, ReviewShotsOfABusyConversation) {
  // An encrypted group where Bo wrote once before Rose came: that missive's key never reached
  // her device, so it shows sealed, with the banner and the header's sealed subtitle.
  start(true, false);
  // Tall enough for every row, the sealed one at the top included, under the banner.
  window->resize(600, 1040);
  nlohmann::json body{{"name", "Week-end à la mer"}, {"preset", "private_chat"}};
  body["initial_state"] = {{{"type", "m.room.encryption"}, {"state_key", ""},
                            {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}},
                           {{"type", "m.room.history_visibility"}, {"state_key", ""},
                            {"content", {{"history_visibility", "shared"}}}}};
  const std::string room = kit::runUntilDone(other().createRoom(body));
  waitBo([&] { return other().room(room) && other().room(room)->isEncrypted(); });
  kit::runUntilDone(other().sendText(room, "Le code du portail est 4312"));
  kit::runUntilDone(other().invite(room, me().userId()));
  kit::runUntilDone(me().joinRoom(room));
  waitBo([&] { return other().room(room)->memberMembership(me().userId()) == matrix::Membership::Join; });
  const std::string plan = kit::runUntilDone(other().sendText(room, "On part samedi à 8 h, ça vous va ?"));
  ASSERT_TRUE(runUntil([&] { return !idOf(room, "On part samedi à 8 h, ça vous va ?").empty(); }, 20000));
  kit::runUntilDone(me().sendText(room, "Parfait pour moi 🌊"));
  auto target = kit::runUntilDone(other().eventById(room, plan));
  ASSERT_TRUE(target);
  kit::runUntilDone(other().sendText(room, "Je prends la glacière", std::nullopt, *target));
  kit::runUntilDone(other().sendText(room, "On part samedi à 9 h, ça vous va ?", plan));
  kit::runUntilDone(me().sendText(room, "Quelqu’un a vu la météo ? Il paraît qu’il fera beau tout le week-end, "
                                        "mais un peu de vent l’après-midi."));
  kit::runUntilDone(other().sendText(room, "Oui, grand soleil ☀️"));
  const std::string mention = kit::runUntilDone(other().sendMessage(
      room, nlohmann::json{{"msgtype", "m.text"},
                           {"body", "Rose, n’oublie pas la crème solaire 😎"},
                           {"m.mentions", {{"user_ids", {me().userId()}}}}}));
  kit::runUntilDone(other().setReadMarker(room, mention));
  (void)nav().push(makeChatScreen(*session, room));
  ASSERT_TRUE(runUntil([&] { return chat() && chat()->timelineLoaded() && chat()->get_mapped(); }, 15000));
  ASSERT_TRUE(runUntil([&] { return bubble("Rose, n’oublie pas la crème solaire 😎") != nullptr; }, 20000));
  ASSERT_TRUE(runUntil([&] { auto* b = bubble("Parfait pour moi 🌊"); return b && b->delivery() == Delivery::read; }, 15000));
  server->injectFault({.endpoint = "rooms/{roomId}/send/{eventType}/{txnId}", .kind = devserver::Fault::Kind::Error,
                       .status = 403, .errcode = "M_FORBIDDEN", .count = 1});
  kit::spawn(
      [&]() -> kit::Task<void> {
        try {
          co_await me().sendText(room, "J’apporte les parasols");
        } catch (const std::exception&) {
        }
      },
      "envoi refusé");
  ASSERT_TRUE(runUntil([&] { auto* b = bubble("J’apporte les parasols"); return b && b->retryLine(); }, 15000));
  ASSERT_TRUE(runUntil([&] { auto* b = bubble("Je prends la glacière"); return b && b->quoteText() != "…"; }, 15000));
  ASSERT_TRUE(runUntil([&] { return chat()->historyComplete(); }, 20000));
  // What the shots are for: the sealed missive, the banner counting it, the sealed subtitle.
  EXPECT_NE(bubble("🔒 Missive scellée (clé absente de cet appareil)"), nullptr);
  EXPECT_TRUE(bubble("Rose, n’oublie pas la crème solaire 😎")->mentioned());
  SealedBanner* banner = shownSealedBanner();
  ASSERT_NE(banner, nullptr);
  EXPECT_EQ(banner->text().get_text(), kOneSealed);
  std::vector<ChatHeader*> headers;
  collect(chat(), headers);
  ASSERT_EQ(headers.size(), 1u);
  EXPECT_TRUE(runUntil([&] { return headers[0]->subtitle().get_text() == "2 membres sur ce perchoir"; }, 5000));
  EXPECT_TRUE(headers[0]->sealedMascot().get_visible());
  // Reactions: Bo's under my missive, Bo's and mine under his, both of ours on one.
  auto react = [&](matrix::Client& who, const std::string& body, const std::string& key) {
    const matrix::Event* e = who.room(room)->timeline().newest([&](const matrix::Event& e) { return e.body() == body; });
    ASSERT_NE(e, nullptr) << body;
    kit::runUntilDone(toggleReaction(who, *e, key));
  };
  waitBo([&] { return other().room(room)->timeline().newest([](const matrix::Event& e) { return e.body() == "Parfait pour moi 🌊"; }); });
  react(other(), "Parfait pour moi 🌊", "👍");
  react(other(), "Oui, grand soleil ☀️", "\U0001F3F4\U000E0075\U000E0073\U000E0074\U000E0078\U000E007F");
  react(me(), "Oui, grand soleil ☀️", "😎");
  react(other(), "On part samedi à 8 h, ça vous va ?", "👍");
  react(me(), "On part samedi à 8 h, ça vous va ?", "👍");
  ASSERT_TRUE(runUntil([&] {
    return chipsOf("Parfait pour moi 🌊") == "👍" && chipsOf("Oui, grand soleil ☀️").size() > 10 &&
           chipsOf("On part samedi à 9 h, ça vous va ?") == "👍 2*";
  }, 15000));
  shoot("conversation");
}

// A file being sent shows its bubble at once, flying, with its upload's progress, before the
// server has answered the upload; then it is sent. A refused upload leaves the bubble in error
// with the retry line, whose resend uploads it again.
TEST_F(ChatFlow, AFileBeingSentShowsItsProgressAtOnceAndAFailedUploadOffersTheRetry) {
  start();
  const std::string room = sharedRoom("Salon des fichiers");
  openFromList("Salon des fichiers");
  MediaSender sender(me(), room, {});
  auto uploading = [&]() -> MessageBubble* {
    for (auto* b : bubbles())
      if (b->uploadBar()) return b;
    return nullptr;
  };
  server->injectFault({.endpoint = "upload", .kind = devserver::Fault::Kind::Hold, .count = 1});
  const std::string carnet = "%PDF-1.4\n" + std::string(std::size_t(2) << 20, 'c');
  kit::spawn(sender.sendFile(carnet, "carnet.pdf", std::nullopt, {}), "envoi du carnet");
  // The server has the bytes and keeps its answer: the bubble is there, flying, at 100 %.
  ASSERT_TRUE(runUntil([&] {
    MessageBubble* b = uploading();
    return b && server->heldCount() == 1 && b->uploadText() == "Envoi… 100 %";
  }, 15000));
  MessageBubble* b = uploading();
  EXPECT_EQ(b->delivery(), Delivery::sending);
  EXPECT_DOUBLE_EQ(b->uploadBar()->get_fraction(), 1.0);
  EXPECT_EQ(b->model().sourceEvent.content().value("body", ""), "carnet.pdf");
  EXPECT_EQ(b->retryLine(), nullptr);
  ASSERT_NO_FATAL_FAILURE(shoot("envoi-fichier"));
  server->releaseHeld();
  EXPECT_TRUE(runUntil([&] {
    if (uploading()) return false;
    for (auto* bubble : bubbles())
      if (bubble->model().sourceEvent.content().value("body", "") == "carnet.pdf")
        return bubble->delivery() == Delivery::arrived;
    return false;
  }, 15000));
  EXPECT_TRUE(runUntil([&] {
    const matrix::Event* e = other().room(room)->timeline().newest([](const matrix::Event& e) { return e.body() == "carnet.pdf"; });
    return e && e->content().contains("url");
  }, 30000));

  // A refused upload: the bubble stays, in error, and its retry uploads again.
  server->injectFault({.endpoint = "upload", .kind = devserver::Fault::Kind::Error, .status = 500, .count = 1});
  const int uploadsBefore = server->requestCount("upload");
  kit::spawn(sender.sendFile("des notes", "notes.txt", std::nullopt, {}), "envoi refusé");
  MessageBubble* failed = nullptr;
  ASSERT_TRUE(runUntil([&] {
    failed = nullptr;
    for (auto* bubble : bubbles())
      if (bubble->retryLine() && bubble->model().sourceEvent.content().value("body", "") == "notes.txt") failed = bubble;
    return failed != nullptr;
  }, 15000));
  EXPECT_EQ(failed->delivery(), Delivery::failed);
  EXPECT_EQ(failed->goneLine(), nullptr) << "its bytes are kept";
  input->click(*failed->retryLine());
  ASSERT_TRUE(runUntil([&] { return dynamic_cast<ActionSheet*>(nav().topRoute()) != nullptr; }, 5000));
  input->click(*dynamic_cast<ActionSheet*>(nav().topRoute())->item("retry"));
  EXPECT_TRUE(runUntil([&] {
    const matrix::Event* e = other().room(room)->timeline().newest([](const matrix::Event& e) { return e.body() == "notes.txt"; });
    return e && e->content().contains("url");
  }, 30000));
  EXPECT_EQ(server->requestCount("upload"), uploadsBefore + 2);
}

}  // namespace
}  // namespace brelo
