// Avatars and presence on a real display against the in-process homeserver: one thumbnail
// fetch per address and size, the fallback for a missing picture and a new try later, the
// flock and the online dot, and presence followed live.
#include <gtest/gtest.h>
#include <gtkmm.h>
#include <nlohmann/json.hpp>

#include <random>

#include "../kit/ui_support.h"

// Set before any suite starts GTK (real clicks need core events).
[[maybe_unused]] static const bool kCoreEvents = g_setenv("GDK_CORE_DEVICE_EVENTS", "1", TRUE);
#include "devserver.h"
#include "kit/main_loop.h"
#include "matrix/client.h"
#include "theme/pelsot_theme.h"
#include "views/mxc_avatar.h"
#include "views/presence_builder.h"

namespace brelo {
namespace {

using kit::runUntil;
using kit::runUntilDone;
using nlohmann::json;

// Runs avatar widgets and a presence builder against a homeserver started afresh for each test,
// with real clients registered on it. Pictures are judged by the pixels the widgets draw and by
// the number of thumbnail requests the server received; presence is judged by the calls to the
// builder's callback. Fetches are shared through a memo that lives outside the widgets, so the
// tests compare counts as well as pictures. Clients are made after the server starts and destroyed
// before it stops.
const char* kToken = "jeton-des-avatars";
// The route pattern, braces included, is the key given to requestCount, so one count covers the
// thumbnails of every address.
const std::string kThumbnails = "media/thumbnail/{serverName}/{mediaId}";

std::string unique(const std::string& stem) {
  // Static, so the generator is seeded once and successive calls go on through the same sequence.
  static std::mt19937 rng{std::random_device{}()};
  return stem + std::to_string(rng() % 1000000);
}

std::string png(int width, int height, double r, double g, double b) {
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_RGB24, width, height);
  auto cr = Cairo::Context::create(surface);
  cr->set_source_rgb(r, g, b);
  cr->paint();
  std::string out;
  // Cairo hands the file over in pieces, so each is appended; any status other than success would
  // stop the writing.
  surface->write_to_png_stream([&](const unsigned char* data, unsigned int length) {
    out.append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
  });
  return out;
}

class AvatarGui : public kit::testing::WindowFixture {
 protected:
  void SetUp() override {
    kit::testing::WindowFixture::SetUp();
    // The light scheme is fixed here because some tests compare pixels with its colours.
    ActiveTheme::apply(Brightness::light);
    devserver::Options options;
    options.registrationTokens = {kToken};
    server = devserver::Server::start(options);
  }
  void TearDown() override {
    if (homePage->get_child()) homePage->remove();
    kit::testing::WindowFixture::TearDown();
    // Clients go first, then the loop runs what they left pending, and only then does the server
    // stop.
    clients.clear();
    kit::runPending();
    server->stop();
  }
  matrix::Client& newUser(const std::string& stem) {
    // Held by pointer, so the reference returned for one user stays valid when adding another
    // makes the vector grow.
    clients.push_back(std::make_unique<matrix::Client>());
    matrix::Client& c = *clients.back();
    // The client learns the server's address here, before it registers with the token that SetUp
    // allowed.
    runUntilDone(c.checkHomeserver(server->baseUrl()));
    runUntilDone(c.registerAccount(unique(stem), "mot-de-passe-long", kToken));
    return c;
  }
  void show(Gtk::Widget& widget) {
    if (homePage->get_child()) homePage->remove();
    // Aligned to the start, the widget keeps its natural size instead of being stretched over the
    // page, so pixel positions can be worked out from the avatar's radius.
    widget.set_halign(Gtk::ALIGN_START);
    widget.set_valign(Gtk::ALIGN_START);
    homePage->add(widget);
    widget.show();
    ASSERT_TRUE(runUntil([&] { return widget.get_mapped(); }));
    nextFrame();
  }
  // Draws the widget into a surface of its own size, so x and y count from the widget's corner.
  // The mask drops the alpha byte and leaves 0xRRGGBB; a spot where nothing is drawn reads 0, as a
  // new surface is transparent.
  static std::uint32_t pixelAt(Gtk::Widget& widget, int x, int y) {
    auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, widget.get_allocated_width(),
                                               widget.get_allocated_height());
    auto cr = Cairo::Context::create(surface);
    gtk_widget_draw(widget.gobj(), cr->cobj());
    surface->flush();
    // The stride is in bytes, so the row is found on the byte pointer before the cast to 32-bit
    // pixels.
    return reinterpret_cast<const std::uint32_t*>(surface->get_data() + y * surface->get_stride())[x] & 0xFFFFFFu;
  }
  // Same layout as pixelAt(): 0x43, 0xA0, 0x47 give 0x43A047.
  static std::uint32_t rgb(Rgb c) { return (std::uint32_t(c.r) << 16) | (std::uint32_t(c.g) << 8) | c.b; }

