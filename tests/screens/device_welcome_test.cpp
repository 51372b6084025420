// The new-device welcome under a display, with real clicks, against the in-process homeserver.
// The new device is an independent client with its own crypto (matrix-js-sdk with its Rust
// crypto under Node, tests/matrix/jsinterop/welcome_peer.mjs) logged in as the same user; our
// session, connected to the account's identity, is the old device whose listener opens the
// screen. Also: a request from another user opens nothing, the texts of every ending, and the
// theme's colours on each screen shown, an emoji comparison in both themes (written as review
// shots under <build>/welcome-shots).
#include <gtest/gtest.h>
#include <gtkmm.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

#include "../matrix/crypto/own_keys.h"
#include "../matrix/peer_process.h"
#include "devserver.h"
#include "kit/clock.h"
#include "kit/navigator.h"
#include "l10n/langue.h"
#include "login_ui.h"
#include "matrix/crypto/crypto_session.h"
#include "matrix/crypto/crypto_store.h"
#include "matrix/crypto/sas.h"
#include "matrix/crypto/verification.h"
#include "matrix/store.h"
#include "screens/device_welcome_screen.h"
#include "screens/qr_scan_screen.h"
#include "matrix/crypto/qr_verification.h"
#include "services/session/matrix_service.h"
#include "theme/pelsot_theme.h"
#include "theme_colours.h"

namespace brelo {
namespace {

using kit::runUntil;
using nlohmann::json;
const char* kCode = "sesame-du-nid";
const char* kPassword = "mot-de-passe-solide";

std::string unique(const std::string& stem) {
  static std::mt19937 rng{std::random_device{}()};
  return stem + std::to_string(rng() % 1000000);
}

// Every label text under `widget`.
void collectTexts(Gtk::Widget& widget, std::vector<std::string>& out) {
  if (auto* label = dynamic_cast<Gtk::Label*>(&widget)) out.push_back(label->get_text());
  if (auto* container = dynamic_cast<Gtk::Container*>(&widget))
    for (auto* child : container->get_children()) collectTexts(*child, out);
}
bool shows(Gtk::Widget& widget, const std::string& text) {
  std::vector<std::string> texts;
  collectTexts(widget, texts);
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

std::unique_ptr<MatrixService> encryptedSession(const std::string& baseUrl) {
  MatrixService::Options options;
  options.config = SessionConfig{baseUrl, "localhost", "https://dl.example", "0.1.0"};
  options.cryptoStore = std::make_shared<matrix::crypto::MemoryCryptoStore>();
  options.pickleKey = std::string(32, 'k');
  return MatrixService::createWith(std::make_unique<matrix::MemoryStore>(), std::move(options));
}

class DeviceWelcomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::initDisplay();
    // The toolkit's criticals of this test, printed as usual and counted.
    _criticals = g_log_set_handler(
        "Gtk", GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL),
        [](const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer data) {
          ++*static_cast<int*>(data);
          g_log_default_handler(domain, level, message, nullptr);
        },
        &criticals);
    Langue::current().set("fr");
    ActiveTheme::apply(Brightness::light);
    devserver::Options options;
    options.registrationTokens = {kCode};
    server = devserver::Server::start(options);
    session = encryptedSession(server->baseUrl());
    user = unique("lou");
    kit::runUntilDone(session->registerAccount(user, kPassword, kCode));
    ASSERT_NE(session->verifications(), nullptr);
    window = std::make_unique<Gtk::Window>();
    window->set_default_size(520, 860);
    // The first page holds what the security screen's button stands for: the caller of the
    // welcome on a new device.
    auto first = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
    caller = Gtk::manage(new Gtk::Button("Ouvrir mon compte depuis un autre appareil (QR code)"));
    first->pack_start(*caller, false, false);
    navigator = Gtk::manage(new kit::Navigator(std::move(first)));
    window->add(*navigator);
    window->show_all();
    input = std::make_unique<testing::RealInput>(*window);
    listener = DeviceWelcomeScreen::listen(*session, [this] { return navigator; });
  }
  void TearDown() override {
    listener.reset();
    window.reset();
    others.clear();
    session.reset();
    kit::runPending();
    server->stop();
    g_log_remove_handler("Gtk", _criticals);
    // Screens that end, flows that end and a window that closes leave the toolkit no fault.
    EXPECT_EQ(criticals, 0);
  }
  int criticals = 0;
  guint _criticals = 0;

