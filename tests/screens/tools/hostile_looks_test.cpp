// What the tools' cards and pages show of records written by a hostile client: huge option
// lists, forged or absurd ballots, amounts past 64 bits, texts that are not UTF-8. Nothing
// throws, every text shown is valid UTF-8, and no such record changes a total.
#include <gtest/gtest.h>

#include <glib.h>

#include "../../services/tools/tool_fixtures.h"
#include "l10n/langue.h"
#include "screens/checklist/checklist_models.h"
#include "screens/partavo/partavo_models.h"
#include "screens/poll/poll_card_model.h"

using namespace brelo;
using namespace brelo::tools::testing;
using brelo::matrix::Event;

namespace {

// The viewer for whom the models are built. kAnne, who sends the poll and group roots, is someone
// else, so no creator's rights come into what is shown.
const std::string kMe = "@moi:test";
const std::string kAnne = "@anne:test";

// The length is passed explicitly, so the check covers the whole string and a zero byte inside it
// fails as well instead of ending it early.
bool utf8(const std::string& s) { return g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr); }

// An event read from raw text, as the network gives bytes (none when the reader refuses it).
std::optional<Event> raw(const std::string& text) { return Event::fromText(text, "!room:test"); }

// Answers the same name for any user id, so the looks built here can't vary with who voted.
std::string names(const std::string&) { return "Nom"; }

// Option ids are the decimal indexes as text, "0", "1" and so on, the same strings the ballots
// below use as keys. The poll takes a single choice, so a ballot naming several options breaks its
// terms.
Event pollRoot(int options) {
  json opts = json::array();
  for (int i = 0; i < options; ++i) opts.push_back({{"id", std::to_string(i)}, {"text", "R" + std::to_string(i)}});
  return message("$poll", kAnne,
                 {{"msgtype", tools::kPollType},
                  {"body", "p"},
                  {tools::kPollType, {{"question", "Q"}, {"options", opts}, {"multiple", false}}}});
}

TEST(ToolLooksHostile, ForgedAndAbsurdBallotsNeverChangeTheTally) {
  const Event root = pollRoot(3);
  // The optional is dereferenced without a test: the root is well formed, and the rest of the test
  // means nothing if it isn't read as a poll.
  const tools::Poll poll = *tools::Poll::fromEvent(root);
  // `votes` is taken as raw json so that a list or a string can stand where an object belongs. The
  // default target is the id pollRoot gives its event; passing another id makes a ballot for a
  // different poll.
  auto vote = [](const std::string& id, const std::string& sender, json votes, std::int64_t ts, const std::string& target = "$poll") {
    return action(id, tools::kPollResponseType, sender, target, {{"votes", votes}}, ts);
  };
  // Two votes for "0", one for "1" and none for "2", which makes 2/3, 1/3 and 0.
  const std::vector<Event> good = {vote("$a", "@a:t", {{"0", 1}}, 10), vote("$b", "@b:t", {{"1", 1}}, 11),
                                   vote("$c", "@c:t", {{"0", 1}}, 12)};
  // Apart from the last one, the ballots come from users who have no good vote, so counting one
  // would show at once as "4 votants". The stranger's end has timestamp 5, earlier than the good
  // votes; honouring it would add " clos" to the text. The last ballot is also earlier than the
  // good vote of the same voter, @b:t, and must not displace it.
  const std::vector<std::pair<std::string, Event>> hostile = {
      {"huge value", vote("$h1", "@h1:t", {{"0", 1e30}}, 20)},
      {"past 64 bits", vote("$h2", "@h2:t", {{"0", 18446744073709551615ull}}, 21)},
      {"negative", vote("$h3", "@h3:t", {{"0", -1}, {"1", 2}}, 22)},
      {"votes as a list", vote("$h4", "@h4:t", json::array({1, 2}), 23)},
      {"another poll's vote", vote("$h5", "@h5:t", {{"2", 1}}, 24, "$autre")},
      {"an end by a stranger", action("$h6", tools::kPollEndType, "@h6:t", "$poll", json::object(), 5)},
      {"a thousand keys", [&] {
         // Keys "0" to "999", each with 1: the first three are real options, the others don't
         // exist. Counting just the known ones would still give one voter three answers in a
         // single-choice poll.
         json v = json::object();
         for (int i = 0; i < 1000; ++i) v[std::to_string(i)] = 1;
         return vote("$h7", "@h7:t", v, 25);
       }()},
      {"a second vote of a voter, malformed", vote("$h8", "@b:t", "oui", 5)},
  };
  // Turns a whole tally into one comparable text: the rows' results in order, then the voters
  // line, then the closed mark. A row without a result gives an empty field, so its place still
  // shows. The model is built anew on each call, so nothing carries over from one set of events to
  // the next.
  auto totals = [&](const std::vector<Event>& related) {
    const auto tally = tools::PollTally::of(root, poll, related);
    poll::PollCardModel model(poll, kAnne, kMe);
    const auto look = model.look(tally, names);
    std::string out;
    for (const auto& r : look.rows) out += r.result.value_or("") + ";";
    return out + look.voters + (look.closed ? " clos" : "");
  };
  const std::string baseline = totals(good);
  // 2 of 3 rounds up to 67 and 1 of 3 down to 33. An answer without votes still shows "0 %".
  EXPECT_EQ(baseline, "67 %;33 %;0 %;3 votants");
  for (const auto& [what, event] : hostile) {
    // A fresh copy for each case, so a hostile event is judged alone and a failure names the one
    // that caused it.
    auto related = good;
    related.push_back(event);
    EXPECT_EQ(totals(related), baseline) << what;
  }
}

