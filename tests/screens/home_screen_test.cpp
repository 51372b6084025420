// The home screen on a real display against the in-process homeserver, with real clicks: the
// start-up chain and its banners, the reminders after four seconds, and the room list of a
// scripted account (special rooms, invitations, direct chats, favourites, badges, avatars and
// presence changing live, an emoji-only message), with review shots of the busy home.
#include <gtest/gtest.h>
#include <gtkmm.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <random>

#include "devserver.h"
#include "kit/clock.h"
#include "kit/main_loop.h"
#include "kit/navigator.h"
#include "kit/virtual_list.h"
#include "kit/window_layers.h"
#include "l10n/langue.h"
#include "matrix/client.h"
#include "matrix/crypto/crypto_session.h"
#include "matrix/crypto/crypto_store.h"
#include "matrix/store.h"
#include "screens/home_room_list.h"
#include "screens/home_screen.h"
#include "login_ui.h"
#include "theme_colours.h"
#include "services/session/matrix_service.h"
#include "theme/pelsot_theme.h"
#include "views/emoji_text.h"
#include "views/mxc_avatar.h"
#include "views/pelsot_icon.h"
#include "views/presence_builder.h"

namespace brelo {
namespace {

using kit::runUntil;
using kit::runUntilDone;
using nlohmann::json;
using namespace std::chrono_literals;

const char* kCode = "code-du-perchoir";

std::string unique(const std::string& stem) {
  static std::mt19937 rng{std::random_device{}()};
  return stem + std::to_string(rng() % 1000000);
}

std::string png(double r, double g, double b) {
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_RGB24, 96, 96);
  auto cr = Cairo::Context::create(surface);
  cr->set_source_rgb(r, g, b);
  cr->paint();
  std::string out;
  surface->write_to_png_stream([&](const unsigned char* data, unsigned int length) {
    out.append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
  });
  return out;
}

// Every widget under `top` (mapped ones only) that `match` accepts.
void collect(Gtk::Widget* top, const std::function<bool(Gtk::Widget&)>& match, std::vector<Gtk::Widget*>& out) {
  if (!top || !top->get_mapped()) return;
  if (match(*top)) out.push_back(top);
  if (auto* c = dynamic_cast<Gtk::Container*>(top))
    for (auto* child : c->get_children()) collect(child, match, out);
}
Gtk::Label* findLabel(Gtk::Widget* top, const std::string& text) {
  std::vector<Gtk::Widget*> found;
  collect(top, [&](Gtk::Widget& w) {
    auto* label = dynamic_cast<Gtk::Label*>(&w);
    return label && label->get_text() == text;
  }, found);
  return found.empty() ? nullptr : static_cast<Gtk::Label*>(found.front());
}
Gtk::Widget* findNamed(Gtk::Widget* top, const std::string& name) {
  std::vector<Gtk::Widget*> found;
  collect(top, [&](Gtk::Widget& w) { return w.get_name() == name; }, found);
  return found.empty() ? nullptr : found.front();
}

class HomeScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::initDisplay();
    Langue::current().set("fr");
    ActiveTheme::apply(Brightness::light);
    devserver::Options options;
    options.registrationTokens = {kCode};
    options.createServerRooms = true;  // the village and the claims room
    server = devserver::Server::start(options);
    MatrixService::Options sessionOptions;
    sessionOptions.config = SessionConfig{server->baseUrl(), "localhost", "https://dl.example", "0.1.0"};
    session = MatrixService::createWith(std::make_unique<matrix::MemoryStore>(), sessionOptions);
    runUntilDone(session->registerAccount(unique("rose"), "mot-de-passe-long", kCode));
    window = std::make_unique<Gtk::Window>();
    window->set_default_size(480, 900);
    input = std::make_unique<testing::RealInput>(*window);
  }
  void TearDown() override {
    layers.reset();
    window.reset();
    others.clear();
    session.reset();
    kit::runPending();
    server->stop();
  }

  // The home screen with these services, as the first page of a window.
  RoomsScreen& showHome(HomeServices services) {
    auto screen = std::make_unique<RoomsScreen>(*session, std::move(services), &clock);
    RoomsScreen* raw = screen.get();
    layers = std::make_unique<kit::WindowLayers>(std::move(screen));
    layers->attachTo(*window);
    window->show_all();
    EXPECT_TRUE(runUntil([&] { return raw->get_mapped(); }));
    return *raw;
  }
  kit::Navigator& nav() { return layers->navigator(); }
  Gtk::Widget* top() { return nav().topPage(); }

  matrix::Client& otherUser(const std::string& stem) {
    others.push_back(std::make_unique<matrix::Client>(std::make_unique<matrix::MemoryStore>()));
    matrix::Client& c = *others.back();
    runUntilDone(c.checkHomeserver(server->baseUrl()));
    runUntilDone(c.registerAccount(unique(stem), "mot-de-passe-long", kCode));
    return c;
  }
  // The row widget of the room `title`, or null.
  Gtk::Widget* rowOf(const std::string& title) {
    Gtk::Widget* label = findLabel(top(), title);
    for (Gtk::Widget* w = label; w; w = w->get_parent())
      if (w->get_name() == "brelo-room-tile") return w;
    return nullptr;
  }
  std::vector<std::string> titles(RoomsScreen& home) {
    std::vector<std::string> out;
    for (const RoomRow& row : home.roomList().view().rows) out.push_back(row.title);
    return out;
  }
  void shoot(const std::string& stem) {
    const char* build = g_getenv("BRELO_BUILD_DIR");
    std::filesystem::path folder = std::filesystem::path(build ? build : ".") / "home-shots";
    std::filesystem::create_directories(folder);
    for (Brightness b : {Brightness::light, Brightness::dark}) {
      ActiveTheme::apply(b);
      ASSERT_TRUE(runUntil([&] { return ActiveTheme::scheme() == pelsotScheme(b); }));
      input->frame();
      Gtk::Widget* page = top();
      auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, page->get_allocated_width(),
                                                 page->get_allocated_height());
      auto cr = Cairo::Context::create(surface);
      gtk_widget_draw(GTK_WIDGET(page->gobj()), cr->cobj());
      const auto file = folder / (stem + (b == Brightness::light ? "-clair" : "-sombre") + ".png");
      surface->write_to_png(file.string());
      testing::expectThemeColours(*page, pelsotScheme(b), file.filename().string());
    }
    ActiveTheme::apply(Brightness::light);
  }

  kit::FakeClock clock;
  std::unique_ptr<devserver::Server> server;
  std::unique_ptr<MatrixService> session;
  std::vector<std::unique_ptr<matrix::Client>> others;
  std::unique_ptr<Gtk::Window> window;
  std::unique_ptr<kit::WindowLayers> layers;
  std::unique_ptr<testing::RealInput> input;
};

