// Writing in the conversation screen, end to end: Rose opens an encrypted group from her room
// list with a real click and writes with real keys; Bo and Albert are sessions of their own that
// read what arrives. Typing notices, the echo from sending to arrived, a mention picked among the
// suggestions, a reply set by the screen, an edit, a refused send retried from its bubble, and a
// draft that survives leaving the room.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include <chrono>
#include <random>

#include <nlohmann/json.hpp>

#include "devserver.h"
#include "../devserver_flow.h"
#include "kit/navigator.h"
#include "kit/reversed_list.h"
#include "l10n/langue.h"
#include "../login_ui.h"
#include "../widget_search.h"
#include "matrix/client.h"
#include "matrix/crypto/crypto_store.h"
#include "matrix/json_read.h"
#include "matrix/room.h"
#include "matrix/store.h"
#include "screens/chat/chat_header.h"
#include "screens/chat/chat_screen.h"
#include "screens/chat/composer_view.h"
#include "screens/home_screen.h"
#include "screens/varlette_app.h"
#include "services/session/invite_service.h"
#include "services/session/matrix_service.h"
#include "theme/pelsot_theme.h"
#include "views/action_sheet.h"
#include "views/choice_dialog.h"
#include "views/emoji_text.h"
#include "screens/chat/message_bubble.h"

namespace brelo {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using kit::runUntil;
using testing::collect;
using testing::find;
using testing::findLabel;
using kit::runUntilDone;

// The text of an edit's new content ("" for any other event).
std::string newBody(const matrix::Event& e) {
  const json& content = e.content();
  auto it = content.find("m.new_content");
  return it != content.end() && it->is_object() ? matrix::stringAt(*it, "body") : std::string();
}

class ChatComposeFlow : public testing::DevserverFlow {
 protected:
  void SetUp() override {
    DevserverFlow::SetUp();
    rose = &user("rose", "Rose");
    bo = &user("bo", "Bo");
    albert = &user("albert", "Albert");
    // Rose's account has its recovery key, so the home opens on the room list, not on the
    // security screen that a first encrypted session is asked to see.
    runUntilDone(rose->createRecoveryKey());
    openApp(*rose);
  }

  ChatHeader* header() { return find<ChatHeader>(chat()); }
  // The text view of a missive's bubble, looked up now.
  Gtk::Widget* bubbleText(const std::string& text) {
    MessageBubble* b = bubble(text);
    EmojiText* view = b ? find<EmojiText>(b) : nullptr;
    return view && view->label() ? static_cast<Gtk::Widget*>(view->label()) : view;
  }
  // The sheet or the dialog on top of the window, if one is.
  ActionSheet* sheet() { return dynamic_cast<ActionSheet*>(app->layers().navigator().topRoute()); }
  ChoiceDialog* dialog() { return dynamic_cast<ChoiceDialog*>(app->layers().navigator().topRoute()); }
  // Opens a missive's action sheet with a long press or a right click on its text.
  void openSheet(const std::string& text, bool longPress) {
    ASSERT_TRUE(until([&] { return bubbleText(text) != nullptr; }));
    // Again when a sync rebuilt the row under the held button.
    for (int attempt = 0; attempt < 3 && !sheet(); ++attempt) {
      input->frame();
      Gtk::Widget* target = bubbleText(text);
      ASSERT_NE(target, nullptr);
      if (longPress) {
        input->clickNow(*target, 1, 1200);
      } else {
        input->clickNow(*target, 3);
      }
      until([&] { return sheet() != nullptr; }, 3000);
    }
    ASSERT_NE(sheet(), nullptr);
  }
  std::string clipboardText() {
    Glib::ustring text = Gtk::Clipboard::get()->wait_for_text();
    return text;
  }
  // What `s` has of Rose's newest message that `accept` takes.
  const matrix::Event* received(MatrixService& s, const std::function<bool(const matrix::Event&)>& accept) {
    const matrix::Event* found = nullptr;
    until([&] {
      const matrix::Room* r = s.client().room(room);
      found = r ? r->timeline().newest([&](const matrix::Event& e) {
        return e.sender() == rose->client().userId() && e.type() == "m.room.message" && accept(e);
      })
                : nullptr;
      return found != nullptr;
    });
    return found;
  }
  bool typingIn(MatrixService& s, const std::string& userId) {
    const matrix::Room* r = s.client().room(room);
    if (!r) return false;
    const auto& typing = r->typingUserIds();
    return std::find(typing.begin(), typing.end(), userId) != typing.end();
  }