TEST(ToolLooksHostile, HugeOptionListsAndTextsThatAreNotUtf8) {
  // As many answers as a 64 KiB event can hold: one row each, no ballot counts twice.
  const Event big = pollRoot(3000);
  const tools::Poll poll = *tools::Poll::fromEvent(big);
  poll::PollCardModel model(poll, kAnne, kMe);
  // No ballots at all: the rows come from the poll's own options, not from the votes received.
  const auto look = model.look(tools::PollTally::of(big, poll, {}), names);
  EXPECT_EQ(look.rows.size(), 3000u);

  // Bytes that are not UTF-8 in a question, an answer, a line and an expense group's names.
  const std::string bad = "\xff\xfe";
  // The bytes are spliced into the raw text, since the point is what arrives from the network
  // before any JSON value exists. Refusing the event or the poll is an accepted outcome, hence the
  // nested ifs; whatever does get through must come out of the model as valid UTF-8. 0xFF and 0xFE
  // can't occur in UTF-8 at any position.
  if (auto e = raw(R"({"event_id":"$p","type":"m.room.message","sender":"@x:t","origin_server_ts":1,"content":{"msgtype":"fr.levarlette.poll","body":"b","fr.levarlette.poll":{"question":"Q)" + bad + R"(","options":[{"id":"0","text":")" + bad + R"("},{"id":"1","text":"B"}]}}})")) {
    if (auto p = tools::Poll::fromEvent(*e)) {
      poll::PollCardModel m(*p, "@x:t", kMe);
      const auto l = m.look(tools::PollTally::of(*e, *p, {}), names);
      EXPECT_TRUE(utf8(l.question));
      for (const auto& r : l.rows) EXPECT_TRUE(utf8(r.text));
    }
  }
  // The same for a checklist, with the bad bytes in both the title and a line, because the card
  // shows them through separate fields.
  if (auto e = raw(R"({"event_id":"$l","type":"m.room.message","sender":"@x:t","origin_server_ts":1,"content":{"msgtype":"fr.levarlette.checklist","body":"b","fr.levarlette.checklist":{"title":")" + bad + R"(","items":[{"id":"i0","text":")" + bad + R"("}]}}})")) {
    if (auto c = tools::Checklist::fromEvent(*e)) {
      checklist::ChecklistCardModel m(*c, "@x:t", kMe);
      const auto l = m.look(tools::ChecklistState::of(*e, *c, {}), names);
      EXPECT_TRUE(utf8(l.label));
      for (const auto& line : l.lines) EXPECT_TRUE(utf8(line.text));
    }
  }
  // The group's names reach the screen by two paths, the card's joined list and the page's `who`,
  // so both are checked.
  if (auto e = raw(R"({"event_id":"$g","type":"m.room.message","sender":"@x:t","origin_server_ts":1,"content":{"msgtype":"fr.levarlette.partavo","body":"b","fr.levarlette.partavo":{"title":")" + bad + R"(","currency":"EUR","participants":[{"id":"p0","name":")" + bad + R"("},{"id":"p1","name":"B"}]}}})")) {
    if (auto g = tools::Partavo::fromEvent(*e)) {
      const auto l = partavo::partavoCardLook(*e, *g);
      EXPECT_TRUE(utf8(l.title));
      EXPECT_TRUE(utf8(l.names));
      partavo::PartavoPageModel page(*e, *g, kMe);
      // "p0" is the participant whose name holds the bad bytes, and he has no user id, so the name
      // is what `who` has to work with.
      EXPECT_TRUE(utf8(page.who("p0")));
    }
  }
}

