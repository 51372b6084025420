// The attach button of the conversation, end to end with real clicks: in a group of three the
// sheet unfolds its games without chess, the chifoumi challenge asks which member to challenge,
// the sheet opens folded again, the PelsotWheel and the poll open their forms and the checklist
// takes the composer's place; in a direct chat the chess challenge leaves with the colour chosen,
// the expense group opens its form and a file chosen in the chooser reaches the partner.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "../devserver_flow.h"
#include "matrix/client.h"
#include "matrix/json_read.h"
#include "matrix/room.h"
#include "screens/chat/attach_menu.h"
#include "screens/chat/composer_view.h"
#include "screens/checklist/checklist_composer.h"
#include "screens/chifoumi/chifoumi_cards.h"
#include "screens/partavo/partavo_create_screen.h"
#include "screens/poll/poll_create_screen.h"
#include "screens/wheel/wheel_create_screen.h"
#include "services/games/chess_service.h"
#include "services/games/live_show.h"

namespace brelo {
namespace {

using json = nlohmann::json;
using kit::runUntilDone;
using testing::find;

class AttachFlow : public testing::DevserverFlow {
 protected:
  void TearDown() override {
    AttachMenu::pickers() = savedPickers;
    games::LiveShow::instance().close();
    DevserverFlow::TearDown();
  }

  AttachSheet* sheet() { return dynamic_cast<AttachSheet*>(nav().topRoute()); }
  PickSheet* pickSheet() { return dynamic_cast<PickSheet*>(nav().topRoute()); }
  void openSheet() {
    input->click([&]() -> Gtk::Widget* { return composer() ? &composer()->attachButton() : nullptr; });
    ASSERT_TRUE(until([&] { return sheet() != nullptr && sheet()->get_mapped(); }));
  }
  void clickRow(const std::string& key) {
    input->click([&]() -> Gtk::Widget* { return sheet() ? sheet()->row(key) : nullptr; });
  }
  std::string subtitle(const std::string& key) {
    Gtk::Label* label = sheet() ? sheet()->subtitleOf(key) : nullptr;
    return label ? std::string(label->get_text()) : std::string();
  }
  // The newest event of `s` in the room that `accept` takes.
  const matrix::Event* arrived(MatrixService& s, const std::function<bool(const matrix::Event&)>& accept) {
    const matrix::Event* found = nullptr;
    until([&] {
      const matrix::Room* r = s.client().room(room);
      found = r ? r->timeline().newest(accept) : nullptr;
      return found != nullptr;
    });
    return found;
  }

