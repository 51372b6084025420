// The checklist composer and the checklist card, decided without widgets.
#include <gtest/gtest.h>

#include "../../services/tools/tool_fixtures.h"
#include "kit/main_loop.h"
#include "l10n/langue.h"
#include "matrix/matrix_error.h"
#include "screens/checklist/checklist_models.h"

using namespace brelo;
using namespace brelo::checklist;
using namespace brelo::tools::testing;
using brelo::matrix::Event;

namespace {

const std::string kMe = "@moi:test";
const std::string kAnne = "@anne:test";

class ChecklistModels : public ::testing::Test {
 protected:
  void SetUp() override { Langue::current().set("fr"); }
};

TEST_F(ChecklistModels, ComposerLinesEnterBackspaceAndLimit) {
  std::vector<tools::Checklist> sent;
  ChecklistComposerModel model([&](tools::Checklist c) -> kit::Task<void> {
    sent.push_back(std::move(c));
    co_return;
  });
  // Only blank lines: nothing to send.
  EXPECT_FALSE(model.canSend());
  EXPECT_FALSE(model.removable(0));
  model.setLine(0, "  ");
  EXPECT_TRUE(model.removable(0));
  EXPECT_FALSE(model.canSend());
  // The only line is emptied, never removed.
  EXPECT_EQ(model.remove(0), 0u);
  EXPECT_EQ(model.lines(), std::vector<std::string>{""});
  model.setLine(0, "Pain");
  EXPECT_EQ(model.newLineAfter(0), 1u);
  model.newLineAfter(1);
  model.setLine(2, "Lait");
  // Removing the second (blank) line puts the focus on the first.
  EXPECT_EQ(model.lines().size(), 3u);
  EXPECT_EQ(model.remove(1), 0u);
  model.newLineAfter(0);  // a blank line in the middle
  model.setTitle("   ");
  model.setOthersCanCheck(false);
  const tools::Checklist c = model.build();
  EXPECT_EQ(c.title, "");
  EXPECT_EQ(c.label(), "Liste à cocher");
  EXPECT_EQ(c.items, (std::vector<tools::ChecklistItem>{{"i0", "Pain"}, {"i1", "Lait"}}));
  EXPECT_FALSE(c.othersCanCheck);
  ASSERT_TRUE(kit::runUntilDone(model.send()));
  ASSERT_EQ(sent.size(), 1u);
  // Fifty lines: Enter adds nothing.
  ChecklistComposerModel full([](tools::Checklist) -> kit::Task<void> { co_return; });
  for (int i = 0; i < 60; ++i) full.newLineAfter(full.lines().size() - 1);
  EXPECT_EQ(full.lines().size(), 50u);
  EXPECT_FALSE(full.newLineAfter(49));
}

TEST_F(ChecklistModels, ComposerFailureKeepsWhatWasTyped) {
  ChecklistComposerModel model([](tools::Checklist) -> kit::Task<void> {
    throw matrix::MatrixError(500, "M_UNKNOWN", "Serveur en panne");
    co_return;
  });
  model.setLine(0, "Pain");
  EXPECT_FALSE(kit::runUntilDone(model.send()));
  EXPECT_EQ(model.failure(), "La liste n’a pas pu être envoyée : Serveur en panne");
  EXPECT_FALSE(model.sending());
  EXPECT_EQ(model.lines()[0], "Pain");
}

Event listEvent(bool others, const std::string& author = kMe) {
  json object = {{"title", "Courses"},
                 {"items", {{{"id", "i0"}, {"text", "Pain"}}, {{"id", "i1"}, {"text", "Lait"}}}},
                 {"others_can_check", others}};
  return message("$list", author, {{"msgtype", tools::kChecklistType}, {"body", "liste"}, {tools::kChecklistType, object}});
}
Event check(const std::string& id, const std::string& sender, const std::string& item, bool on, std::int64_t ts) {
  return action(id, tools::kChecklistCheckType, sender, "$list", {{"item", item}, {"checked", on}, {"body", "x"}}, ts);
}
Event add(const std::string& id, const std::string& sender, const std::string& item, const std::string& text,
          std::int64_t ts) {
  return action(id, tools::kChecklistEditType, sender, "$list", {{"add", {{"id", item}, {"text", text}}}, {"body", "x"}}, ts);
}
Event removal(const std::string& id, const std::string& sender, const std::string& item, std::int64_t ts) {
  return action(id, tools::kChecklistEditType, sender, "$list", {{"remove", item}, {"body", "x"}}, ts);
}

struct Card {
  Event event;
  tools::Checklist list;
  ChecklistCardModel model;
  Card(bool others, const std::string& author, const std::string& me)
      : event(listEvent(others, author)), list(*tools::Checklist::fromEvent(event)), model(list, author, me) {}
  ChecklistCardLook look(const std::vector<Event>& related) {
    auto state = tools::ChecklistState::of(event, list, related);
    model.reconcile(state);
    return model.look(state, [](const std::string& id) { return id.substr(1, 4); });
  }
};

TEST_F(ChecklistModels, PendingChangesShowAtOnceAndGoWhenTheStateAgrees) {
  Card card(true, kMe, kMe);
  std::vector<Event> related;
  // A tick shows at once; once the check is in the timeline the state holds it.
  ASSERT_TRUE(card.model.tick("i0", true));
  auto look = card.look(related);
  EXPECT_TRUE(look.lines[0].ticked);
  EXPECT_EQ(look.count, "1/2");
  related.push_back(check("$c1", kMe, "i0", true, 2000));
  look = card.look(related);
  EXPECT_TRUE(look.lines[0].ticked);
  EXPECT_FALSE(look.lines[0].tickedBy);  // my own tick names nobody
  // A failed tick returns the line to its look.
  card.model.tick("i1", true);
  card.model.tickFailed("i1");
  EXPECT_FALSE(card.look(related).lines[1].ticked);
  // A line being added shows as pending; one equal to an existing line's text goes at once.
  ASSERT_EQ(card.model.adding("  Beurre "), "Beurre");
  card.model.adding("Lait");
  look = card.look(related);
  EXPECT_EQ(look.pending, std::vector<std::string>{"Beurre"});
  EXPECT_EQ(look.count, "1/3");
  EXPECT_FALSE(card.model.adding("   "));
  EXPECT_FALSE(card.model.isAdding());
  related.push_back(add("$a1", kMe, "lx", "Beurre", 2100));
  look = card.look(related);
  EXPECT_TRUE(look.pending.empty());
  ASSERT_EQ(look.lines.size(), 3u);
  // A removal hides the line at once; a failure brings it back; the state's removal ends it.
  card.model.removing("i1");
  EXPECT_EQ(card.look(related).lines.size(), 2u);
  card.model.removeFailed("i1");
  EXPECT_EQ(card.look(related).lines.size(), 3u);
  card.model.removing("i1");
  related.push_back(removal("$r1", kMe, "i1", 2200));
  look = card.look(related);
  EXPECT_EQ(look.lines.size(), 2u);
  card.model.removeFailed("i1");  // nothing pending any more: the line stays gone
  EXPECT_EQ(card.look(related).lines.size(), 2u);
}

TEST_F(ChecklistModels, OthersTicksAndTheAuthorsRule) {
  {
    // Another member's tick names them.
    Card card(true, kMe, kMe);
    auto look = card.look({check("$c", kAnne, "i1", true, 2000)});
    EXPECT_EQ(look.lines[1].tickedBy, "cochée par anne");
    EXPECT_FALSE(look.rule);
  }
  {
    // others_can_check false, not the author: no action, no add button, the rule says why.
    Card card(false, kAnne, kMe);
    auto look = card.look({});
    EXPECT_FALSE(look.canCheck);
    EXPECT_FALSE(look.addButton);
    EXPECT_FALSE(card.model.tick("i0", true));
    card.model.setAdding(true);
    EXPECT_FALSE(card.look({}).adding);
    EXPECT_EQ(look.rule, "Seul son auteur peut cocher cette liste");
    Card mine(false, kMe, kMe);
    EXPECT_EQ(mine.look({}).rule, "Toi seul peux cocher cette liste");
  }
  {
    // Fifty lines between the list and the pending ones: the add button goes.
    Card card(true, kMe, kMe);
    std::vector<Event> related;
    for (int i = 0; i < 47; ++i) related.push_back(add("$a" + std::to_string(i), kMe, "l" + std::to_string(i), "x" + std::to_string(i), 2000 + i));
    EXPECT_TRUE(card.look(related).addButton);
    card.model.adding("Un");
    EXPECT_FALSE(card.look(related).addButton);
  }
}

}  // namespace