  MatrixService* rose = nullptr;
  MatrixService* bo = nullptr;
  MatrixService* albert = nullptr;
  std::string room;
};

TEST_F(ChatComposeFlow, WritingInAnEncryptedGroup) {
  json body = {{"preset", "private_chat"},
               {"name", "Atelier"},
               {"invite", {bo->client().userId(), albert->client().userId()}},
               {"initial_state", json::array({{{"type", "m.room.encryption"},
                                               {"state_key", ""},
                                               {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}})}};
  room = runUntilDone(rose->client().createRoom(body));
  for (MatrixService* s : {bo, albert}) {
    ASSERT_TRUE(until([&] { return s->client().room(room) != nullptr; }));
    runUntilDone(s->client().joinRoom(room));
  }
  ASSERT_TRUE(until([&] {
    const matrix::Room* r = rose->client().room(room);
    return r && r->isEncrypted() && r->memberMembership(albert->client().userId()) == matrix::Membership::Join &&
           r->memberMembership(bo->client().userId()) == matrix::Membership::Join;
  }));
  ASSERT_NO_FATAL_FAILURE(openFromList("Atelier"));
  ASSERT_NE(composer(), nullptr);
  ASSERT_NE(header(), nullptr);
  EXPECT_TRUE(header()->get_mapped());
  EXPECT_EQ(header()->title().get_text(), "Atelier");
  EXPECT_TRUE(until([&] { return header()->subtitle().get_text() == "3 membres sur ce perchoir"; }));
  EXPECT_TRUE(header()->sealedMascot().get_visible());

  // Typing shows at Bo's; Enter sends; the bubble goes from flying to arrived; Bo reads it.
  const std::string roseId = rose->client().userId();
  input->click(composer()->field());
  input->type("Bonjour **atelier**");
  EXPECT_TRUE(until([&] { return typingIn(*bo, roseId); }));
  input->key(GDK_KEY_Return);
  EXPECT_EQ(fieldText(), "");
  ASSERT_TRUE(until([&] { return bubble("Bonjour atelier") != nullptr; }, 5000));
  EXPECT_TRUE(until([&] {
    auto* b = bubble("Bonjour atelier");
    return b && b->delivery() == Delivery::arrived;
  }));
  const matrix::Event* got = received(*bo, [](const matrix::Event& e) { return e.body() == "Bonjour **atelier**"; });
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(matrix::stringAt(got->content(), "formatted_body"), "Bonjour <strong>atelier</strong>");
  EXPECT_TRUE(until([&] { return !typingIn(*bo, roseId); }));

  // Bo types: Rose's header says so.
  runUntilDone(bo->client().setTyping(room, true, 30000));
  EXPECT_TRUE(until([&] { return header()->subtitle().get_text() == "Bo griffonne une missive…"; }));
  runUntilDone(bo->client().setTyping(room, false, 30000));

  // A mention picked with a click.
  ASSERT_TRUE(until([&] { return composer()->model().members().size() == 2; }));
  input->click(composer()->field());
  input->type("@alb");
  ASSERT_TRUE(until([&] { return composer()->suggestionRows().size() == 1; }, 3000));
  input->click(*composer()->suggestionRows()[0]);
  input->type("tu as vu ?");
  input->click(composer()->sendButton());
  got = received(*albert, [](const matrix::Event& e) { return e.body() == "@Albert tu as vu ?"; });
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->content()["m.mentions"]["user_ids"], json({albert->client().userId()}));
  EXPECT_TRUE(composer()->field().is_focus()) << "the send button's click leaves the keyboard in the field";

  // A reply set on the screen (a swipe, the message actions) shows its bar; the send ends it.
  const std::string bosId = runUntilDone(bo->client().sendText(room, "On commence quand ?"));
  ASSERT_TRUE(until([&] { return bubble("On commence quand ?") != nullptr; }));
  chat()->setReplyTo(*rose->client().room(room)->timeline().find(bosId));
  ASSERT_TRUE(composer()->replyBar().get_visible());
  EXPECT_EQ(composer()->replyTitle().get_text(), "Réponse à Bo");
  input->type("Maintenant");
  input->key(GDK_KEY_Return);
  EXPECT_FALSE(chat()->replyTo());
  EXPECT_FALSE(composer()->replyBar().get_visible());
  got = received(*bo, [](const matrix::Event& e) { return e.bodyWithoutReplyFallback() == "Maintenant"; });
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->inReplyTo(), bosId);
  // A reply given up with the bar's close button: the button goes with the bar, the keyboard
  // comes back to the field.
  chat()->setReplyTo(*rose->client().room(room)->timeline().find(bosId));
  input->click(composer()->replyClose());
  EXPECT_FALSE(chat()->replyTo());
  EXPECT_FALSE(composer()->replyBar().get_visible());
  EXPECT_TRUE(composer()->field().is_focus());