  AttachMenu::Pickers savedPickers = AttachMenu::pickers();
  std::string room;
};

TEST_F(AttachFlow, InAGroupTheGamesUnfoldWithoutChessAndEachStarterOpensItsScreen) {
  MatrixService& rose = user("rose", "Rose");
  MatrixService& bo = user("bo", "Bo");
  MatrixService& albert = user("albert", "Albert");
  runUntilDone(rose.createRecoveryKey());
  json body = {{"preset", "private_chat"},
               {"name", "Atelier"},
               {"invite", {bo.client().userId(), albert.client().userId()}}};
  room = runUntilDone(rose.client().createRoom(body));
  for (MatrixService* s : {&bo, &albert}) {
    ASSERT_TRUE(until([&] { return s->client().room(room) != nullptr; }));
    runUntilDone(s->client().joinRoom(room));
  }
  ASSERT_TRUE(until([&] {
    const matrix::Room* r = rose.client().room(room);
    return r && r->members({matrix::Membership::Join}).size() == 3;
  }));
  openApp(rose);
  ASSERT_NO_FATAL_FAILURE(openFromList("Atelier"));
  EXPECT_EQ(composer()->attachButton().get_tooltip_text(), "Joindre une pièce jointe");
  EXPECT_TRUE(composer()->attachButton().get_sensitive());

  ASSERT_NO_FATAL_FAILURE(openSheet());
  EXPECT_EQ(sheet()->keys(), (std::vector<std::string>{"gallery", "file", "poll", "checklist", kAttachMore}));
  EXPECT_EQ(subtitle(kAttachMore), "PelsotWheel, chifoumi, partavo");
  // "Plus" unfolds in place: the sheet stays open, the games follow, chess is not among them.
  clickRow(kAttachMore);
  ASSERT_TRUE(until([&] { return sheet() && sheet()->row("wheel") && sheet()->row("wheel")->get_mapped(); }));
  EXPECT_EQ(sheet()->keys(),
            (std::vector<std::string>{"gallery", "file", "poll", "checklist", "wheel", "chifoumi", "partavo"}));

  // Chifoumi with two other members: the sheet asks which one.
  clickRow("chifoumi");
  ASSERT_TRUE(until([&] { return pickSheet() != nullptr && pickSheet()->get_mapped(); }));
  EXPECT_NE(pickSheet()->row(bo.client().userId()), nullptr);
  EXPECT_NE(pickSheet()->row(albert.client().userId()), nullptr);
  EXPECT_EQ(pickSheet()->row(rose.client().userId()), nullptr);
  input->click([&]() -> Gtk::Widget* { return pickSheet() ? pickSheet()->row(albert.client().userId()) : nullptr; });
  // The live picker of a challenge to Albert takes the window.
  ASSERT_TRUE(until([&] { return games::LiveShow::instance().current.value() != nullptr; }));
  EXPECT_NE(dynamic_cast<chifoumi::ChifoumiPickItem*>(games::LiveShow::instance().current.value().get()), nullptr);
  EXPECT_EQ(pickSheet(), nullptr);
  games::LiveShow::instance().close();

  // Reopened, the sheet is folded again; the wheel opens its creation screen.
  ASSERT_NO_FATAL_FAILURE(openSheet());
  EXPECT_NE(sheet()->row(kAttachMore), nullptr);
  EXPECT_EQ(sheet()->row("wheel"), nullptr);
  clickRow(kAttachMore);
  ASSERT_TRUE(until([&] { return sheet() && sheet()->row("wheel"); }));
  clickRow("wheel");
  ASSERT_TRUE(until([&] {
    auto* screen = dynamic_cast<wheel::WheelCreateScreen*>(top());
    return screen && screen->sendButton() && screen->get_mapped();
  }));
  EXPECT_EQ(nav().modalCount(), 0u);
  input->key(GDK_KEY_Escape);
  ASSERT_TRUE(until([&] { return chat() != nullptr && composer() && composer()->get_mapped(); }));

  // "Sondage" opens the poll form.
  ASSERT_NO_FATAL_FAILURE(openSheet());
  clickRow("poll");
  ASSERT_TRUE(until([&] {
    auto* screen = dynamic_cast<poll::PollCreateScreen*>(top());
    return screen && screen->get_mapped();
  }));
  input->key(GDK_KEY_Escape);
  ASSERT_TRUE(until([&] { return chat() != nullptr && composer() && composer()->get_mapped(); }));

  // "Liste à cocher" puts the checklist composer in the composer's place, until it is closed.
  ASSERT_NO_FATAL_FAILURE(openSheet());
  clickRow("checklist");
  auto panel = [&] { return chat() ? find<checklist::ChecklistComposer>(chat()) : nullptr; };
  ASSERT_TRUE(until([&] { return panel() && panel()->get_mapped() && !composer()->get_mapped(); }));
  input->click([&]() -> Gtk::Widget* { return panel() ? panel()->closeButton() : nullptr; });
  ASSERT_TRUE(until([&] { return composer()->get_mapped(); }));
}

TEST_F(AttachFlow, InADirectChatChessLeavesWithItsColourAndAChosenFileArrives) {
  MatrixService& rose = user("rose", "Rose");
  MatrixService& bo = user("bo", "Bo");
  runUntilDone(rose.createRecoveryKey());
  room = runUntilDone(rose.client().startDirectChat(bo.client().userId()));
  ASSERT_TRUE(until([&] { return bo.client().room(room) != nullptr; }));
  runUntilDone(bo.client().joinRoom(room));
  ASSERT_TRUE(until([&] {
    const matrix::Room* r = rose.client().room(room);
    return r && r->isDirect() && r->memberMembership(bo.client().userId()) == matrix::Membership::Join;
  }));
  openApp(rose);
  ASSERT_NO_FATAL_FAILURE(openFromList("Bo"));

  ASSERT_NO_FATAL_FAILURE(openSheet());
  EXPECT_EQ(subtitle(kAttachMore), "PelsotWheel, chifoumi, partavo, échecs");
  clickRow(kAttachMore);
  ASSERT_TRUE(until([&] { return sheet() && sheet()->row("chess"); }));
  EXPECT_EQ(sheet()->keys(), (std::vector<std::string>{"gallery", "file", "poll", "checklist", "wheel", "chifoumi",
                                                     "partavo", "chess"}));
  clickRow("chess");
  ASSERT_TRUE(until([&] { return pickSheet() != nullptr && pickSheet()->get_mapped(); }));
  ASSERT_NE(pickSheet()->row("random"), nullptr);
  input->click([&]() -> Gtk::Widget* { return pickSheet() ? pickSheet()->row("black") : nullptr; });
  // Bo receives a challenge in which Rose plays black.
  const matrix::Event* challenge = arrived(bo, [](const matrix::Event& e) { return games::ChessGame::fromEvent(e).has_value(); });
  ASSERT_NE(challenge, nullptr) << "snack: " << nav().snackBar().currentText() << ", sheet left: " << (pickSheet() != nullptr);
  auto game = games::ChessGame::fromEvent(*challenge);
  ASSERT_TRUE(game.has_value());
  EXPECT_EQ(game->black, rose.client().userId());
  EXPECT_EQ(game->white, bo.client().userId());

  // "Partavo : partager les dépenses" opens the expense group's form.
  ASSERT_NO_FATAL_FAILURE(openSheet());
  clickRow(kAttachMore);
  ASSERT_TRUE(until([&] { return sheet() && sheet()->row("partavo"); }));
  clickRow("partavo");
  ASSERT_TRUE(until([&] {
    auto* screen = dynamic_cast<partavo::PartavoCreateScreen*>(top());
    return screen && screen->get_mapped();
  }));
  input->key(GDK_KEY_Escape);
  ASSERT_TRUE(until([&] { return chat() != nullptr && composer() && composer()->get_mapped(); }));

  // A file from the chooser leaves through the media send, without a type of its own.
  const std::filesystem::path file = std::filesystem::temp_directory_path() / ("notes-" + unique("a") + ".txt");
  {
    std::ofstream out(file);
    out << "la liste des courses\n";
  }
  bool asked = false;
  AttachMenu::pickers().file = [&](Gtk::Widget&) -> kit::Task<std::optional<std::string>> {
    asked = true;
    co_return file.string();
  };
  ASSERT_NO_FATAL_FAILURE(openSheet());
  clickRow("file");
  const std::string name = file.filename().string();
  const matrix::Event* sent = arrived(bo, [&](const matrix::Event& e) {
    return e.sender() == rose.client().userId() && matrix::stringAt(e.content(), "body") == name;
  });
  EXPECT_TRUE(asked);
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(matrix::stringAt(sent->content(), "msgtype"), "m.file");

  // A file that is gone is told at the foot of the screen, and nothing leaves.
  std::filesystem::remove(file);
  ASSERT_NO_FATAL_FAILURE(openSheet());
  clickRow("file");
  ASSERT_TRUE(until([&] {
    return nav().snackBar().currentText().rfind("Impossible de préparer la pièce jointe : ", 0) == 0;
  })) << nav().snackBar().currentText();
}

}  // namespace
}  // namespace brelo
