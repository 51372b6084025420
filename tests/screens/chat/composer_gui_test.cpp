// The composer and the header under a display, with real typing and clicks, against the
// in-process homeserver: three users in an encrypted group. Ana writes through the composer;
// Bob and Albert are sessions of their own that read what arrives.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>

#include <nlohmann/json.hpp>

#include "../../matrix/crypto/own_keys.h"
#include "devserver.h"
#include "kit/navigator.h"
#include "kit/window_layers.h"
#include "l10n/langue.h"
#include "../login_ui.h"
#include "matrix/client.h"
#include "matrix/json_read.h"
#include "matrix/crypto/crypto_store.h"
#include "matrix/store.h"
#include "screens/chat/chat_header.h"
#include "screens/chat/composer_view.h"
#include "screens/chat/file_drop_area.h"
#include "screens/chat/sealed_banner.h"
#include "services/session/matrix_service.h"
#include "theme/pelsot_theme.h"
#include "views/mxc_avatar.h"

namespace brelo {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using kit::runUntil;
using kit::runUntilDone;
// The server is started with this code as its one registration token and user() registers with it,
// so both sides have to read the same constant.
const char* kCode = "sesame-du-nid";
const char* kPassword = "mot-de-passe-long";

// Appends a number from 0 to 999999, for example "ana" becomes "ana48213". The generator is
// static, so it is seeded once and later calls go on along the same sequence. Display names are
// set apart from this, which lets the tests expect plain "Ana" or "Bob".
std::string unique(const std::string& stem) {
  static std::mt19937 rng{std::random_device{}()};
  return stem + std::to_string(rng() % 1000000);
}

// Walks the widget tree depth first, a parent before its children, and appends to `out` without
// clearing it. The labels therefore come in tree order, and a caller can take the last one with
// back().
void collectLabels(Gtk::Widget* top, std::vector<Gtk::Label*>& out) {
  if (auto* l = dynamic_cast<Gtk::Label*>(top); l && l->get_name() == "brelo-suggestion-name") out.push_back(l);
  if (auto* c = dynamic_cast<Gtk::Container*>(top))
    for (auto* child : c->get_children()) collectLabels(child, out);
}

// The newest event of the room that `accept` takes, none when there is none.
const matrix::Event* newest(MatrixService& s, const std::string& room,
                            const std::function<bool(const matrix::Event&)>& accept) {
  // A session knows a room once a sync has brought it. Until then this gives null, which the
  // polling callers read as "not yet".
  const matrix::Room* r = s.client().room(room);
  return r ? r->timeline().newest(accept) : nullptr;
}

// Each test makes its users first, then a room, then the window, because the model and the header
// are built from Ana's client and the room id. Bob and Albert have no widgets: what they see is
// read from their clients' timelines and typing lists.
class ComposerGui : public ::testing::Test {
 protected:
  // The display comes before any widget. The language is fixed to French because the tests compare
  // the shown texts word for word.
  void SetUp() override {
    testing::initDisplay();
    Langue::current().set("fr");
    ActiveTheme::apply(Brightness::light);
    devserver::Options options;
    options.registrationTokens = {kCode};
    server = devserver::Server::start(options);
  }
  // Goes from the users of an object to the object itself: the composer was built on the model,
  // and the model and the header on Ana's client, so all of them go before the services. The sync
  // loops stop before their clients are destroyed, pending main loop work is run after that, and
  // the server stops last.
  void TearDown() override {
    composer.reset();
    model.reset();
    header.reset();
    window.reset();
    for (auto& s : services) s->client().stopSync();
    services.clear();
    kit::runPending();
    server->stop();
  }