// A page that closes with true on its button.
class StandInPage : public Gtk::Box {
 public:
  explicit StandInPage(const std::string& name) {
    set_name(name);
    button.set_label("Fermer");
    button.signal_clicked().connect([this] { kit::Navigator::of(*this)->pop(true); });
    pack_start(button, Gtk::PACK_SHRINK);
    show_all();
  }
  Gtk::Button button;
};

TEST_F(HomeScreenTest, TheStartUpChainItsBannersAndTheReminders) {
  int pushCalls = 0;
  std::vector<std::pair<bool, bool>> securityOpened;  // (mandatory, check mode)
  bool remindDue = true;
  int remindAsked = 0;
  HomeServices services;
  services.ensurePushRegistered = [&]() -> kit::Task<void> {
    ++pushCalls;
    throw std::runtime_error("relais injoignable");  // logged only
    co_return;
  };
  services.checkUpdateQuietly = []() -> kit::Task<std::optional<AppRelease>> {
    AppRelease release;
    release.version = "9.9.9";
    co_return release;
  };
  services.lastFoundRelease = [] {
    AppRelease release;
    release.version = "9.9.10";
    return std::optional<AppRelease>(release);
  };
  services.updateScreen = [] { return std::make_unique<StandInPage>("mise-a-jour"); };
  services.openSecurity = [&](kit::Navigator& nav, bool mandatory, bool checkMode) -> kit::Task<void> {
    securityOpened.emplace_back(mandatory, checkMode);
    co_await nav.push<bool>(std::make_unique<StandInPage>("securite"));
  };
  services.shouldRemindKey = [&]() -> kit::Task<bool> {
    ++remindAsked;
    co_return remindDue;
  };
  std::vector<std::string> backupSteps;
  services.shouldRemindBackup = [&]() -> kit::Task<bool> {
    backupSteps.push_back("asked");
    co_return true;
  };
  services.markBackupReminded = [&]() -> kit::Task<void> {
    backupSteps.push_back("noted");
    co_return;
  };
  services.keptCount = [] { return std::size_t(12); };
  services.backupScreen = [] { return std::make_unique<StandInPage>("sauvegarde"); };
  RoomsScreen& home = showHome(std::move(services));

  // The chain: push registration tried once, the special rooms made, the update found.
  ASSERT_TRUE(runUntil([&] { return home.startupChainDone(); }, 30000));
  EXPECT_EQ(pushCalls, 1);
  // This session has no encryption: the check fails, which counts as not sealed and forces no
  // screen; the seal banner shows.
  EXPECT_EQ(home.cryptoConnected(), std::optional<bool>(false));
  EXPECT_TRUE(securityOpened.empty());
  ASSERT_TRUE(runUntil([&] {
    return home.ownProfile() &&
           findLabel(top(), "Scelle tes missives : configure le chiffrement pour lire tes messages.") &&
           findLabel(top(), "🕊️ La version 9.9.9 de Brelo est arrivée !");
  }));
  // The nest first with its own title and line, the claims room with its megaphone; the village
  // never.
  ASSERT_TRUE(runUntil([&] { return home.roomList().view().rows.size() == 2; }, 15000));
  EXPECT_EQ(titles(home)[0], "Nid personnel 🪺");
  EXPECT_EQ(home.roomList().view().rows[0].subtitle, "Tes notes, rien que pour toi");
  EXPECT_TRUE(home.roomList().view().rows[1].claims);
  ASSERT_TRUE(runUntil([&] { return findLabel(top(), "Nid personnel 🪺") != nullptr; }));

  // "Sceller" opens the security screen (not mandatory); its closing checks again.
  input->click(*findNamed(top(), "brelo-seal-now"));
  ASSERT_TRUE(runUntil([&] { return top()->get_name() == "securite"; }));
  EXPECT_EQ(securityOpened, (std::vector<std::pair<bool, bool>>{{false, false}}));
  input->click(static_cast<StandInPage*>(top())->button);
  ASSERT_TRUE(runUntil([&] { return top() == &home && home.cryptoChecks() == 2; }));
  // Back on the home, the focus does not land on the user id (shown all selected).
  auto* user = dynamic_cast<Gtk::Label*>(findNamed(top(), "brelo-home-user"));
  ASSERT_NE(user, nullptr);
  input->frame();
  int start = 0, end = 0;
  EXPECT_FALSE(user->is_focus());
  EXPECT_FALSE(user->get_selection_bounds(start, end));

  // "Mettre à jour" opens the update screen; closed, the banner offers what the service found.
  input->click(*findNamed(top(), "brelo-update-now"));
  ASSERT_TRUE(runUntil([&] { return top()->get_name() == "mise-a-jour"; }));
  input->click(static_cast<StandInPage*>(top())->button);
  ASSERT_TRUE(runUntil([&] { return findLabel(top(), "🕊️ La version 9.9.10 de Brelo est arrivée !") != nullptr; }));
  // "Plus tard" hides it for the life of this state.
  input->click(*findNamed(top(), "brelo-update-later"));
  ASSERT_TRUE(runUntil([&] { return findNamed(top(), "brelo-update-banner") == nullptr; }));
  EXPECT_FALSE(home.releaseOnOffer());

  // The reminders wait four seconds; the key reminder's "Vérifier" opens the check mode.
  EXPECT_EQ(remindAsked, 0);
  clock.advance(3900ms);
  kit::runPending();
  EXPECT_EQ(remindAsked, 0);
  clock.advance(100ms);
  ASSERT_TRUE(runUntil([&] { return findLabel(layers.get(), "Ta clé de récupération 🔑") != nullptr; }));
  EXPECT_EQ(remindAsked, 1);
  input->click(*findNamed(layers.get(), "brelo-key-reminder-check"));
  ASSERT_TRUE(runUntil([&] { return top()->get_name() == "securite"; }));
  EXPECT_EQ(securityOpened.back(), (std::pair<bool, bool>{false, true}));
  EXPECT_TRUE(backupSteps.empty());
  input->click(static_cast<StandInPage*>(top())->button);

  // Then the backup reminder, noted before it shows; "Sauvegarder" opens the backup page.
  ASSERT_TRUE(runUntil([&] { return findLabel(layers.get(), "Penser à la sauvegarde 📦") != nullptr; }));
  EXPECT_EQ(backupSteps, (std::vector<std::string>{"asked", "noted"}));
  EXPECT_TRUE(findLabel(layers.get(),
                        "Tu gardes 12 pièces jointes sur ce téléphone, et ta dernière sauvegarde date de plus d’un "
                        "mois. En cas de perte du téléphone, ils seraient perdus."));
  EXPECT_FALSE(home.remindersDone());
  input->click(*findNamed(layers.get(), "brelo-backup-reminder-save"));
  ASSERT_TRUE(runUntil([&] { return top()->get_name() == "sauvegarde"; }));
  input->click(static_cast<StandInPage*>(top())->button);
  ASSERT_TRUE(runUntil([&] { return home.remindersDone(); }));

  // Back never leaves the home.
  EXPECT_FALSE(home.willPop());
}