  std::unique_ptr<devserver::Server> server;
  std::vector<std::unique_ptr<matrix::Client>> clients;
};

TEST_F(AvatarGui, OneFetchPerAddressAndSizeAtTwiceTheDiameter) {
  matrix::Client& ana = newUser("ana");
  const std::string mxc = runUntilDone(ana.upload(png(200, 200, 1, 0, 0), "image/png", "ana.png")).contentUri;
  Gtk::Box row(Gtk::ORIENTATION_HORIZONTAL, 4);
  MxcAvatar a(ana, mxc, "Ana", 20, false, false);
  MxcAvatar b(ana, mxc, "Ana", 20, false, false);
  // Radius 18 asks for 4 × 18 = 72 px, where the two avatars of radius 20 share one fetch of 80
  // px.
  MxcAvatar c(ana, mxc, "Ana", 18, false, false);
  for (auto* avatar : {&a, &b, &c}) row.pack_start(*avatar, Gtk::PACK_SHRINK);
  show(row);
  ASSERT_TRUE(runUntil([&] { return a.showsPicture() && b.showsPicture() && c.showsPicture(); }, 10000));
  EXPECT_EQ(server->requestCount(kThumbnails), 2);  // 80 px once, 72 px once
  // The server was asked for 80 and 72 pixels.
  for (auto [size, expected] : {std::pair{80, 80}, std::pair{72, 72}}) {
    auto fetch = mxcThumbnail(ana, mxc, size);
    // Finished without turning the loop: this is the fetch the avatars made, not a new one.
    ASSERT_TRUE(fetch->finished() && fetch->bytes());
    auto loader = Gdk::PixbufLoader::create();
    loader->write(reinterpret_cast<const guint8*>(fetch->bytes()->data()), fetch->bytes()->size());
    // The loader must be closed before its picture can be counted on as complete.
    loader->close();
    EXPECT_EQ(loader->get_pixbuf()->get_width(), expected);
  }
  EXPECT_EQ(pixelAt(a, 20, 20), 0xFF0000u);  // the picture fills the disc
  // (1, 1) is about 27 px from the centre (20, 20), beyond the radius of 20. The avatar is first
  // in the row, so both reads hit the same spot.
  EXPECT_EQ(pixelAt(a, 1, 1) >> 0, pixelAt(row, 1, 1));  // outside the circle: what lies below
  // An avatar made later finds the finished fetch at once.
  MxcAvatar later(ana, mxc, "Ana", 20, false, false);
  EXPECT_TRUE(later.showsPicture());
  EXPECT_EQ(server->requestCount(kThumbnails), 2);
}

TEST_F(AvatarGui, AMissingPictureShowsTheFallbackAndIsAskedAgainLater) {
  matrix::Client& ana = newUser("ana");
  const std::string missing = "mxc://localhost/" + unique("absente");
  // A failed fetch leaves the memo, so its size coming back to this value tells that the failure
  // has been handled.
  const std::size_t before = thumbnailMemoSize();
  MxcAvatar avatar(ana, missing, "émile", 20, false, true);
  show(avatar);
  // The request count alone is not enough: the server counts the request before the client has
  // dealt with the refusal, and an avatar built in between could join the old fetch.
  ASSERT_TRUE(runUntil([&] { return server->requestCount(kThumbnails) == 1 && thumbnailMemoSize() == before; }, 10000));
  EXPECT_FALSE(avatar.showsPicture());
  EXPECT_EQ(avatar.initial(), "É");
  nextFrame();
  const ColorScheme& scheme = ActiveTheme::scheme();
  // 17 px above the centre, still within the radius of 20.
  EXPECT_EQ(pixelAt(avatar, 20, 3), rgb(scheme.primaryContainer));  // the disc, above the letter
  // The online dot: 0.55 × 20 = 11 px across, its edge 1 px past the disc (41 px), green inside
  // a border of the surface colour.
  const double centre = 41 - 5.5;
  // 35.5 is cut to 35, the middle pixel of a dot that spans 30 to 41.
  EXPECT_EQ(pixelAt(avatar, int(centre), int(centre)), 0x43A047u);
  // Pixel 39 is about 4 px from the dot's centre, between the green and the outer edge at 5.5.
  EXPECT_EQ(pixelAt(avatar, 39, int(centre)), rgb(scheme.surface));
  EXPECT_EQ(avatar.get_allocated_width(), 41);

  // The next build of an avatar of that address asks again.
  MxcAvatar again(ana, missing, "émile", 20, false, false);
  // This avatar is never shown: building it is enough to ask.
  ASSERT_TRUE(runUntil([&] { return server->requestCount(kThumbnails) == 2; }, 10000));
  EXPECT_FALSE(again.showsPicture());
}