  // Registers a new account with stores that live in memory, and comes back once its own keys are
  // on the server and a first sync is done. The reference stays good while more users are added:
  // the vector may move its unique_ptrs, but the services they point to stay where they are.
  MatrixService& user(const std::string& stem, const std::string& displayName) {
    MatrixService::Options options;
    options.config = SessionConfig{server->baseUrl(), "localhost", "https://dl.example", "0.1.0"};
    options.cryptoStore = std::make_shared<matrix::crypto::MemoryCryptoStore>();
    options.pickleKey = std::string(32, 'k');
    services.push_back(MatrixService::createWith(std::make_unique<matrix::MemoryStore>(), std::move(options)));
    MatrixService& s = *services.back();
    runUntilDone(s.registerAccount(unique(stem), kPassword, kCode));
    runUntilDone(s.client().setDisplayName(displayName));
    EXPECT_TRUE(testing::ownKeysOnServer(*s.crypto()));
    // The first sync may be done already: wait for the loop to have run one, not for the next.
    EXPECT_TRUE(runUntil(
        [&] {
          // get_if gives null while the loop is in another state than running, so the wait simply
          // goes on then.
          const auto* running = std::get_if<matrix::SyncRunning>(&s.client().syncLoopState());
          return running && running->syncsDone >= 1;
        },
        20000));
    return s;
  }

  // Tests the condition before each wait, so one that already holds costs no sync. A 5 s wait that
  // times out is swallowed and tried again until 30 s have passed; a wait begun at 29 s can still
  // run to 34 s. `done` is called once more at the end, so it must bear being called repeatedly.
  // Other exceptions go through to the test.
  void syncUntil(MatrixService& s, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      try {
        runUntilDone(s.client().waitForNextSync(5s));
      } catch (const kit::TimeoutError&) {
      }
    }
    ASSERT_TRUE(done());
  }