TEST_F(HomeScreenTest, TheListOfAScriptedAccount) {
  HomeServices services;
  std::vector<std::string> opened;
  services.openRoom = [&](kit::Navigator&, const std::string& roomId) { opened.push_back(roomId); };
  RoomsScreen& home = showHome(std::move(services));
  matrix::Client& me = session->client();
  ASSERT_TRUE(runUntil([&] { return home.startupChainDone() && home.roomList().view().rows.size() == 2; }, 30000));

  matrix::Client& cam = otherUser("cam");
  runUntilDone(cam.setDisplayName("Camille"));
  // Cam's picture, a direct chat with us, and a group with its picture.
  const std::string camPicture = runUntilDone(cam.upload(png(1, 0, 0), "image/png", "cam.png")).contentUri;
  const std::string groupPicture = runUntilDone(cam.upload(png(0, 0, 1), "image/png", "groupe.png")).contentUri;
  const std::string direct = runUntilDone(cam.startDirectChat(me.userId()));
  json group = {{"name", "Les copains"}, {"preset", "private_chat"}, {"invite", {me.userId()}},
                {"initial_state", json::array({{{"type", "m.room.avatar"}, {"state_key", ""},
                                                {"content", {{"url", groupPicture}}}}})}};
  const std::string copains = runUntilDone(cam.createRoom(group));
  const std::string invitation =
      runUntilDone(cam.createRoom(json{{"name", "Chez Cam"}, {"preset", "private_chat"}, {"invite", {me.userId()}}}));
  // Our own rooms: a favourite and a low-priority one.
  const std::string favourite = runUntilDone(me.createRoom(json{{"name", "Favori"}, {"preset", "private_chat"}}));
  const std::string archive = runUntilDone(me.createRoom(json{{"name", "Vieux papiers"}, {"preset", "private_chat"}}));
  runUntilDone(me.addTag(favourite, "m.favourite"));
  runUntilDone(me.addTag(archive, "m.lowpriority"));
  ASSERT_TRUE(runUntil([&] { return me.room(direct) && me.room(copains) && me.room(invitation); }, 15000));
  runUntilDone(me.joinRoom(direct));
  runUntilDone(me.setDirect(direct, cam.userId()));
  runUntilDone(me.joinRoom(copains));
  runUntilDone(me.sendText(favourite, "liste des courses"));
  runUntilDone(me.sendText(archive, "rien de neuf"));
  runUntilDone(cam.setPresence("online"));
  runUntilDone(cam.sendText(direct, "Coucou !"));
  // Three messages we have not read, the last one only emoji (the flag of Texas among them).
  runUntilDone(cam.sendText(copains, "On part à quelle heure ?"));
  runUntilDone(cam.sendText(copains, "Vite !"));
  const std::string emojiOnly = "🤠" + std::string(kTexasFlagSequence);
  runUntilDone(cam.sendText(copains, emojiOnly));

  // The order: the nest, the invitation, the favourite, then by time, the low-priority last;
  // the village is not listed.
  const std::vector<std::string> expected = {"Nid personnel 🪺", "Chez Cam", "Favori", "Les copains", "Camille",
                                             "#reclamations", "Vieux papiers"};
  ASSERT_TRUE(runUntil([&] {
    auto t = titles(home);
    return t.size() == expected.size() && home.roomList().view().rows[3].badge == 3 &&
           home.roomList().view().rows[4].subtitle == "Coucou !";
  }, 20000)) << ::testing::PrintToString(titles(home));
  auto shown = titles(home);
  EXPECT_EQ(shown[0], expected[0]);
  EXPECT_EQ(shown[1], expected[1]);
  EXPECT_EQ(shown[2], expected[2]);
  EXPECT_EQ(shown.back(), expected.back());
  const auto& rows = home.roomList().view().rows;
  EXPECT_TRUE(rows[1].invitation && rows[1].bold);
  EXPECT_EQ(rows[1].subtitle, "Un contact t’invite à rejoindre son perchoir");
  EXPECT_EQ(rows[3].title, "Les copains");
  EXPECT_TRUE(rows[3].bold);
  EXPECT_EQ(rows[3].subtitle, "Camille : " + emojiOnly);
  EXPECT_EQ(rows[4].title, "Camille");  // a direct chat: the partner's name, the preview alone
  EXPECT_EQ(rows[4].partner, std::optional<std::string>(cam.userId()));
  input->frame();

  // The emoji-only preview draws the flag; the badge reads 3.
  Gtk::Widget* copainsRow = rowOf("Les copains");
  ASSERT_NE(copainsRow, nullptr);
  std::vector<Gtk::Widget*> emojiTexts;
  collect(copainsRow, [](Gtk::Widget& w) { return dynamic_cast<EmojiText*>(&w) != nullptr; }, emojiTexts);
  ASSERT_EQ(emojiTexts.size(), 1u);
  auto* preview = static_cast<EmojiText*>(emojiTexts[0]);
  ASSERT_TRUE(preview->showsRichText());
  // Laid out at the row's width once the list has placed the bound row.
  EXPECT_TRUE(runUntil([&] {
    input->frame();
    return preview->richText()->layout().placeholders().size() == 1u;
  }, 5000));
  EXPECT_NE(findLabel(copainsRow, "3"), nullptr);
  // Its picture is the group's, fetched at 80 px.
  std::vector<Gtk::Widget*> avatars;
  collect(copainsRow, [](Gtk::Widget& w) { return dynamic_cast<MxcAvatar*>(&w) != nullptr; }, avatars);
  ASSERT_EQ(avatars.size(), 1u);
  EXPECT_TRUE(runUntil([&] { return static_cast<MxcAvatar*>(avatars[0])->showsPicture(); }, 10000));
  // The nest and the claims room have the mascot.
  std::vector<Gtk::Widget*> mascots;
  collect(rowOf("Nid personnel 🪺"), [](Gtk::Widget& w) { return dynamic_cast<PelsotIcon*>(&w) != nullptr; }, mascots);
  EXPECT_EQ(mascots.size(), 1u);

  // The direct chat: Cam's dot is lit while Cam is online, and goes out live.
  auto camAvatar = [&]() -> MxcAvatar* {
    Gtk::Widget* row = rowOf("Camille");
    std::vector<Gtk::Widget*> found;
    collect(row, [](Gtk::Widget& w) { return dynamic_cast<MxcAvatar*>(&w) != nullptr; }, found);
    return found.empty() ? nullptr : static_cast<MxcAvatar*>(found.front());
  };
  ASSERT_TRUE(runUntil([&] { return camAvatar() && camAvatar()->online(); }, 15000));
  runUntilDone(cam.setPresence("offline"));
  ASSERT_TRUE(runUntil([&] { return camAvatar() && !camAvatar()->online(); }, 15000));
  runUntilDone(cam.setPresence("online"));
  ASSERT_TRUE(runUntil([&] { return camAvatar() && camAvatar()->online(); }, 15000));

  // Cam changes the group's picture: the row follows.
  const std::string newPicture = runUntilDone(cam.upload(png(0, 1, 0), "image/png", "vert.png")).contentUri;
  runUntilDone(cam.sendState(copains, "m.room.avatar", "", json{{"url", newPicture}}));
  ASSERT_TRUE(runUntil([&] {
    auto& r = home.roomList().view().rows;
    for (const auto& row : r)
      if (row.roomId == copains) return row.avatarUrl == newPicture;
    return false;
  }, 15000));

  shoot("accueil-complet");

  // A click on a row opens its room; on an invitation's row nothing happens, and "Se percher"
  // joins.
  input->click(*rowOf("Favori"));
  ASSERT_EQ(opened, std::vector<std::string>{favourite});
  input->click(*findLabel(rowOf("Chez Cam"), "Un contact t’invite à rejoindre son perchoir"));
  EXPECT_EQ(opened.size(), 1u);
  std::vector<Gtk::Widget*> joins;
  collect(rowOf("Chez Cam"), [](Gtk::Widget& w) { return w.get_name() == "brelo-room-join"; }, joins);
  ASSERT_EQ(joins.size(), 1u);
  input->click(*joins[0]);
  ASSERT_TRUE(runUntil([&] {
    const matrix::Room* room = me.room(invitation);
    if (!room || room->membership() != matrix::Membership::Join) return false;
    for (const auto& row : home.roomList().view().rows)
      if (row.roomId == invitation) return !row.invitation;
    return false;
  }, 15000));
}