  // This device holds the account's identity: it is the old device.
  void makeIdentity() {
    kit::runUntilDone(session->createRecoveryKey());
    ASSERT_TRUE(kit::runUntilDone(session->cryptoState()).connected);
  }

  // Whether the screen, once its pending rebuild is done, shows that text.
  bool showing(const std::string& text) {
    input->frame();
    return screen() && shows(*screen(), text);
  }
  // Waits until the screen shows `text`. The flow's state moves when the other side's message is
  // read, the screen only once our answer to it has gone out: what is on screen is waited for.
  bool comesUp(const std::string& text, int limitMs = 30000) {
    return runUntil([&] { return showing(text); }, limitMs);
  }
  // What the top page shows, for failure messages.
  std::string shown() {
    std::vector<std::string> texts;
    if (navigator->topPage()) collectTexts(*navigator->topPage(), texts);
    std::string all = screen() ? "welcome screen:" : "another page:";
    for (const auto& t : texts) all += " «" + t + "»";
    return all;
  }
  DeviceWelcomeScreen* screen() { return dynamic_cast<DeviceWelcomeScreen*>(navigator->topPage()); }
  bool at(WelcomeState state) { return screen() && screen()->model().state() == state && !screen()->model().busy(); }
  // A real click on the button of that text. The button is waited for: the screen catches up
  // with the flow's state only once our answer has gone out. It may rebuild at any moment (the
  // other device's messages arrive meanwhile): the button is found and its place read with no
  // main loop turn in between.
  void click(const std::string& text) {
    Gtk::Button* b = nullptr;
    const gint64 end = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
    do {
      input->frame();
      b = screen() ? screen()->button(text) : nullptr;
    } while (!(b && b->get_mapped() && b->is_sensitive()) && g_get_monotonic_time() < end);
    ASSERT_NE(b, nullptr) << text << " — " << shown();
    ASSERT_TRUE(b->get_mapped() && b->is_sensitive()) << text << " — " << shown();
    int x = 0, y = 0;
    ASSERT_TRUE(b->translate_coordinates(*window, b->get_allocated_width() / 2, b->get_allocated_height() / 2, x, y));
    GdkWindow* w = window->get_window()->gobj();
    const int want = testing::buttonReleases() + 1;
    gdk_test_simulate_button(w, x, y, 1, GdkModifierType(0), GDK_BUTTON_PRESS);
    gdk_test_simulate_button(w, x, y, 1, GdkModifierType(0), GDK_BUTTON_RELEASE);
    input->settle();
    ASSERT_TRUE(runUntil([&] { return testing::buttonReleases() >= want; }, 3000)) << text;
  }

  std::string peerFolder() {
    const char* source = std::getenv("BRELO_SOURCE_DIR");
    return source ? std::string(source) + "/tests/matrix/jsinterop" : "";
  }
  void startPeer(test::PeerProcess& peer, const std::string& mode) {
    ASSERT_TRUE(std::filesystem::exists(peerFolder() + "/node_modules/matrix-js-sdk"))
        << "the peer's packages are missing: run scripts/setup (npm ci in tests/matrix/jsinterop)";
    peer.start("cd " + test::shellQuoted(peerFolder()) + " && /usr/bin/node welcome_peer.mjs " +
               test::shellQuoted(server->baseUrl()) + " " + test::shellQuoted(user) + " " + kPassword + " " +
               test::shellQuoted(session->client().deviceId()) + " " + mode);
  }
  json peerResult(test::PeerProcess& peer) {
    EXPECT_TRUE(runUntil([&] { return peer.done.load(); }, 120000)) << peer.soFar();
    json result;
    std::istringstream lines(peer.soFar());
    for (std::string line; std::getline(lines, line);)
      if (!line.empty() && line.front() == '{') result = json::parse(line, nullptr, false);
    return result;
  }

  // The screen takes the theme's colours; its drawing is written as a review shot.
  void shoot(const std::string& name) {
    input->frame();
    input->frame();  // the emoji rows settle on the first allocation
    ASSERT_NE(screen(), nullptr);
    testing::expectThemeColours(*screen(), ActiveTheme::scheme(), name);
    testing::writeShot(*screen(), "welcome-shots", name);
  }