  // An edit of the first message, started from its action sheet with a right click: the composer
  // takes its text, the cursor at the end; Bo sees the new text.
  ASSERT_NO_FATAL_FAILURE(openSheet("Bonjour atelier", /*longPress=*/false));
  ASSERT_NE(sheet()->item("edit"), nullptr);
  input->click(*sheet()->item("edit"));
  ASSERT_TRUE(until([&] { return sheet() == nullptr; }, 5000));
  EXPECT_TRUE(composer()->editBanner().get_visible());
  EXPECT_EQ(fieldText(), "Bonjour **atelier**");
  // The field had the focus before the sheet: it has it back.
  EXPECT_TRUE(composer()->field().has_focus());
  input->key(GDK_KEY_a, GDK_CONTROL_MASK);
  input->type("Bonjour tout le monde");
  input->key(GDK_KEY_Return);
  EXPECT_TRUE(until([&] { return bubble("Bonjour tout le monde") != nullptr; }));
  // The bubble shows the edit's echo at once; the edit itself is encrypted and sent after. The
  // refusal below must meet the next missive, not this edit still on its way.
  EXPECT_NE(received(*bo, [](const matrix::Event& e) { return newBody(e) == "Bonjour tout le monde"; }), nullptr);

  // Refused by the server: the failure at the foot, the bubble failed; retried from it.
  server->injectFault({.endpoint = "rooms/{roomId}/send/{eventType}/{txnId}",
                       .method = "PUT",
                       .kind = devserver::Fault::Kind::Error,
                       .status = 403,
                       .errcode = "M_FORBIDDEN",
                       .count = 1});
  input->type("Pas du premier coup");
  input->key(GDK_KEY_Return);
  // The failure at the foot shows for a few seconds only: it is looked for on every turn of the
  // wait, not once the bubble has turned (a loaded machine may be past those seconds by then).
  bool toldAtTheFoot = false;
  ASSERT_TRUE(until([&] {
    if (app->layers().navigator().snackBar().currentText().rfind("Ça n’a pas marché : ", 0) == 0) toldAtTheFoot = true;
    auto* b = bubble("Pas du premier coup");
    return toldAtTheFoot && b && b->retryLine() && b->delivery() == Delivery::failed;
  })) << "told at the foot: " << toldAtTheFoot << ", bubble: " << (bubble("Pas du premier coup") != nullptr)
      << ", delivery: " << (bubble("Pas du premier coup") ? int(bubble("Pas du premier coup")->delivery()) : -1)
      << ", snack now: " << app->layers().navigator().snackBar().currentText();
  EXPECT_EQ(fieldText(), "");
  // The retry line opens the action sheet of the failed missive; "Renvoyer" sends it again (once
  // the failure at the foot has gone: it lies over the sheet's lowest items while it shows).
  ASSERT_TRUE(until([&] { return app->layers().navigator().snackBar().currentText().empty(); }, 15000));
  input->click(*bubble("Pas du premier coup")->retryLine());
  ASSERT_TRUE(until([&] { return sheet() != nullptr; }, 5000));
  EXPECT_EQ(sheet()->keys(), (std::vector<std::string>{"retry", "cancel", "copy"}));
  input->click(*sheet()->item("retry"));
  EXPECT_TRUE(until([&] {
    auto* b = bubble("Pas du premier coup");
    return b && !b->retryLine() && b->delivery() == Delivery::arrived;
  }));
  EXPECT_NE(received(*bo, [](const matrix::Event& e) { return e.body() == "Pas du premier coup"; }), nullptr);

