// Sending files from the conversation screen, end to end: Rose opens an encrypted room shared
// with Bo from her room list. A folder and two files dropped on the screen arrive at Bo as two
// file messages he decrypts; Ctrl+V in the composer sends the clipboard's files even when it holds
// text too, pastes text (and leaves a picture beside it alone), and writes a picture alone to the
// pasted pictures' folder and opens the photo preview, from which it reaches Bo.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>

#include <nlohmann/json.hpp>

#include "devserver.h"
#include "../devserver_flow.h"
#include "kit/navigator.h"
#include "l10n/langue.h"
#include "../login_ui.h"
#include "../widget_search.h"
#include "matrix/client.h"
#include "matrix/crypto/crypto_store.h"
#include "matrix/room.h"
#include "matrix/store.h"
#include "screens/chat/chat_screen.h"
#include "screens/chat/composer_view.h"
#include "screens/chat/file_drop_area.h"
#include "screens/home_screen.h"
#include "screens/chat/media_send.h"
#include "screens/chat/photo_send_screen.h"
#include "screens/varlette_app.h"
#include "services/matrix_ops/matrix_ops.h"
#include "services/session/invite_service.h"
#include "services/session/matrix_service.h"
#include "theme/pelsot_theme.h"
#include "../x_pointer.h"

namespace brelo {
namespace {

using json = nlohmann::json;
using kit::runUntil;
using testing::collect;
using testing::find;
using testing::findLabel;
using kit::runUntilDone;
namespace fs = std::filesystem;

std::string uriOf(const fs::path& p) {
  gchar* u = g_filename_to_uri(p.c_str(), nullptr, nullptr);
  std::string s = u;
  g_free(u);
  return s;
}

// Puts `targets` on the clipboard, each answered with its text (this process owns the selection).
void offer(const std::vector<std::pair<std::string, std::string>>& targets) {
  auto clipboard = Gtk::Clipboard::get(GDK_SELECTION_CLIPBOARD);
  std::vector<Gtk::TargetEntry> entries;
  for (const auto& [target, value] : targets) entries.emplace_back(target);
  auto values = std::make_shared<std::vector<std::pair<std::string, std::string>>>(targets);
  clipboard->set(
      entries,
      [values](Gtk::SelectionData& data, guint) {
        for (const auto& [target, value] : *values)
          if (data.get_target() == target) data.set(target, 8, reinterpret_cast<const guint8*>(value.data()), value.size());
      },
      [values] {});
}

class MediaSendFlow : public testing::DevserverFlow {
 protected:
  void SetUp() override {
    DevserverFlow::SetUp();
    rose = &user("rose", "Rose");
    bo = &user("bo", "Bo");
    runUntilDone(rose->createRecoveryKey());
    char tmpl[] = "/tmp/brelo-media-flow-XXXXXX";
    dir = mkdtemp(tmpl);
    Colles::root = [this] { return dir; };
    openApp(*rose);
  }
  void TearDown() override {
    DevserverFlow::TearDown();
    Colles::root = nullptr;
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  // Bo's decrypted file messages from Rose, oldest first.
  std::vector<matrix::Event> filesAtBo() {
    std::vector<matrix::Event> out;
    if (const matrix::Room* r = bo->client().room(room))
      for (const matrix::Event* e : r->timeline().eventsNewestFirst())
        if (e->sender() == rose->client().userId() && e->type() == "m.room.message" && e->msgtype() == "m.file")
          out.insert(out.begin(), *e);
    return out;
  }
  fs::path write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return dir / name;
  }