  // Ana, Bob and Albert in an encrypted group that Ana made; Ana's composer and header in a
  // window of their own.
  void startGroup() {
    ana = &user("ana", "Ana");
    bob = &user("bob", "Bob");
    albert = &user("albert", "Albert");
    // Encryption is part of the room's initial state, so the room is encrypted before anyone
    // writes in it. The invitations need the user ids, which is why the accounts are registered
    // first.
    json body = {{"preset", "private_chat"},
                 {"name", "Les trois"},
                 {"invite", {bob->client().userId(), albert->client().userId()}},
                 {"initial_state", json::array({{{"type", "m.room.encryption"},
                                                 {"state_key", ""},
                                                 {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}})}};
    room = runUntilDone(ana->client().createRoom(body));
    // Each guest waits until the invitation has come by sync, then joins.
    for (MatrixService* s : {bob, albert}) {
      syncUntil(*s, [&] { return s->client().room(room) != nullptr; });
      runUntilDone(s->client().joinRoom(room));
    }
    // The joins reach Ana by sync too. The window waits for both, as the header is expected to
    // count three members as soon as the test begins.
    syncUntil(*ana, [&] {
      const matrix::Room* r = ana->client().room(room);
      return r && r->isEncrypted() && r->memberMembership(albert->client().userId()) == matrix::Membership::Join &&
             r->memberMembership(bob->client().userId()) == matrix::Membership::Join;
    });
    showWindow();
    // The model exists from showWindow() on, so this cannot come earlier. The mention suggestions
    // are drawn from the members loaded here.
    runUntilDone(model->loadMembers());
  }

  // Needs `ana` and `room` set, and the room known to Ana's client. The page is handed over to the
  // navigator, while the header and the composer stay owned by the fixture so that the tests can
  // reach them.
  void showWindow() {
    window = std::make_unique<Gtk::Window>();
    window->set_default_size(480, 640);
    layers = std::make_unique<kit::WindowLayers>();
    layers->attachTo(*window);
    model = std::make_unique<ComposerModel>(ana->client(), room);
    auto page = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
    header = std::make_unique<ChatHeader>(ana->client(), room, ChatHeader::Options{});
    composer = std::make_unique<ComposerView>(*model);
    // Takes the height left over, which keeps the header at the top and the composer at the foot.
    auto* spacer = Gtk::manage(new Gtk::Label());
    page->pack_start(*header, Gtk::PACK_SHRINK);
    page->pack_start(*spacer, Gtk::PACK_EXPAND_WIDGET);
    page->pack_start(*composer, Gtk::PACK_SHRINK);
    page->show_all();
    layers->navigator().setFirstPage(std::move(page));
    window->show_all();
    input = std::make_unique<testing::RealInput>(*window);
    // Has the header read the room again after each of Ana's syncs. The tests that wait with
    // syncUntil() for a new subtitle, such as typing or presence, rely on it.
    syncHandle = ana->client().syncDone.listen([this](const matrix::SyncChanges&) { header->refresh(); });
    // Real clicks need a widget that is on the screen, so wait until the field is mapped.
    ASSERT_TRUE(runUntil([&] { return composer->field().get_mapped(); }));
  }

  std::string fieldText() { return composer->field().get_buffer()->get_text(true); }

  // Types into the composer with real keys, after a real click into it.
  void typeInField(const std::string& text) {
    // The click gives the field the focus. Later key() and type() calls often come without a click
    // and count on the focus still being there.
    input->click(composer->field());
    input->type(text);
  }

  // The event Bob (or another) has of Ana's newest message, decrypted.
  const matrix::Event* received(MatrixService& s, const std::function<bool(const matrix::Event&)>& accept) {
    // Set by the condition below as a side effect, so the event that ended the wait is the one
    // returned. An event still encrypted has the type m.room.encrypted and does not match, so the
    // wait also covers the arrival of the key.
    const matrix::Event* found = nullptr;
    syncUntil(s, [&] {
      found = newest(s, room, [&](const matrix::Event& e) {
        return e.sender() == ana->client().userId() && e.type() == "m.room.message" && accept(e);
      });
      return found != nullptr;
    });
    return found;
  }

  // Declared first, hence destroyed last among the members, after the sessions that talk to it.
  std::unique_ptr<devserver::Server> server;
  std::vector<std::unique_ptr<MatrixService>> services;
  // These three point into `services`, which owns the sessions. They are null until a test or
  // startGroup() makes the user.
  MatrixService* ana = nullptr;
  MatrixService* bob = nullptr;
  MatrixService* albert = nullptr;
  std::string room;
  std::unique_ptr<Gtk::Window> window;
  std::unique_ptr<kit::WindowLayers> layers;
  std::unique_ptr<ChatHeader> header;
  std::unique_ptr<ComposerModel> model;
  std::unique_ptr<ComposerView> composer;
  std::unique_ptr<testing::RealInput> input;
  matrix::Subscription syncHandle;
};

// One long story whose steps build on each other: the first message sent here is the one edited
// near the end, and Bob's message is used for two replies. Moving a step changes what the later
// ones find.
TEST_F(ComposerGui, TypingSendingMentionsRepliesAndEditsReachTheOthers) {
  // A fatal assertion in a helper ends the helper alone. This wrapper ends the test as well,
  // before it uses a window or a room that was not made.
  ASSERT_NO_FATAL_FAILURE(startGroup());
  EXPECT_EQ(header->title().get_text(), "Les trois");
  EXPECT_TRUE(header->avatar().showsFlock());  // a group without a picture
  EXPECT_EQ(header->subtitle().get_text(), "3 membres sur ce perchoir");
  EXPECT_TRUE(header->sealedMascot().get_visible());
  EXPECT_FALSE(composer->sendButton().get_sensitive());
  EXPECT_TRUE(composer->hint().get_visible());
  EXPECT_EQ(composer->hint().get_text(), "Écrire une missive…");

  // Typing goes out as a notice; Bob sees it.
  typeInField("Salut");
  EXPECT_FALSE(composer->hint().get_visible());
  EXPECT_TRUE(composer->sendButton().get_sensitive());
  const std::string anaId = ana->client().userId();
  syncUntil(*bob, [&] {
    const auto& typing = bob->client().room(room)->typingUserIds();
    return std::find(typing.begin(), typing.end(), anaId) != typing.end();
  });
  // Shift+Enter is a line break; Enter sends, and the echo shows at once.
  input->key(GDK_KEY_Return, GDK_SHIFT_MASK);
  input->type("**Bob**");
  EXPECT_EQ(fieldText(), "Salut\n**Bob**");
  input->key(GDK_KEY_Return);
  // No wait between Enter and these checks: the field must be emptied and the echo be in the
  // timeline before any answer from the server.
  EXPECT_EQ(fieldText(), "");
  EXPECT_FALSE(composer->sendButton().get_sensitive());
  const matrix::Event* echo = newest(*ana, room, [](const matrix::Event& e) { return e.body() == "Salut\n**Bob**"; });
  ASSERT_NE(echo, nullptr);
  const matrix::Event* got = received(*bob, [](const matrix::Event& e) { return e.body() == "Salut\n**Bob**"; });
  // Without a mention, the typed text is read as Markdown: the line break becomes "<br />" with
  // the newline kept after it, and "**Bob**" becomes strong. The body keeps the text as typed.
  EXPECT_EQ(matrix::stringAt(got->content(), "formatted_body"), "Salut<br />\n<strong>Bob</strong>");
  syncUntil(*bob, [&] {
    const auto& typing = bob->client().room(room)->typingUserIds();
    return std::find(typing.begin(), typing.end(), anaId) == typing.end();
  });

  // Bob types: Ana's header says so.
  runUntilDone(bob->client().setTyping(room, true, 30000));
  syncUntil(*ana, [&] { return header->subtitle().get_text() == "Bob griffonne une missive…"; });
  // The mascot, visible at the start of the test, gives way while the subtitle tells who is
  // typing.
  EXPECT_FALSE(header->sealedMascot().get_visible());
  runUntilDone(bob->client().setTyping(room, false, 30000));

  // A mention picked with a click among the suggestions.
  typeInField("@al");
  // Ana herself is not offered, so of the three members "@al" leaves Albert alone: one row.
  ASSERT_TRUE(runUntil([&] { return composer->suggestionRows().size() == 1; }));
  std::vector<Gtk::Label*> labels;
  collectLabels(composer->suggestionRows()[0], labels);
  ASSERT_FALSE(labels.empty());
  EXPECT_EQ(labels.back()->get_text(), "@Albert");
  input->click(*composer->suggestionRows()[0]);
  // The pick replaces the typed "@al" with the full name and a space, and closes the list. The
  // next keys come without a click, so the pick must also leave the focus in the field.
  EXPECT_EQ(fieldText(), "@Albert ");
  EXPECT_TRUE(composer->suggestionRows().empty());
  input->type("<b>regarde</b> & vois");
  input->click(composer->sendButton());
  const std::string albertId = albert->client().userId();
  got = received(*albert, [](const matrix::Event& e) { return e.body() == "@Albert <b>regarde</b> & vois"; });
  EXPECT_EQ(got->content()["m.mentions"], json({{"user_ids", {albertId}}}));
  // With a mention, the name becomes a link to the user id and the rest is escaped: "<b>" turns
  // into "&lt;b&gt;" and "&" into "&amp;". Typed tags thus show as text and format nothing.
  EXPECT_EQ(matrix::stringAt(got->content(), "formatted_body"),
            "<a href=\"https://matrix.to/#/" + albertId + "\">@Albert</a> &lt;b&gt;regarde&lt;/b&gt; &amp; vois");

  // A reply to Bob's message, as the message actions start it.
  std::string bobsId = runUntilDone(bob->client().sendText(room, "Quelqu’un vient ?"));
  // Having the event is not enough, as it may still be undecrypted. The body is compared too,
  // because the reply bar is to show that text.
  syncUntil(*ana, [&] {
    const auto* e = ana->client().room(room)->timeline().find(bobsId);
    return e && e->body() == "Quelqu’un vient ?";
  });
  model->startReply(*ana->client().room(room)->timeline().find(bobsId));
  ASSERT_TRUE(composer->replyBar().get_visible());
  EXPECT_EQ(composer->replyTitle().get_text(), "Réponse à Bob");
  EXPECT_EQ(composer->replySubtitle().get_text(), "Quelqu’un vient ?");
  typeInField("moi");
  input->key(GDK_KEY_KP_Enter);
  EXPECT_FALSE(composer->replyBar().get_visible());
  // The body of a reply may begin with a quoted fallback of the original, so the comparison leaves
  // that part out.
  got = received(*bob, [](const matrix::Event& e) { return e.bodyWithoutReplyFallback() == "moi"; });
  EXPECT_EQ(got->inReplyTo(), bobsId);

  // An edit of Ana's first message: the field holds it, the banner shows, Enter rewrites it.
  const matrix::Event* first = newest(*ana, room, [&](const matrix::Event& e) {
    return e.sender() == anaId && e.body() == "Salut\n**Bob**" && e.eventId().rfind("$", 0) == 0;
  });
  ASSERT_NE(first, nullptr);
  // The id is copied so that the event can be looked up afresh after the syncs that follow,
  // instead of keeping a pointer into the timeline.
  std::string firstId = first->eventId();
  model->startEdit(*first);
  EXPECT_TRUE(composer->editBanner().get_visible());
  EXPECT_EQ(fieldText(), "Salut\n**Bob**");
  input->click(composer->field());
  // Select all first, so that the typing replaces the old text; otherwise the new words would be
  // added to it.
  input->key(GDK_KEY_a, GDK_CONTROL_MASK);
  input->type("Salut tout le monde");
  input->key(GDK_KEY_Return);
  EXPECT_FALSE(composer->editBanner().get_visible());
  // The edit is an event of its own and the original keeps its id. displayEvent() gives the
  // version to show for it, and that is where the new text is looked for.
  syncUntil(*bob, [&] {
    const auto* original = bob->client().room(room)->timeline().find(firstId);
    return original && bob->client().room(room)->timeline().displayEvent(*original).body() == "Salut tout le monde";
  });

  // The close buttons: a reply dropped, an edit left with its text gone.
  model->startReply(*ana->client().room(room)->timeline().find(bobsId));
  input->click(composer->replyClose());
  EXPECT_FALSE(composer->replyBar().get_visible());
  model->startEdit(*ana->client().room(room)->timeline().find(firstId));
  input->click(composer->editClose());
  EXPECT_FALSE(composer->editBanner().get_visible());
  EXPECT_EQ(fieldText(), "");
}

// A send the server refuses: the failure at the foot of the screen, the field free, the echo in
// error; sent again, it reaches Bob.
TEST_F(ComposerGui, ARefusedSendIsShownAndItsEchoSentAgain) {
  ASSERT_NO_FATAL_FAILURE(startGroup());
  // Just one PUT to the send endpoint is refused. The count of 1 lets the later resend through,
  // and the other requests are not touched.
  server->injectFault({.endpoint = "rooms/{roomId}/send/{eventType}/{txnId}",
                       .method = "PUT",
                       .kind = devserver::Fault::Kind::Error,
                       .status = 403,
                       .errcode = "M_FORBIDDEN",
                       .count = 1});
  typeInField("pas cette fois");
  input->key(GDK_KEY_Return);
  ASSERT_TRUE(runUntil([&] { return !layers->navigator().snackBar().currentText().empty(); }, 15000));
  // rfind from position 0 tests for a prefix. What follows is the reason of the failure, which is
  // not pinned down here.
  EXPECT_EQ(layers->navigator().snackBar().currentText().rfind("Ça n’a pas marché : ", 0), 0u);
  EXPECT_EQ(fieldText(), "");
  const matrix::Event* echo = newest(*ana, room, [](const matrix::Event& e) { return e.body() == "pas cette fois"; });
  ASSERT_NE(echo, nullptr);
  EXPECT_EQ(echo->status(), matrix::SendStatus::Error);
  // A refused message has no event id from the server, so its echo is named by its transaction id.
  runUntilDone(ana->client().resend(room, echo->transactionId()));
  received(*bob, [](const matrix::Event& e) { return e.body() == "pas cette fois"; });
}

// Blanks send nothing; a room I only am invited to cannot be written in.
TEST_F(ComposerGui, BlanksAndRoomsNotJoinedSendNothing) {
  // startGroup() is not used here, since Ana must be invited without having joined when the window
  // is built.
  ana = &user("ana", "Ana");
  bob = &user("bob", "Bob");
  json body = {{"preset", "private_chat"}, {"name", "Invitation"}, {"invite", {ana->client().userId()}}};
  room = runUntilDone(bob->client().createRoom(body));
  syncUntil(*ana, [&] { return ana->client().room(room) != nullptr; });
  ASSERT_NO_FATAL_FAILURE(showWindow());
  EXPECT_EQ(composer->hint().get_text(), "Perche-toi d'abord sur ce perchoir");
  EXPECT_FALSE(composer->field().get_sensitive());
  EXPECT_FALSE(composer->emojiButton().get_sensitive());
  EXPECT_FALSE(composer->sendButton().get_sensitive());

  runUntilDone(ana->client().joinRoom(room));
  syncUntil(*ana, [&] { return ana->client().room(room)->membership() == matrix::Membership::Join; });
  // Tells the composer to read the membership again. The checks that follow do not wait, so the
  // field must be usable as soon as this returns.
  model->notifyListeners();
  EXPECT_TRUE(composer->field().get_sensitive());
  typeInField("   ");
  input->key(GDK_KEY_Return);
  EXPECT_FALSE(composer->sendButton().get_sensitive());
  EXPECT_EQ(fieldText(), "   ");
  // Enter on blanks must not leave a local echo either, not just send nothing to the server.
  EXPECT_EQ(newest(*ana, room, [](const matrix::Event& e) { return e.isLocalEcho(); }), nullptr);
}

// A direct chat: the partner's avatar and name, and under them the partner's presence as it
// changes; the sealed mascot leads it in an encrypted chat.
TEST_F(ComposerGui, ADirectChatTellsThePartnersPresence) {
  ana = &user("ana", "Ana");
  bob = &user("bob", "Bob");
  json encryption = json::array(
      {{{"type", "m.room.encryption"}, {"state_key", ""}, {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}});
  room = runUntilDone(ana->client().startDirectChat(bob->client().userId(), encryption));
  syncUntil(*bob, [&] { return bob->client().room(room) != nullptr; });
  runUntilDone(bob->client().joinRoom(room));
  // The direct mark, the encryption and Bob's join need not come in the same sync, so all three
  // are awaited before the header is built.
  syncUntil(*ana, [&] {
    const matrix::Room* r = ana->client().room(room);
    return r && r->isDirect() && r->isEncrypted() &&
           r->memberMembership(bob->client().userId()) == matrix::Membership::Join;
  });
  ASSERT_NO_FATAL_FAILURE(showWindow());
  // The room was given no name, so the title and the initial come from the partner.
  EXPECT_EQ(header->title().get_text(), "Bob");
  EXPECT_EQ(header->avatar().initial(), "B");
  EXPECT_FALSE(header->avatar().showsFlock());
  runUntilDone(bob->client().setPresence("online"));
  syncUntil(*ana, [&] { return header->subtitle().get_text() == "En ligne"; });
  EXPECT_TRUE(header->sealedMascot().get_visible());
  EXPECT_TRUE(model->suggestions().empty());  // no mentions offered in a direct chat
}

TEST(SealedBannerGui, LaterHidesItAndRequestAsksAgain) {
  testing::initDisplay();
  Langue::current().set("fr");
  Gtk::Window window;
  kit::WindowLayers layers;
  layers.attachTo(window);
  int requests = 0;
  auto page = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
  // The callback counts the requests, which tells one click from several.
  auto* banner = Gtk::manage(new SealedBanner([&] { ++requests; }));
  page->pack_start(*banner, Gtk::PACK_SHRINK);
  page->show_all();
  layers.navigator().setFirstPage(std::move(page));
  window.set_default_size(480, 300);
  window.show_all();
  testing::RealInput input(window);
  // show_all() was called above, yet the banner stays hidden as long as there is nothing sealed to
  // tell.
  EXPECT_FALSE(banner->get_visible());
  banner->setCount(1);
  EXPECT_TRUE(banner->get_visible());
  EXPECT_EQ(banner->text().get_text().rfind("1 missive scellée : sa clé", 0), 0u);
  input.click(banner->requestButton());
  EXPECT_EQ(requests, 1);
  EXPECT_EQ(layers.navigator().snackBar().currentText(),
            "Demande envoyée à tes autres appareils et à la sauvegarde des clés.");
  banner->setCount(0);  // the keys came: it leaves by itself
  EXPECT_FALSE(banner->get_visible());
  // A count of 0 hides the banner but does not close it: with 2 it comes back. After the "later"
  // button, a count of 3 no longer brings it back.
  banner->setCount(2);
  input.click(banner->laterButton());
  EXPECT_FALSE(banner->get_visible());
  banner->setCount(3);  // closed for the screen's life
  EXPECT_FALSE(banner->get_visible());
}

// A folder dropped with two files hands on the two files only; the panel shows while dragging
// and names the room; without membership nothing is taken.
TEST(FileDropAreaGui, FilesGoOnFoldersStay) {
  testing::initDisplay();
  Langue::current().set("fr");
  // mkdtemp writes the real name over the X's, so this must be a writable array and not a pointer
  // to a literal.
  char tmpl[] = "/tmp/brelo-drop-gui-XXXXXX";
  std::filesystem::path dir = mkdtemp(tmpl);
  std::ofstream(dir / "a.txt") << "a";
  std::ofstream(dir / "b.png") << "b";
  std::filesystem::create_directory(dir / "dossier");
  // Makes the file URIs a drop carries. GLib allocates the string, so it is copied first and then
  // freed.
  auto uri = [](const std::filesystem::path& p) {
    gchar* u = g_filename_to_uri(p.c_str(), nullptr, nullptr);
    std::string s = u;
    g_free(u);
    return s;
  };
  // One entry for each call of the callback, so its size tells how many drops were handed on.
  std::vector<std::vector<std::string>> handed;
  Gtk::Window window;
  FileDropArea area("Les trois", [&](std::vector<std::string> files) { handed.push_back(std::move(files)); });
  Gtk::Label content("fil");
  area.add(content);
  window.add(area);
  window.show_all();
  EXPECT_FALSE(area.panel().get_visible());
  area.dragEntered();
  EXPECT_FALSE(area.panel().get_visible());  // not accepting yet
  area.setAccepting(true);
  area.dragEntered();
  EXPECT_TRUE(area.panel().get_visible());
  EXPECT_EQ(area.panelText().get_text(), "Lâche ici pour l’envoyer à Les trois");
  area.dragLeft();
  EXPECT_FALSE(area.panel().get_visible());
  area.dragEntered();
  // The folder comes first on purpose: it must be skipped without stopping the files after it.
  // These are handed on in their order, as paths and no longer as URIs.
  area.dropped({uri(dir / "dossier"), uri(dir / "a.txt"), uri(dir / "b.png")});
  EXPECT_FALSE(area.dragging());
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0], (std::vector<std::string>{(dir / "a.txt").string(), (dir / "b.png").string()}));
  area.dropped({uri(dir / "dossier")});  // nothing to send: nothing handed on
  area.setAccepting(false);
  area.dropped({uri(dir / "a.txt")});
  // Still the one entry of the first drop, which covers both drops above: the folder alone, and
  // the file dropped while nothing is accepted.
  EXPECT_EQ(handed.size(), 1u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace brelo