  std::unique_ptr<devserver::Server> server;
  std::unique_ptr<MatrixService> session;
  std::vector<std::unique_ptr<MatrixService>> others;
  std::string user;
  std::unique_ptr<Gtk::Window> window;
  kit::Navigator* navigator = nullptr;
  Gtk::Button* caller = nullptr;
  std::unique_ptr<testing::RealInput> input;
  std::unique_ptr<DeviceWelcomeScreen::Listener> listener;
};

// The whole welcome by emoji: the request opens the screen by itself, "C’est moi, accueillir",
// the same seven emoji on both sides, "Ce sont les mêmes", the done view, "Terminé". The new
// device ends verified here, signed by our self-signing key.
TEST_F(DeviceWelcomeTest, ANewDeviceIsWelcomedByEmojiWithRealClicks) {
  makeIdentity();
  test::PeerProcess peer;
  startPeer(peer, "confirm");
  ASSERT_TRUE(runUntil([&] { return at(WelcomeState::acceptRequest); }, 60000)) << peer.soFar();
  EXPECT_TRUE(showing("Accueillir un nouveau téléphone"));
  EXPECT_TRUE(showing("Un nouveau téléphone frappe à la porte"));
  EXPECT_TRUE(showing("« Portable de test » demande à recevoir les clés de tes missives scellées. Accepte "
                               "seulement si c’est bien toi qui viens de te connecter sur un autre téléphone."));
  shoot("demande-clair");
  click("C’est moi, accueillir");
  ASSERT_TRUE(runUntil([&] { return at(WelcomeState::compareEmojis); }, 60000)) << peer.soFar();
  auto emoji = screen()->model().verification().emoji();
  ASSERT_TRUE(emoji);
  std::vector<std::string> names;
  // The flow reaches the emoji before the screen is rebuilt to show them: they are waited for.
  for (int i : *emoji) {
    names.push_back(matrix::crypto::sasEmojiTable()[i].name);
    EXPECT_TRUE(comesUp(matrix::crypto::sasEmojiTable()[i].emoji)) << i << " — " << shown();
    // Named in the interface's language.
    EXPECT_TRUE(showing(matrix::crypto::sasEmojiTable()[i].nameFr)) << i << " — " << shown();
  }
  for (Brightness b : {Brightness::light, Brightness::dark}) {
    ActiveTheme::apply(b);
    ASSERT_TRUE(runUntil([&] { return ActiveTheme::scheme() == pelsotScheme(b); }));
    screen()->rebuild();  // widgets made in this theme, as a screen opened in it has
    shoot(std::string("emojis-") + (b == Brightness::light ? "clair" : "sombre"));
  }
  ActiveTheme::apply(Brightness::light);
  click("Ce sont les mêmes");
  ASSERT_TRUE(runUntil([&] { return screen() && screen()->model().showsDoneView(); }, 60000)) << peer.soFar();
  EXPECT_TRUE(comesUp("Nouveau téléphone accueilli ✔")) << shown();
  EXPECT_TRUE(showing("Ton nouveau téléphone peut maintenant lire tes missives scellées."));
  shoot("accueilli-clair");
  click("Terminé");
  ASSERT_TRUE(runUntil([&] { return navigator->pageCount() == 1; }, 5000));

  json result = peerResult(peer);
  ASSERT_TRUE(result.is_object()) << peer.soFar();
  EXPECT_EQ(result["phase"], 6) << peer.soFar();
  EXPECT_TRUE(result["verified"].get<bool>()) << peer.soFar();
  EXPECT_EQ(result["emoji"].get<std::vector<std::string>>(), names);
  // Here: the new device is verified.
  bool verified = false;
  for (const auto& d : session->crypto()->machine().devicesOf(session->client().userId()))
    if (d.deviceId != session->client().deviceId()) verified = d.verified;
  EXPECT_TRUE(verified);
}