// The first sync of an account brings all its rooms in one answer: the list is rebuilt once for
// it, not once per room.
TEST_F(HomeScreenTest, ASyncOfManyRoomsRebuildsTheListOnce) {
  matrix::Client& cam = otherUser("cam");
  constexpr std::size_t kRooms = 12;
  for (std::size_t i = 0; i < kRooms; ++i) {
    const std::string room =
        runUntilDone(cam.createRoom(json{{"name", "Salon " + std::to_string(i)}, {"preset", "private_chat"}}));
    runUntilDone(cam.sendText(room, "message " + std::to_string(i)));
  }
  MatrixService::Options options;
  options.config = SessionConfig{server->baseUrl(), "localhost", "https://dl.example", "0.1.0"};
  auto second = MatrixService::createWith(std::make_unique<matrix::MemoryStore>(), options);
  {
    HomeRoomList list(*second);
    std::size_t syncs = 0;
    auto counted = second->client().syncDone.listen([&](const matrix::SyncChanges&) { ++syncs; });
    const std::size_t before = list.rebuilds();
    runUntilDone(second->login(cam.userId(), "mot-de-passe-long"));
    ASSERT_TRUE(runUntil([&] { return list.view().rows.size() >= kRooms; }, 30000));
    kit::runPending();
    EXPECT_GE(syncs, 1u);
    EXPECT_LE(list.rebuilds() - before, syncs) << "at most one rebuild per sync";
  }
  second.reset();
  kit::runPending();
}