TEST_F(AvatarGui, AGroupShowsTheFlockUntilItHasAPicture) {
  matrix::Client& ana = newUser("ana");
  MxcAvatar group(ana, std::nullopt, "Les copains", 20, true, false);
  MxcAvatar person(ana, std::nullopt, "", 20, false, false);
  Gtk::Box row(Gtk::ORIENTATION_HORIZONTAL, 4);
  row.pack_start(group, Gtk::PACK_SHRINK);
  row.pack_start(person, Gtk::PACK_SHRINK);
  show(row);
  EXPECT_TRUE(group.showsFlock());
  EXPECT_FALSE(person.showsFlock());
  EXPECT_EQ(person.initial(), "?");
  EXPECT_EQ(server->requestCount(kThumbnails), 0);  // nothing to fetch
  const std::string mxc = runUntilDone(ana.upload(png(64, 64, 0, 0, 1), "image/png", "groupe.png")).contentUri;
  // The same widget goes from flock to picture, with no rebuild.
  group.set(mxc, "Les copains", true, false);
  ASSERT_TRUE(runUntil([&] { return group.showsPicture(); }, 10000));
  EXPECT_FALSE(group.showsFlock());
  nextFrame();
  // The source is 64 px wide, less than the 80 asked for, and still covers the centre.
  EXPECT_EQ(pixelAt(group, 20, 20), 0x0000FFu);
}

TEST_F(AvatarGui, PresenceIsFollowedLive) {
  matrix::Client& ana = newUser("ana");
  matrix::Client& ben = newUser("ben");
  json body = {{"preset", "private_chat"}, {"invite", json::array({ben.userId()})}};
  const std::string room = runUntilDone(ana.createRoom(body));
  // Ben has to join: in Matrix, presence reaches users who share a room.
  runUntilDone(ben.joinRoom(room));
  runUntilDone(ben.setPresence("online"));

  int builds = 0;
  std::optional<matrix::UserPresence> seen;
  std::vector<bool> known;
  // The callback writes to the locals above, which are declared first so that they outlive the
  // builder.
  PresenceBuilder builder(ana, ben.userId(), [&](const std::optional<matrix::UserPresence>& presence) {
    ++builds;
    seen = presence;
    known.push_back(presence.has_value());
    return std::make_unique<Gtk::Label>(describePresence(presence));
  });
  // The constructor itself calls the callback, before the loop has turned.
  ASSERT_EQ(known, std::vector<bool>{false});  // built at once, before anything is known
  show(builder);
  // The client's fetch answers from the server.
  ASSERT_TRUE(runUntil([&] { return seen.has_value(); }, 10000));
  EXPECT_EQ(known, (std::vector<bool>{false, true}));
  EXPECT_EQ(static_cast<Gtk::Label*>(builder.child())->get_text(), "En ligne");

  runUntilDone(ben.setPresence("offline"));
  // Read before Ana's sync, the step that brings her the change, so the one extra build counted
  // below comes from it.
  const int before = builds;
  runUntilDone(ana.syncOnce(0));
  ASSERT_TRUE(runUntil([&] { return seen && seen->kind == matrix::UserPresence::Kind::offline; }, 10000));
  EXPECT_EQ(builds, before + 1);
  const std::string line = static_cast<Gtk::Label*>(builder.child())->get_text();
  // The hour depends on when the test runs, so only the shape of the line is checked.
  EXPECT_TRUE(g_regex_match_simple("^Hors ligne depuis [0-2][0-9]:[0-5][0-9]$", line.c_str(), GRegexCompileFlags(0),
                                   GRegexMatchFlags(0)))
      << line;
  // Changes of other users do not rebuild it.
  runUntilDone(ana.setPresence("online"));
  runUntilDone(ana.syncOnce(0));
  // Leaves time for an unwanted rebuild to happen before the count is compared.
  kit::testing::WindowFixture::runFor(50);
  EXPECT_EQ(builds, before + 1);

  // An unknown user: the fetch fails, the presence stays none.
  builder.setUserId("@personne:localhost");
  kit::testing::WindowFixture::runFor(300);
  // Ben's presence is not carried over to the new user id.
  EXPECT_FALSE(builder.presence());
  EXPECT_EQ(static_cast<Gtk::Label*>(builder.child())->get_text(), "");
}

}  // namespace
}  // namespace brelo