// The new device's side: our session has no identity yet and the independent client, which made
// the account's identity, is the old device. "Ouvrir mon compte depuis un autre appareil" asks
// every other device; the old one accepts, we choose the emoji, both confirm, and the keys it
// hands over make this device connected: "Bienvenue dans Brelo !", then "Terminé" answers true.
TEST_F(DeviceWelcomeTest, ThisNewDeviceIsWelcomedByTheOldOne) {
  ASSERT_TRUE(std::filesystem::exists(peerFolder() + "/node_modules/matrix-js-sdk"));
  char folderTemplate[] = "/tmp/brelo-welcome-XXXXXX";
  ASSERT_NE(mkdtemp(folderTemplate), nullptr);
  const std::filesystem::path exchange = folderTemplate;
  json config = {{"baseUrl", server->baseUrl()}, {"user", user},        {"password", kPassword},
                 {"ourUser", session->client().userId()},             {"ourDevice", session->client().deviceId()},
                 {"bootstrap", true},          {"method", "sas"},     {"starter", "us"},
                 {"exchange", exchange.string()}, {"stayUntilEnd", true}};
  test::PeerProcess peer;
  // However the test ends, the peer is told to end before its process is waited for.
  struct TellEnd {
    std::filesystem::path file;
    ~TellEnd() { std::ofstream(file) << "end"; }
  } tellEnd{exchange / "end"};
  peer.start("cd " + test::shellQuoted(peerFolder()) + " && /usr/bin/node verify_peer.mjs " +
             test::shellQuoted(config.dump()));
  ASSERT_TRUE(runUntil([&] { return std::filesystem::exists(exchange / "peer-up") || peer.done; }, 90000))
      << peer.soFar();
  ASSERT_FALSE(peer.done) << peer.soFar();
  auto state = kit::runUntilDone(session->cryptoState());
  EXPECT_TRUE(state.initialized);
  EXPECT_FALSE(state.connected);

  ASSERT_TRUE(runUntil([&] { return caller->get_mapped(); }, 5000));
  std::optional<bool> answer;
  kit::spawn([&]() -> kit::Task<void> { answer = co_await DeviceWelcomeScreen::askWelcome(*caller, *session); });

  ASSERT_TRUE(runUntil([&] { return screen() != nullptr; }, 30000)) << peer.soFar();
  // Whether this is the new device is read once the screen is open; the title follows.
  ASSERT_TRUE(runUntil([&] { return screen()->model().newDeviceKnown(); }, 10000));
  EXPECT_TRUE(screen()->model().isNewDevice());
  input->frame();
  EXPECT_TRUE(showing("Accueil par l’ancien téléphone"));
  ASSERT_TRUE(runUntil([&] { return at(WelcomeState::choose); }, 60000)) << peer.soFar();
  EXPECT_TRUE(showing("Les deux téléphones se reconnaissent"));
  EXPECT_NE(screen()->qrView(), nullptr);  // the old device can scan
  EXPECT_NE(screen()->button("Scanner le code de l’autre téléphone"), nullptr);
  shoot("choix-clair");
  click("Pas de caméra ? Comparer des émojis");
  ASSERT_TRUE(runUntil([&] { return at(WelcomeState::compareEmojis); }, 60000)) << peer.soFar();
  click("Ce sont les mêmes");
  ASSERT_TRUE(runUntil([&] { return screen() && screen()->model().showsDoneView(); }, 90000)) << peer.soFar();
  EXPECT_TRUE(screen()->model().keysReady());
  EXPECT_TRUE(showing("Bienvenue dans Brelo !"));
  shoot("bienvenue-clair");
  click("Terminé");
  ASSERT_TRUE(runUntil([&] { return answer.has_value(); }, 5000));
  EXPECT_EQ(answer, std::optional<bool>(true));
  EXPECT_TRUE(kit::runUntilDone(session->cryptoState()).connected);

  std::ofstream(exchange / "end") << "end";
  json result = peerResult(peer);
  ASSERT_TRUE(result.is_object()) << peer.soFar();
  EXPECT_TRUE(result["deviceVerified"].get<bool>()) << peer.soFar();
  std::filesystem::remove_all(exchange);
}

// A picture of a QR code (the modules 4 pixels each with the quiet zone), as RGB.
Glib::RefPtr<Gdk::Pixbuf> qrPicture(const std::string& bytes) {
  int size = 0;
  auto grey = matrix::crypto::renderQrImage(matrix::crypto::drawQrCode(bytes), 4, size);
  auto picture = Gdk::Pixbuf::create(Gdk::COLORSPACE_RGB, false, 8, size, size);
  guint8* pixels = picture->get_pixels();
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x)
      for (int c = 0; c < 3; ++c) pixels[y * picture->get_rowstride() + x * 3 + c] = grey[y * size + x];
  return picture;
}

std::string fromHex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