TEST_F(HomeScreenTest, AHiddenNestIsNeverListedAndAnEmptyListSaysSo) {
  HomeServices services;
  RoomsScreen& home = showHome(std::move(services));
  ASSERT_TRUE(runUntil([&] { return home.startupChainDone() && home.roomList().view().rows.size() == 2; }, 30000));
  // Out of the claims room, and the nest hidden: the empty list.
  const std::string claims = home.roomList().view().rows[1].roomId;
  runUntilDone(session->client().leaveRoom(claims));
  runUntilDone(session->setNestHidden(true));
  ASSERT_TRUE(runUntil([&] { return findLabel(top(), "Aucune conversation pour l’instant") != nullptr; }, 15000));
  EXPECT_NE(findLabel(top(), "Lance ta première discussion avec le bouton en bas !"), nullptr);
  EXPECT_EQ(home.roomList().view().state, RoomListView::State::Empty);
}

}  // namespace
}  // namespace brelo

namespace brelo {
namespace {

// An encrypted session on a device without the account's keys: the first check opens the
// mandatory security screen once; closed, the check runs again and the seal banner shows; later
// checks (the seal banner's) never force it again.
TEST_F(HomeScreenTest, TheFirstCheckForcesTheSecurityScreenOnce) {
  MatrixService::Options options;
  options.config = SessionConfig{server->baseUrl(), "localhost", "https://dl.example", "0.1.0"};
  options.cryptoStore = std::make_shared<matrix::crypto::MemoryCryptoStore>();
  options.pickleKey = std::string(32, 'k');
  session = MatrixService::createWith(std::make_unique<matrix::MemoryStore>(), std::move(options));
  runUntilDone(session->registerAccount(unique("iris"), "mot-de-passe-long", kCode));
  runUntilDone(session->client().waitForNextSync(10s));

  std::vector<std::pair<bool, bool>> opened;
  HomeServices services;
  services.openSecurity = [&](kit::Navigator& nav, bool mandatory, bool checkMode) -> kit::Task<void> {
    opened.emplace_back(mandatory, checkMode);
    co_await nav.push<bool>(std::make_unique<StandInPage>("securite"));
  };
  RoomsScreen& home = showHome(std::move(services));
  ASSERT_TRUE(runUntil([&] { return top()->get_name() == "securite"; }, 20000));
  EXPECT_EQ(opened, (std::vector<std::pair<bool, bool>>{{true, false}}));
  EXPECT_EQ(home.cryptoConnected(), std::optional<bool>(false));
  input->click(static_cast<StandInPage*>(top())->button);
  // Checked again (and the own profile in), so no rebuild replaces the banner under the click.
  ASSERT_TRUE(runUntil([&] {
    return top() == &home && home.cryptoChecks() == 2 && home.ownProfile() && findNamed(top(), "brelo-seal-now");
  }, 20000));
  // The banner's "Sceller" opens it again, not mandatory; closed, nothing is forced.
  input->click(*findNamed(top(), "brelo-seal-now"));
  ASSERT_TRUE(runUntil([&] { return top()->get_name() == "securite"; }));
  input->click(static_cast<StandInPage*>(top())->button);
  ASSERT_TRUE(runUntil([&] { return top() == &home && home.cryptoChecks() == 3; }, 20000));
  runUntil([] { return false; }, 200);
  EXPECT_EQ(opened, (std::vector<std::pair<bool, bool>>{{true, false}, {false, false}}));
  EXPECT_EQ(top(), &home);
}

}  // namespace
}  // namespace brelo