  // A draft left behind comes back when the room opens again.
  input->click(composer()->field());
  input->type("a finir plus tard");
  input->key(GDK_KEY_Escape);
  ASSERT_TRUE(until([&] { return chat() == nullptr; }, 5000));
  ASSERT_NO_FATAL_FAILURE(openFromList("Atelier"));
  EXPECT_EQ(fieldText(), "a finir plus tard");
}

// The action sheet of each missive with real clicks, in a room Bo made: Rose may tear her own
// missives but not Bo's. A reply from Bo's sheet, copies of a missive and of a selection, a
// missive torn for both, and a refused send that fails again, then is abandoned.
TEST_F(ChatComposeFlow, TheActionsOfAMissive) {
  json body = {{"preset", "private_chat"}, {"name", "Guinguette"}, {"invite", {rose->client().userId()}}};
  room = runUntilDone(bo->client().createRoom(body));
  ASSERT_TRUE(until([&] { return rose->client().room(room) != nullptr; }));
  runUntilDone(rose->client().joinRoom(room));
  const std::string bosId = runUntilDone(bo->client().sendText(room, "Salut Rose, ça va ?"));
  ASSERT_NO_FATAL_FAILURE(openFromList("Guinguette"));

  // Bo's missive: no "Déchirer" for Rose. "Répondre" sets the reply and the field takes the keys.
  ASSERT_NO_FATAL_FAILURE(openSheet("Salut Rose, ça va ?", /*longPress=*/true));
  EXPECT_EQ(sheet()->keys(), (std::vector<std::string>{"reply", "copy"}));
  input->click(*sheet()->item("reply"));
  ASSERT_TRUE(until([&] { return sheet() == nullptr; }, 5000));
  EXPECT_TRUE(composer()->replyBar().get_visible());
  ASSERT_TRUE(chat()->replyTo());
  EXPECT_EQ(chat()->replyTo()->eventId(), bosId);
  EXPECT_TRUE(composer()->field().has_focus());
  input->type("Tres bien");
  input->key(GDK_KEY_Return);
  const matrix::Event* got =
      received(*bo, [](const matrix::Event& e) { return e.bodyWithoutReplyFallback() == "Tres bien"; });
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->inReplyTo(), bosId);

  // "Copier la missive" puts its text on the clipboard; a right click over selected text offers
  // to copy the selection first.
  ASSERT_NO_FATAL_FAILURE(openSheet("Salut Rose, ça va ?", /*longPress=*/false));
  EXPECT_EQ(sheet()->keys(), (std::vector<std::string>{"reply", "copy"}));
  input->click(*sheet()->item("copy"));
  EXPECT_TRUE(until([&] { return clipboardText() == "Salut Rose, ça va ?"; }, 5000));
  auto* label = dynamic_cast<Gtk::Label*>(bubbleText("Salut Rose, ça va ?"));
  ASSERT_NE(label, nullptr);
  label->select_region(6, 10);
  ASSERT_EQ(chat()->selection(), "Rose");
  ASSERT_NO_FATAL_FAILURE(openSheet("Salut Rose, ça va ?", /*longPress=*/false));
  EXPECT_EQ(sheet()->keys(), (std::vector<std::string>{"copySelection", "reply", "copy"}));
  input->click(*sheet()->item("copySelection"));
  EXPECT_TRUE(until([&] { return clipboardText() == "Rose"; }, 5000));

  // Rose's own missive torn: "Annuler" keeps it, "Déchirer" tears it for both.
  ASSERT_TRUE(until([&] {
    auto* b = bubble("Tres bien");
    return b && b->delivery() != Delivery::sending;
  }));
  ASSERT_NO_FATAL_FAILURE(openSheet("Tres bien", /*longPress=*/true));
  EXPECT_EQ(sheet()->keys(), (std::vector<std::string>{"reply", "copy", "edit", "delete"}));
  input->click(*sheet()->item("delete"));
  ASSERT_TRUE(until([&] { return dialog() != nullptr; }, 5000));
  EXPECT_EQ(dialog()->title().get_text(), "Déchirer cette missive ?");
  EXPECT_EQ(dialog()->text().get_text(), "Elle disparaîtra pour tout le monde.");
  input->click(*dialog()->button("Annuler"));
  ASSERT_TRUE(until([&] { return dialog() == nullptr; }, 5000));
  EXPECT_NE(bubble("Tres bien"), nullptr);
  // Refused by the server: said at the foot, the missive stays.
  server->injectFault({.endpoint = "rooms/{roomId}/redact/{eventId}/{txnId}",
                       .method = "PUT",
                       .kind = devserver::Fault::Kind::Error,
                       .status = 403,
                       .errcode = "M_FORBIDDEN",
                       .count = 1});
  ASSERT_NO_FATAL_FAILURE(openSheet("Tres bien", /*longPress=*/true));
  input->click(*sheet()->item("delete"));
  ASSERT_TRUE(until([&] { return dialog() != nullptr; }, 5000));
  input->click(*dialog()->button("Déchirer"));
  ASSERT_TRUE(until([&] {
    return app->layers().navigator().snackBar().currentText().rfind("Impossible de déchirer la missive : ", 0) == 0;
  }));
  EXPECT_NE(bubble("Tres bien"), nullptr);
  ASSERT_TRUE(until([&] { return app->layers().navigator().snackBar().currentText().empty(); }, 15000));
  ASSERT_NO_FATAL_FAILURE(openSheet("Tres bien", /*longPress=*/true));
  input->click(*sheet()->item("delete"));
  ASSERT_TRUE(until([&] { return dialog() != nullptr; }, 5000));
  input->click(*dialog()->button("Déchirer"));
  EXPECT_TRUE(until([&] { return bubble("Tres bien") == nullptr && bubble("Missive déchirée") != nullptr; }));
  EXPECT_TRUE(until([&] {
    const matrix::Event* e = bo->client().room(room)->timeline().find(got->eventId());
    return e && e->isRedacted();
  }));
  // A torn missive offers nothing but the text still selected in another missive; once the
  // selection is gone, no sheet opens.
  ASSERT_NO_FATAL_FAILURE(openSheet("Missive déchirée", /*longPress=*/false));
  EXPECT_EQ(sheet()->keys(), (std::vector<std::string>{"copySelection"}));
  input->key(GDK_KEY_Escape);
  ASSERT_TRUE(until([&] { return sheet() == nullptr; }, 5000));
  input->frame();
  if (auto* l = dynamic_cast<Gtk::Label*>(bubbleText("Salut Rose, ça va ?"))) l->select_region(0, 0);
  EXPECT_EQ(chat()->selection(), "");
  input->clickNow(*bubbleText("Missive déchirée"), 3);
  for (int i = 0; i < 5; ++i) input->frame();
  ASSERT_EQ(sheet(), nullptr);

  // Refused twice: the resend from the sheet fails again and says so; then it is abandoned.
  server->injectFault({.endpoint = "rooms/{roomId}/send/{eventType}/{txnId}",
                       .method = "PUT",
                       .kind = devserver::Fault::Kind::Error,
                       .status = 403,
                       .errcode = "M_FORBIDDEN",
                       .count = 2});
  input->click(composer()->field());
  input->type("Jamais remise");
  input->key(GDK_KEY_Return);
  ASSERT_TRUE(until([&] {
    auto* b = bubble("Jamais remise");
    return b && b->retryLine() && b->delivery() == Delivery::failed;
  }));
  // The failure at the foot goes after a few seconds (it would hide the sheet's last items).
  ASSERT_TRUE(until([&] { return app->layers().navigator().snackBar().currentText().empty(); }, 15000))
      << app->layers().navigator().snackBar().currentText();
  input->click(*bubble("Jamais remise")->retryLine());
  ASSERT_TRUE(until([&] { return sheet() != nullptr; }, 5000));
  input->click(*sheet()->item("retry"));
  ASSERT_TRUE(until([&] {
    return app->layers().navigator().snackBar().currentText().rfind("Nouvel échec : ", 0) == 0;
  }));
  ASSERT_TRUE(until([&] {
    auto* b = bubble("Jamais remise");
    return b && b->retryLine() && b->delivery() == Delivery::failed;
  }));
  ASSERT_TRUE(until([&] { return app->layers().navigator().snackBar().currentText().empty(); }, 15000));
  input->click(*bubble("Jamais remise")->retryLine());
  ASSERT_TRUE(until([&] { return sheet() != nullptr; }, 5000));
  input->click(*sheet()->item("cancel"));
  EXPECT_TRUE(until([&] { return bubble("Jamais remise") == nullptr; }));
  EXPECT_EQ(bo->client().room(room)->timeline().newest([](const matrix::Event& e) { return e.body() == "Jamais remise"; }),
            nullptr);
}

}  // namespace
}  // namespace brelo