// The QR way with real clicks: the independent client, a new device, asks us and shows its code;
// on our screen "Scanner le code de l’autre téléphone" opens the scanner page, whose "Coller
// l’image du code" reads a picture of that code from the clipboard; "Code reconnu" shows until the
// other device confirms, then the done view.
TEST_F(DeviceWelcomeTest, TheOtherDevicesCodeIsScannedFromAPicture) {
  makeIdentity();
  char folderTemplate[] = "/tmp/brelo-welcome-XXXXXX";
  ASSERT_NE(mkdtemp(folderTemplate), nullptr);
  const std::filesystem::path exchange = folderTemplate;
  json config = {{"baseUrl", server->baseUrl()},  {"user", user},       {"password", kPassword},
                 {"ourUser", session->client().userId()}, {"ourDevice", session->client().deviceId()},
                 {"initiate", true},              {"method", "qr-show"}, {"exchange", exchange.string()}};
  ASSERT_TRUE(std::filesystem::exists(peerFolder() + "/node_modules/matrix-js-sdk"));
  test::PeerProcess peer;
  peer.start("cd " + test::shellQuoted(peerFolder()) + " && /usr/bin/node verify_peer.mjs " +
             test::shellQuoted(config.dump()));
  ASSERT_TRUE(runUntil([&] { return at(WelcomeState::acceptRequest); }, 60000)) << peer.soFar();
  click("C’est moi, accueillir");
  ASSERT_TRUE(runUntil([&] { return at(WelcomeState::choose); }, 60000)) << peer.soFar();
  ASSERT_TRUE(runUntil([&] { return std::filesystem::exists(exchange / "peer-qr") || peer.done; }, 60000))
      << peer.soFar();
  std::ifstream in(exchange / "peer-qr");
  const std::string code = fromHex(std::string(std::istreambuf_iterator<char>(in), {}));
  ASSERT_EQ(code.substr(0, 6), "MATRIX");
  Gtk::Clipboard::get()->set_image(qrPicture(code));

  DeviceWelcomeScreen* welcome = screen();
  click("Scanner le code de l’autre téléphone");
  QrScanScreen* scanner = nullptr;
  ASSERT_TRUE(runUntil([&] { return (scanner = dynamic_cast<QrScanScreen*>(navigator->topPage())); }, 5000));
  input->frame();
  EXPECT_TRUE(shows(*scanner, "Scanne le code de l’autre téléphone"));
  EXPECT_TRUE(shows(*scanner, "Aucune caméra sur ce téléphone."));
  ASSERT_TRUE(scanner->pasteButton());
  input->click(*scanner->pasteButton());
  ASSERT_TRUE(runUntil([&] { return screen() == welcome; }, 10000));
  ASSERT_TRUE(runUntil([&] { return screen()->model().showsDoneView(); }, 60000))
      << static_cast<int>(screen()->model().state()) << peer.soFar();
  EXPECT_TRUE(comesUp("Nouveau téléphone accueilli ✔")) << shown();
  click("Terminé");

  json result = peerResult(peer);
  ASSERT_TRUE(result.is_object()) << peer.soFar();
  EXPECT_TRUE(result["cancelCode"].is_null()) << peer.soFar();
  EXPECT_TRUE(result["deviceVerified"].get<bool>()) << peer.soFar();
  std::filesystem::remove_all(exchange);
}

