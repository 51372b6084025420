// What the action sheet offers for a missive and a user, in its order, and what each key runs
// with which of the missive's two events.
#include "views/message_actions.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kit/main_loop.h"
#include "l10n/langue.h"

namespace brelo {
namespace {

using nlohmann::json;
using Keys = std::vector<std::string>;

// The table's facts name this id as the user, and missive() uses it as the default sender, so a
// fixture is the user's own unless another sender is passed.
const std::string kMe = "@moi:s";
const std::string kBo = "@bo:s";

// Builds an event the way a received one is built, by parsing JSON, then sets the send status on
// the parsed event because the status is not part of that JSON. The default id "$e" is shared by
// the fixtures, so a test that must tell two events apart has to pass its own ids.
matrix::Event missive(json content, std::string sender = kMe, matrix::SendStatus status = matrix::SendStatus::Synced,
                      bool torn = false, std::string type = "m.room.message", std::string id = "$e") {
  json raw = {{"event_id", id}, {"type", type}, {"sender", sender}, {"origin_server_ts", 1000}, {"content", content}};
  // A torn missive is recognised by unsigned.redacted_because, the field in which a Matrix server
  // reports the redaction. The test that uses it also passes an empty content, as redaction leaves
  // it.
  if (torn) raw["unsigned"] = {{"redacted_because", {{"type", "m.room.redaction"}, {"sender", sender}}}};
  auto e = matrix::Event::parse(raw, "!r:s");
  // A refused fixture throws here, which fails the running test instead of dereferencing an empty
  // optional below.
  if (!e) throw std::runtime_error("fixture refused");
  e->setStatus(status);
  return *e;
}

const json kText = {{"msgtype", "m.text"}, {"body", "Bonjour"}};
const json kPhoto = {{"msgtype", "m.image"}, {"body", "plage.jpg"}, {"filename", "plage.jpg"}, {"url", "mxc://s/p"}};

// Order and duplicates are kept, so comparing the result with a list of keys also checks the order
// of the sheet.
Keys keysOf(const std::vector<ActionItem>& items) {
  Keys keys;
  for (const auto& item : items) keys.push_back(item.key);
  return keys;
}

// The values are positional. The opposite, ActionSupport{}, is what the table uses to show which
// keys disappear: a sent photo drops from nine keys to "reply", "edit" and "delete".
ActionSupport everything() { return {true, true, true, true, true}; }

TEST(MessageActions, WhatEachMissiveOffers) {
  Langue::current().set("fr");
  // The msgtype is still m.text; only the extra fr.levarlette.enigma object sets it apart. That
  // alone must remove "forward" and "edit" from the keys a plain text gets.
  const json enigma = {{"msgtype", "m.text"}, {"body", "QXTRV"}, {"fr.levarlette.enigma", {{"v", 1}}}};
  // An encrypted attachment carries its address in file.url and has no top-level url, unlike
  // kPhoto. Both forms have to lead to the attachment keys.
  const json encryptedFile = {{"msgtype", "m.file"}, {"body", "cr.pdf"}, {"file", {{"url", "mxc://s/f"}}}};
  struct Case {
    const char* what;
    matrix::Event event;
    // Filled by position: the user's id, whether they may redact, whether the timeline is loaded,
    // then optionally whether the missive is disappearing. Swapping the two middle booleans would
    // still compile.
    MissiveFacts facts;
    ActionSupport support;
    // A selection that is not empty puts "copySelection" ahead of everything else, and the
    // whole-missive "copy" stays: "jour" gives "copySelection", "reply", "copy".
    std::string selection;
    // Expected apart from the keys because the two can differ: with the timeline not loaded, a
    // sent text keeps its six keys but loses the quick reactions.
    bool quickBar;
    Keys keys;
  } cases[] = {
      {"my missive being sent", missive(kText, kMe, matrix::SendStatus::Sending), {kMe, true, true}, everything(), "",
       false, {"copy"}},
      {"my failed missive", missive(kText, kMe, matrix::SendStatus::Error), {kMe, true, true}, everything(), "", false,
       {"retry", "cancel", "copy"}},
      {"my failed photo", missive(kPhoto, kMe, matrix::SendStatus::Error), {kMe, true, true}, everything(), "", false,
       {"retry", "cancel"}},
      {"my sent text", missive(kText), {kMe, true, true}, everything(), "", true,
       {"reply", "forward", "copy", "pin", "edit", "delete"}},
      {"my text that reached the server, not yet synced", missive(kText, kMe, matrix::SendStatus::Sent),
       {kMe, true, true}, everything(), "", true, {"reply", "forward", "copy", "pin", "edit", "delete"}},
      {"my sent photo", missive(kPhoto), {kMe, true, true}, everything(), "", true,
       {"reply", "forward", "open", "copyAttachment", "save", "showInFolder", "pin", "edit", "deleteAttachment"}},
      {"my sent photo, without the attachment operations", missive(kPhoto), {kMe, true, true}, ActionSupport{}, "",
       false, {"reply", "edit", "delete"}},
      {"an encrypted file of Bo's", missive(encryptedFile, kBo), {kMe, false, true}, everything(), "", true,
       {"reply", "forward", "open", "copyAttachment", "save", "showInFolder", "pin", "deleteAttachment"}},
      {"my Enigma message", missive(enigma), {kMe, true, true}, everything(), "", true,
       {"reply", "copy", "pin", "delete"}},
      {"my disappearing text", missive(kText), {kMe, true, true, /*disappearing=*/true}, everything(), "", true,
       {"reply", "copy", "pin", "edit", "delete"}},
      {"Bo's text, no right to redact", missive(kText, kBo), {kMe, false, true}, everything(), "", true,
       {"reply", "forward", "copy", "pin"}},
      {"Bo's text, a moderator", missive(kText, kBo), {kMe, true, true}, everything(), "", true,
       {"reply", "forward", "copy", "pin", "delete"}},
      {"a torn missive", missive(json::object(), kBo, matrix::SendStatus::Synced, true), {kMe, true, true},
       everything(), "", false, {}},
      {"text selected in the timeline", missive(kText, kBo), {kMe, false, true}, ActionSupport{}, "jour", false,
       {"copySelection", "reply", "copy"}},
      {"timeline not loaded", missive(kText), {kMe, true, false}, everything(), "", false,
       {"reply", "forward", "copy", "pin", "edit", "delete"}},
      {"a sealed missive of mine", missive({{"algorithm", "m.megolm.v1.aes-sha2"}}, kMe, matrix::SendStatus::Synced,
                                           false, "m.room.encrypted"),
       {kMe, true, true}, everything(), "", true, {"reply", "copy", "pin", "delete"}},
      {"an emote is forwarded but not rewritten", missive({{"msgtype", "m.emote"}, {"body", "danse"}}),
       {kMe, true, true}, everything(), "", true, {"reply", "forward", "copy", "pin", "delete"}},
      {"hostile: url a number, file a text", missive({{"msgtype", "m.file"}, {"body", "x"}, {"url", 3}, {"file", "f"}}),
       {kMe, true, true}, everything(), "", true, {"reply", "forward", "copy", "pin", "edit", "delete"}},
      {"hostile: a content without msgtype", missive({{"body", 5}}, kBo), {kMe, false, true}, ActionSupport{}, "",
       false, {"reply", "copy"}},
  };
  for (const Case& c : cases) {
    // The same event serves as source and display here, as for a missive that was never edited.
    // The next test covers the two being different.
    const MissiveFlags flags = missiveFlags(c.event, c.event, c.facts);
    EXPECT_EQ(keysOf(actionItems(flags, c.selection, c.support)), c.keys) << c.what;
    EXPECT_EQ(offersQuickReactions(flags, c.support), c.quickBar) << c.what;
  }
}

TEST(MessageActions, TheFlagsComeFromTheSourceAndTheDisplayEvents) {
  // An edit turned my text into an Enigma message: the display event decides.
  const matrix::Event source = missive(kText);
  // Same sender and status as the source, but with other content and another id, so a flag that
  // differs from those of a plain text can only come from the display content.
  const matrix::Event display =
      missive({{"msgtype", "m.text"}, {"body", "QX"}, {"fr.levarlette.enigma", {{"v", 1}}}}, kMe,
              matrix::SendStatus::Synced, false, "m.room.message", "$edit");
  MissiveFacts facts{kMe, true, true};
  facts.myReactionKeys = {"👍"};
  MissiveFlags flags = missiveFlags(source, display, facts);
  // These three still hold although the content is now an Enigma; the two checks below are the
  // ones the display event turns off.
  EXPECT_TRUE(flags.mine && flags.sent && flags.reactable);
  EXPECT_FALSE(flags.editable);
  EXPECT_FALSE(flags.forwardable);
  EXPECT_EQ(flags.myKeys, std::set<std::string>{"👍"});
  // Someone else's missive whose sender is me only in the display event is not mine.
  flags = missiveFlags(missive(kText, kBo), missive(kText), facts);
  // The source is Bo's and the display is the user's, so this fails if ownership is read from the
  // display event.
  EXPECT_FALSE(flags.mine);
  EXPECT_FALSE(flags.editable);
  // My keys count only while the missive takes reactions.
  flags = missiveFlags(missive(kText, kMe, matrix::SendStatus::Sending), missive(kText), facts);
  // The facts still hold 👍 from above, and only the source is Sending while the display is Synced.
  // The keys must therefore be dropped because of the source's status.
  EXPECT_TRUE(flags.myKeys.empty());
  // Without a user id nothing is mine.
  flags = missiveFlags(missive(kText, ""), missive(kText, ""), MissiveFacts{});
  EXPECT_FALSE(flags.mine);
}

TEST(MessageActions, TheItemsTexts) {
  // The labels compared below are French, so the language is set here too; the test then does not
  // depend on another one having run first.
  Langue::current().set("fr");
  MissiveFacts facts{kMe, true, true};
  // Pinning changes only the label: the key stays "pin" in both states, so the dispatcher needs no
  // second key for unpinning.
  facts.pinned = true;
  // A key that is not offered gives "(absent)", which matches no label, so the failure message
  // shows that the item was missing and not merely worded differently.
  auto textOf = [](const std::vector<ActionItem>& items, const std::string& key) {
    for (const auto& item : items)
      if (item.key == key) return item.text;
    return std::string("(absent)");
  };
  auto items = actionItems(missiveFlags(missive(kPhoto), missive(kPhoto), facts), "", everything());
  EXPECT_EQ(textOf(items, "copyAttachment"), "Copier l’image");
  EXPECT_EQ(textOf(items, "pin"), "Désépingler");
  EXPECT_EQ(textOf(items, "deleteAttachment"), "Supprimer la pièce jointe…");
  const json file = {{"msgtype", "m.file"}, {"body", "cr.pdf"}, {"url", "mxc://s/f"}};
  // The same facts object is used for the following lists, so the pinned state has to be reset
  // before "Épingler" can be expected.
  facts.pinned = false;
  items = actionItems(missiveFlags(missive(file), missive(file), facts), "sel", everything());
  EXPECT_EQ(textOf(items, "copyAttachment"), "Copier le fichier");
  EXPECT_EQ(textOf(items, "pin"), "Épingler");
  EXPECT_EQ(textOf(items, "copySelection"), "Copier la sélection");
  // Only the source has failed; the display event is Synced. "retry" and "cancel" must appear all
  // the same, since sending concerns the source.
  items = actionItems(missiveFlags(missive(kText, kMe, matrix::SendStatus::Error), missive(kText), facts), "", {});
  EXPECT_EQ(textOf(items, "retry"), "Renvoyer");
  EXPECT_EQ(textOf(items, "cancel"), "Abandonner cette missive");
  EXPECT_EQ(textOf(items, "copy"), "Copier la missive");
  items = actionItems(missiveFlags(missive(kText), missive(kText), facts), "", {});
  EXPECT_EQ(textOf(items, "reply"), "Répondre");
  EXPECT_EQ(textOf(items, "edit"), "Réécrire");
  EXPECT_EQ(textOf(items, "delete"), "Déchirer");
}

// What the handlers were called with: the handler's name and the ids and texts it got.
struct Calls {
  // Entries are kept in call order, which lets a case check that the picker runs before the
  // reaction is toggled.
  std::vector<std::string> log;
  void add(std::string entry) { log.push_back(std::move(entry)); }
};

// The handlers hold a reference to calls, so it must outlive them and any task they started. The
// picked emoji and the loaded flag are copied into the lambdas.
ActionHandlers recording(Calls& calls, std::optional<std::string> picked = std::nullopt, bool loaded = true) {
  ActionHandlers h;
  // A coroutine lambda reads its captures from the lambda object, not from its own frame, so the
  // handlers must stay alive until the task has finished.
  h.pickReaction = [&calls, picked]() -> kit::Task<std::optional<std::string>> {
    calls.add("pick");
    co_return picked;
  };
  // The event and the emoji are taken by value, which keeps them in the coroutine frame for as
  // long as the task lives. The plain callbacks, such as startReply, can take references because
  // they finish before returning.
  h.toggleReaction = [&calls](matrix::Event e, std::string emoji) -> kit::Task<void> {
    calls.add("toggle " + e.eventId() + " " + emoji);
    co_return;
  };
  h.timelineLoaded = [loaded] { return loaded; };
  h.startReply = [&calls](const matrix::Event& e) { calls.add("reply " + e.eventId()); };
  h.forward = [&calls](matrix::Event e) -> kit::Task<void> {
    calls.add("forward " + e.eventId());
    co_return;
  };
  // One handler serves "open", "save", "showInFolder" and "copyAttachment", so it logs the key it
  // was given and the cases can check that it arrives unchanged.
  h.attachment = [&calls](std::string key, matrix::Event e) -> kit::Task<void> {
    calls.add(key + " " + e.eventId());
    co_return;
  };
  h.retry = [&calls](matrix::Event e) -> kit::Task<void> {
    calls.add("retry " + e.eventId());
    co_return;
  };
  h.cancel = [&calls](const matrix::Event& e) { calls.add("cancel " + e.eventId()); };
  h.copyText = [&calls](const std::string& text) { calls.add("clipboard " + text); };
  // The display event comes first and the source second; the log keeps that order, so swapped
  // arguments would show up as "edit $source $display".
  h.startEdit = [&calls](const matrix::Event& d, const matrix::Event& s) {
    calls.add("edit " + d.eventId() + " " + s.eventId());
  };
  h.tear = [&calls](matrix::Event e) -> kit::Task<void> {
    calls.add("tear " + e.eventId());
    co_return;
  };
  h.deleteAttachment = [&calls](matrix::Event e) -> kit::Task<void> {
    calls.add("deleteAttachment " + e.eventId());
    co_return;
  };
  h.togglePin = [&calls](matrix::Event e) -> kit::Task<void> {
    calls.add("pin " + e.eventId());
    co_return;
  };
  return h;
}

TEST(MessageActions, EachKeyRunsItsActionWithTheRightEvent) {
  // A reply: its body carries the quoted fallback, which the copy leaves out.
  const matrix::Event source = missive(kText, kMe, matrix::SendStatus::Synced, false, "m.room.message", "$source");
  // The ids "$source" and "$display" differ so that each log entry tells which of the two events
  // the handler received.
  const matrix::Event display =
      missive({{"msgtype", "m.text"},
               {"body", "> <@bo:s> Salut\n\nBonjour à tous"},
               {"m.relates_to", {{"m.in_reply_to", {{"event_id", "$bo"}}}}}},
              kMe, matrix::SendStatus::Synced, false, "m.room.message", "$display");
  struct Case {
    std::string key;
    // What the picker returns for "react:+". With nullopt, a choice given up, the log must stop at
    // "pick" and no reaction is toggled.
    std::optional<std::string> picked;
    // With false, even a ready emoji such as "react:👍" must cause no call at all.
    bool loaded;
    std::vector<std::string> calls;
  } cases[] = {
      {"react:👍", std::nullopt, true, {"toggle $source 👍"}},
      {"react:👍", std::nullopt, false, {}},
      {"react:+", "🎉", true, {"pick", "toggle $source 🎉"}},
      {"react:+", std::nullopt, true, {"pick"}},
      {"react:", std::nullopt, true, {}},
      {"reply", std::nullopt, true, {"reply $source"}},
      {"forward", std::nullopt, true, {"forward $display"}},
      {"open", std::nullopt, true, {"open $display"}},
      {"save", std::nullopt, true, {"save $display"}},
      {"showInFolder", std::nullopt, true, {"showInFolder $display"}},
      {"copyAttachment", std::nullopt, true, {"copyAttachment $display"}},
      {"retry", std::nullopt, true, {"retry $source"}},
      {"cancel", std::nullopt, true, {"cancel $source"}},
      {"copy", std::nullopt, true, {"clipboard Bonjour à tous"}},
      {"copySelection", std::nullopt, true, {"clipboard jour à"}},
      {"edit", std::nullopt, true, {"edit $display $source"}},
      {"delete", std::nullopt, true, {"tear $source"}},
      {"deleteAttachment", std::nullopt, true, {"deleteAttachment $source"}},
      {"pin", std::nullopt, true, {"pin $source"}},
      {"inconnue", std::nullopt, true, {}},
  };
  for (const Case& c : cases) {
    Calls calls;
    // The loop runs until the task is done, so the log is complete when compared. The temporary
    // handlers live to the end of this statement, and therefore as long as the task that uses
    // them.
    kit::runUntilDone(dispatchAction(c.key, source, display, "jour à", recording(calls, c.picked, c.loaded)));
    EXPECT_EQ(calls.log, c.calls) << c.key;
  }
  // An operation the application does not have is never called (its key is never offered).
  Calls calls;
  // The handlers are left unset here, so the dispatcher has to check for "forward" before calling
  // it.
  kit::runUntilDone(dispatchAction("forward", source, display, "", ActionHandlers{}));
  EXPECT_TRUE(calls.log.empty());
}

}  // namespace
}  // namespace brelo