  MatrixService* rose = nullptr;
  MatrixService* bo = nullptr;
  std::string room;
  fs::path dir;
};

TEST_F(MediaSendFlow, DropAndPasteInAnEncryptedRoom) {
  json body = {{"preset", "private_chat"},
               {"name", "Atelier"},
               {"invite", {bo->client().userId()}},
               {"initial_state", json::array({{{"type", "m.room.encryption"},
                                               {"state_key", ""},
                                               {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}})}};
  room = runUntilDone(rose->client().createRoom(body));
  ASSERT_TRUE(until([&] { return bo->client().room(room) != nullptr; }));
  runUntilDone(bo->client().joinRoom(room));
  ASSERT_TRUE(until([&] {
    const matrix::Room* r = rose->client().room(room);
    return r && r->isEncrypted() && r->memberMembership(bo->client().userId()) == matrix::Membership::Join;
  }));
  ASSERT_NO_FATAL_FAILURE(openFromList("Atelier"));

  // The drop target covers the screen while Rose is a member; its panel names the room.
  FileDropArea* drop = find<FileDropArea>(chat());
  ASSERT_NE(drop, nullptr);
  EXPECT_TRUE(drop->accepting());
  drop->dragEntered();
  EXPECT_TRUE(drop->panel().get_visible());
  EXPECT_EQ(drop->panelText().get_text(), "Lâche ici pour l’envoyer à Atelier");

  // A folder and two files dropped: two file messages, which Bo decrypts.
  fs::create_directory(dir / "dossier");
  write("dossier/dedans.txt", "caché");
  const std::string devis = "%PDF-1.4\n" + std::string(40000, 'd');
  fs::path a = write("notes.txt", "des notes pour Bo");
  fs::path b = write("devis.pdf", devis);
  drop->dropped({uriOf(dir / "dossier"), uriOf(a), uriOf(b)});
  EXPECT_FALSE(drop->panel().get_visible());
  ASSERT_TRUE(until([&] { return filesAtBo().size() == 2; }));
  auto files = filesAtBo();
  EXPECT_EQ(files[0].body(), "notes.txt");
  EXPECT_EQ(files[1].body(), "devis.pdf");
  EXPECT_EQ(files[1].content()["info"]["mimetype"], "application/pdf");
  EXPECT_TRUE(files[0].content().contains("file"));
  EXPECT_FALSE(files[0].content().contains("url"));
  EXPECT_EQ(runUntilDone(ops::attachment(bo->client(), files[0])), "des notes pour Bo");
  EXPECT_EQ(runUntilDone(ops::attachment(bo->client(), files[1])), devis);

  // Ctrl+V with files and text: the files leave, the field stays as it was.
  fs::path c = write("copie.txt", "copiée");
  offer({{"text/uri-list", uriOf(c) + "\r\n"}, {"text/plain", "du texte"}, {"UTF8_STRING", "du texte"}});
  input->click(composer()->field());
  input->key(GDK_KEY_v, GDK_CONTROL_MASK);
  ASSERT_TRUE(until([&] { return filesAtBo().size() == 3; }));
  EXPECT_EQ(filesAtBo()[2].body(), "copie.txt");
  EXPECT_EQ(fieldText(), "");

  // Text and a picture: the text is pasted where the cursor is, nothing leaves.
  GdkPixbuf* pixels = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 20, 10);
  gdk_pixbuf_fill(pixels, 0x336699ff);
  gchar* png = nullptr;
  gsize pngSize = 0;
  gdk_pixbuf_save_to_buffer(pixels, &png, &pngSize, "png", nullptr, nullptr);
  const std::string picture(png, pngSize);
  g_free(png);
  offer({{"UTF8_STRING", "collé ici"}, {"text/plain;charset=utf-8", "collé ici"}, {"image/png", picture}});
  input->type("Voici ");
  input->key(GDK_KEY_v, GDK_CONTROL_MASK);
  ASSERT_TRUE(until([&] { return fieldText() == "Voici collé ici"; }, 5000)) << fieldText();
  EXPECT_EQ(composer()->model().text(), "Voici collé ici");

  // A picture alone: written to the pasted pictures' folder, then the photo preview; sent from
  // there, Bo gets the picture.
  Gtk::Clipboard::get(GDK_SELECTION_CLIPBOARD)->set_image(Glib::wrap(pixels));
  input->key(GDK_KEY_v, GDK_CONTROL_MASK);
  ASSERT_TRUE(until([&] { return dynamic_cast<PhotoSendScreen*>(top()) != nullptr; }, 5000));
  auto* preview = dynamic_cast<PhotoSendScreen*>(top());
  ASSERT_EQ(preview->photos().size(), 1u);
  const std::string name = preview->photos()[0]->name;
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(image-\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}\.png)"))) << name;
  EXPECT_EQ(preview->photos()[0]->mimeType, "image/png");
  std::string pasted;
  {
    std::ifstream in(dir / "colles" / name, std::ios::binary);
    pasted.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_EQ(preview->photos()[0]->bytes, pasted);
  input->click([&]() -> Gtk::Widget* {
    std::vector<Gtk::Button*> buttons;
    collect(top(), buttons);
    for (auto* b : buttons)
      if (b->get_mapped() && b->get_tooltip_text() == "Envoyer") return b;
    return nullptr;
  });
  ASSERT_TRUE(until([&] { return chat() != nullptr; }, 5000));
  const matrix::Event* image = nullptr;
  ASSERT_TRUE(until([&] {
    const matrix::Room* r = bo->client().room(room);
    image = r ? r->timeline().newest([&](const matrix::Event& e) { return e.msgtype() == "m.image"; }) : nullptr;
    return image != nullptr;
  }));
  EXPECT_EQ(image->body(), name);
  EXPECT_EQ(image->content()["info"]["w"], 20);
  EXPECT_EQ(runUntilDone(ops::attachment(bo->client(), *image)), pasted);
  EXPECT_EQ(fieldText(), "Voici collé ici");
  EXPECT_EQ(filesAtBo().size(), 3u);
}


// A real drag from another window, through the toolkit's drag and drop: a drop on the page
// reaches the drop target (also over the composer's field, which would otherwise take the
// files' paths as text).
TEST(MediaSendDrag, ARealDragFromAnotherWindow) {
  testing::initDisplay();
  Langue::current().set("fr");
  for (bool overField : {false, true}) {
    SCOPED_TRACE(overField ? "over the field" : "over the page");
    std::vector<std::string> got;
    Gtk::Window target;
    target.set_default_size(400, 400);
    target.move(0, 0);
    FileDropArea area("Salon", [&](std::vector<std::string> files) { got = std::move(files); });
    Gtk::Box page(Gtk::ORIENTATION_VERTICAL, 0);
    Gtk::Label list("fil");
    Gtk::TextView field;
    field.set_size_request(-1, 80);
    page.pack_start(list, true, true);
    page.pack_start(field, false, false);
    area.add(page);
    FileDropArea::passFilesThrough(field);
    area.setAccepting(true);
    target.add(area);
    target.show_all();
    Gtk::Window source;
    source.set_default_size(100, 100);
    source.move(600, 0);
    Gtk::EventBox box;
    Gtk::Label label("source");
    box.add(label);
    source.add(box);
    source.show_all();
    box.drag_source_set({Gtk::TargetEntry("text/uri-list"), Gtk::TargetEntry("text/plain")}, Gdk::BUTTON1_MASK,
                        Gdk::ACTION_COPY);
    box.signal_drag_data_get().connect([](const Glib::RefPtr<Gdk::DragContext>&, Gtk::SelectionData& data, guint, guint) {
      if (data.get_target() == "text/uri-list")
        data.set_uris({"file:///etc/hostname", "file:///tmp"});
      else
        data.set_text("file:///etc/hostname\nfile:///tmp");
    });
    runUntil([] { return false; }, 400);
    int sx = 0, sy = 0, tx = 0, ty = 0;
    gdk_window_get_origin(source.get_window()->gobj(), &sx, &sy);
    gdk_window_get_origin(target.get_window()->gobj(), &tx, &ty);
    int fx = 0, fy = 0;
    field.translate_coordinates(target, field.get_allocated_width() / 2, field.get_allocated_height() / 2, fx, fy);
    const int ex = tx + (overField ? fx : 200), ey = ty + (overField ? fy : 150);
    // Real input through the X server's test extension: the press grabs the pointer, the moves
    // start the drag and carry it over, the release drops.
    auto move = [&](int px, int py) {
      testing::xPointerMove(px, py);
      runUntil([] { return false; }, 30);
    };
    move(sx + 50, sy + 50);
    testing::xPointerButton(true);
    runUntil([] { return false; }, 100);
    for (int i = 1; i <= 30; ++i) move(sx + 50 + (ex - sx - 50) * i / 30, sy + 50 + (ey - sy - 50) * i / 30);
    EXPECT_TRUE(area.dragging());
    testing::xPointerButton(false);
    runUntil([&] { return !got.empty(); }, 3000);
    EXPECT_EQ(got, std::vector<std::string>{"/etc/hostname"});
    EXPECT_EQ(field.get_buffer()->get_text(), "");
    EXPECT_FALSE(area.dragging());
  }
}

}  // namespace
}  // namespace brelo