// The other way: the new device scans the code our screen shows (read back from the screen's
// modules); "Code scanné" asks whether it says "Code reconnu"; "Oui" ends it.
TEST_F(DeviceWelcomeTest, OurCodeIsScannedAndConfirmed) {
  makeIdentity();
  char folderTemplate[] = "/tmp/brelo-welcome-XXXXXX";
  ASSERT_NE(mkdtemp(folderTemplate), nullptr);
  const std::filesystem::path exchange = folderTemplate;
  json config = {{"baseUrl", server->baseUrl()},  {"user", user},       {"password", kPassword},
                 {"ourUser", session->client().userId()}, {"ourDevice", session->client().deviceId()},
                 {"initiate", true},              {"method", "qr-scan"}, {"exchange", exchange.string()}};
  ASSERT_TRUE(std::filesystem::exists(peerFolder() + "/node_modules/matrix-js-sdk"));
  test::PeerProcess peer;
  peer.start("cd " + test::shellQuoted(peerFolder()) + " && /usr/bin/node verify_peer.mjs " +
             test::shellQuoted(config.dump()));
  ASSERT_TRUE(runUntil([&] { return at(WelcomeState::acceptRequest); }, 60000)) << peer.soFar();
  click("C’est moi, accueillir");
  ASSERT_TRUE(runUntil([&] { return at(WelcomeState::choose); }, 60000)) << peer.soFar();
  input->frame();
  ASSERT_NE(screen()->qrView(), nullptr);
  int size = 0;
  auto image = matrix::crypto::renderQrImage(screen()->qrView()->modules(), 4, size);
  auto bytes = matrix::crypto::readQrCode(image, size, size);
  ASSERT_TRUE(bytes);
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : *bytes) hex += std::string{digits[c >> 4], digits[c & 15]};
  std::ofstream(exchange / "our-qr.part") << hex;
  std::filesystem::rename(exchange / "our-qr.part", exchange / "our-qr");

  ASSERT_TRUE(runUntil([&] { return at(WelcomeState::confirmScan); }, 60000)) << peer.soFar();
  EXPECT_TRUE(comesUp("L’autre téléphone vient de scanner ton code. Affiche-t-il « Code reconnu » ?")) << shown();
  click("Oui");
  ASSERT_TRUE(runUntil([&] { return screen() && screen()->model().showsDoneView(); }, 60000)) << peer.soFar();
  ASSERT_TRUE(comesUp("Nouveau téléphone accueilli ✔")) << shown();
  click("Terminé");
  json result = peerResult(peer);
  ASSERT_TRUE(result.is_object()) << peer.soFar();
  EXPECT_TRUE(result["cancelCode"].is_null()) << peer.soFar();
  std::filesystem::remove_all(exchange);
}

// The scanner page alone: a picture of a verification code closes it with the code's bytes; a
// picture without one, another QR code, a file that is no picture, a missing file, a picture
// too large to read whole, a BMP whose header asks for gigabytes and a picture in a format
// outside the common ones each leave it open with its text.
TEST_F(DeviceWelcomeTest, TheScannerPageReadsOnlyVerificationCodes) {
  char folderTemplate[] = "/tmp/brelo-scan-XXXXXX";
  ASSERT_NE(mkdtemp(folderTemplate), nullptr);
  const std::filesystem::path folder = folderTemplate;
  const std::string code = std::string("MATRIX\x02\x02\x00\x04", 10) + "flow" + std::string(64, 'k') + "secret-of-16-by";
  qrPicture(code)->save((folder / "code.png").string(), "png");
  qrPicture("https://example.org/not-a-verification")->save((folder / "other.png").string(), "png");
  auto blank = Gdk::Pixbuf::create(Gdk::COLORSPACE_RGB, false, 8, 5000, 4200);
  blank->fill(0xffffffff);
  blank->save((folder / "large.png").string(), "png");
  std::ofstream(folder / "text.png") << "not a picture";
  // A 70-byte BMP whose palette field would make the reader allocate gigabytes, and a picture
  // in a format outside the common ones.
  std::string bomb = "BM";
  auto le = [&bomb](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) bomb.push_back(char((v >> (8 * i)) & 0xff));
  };
  for (std::uint32_t v : {70u, 0u, 54u, 40u, 2u, 2u}) le(v, 4);
  le(1, 2), le(24, 2);
  for (std::uint32_t v : {0u, 16u, 2835u, 2835u, 0x10000000u, 0u}) le(v, 4);
  bomb += std::string(16, '\xff');
  std::ofstream(folder / "bomb.bmp", std::ios::binary) << bomb;
  std::ofstream(folder / "code.xpm") << "/* XPM */\nstatic char *x[] = {\"1 1 1 1\", \"a c #ff0000\", \"a\"};\n";

  for (const char* name : {"other.png", "text.png", "missing.png", "large.png", "bomb.bmp", "code.xpm"}) {
    SCOPED_TRACE(name);
    auto result = navigator->push<std::string>(std::make_unique<QrScanScreen>());
    auto* page = dynamic_cast<QrScanScreen*>(navigator->topPage());
    ASSERT_NE(page, nullptr);
    kit::runUntilDone(page->scanFile((folder / name).string()));
    EXPECT_EQ(page->error(), std::optional<std::string>("Aucun code de vérification dans cette image."));
    EXPECT_FALSE(page->accepted());
    EXPECT_EQ(navigator->pageCount(), 2u);
    navigator->pop();
    EXPECT_EQ(kit::runUntilDone(std::move(result)), std::nullopt);
  }
  auto result = navigator->push<std::string>(std::make_unique<QrScanScreen>());
  auto* page = dynamic_cast<QrScanScreen*>(navigator->topPage());
  kit::runUntilDone(page->scanFile((folder / "code.png").string()));
  EXPECT_EQ(kit::runUntilDone(std::move(result)), std::optional<std::string>(code));
  std::filesystem::remove_all(folder);
}