TEST(ToolLooksHostile, AbsurdExpensesNeverChangeTheAccounts) {
  // Two participants are enough: whatever one is owed, the other owes, which makes the expected
  // balances easy to work out by hand.
  const tools::Partavo group{"G", "EUR", {{"p0", "Moi", kMe}, {"p1", "Anne", kAnne}}, true};
  const Event root = message("$root", kAnne, group.content());
  // `content` is a copy, so the link to the root can be added in place. The root's id must match
  // the one given to `root` above, or the expense belongs to no group here.
  auto version = [](const std::string& id, json content, std::int64_t ts) {
    content["m.relates_to"] = {{"rel_type", "m.reference"}, {"event_id", "$root"}};
    return event(id, tools::kExpenseType, kAnne, content, ts);
  };
  // Amount, rate and shares are json rather than numbers so that a case can put a text or an
  // out-of-range value there. The payer is "p0" throughout, so p0's balance can only go up.
  auto expense = [](const std::string& expenseId, json amount, json rate, json shares) {
    return json{{"expense_id", expenseId}, {"title", "T"}, {"amount", amount}, {"currency", "EUR"}, {"rate", rate},
                {"date", "2026-03-01"}, {"payer", "p0"}, {"shares", shares}};
  };
  // Of the 90,00 €, p1 owes half, 4500 cents; the 10,01 € is for p1 alone, 1001 cents. So p0 is
  // owed 5501 and the total is 10001 cents.
  const std::vector<Event> good = {version("$1", expense("e1", 90, 1, {{"p0", 50}, {"p1", 50}}), 10),
                                   version("$2", expense("e2", 10.01, 1, {{"p1", 100}}), 11)};
  // Each record has its own expense id, so none is a later version of a good expense: if one were
  // accepted it would add to the total rather than replace something.
  const std::vector<std::pair<std::string, Event>> hostile = {
      {"amount 1e300", version("$h1", expense("h1", 1e300, 1, {{"p1", 100}}), 20)},
      {"amount past 64 bits", version("$h2", expense("h2", 18446744073709551615ull, 1, {{"p1", 100}}), 21)},
      {"rate 1e300", version("$h3", expense("h3", 5, 1e300, {{"p1", 100}}), 22)},
      {"amount as text", version("$h4", expense("h4", "12", 1, {{"p1", 100}}), 23)},
      {"a deletion of an unknown expense", version("$h6", [&] {
         // Complete and valid apart from the flag: if `deleted` were ignored, the total would rise
         // by 5,00 €.
         json c = expense("inconnue", 5, 1, {{"p1", 100}});
         c["deleted"] = true;
         return c;
       }(), 25)},
  };
  // Loads a new page model and writes its total, balances and transfers as one text. The zero sum
  // is checked on every call, so it also holds for each hostile case and not just for the
  // baseline.
  auto accounts = [&](const std::vector<Event>& events) {
    partavo::PartavoPageModel page(root, group, kMe);
    page.loaded(events);
    std::string out = tools::formatCents(page.total(), "EUR") + "|";
    tools::Cents sum = 0;
    for (const auto& e : page.balances()) {
      out += e.id + "=" + std::to_string(e.cents) + ";";
      sum += e.cents;
    }
    EXPECT_EQ(sum, 0);
    for (const auto& t : page.transfers()) out += t.from + ">" + t.to + ":" + std::to_string(t.cents) + ";";
    return out;
  };
  const std::string baseline = accounts(good);
  // Balances are in cents, positive for someone who is owed money. One payment, from p1 to p0,
  // settles the group.
  EXPECT_EQ(baseline, "100,01 €|p0=5501;p1=-5501;p1>p0:5501;");
  for (const auto& [what, e] : hostile) {
    auto events = good;
    events.push_back(e);
    EXPECT_EQ(accounts(events), baseline) << what;
  }
  // Shares whose sum is not a finite number: the expense's 5,00 € is counted once, exactly, and
  // the balances still add up to zero (checked inside `accounts`).
  auto events = good;
  // Each share is a finite double, but 1e308 + 1e308 exceeds the largest one, about 1.8e308, and
  // becomes infinity. Dividing by that sum would give every participant nothing.
  events.push_back(version("$h5", expense("h5", 5, 1, {{"p0", 1e308}, {"p1", 1e308}}), 24));
  const std::string withShares = accounts(events);
  // Only the total, before the bar, is compared: 100,01 + 5,00. How the 5,00 € is divided is left
  // open.
  EXPECT_EQ(withShares.substr(0, withShares.find('|')), "105,01 €");
}

}  // namespace