// Endings shown with their texts: we say the emoji differ; the other device says so; we close
// the screen before answering (the other device is told m.user).
TEST_F(DeviceWelcomeTest, MismatchesAndCancellationsEndWithTheirTexts) {
  const std::string mismatch = "Les codes ne correspondent pas. Par prudence, rien n’a été transmis.";
  struct Case {
    const char* name;
    const char* peerMode;
    std::function<void()> act;  // from the request shown
    const char* theirCode;
  };
  const Case cases[] = {
      {"we see different emoji", "confirm",
       [&] {
         click("C’est moi, accueillir");
         ASSERT_TRUE(runUntil([&] { return at(WelcomeState::compareEmojis); }, 60000));
         click("Ils sont différents");
         ASSERT_TRUE(runUntil([&] { return at(WelcomeState::cancelled); }, 10000));
         EXPECT_TRUE(showing("Accueil interrompu"));
         EXPECT_TRUE(showing(mismatch));
         click("Fermer");
       },
       "m.mismatched_sas"},
      {"they see different emoji", "mismatch",
       [&] {
         click("C’est moi, accueillir");
         ASSERT_TRUE(runUntil([&] { return at(WelcomeState::cancelled); }, 60000))
             << static_cast<int>(screen()->model().state());
         EXPECT_TRUE(showing(mismatch));
         click("Fermer");
       },
       "m.mismatched_sas"},
      {"we refuse", "confirm", [&] { click("Ce n’est pas moi, refuser"); }, "m.user"},
      {"we close the screen", "confirm", [&] { navigator->maybePop(); }, "m.user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::PeerProcess peer;
    startPeer(peer, c.peerMode);
    ASSERT_TRUE(runUntil([&] { return at(WelcomeState::acceptRequest); }, 60000)) << peer.soFar();
    c.act();
    ASSERT_TRUE(runUntil([&] { return navigator->pageCount() == 1; }, 10000));
    json result = peerResult(peer);
    ASSERT_TRUE(result.is_object()) << peer.soFar();
    EXPECT_EQ(result["phase"], 5) << peer.soFar();
    EXPECT_EQ(result["cancelCode"], c.theirCode) << peer.soFar();
    EXPECT_FALSE(result["verified"].get<bool>());
  }
}

// Requests between our own clients: one from another user (in a room they share) opens nothing;
// one from another device of the user opens the screen.
TEST_F(DeviceWelcomeTest, OnlyRequestsFromTheUsersOwnDevicesOpenTheScreen) {
  auto stranger = encryptedSession(server->baseUrl());
  kit::runUntilDone(stranger->registerAccount(unique("ivo"), kPassword, kCode));
  json body = {{"preset", "private_chat"}, {"invite", {session->client().userId()}}};
  const auto roomId = kit::runUntilDone(stranger->client().createRoom(body));
  kit::runUntilDone(session->client().joinRoom(roomId));
  ASSERT_TRUE(runUntil([&] { return stranger->client().room(roomId) && session->client().room(roomId); }, 20000));
  const auto foreign = kit::runUntilDone(stranger->verifications()->requestInRoom(roomId, session->client().userId()));
  ASSERT_TRUE(runUntil([&] { return session->verifications()->flow(foreign) != nullptr; }, 20000));
  kit::runPending();
  EXPECT_EQ(navigator->pageCount(), 1u);

  auto second = encryptedSession(server->baseUrl());
  kit::runUntilDone(second->login(user, kPassword));
  ASSERT_TRUE(runUntil([&] { return second->crypto() != nullptr; }, 5000));
  ASSERT_TRUE(testing::ownKeysOnServer(*second->crypto()));
  const auto own = kit::runUntilDone(
      second->verifications()->requestToDevice(session->client().userId(), session->client().deviceId()));
  ASSERT_TRUE(runUntil([&] { return at(WelcomeState::acceptRequest); }, 20000));
  EXPECT_EQ(navigator->pageCount(), 2u);
  others.push_back(std::move(stranger));
  others.push_back(std::move(second));
  (void)own;
}

// A verification the test drives, for the endings the homeserver cannot produce quickly.
class FixedVerification : public WelcomeVerification {
 public:
  explicit FixedVerification(WelcomeState s, std::string code = {}) : current(s), code(std::move(code)) {}
  WelcomeState current;
  std::string code;
  WelcomeState state() override { return current; }
  std::vector<std::string> possibleMethods() override { return {"m.sas.v1"}; }
  std::optional<std::vector<std::vector<bool>>> qrCode() override { return std::nullopt; }
  std::optional<std::array<int, 7>> emoji() override { return std::nullopt; }
  std::string otherDeviceId() override { return "AUTRE"; }
  std::string cancelCode() override { return code; }
  int setUpdateCallback(std::function<void()>) override { return 1; }
  void removeUpdateCallback(int) override {}
  kit::Task<void> accept() override { co_return; }
  kit::Task<void> reject() override { co_return; }
  kit::Task<void> continueWith(std::string, std::optional<std::string>) override { co_return; }
  kit::Task<void> acceptSas() override { co_return; }
  kit::Task<void> rejectSas() override { co_return; }
  kit::Task<void> acceptQrScanConfirmation() override { co_return; }
  kit::Task<void> skipSecretStorage() override { co_return; }
  kit::Task<void> cancel(std::string) override { co_return; }
};

// The new device recognised the old one, but the keys never come: after 45 polls the screen says
// so and offers "Réessayer", which waits again (on a fake clock).
TEST_F(DeviceWelcomeTest, KeysThatNeverArriveLeaveTheRetry) {
  kit::FakeClock clock;
  kit::ClockOverride useIt(clock);
  WelcomeServices services;
  int reads = 0;
  services.identityState = [&]() -> kit::Task<WelcomeServices::IdentityState> {
    ++reads;
    co_return WelcomeServices::IdentityState{false, true};
  };
  auto result = navigator->push<bool>(
      std::make_unique<DeviceWelcomeScreen>(std::make_shared<FixedVerification>(WelcomeState::done), services));
  ASSERT_TRUE(runUntil([&] { return showing("L’ancien téléphone confie les clés de tes missives…"); }, 5000));
  EXPECT_TRUE(showing("Accueil par l’ancien téléphone"));
  EXPECT_TRUE(showing("Téléphones reconnus ✔"));
  clock.advance(std::chrono::seconds(90));
  ASSERT_TRUE(runUntil([&] {
    return showing("Les clés ne sont pas arrivées. Garde Brelo ouvert sur l’autre appareil, puis réessaie, ou "
                   "utilise ta clé de récupération.");
  }, 5000));
  EXPECT_EQ(reads, 1 + 45);
  click("Réessayer");
  ASSERT_TRUE(runUntil([&] { return showing("L’ancien téléphone confie les clés de tes missives…"); }, 5000));
  clock.advance(std::chrono::seconds(90));
  ASSERT_TRUE(runUntil([&] { return screen()->button("Réessayer") != nullptr; }, 5000));
  EXPECT_EQ(reads, 1 + 90);
  navigator->maybePop();
  EXPECT_EQ(kit::runUntilDone(std::move(result)), std::nullopt);
}

TEST_F(DeviceWelcomeTest, EveryCancelCodeShowsItsText) {
  const std::pair<const char*, const char*> cases[] = {
      {"m.timeout", "Trop long : recommence depuis le nouveau téléphone."},
      {"m.key_mismatch", "Les codes ne correspondent pas. Par prudence, rien n’a été transmis."},
      {"m.accepted", "Un autre de tes appareils s’en est occupé."},
      {"m.user", "L’un des deux téléphones a annulé."},
      {"m.unknown_method", "La reconnaissance n’a pas abouti. Recommence depuis le nouveau téléphone."},
  };
  WelcomeServices services;
  services.identityState = []() -> kit::Task<WelcomeServices::IdentityState> { co_return WelcomeServices::IdentityState{true, true}; };
  for (const auto& [code, text] : cases) {
    auto result = navigator->push<bool>(std::make_unique<DeviceWelcomeScreen>(
        std::make_shared<FixedVerification>(WelcomeState::cancelled, code), services));
    ASSERT_TRUE(runUntil([&] { return showing(text); }, 5000)) << code;
    click("Fermer");
    EXPECT_EQ(kit::runUntilDone(std::move(result)), std::optional<bool>(false));
  }
}

}  // namespace
}  // namespace brelo
