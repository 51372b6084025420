/*
 * Decides which actions a missive offers and runs the chosen one. missiveFlags condenses the two
 * events and the screen's facts into flags, actionItems turns these into an ordered list of keyed
 * items, and dispatchAction maps the key that comes back to a handler. The keys are the only link
 * between the last two, so a key changed in one must change in the other.
 */
#include "views/message_actions.h"

#include <algorithm>
#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

#include "l10n/tr.h"

namespace brelo {
namespace {

// The mere presence of this key in the content bars a missive from being edited or forwarded.
constexpr std::string_view kEnigmaKey = "fr.levarlette.enigma";

// The message type of a missive: its msgtype for a room message, "m.sticker" for a sticker, and
// nothing for any other event (a sealed one included).
std::string messageTypeOf(const matrix::Event& event) {
  // A sticker's type is in neither list of missiveFlags, so it can be neither edited nor
  // forwarded.
  if (event.type() == "m.sticker") return "m.sticker";
  if (event.type() != "m.room.message") return {};
  return event.msgtype();
}

template <std::size_t N>
bool isOneOf(const std::string& value, const std::array<std::string_view, N>& values) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

bool hasEnigma(const matrix::Event& display) {
  const nlohmann::json& content = display.content();
  return content.is_object() && content.contains(kEnigmaKey);
}

bool carriesAttachment(const matrix::Event& display) {
  const nlohmann::json& content = display.content();
  // The content may be something other than a JSON object, which has no fields to look up.
  if (!content.is_object()) return false;
  auto url = content.find("url");
  auto file = content.find("file");
  return (url != content.end() && url->is_string()) || (file != content.end() && file->is_object());
}

}  // namespace

// Sender, send status and redaction come from the source event; type, attachment and enigma from
// the display event, so they follow the latest edit.
MissiveFlags missiveFlags(const matrix::Event& source, const matrix::Event& display, const MissiveFacts& facts) {
  MissiveFlags f;
  const std::string type = messageTypeOf(display);
  // Without the first test, an unknown user would match an event with an empty sender.
  f.mine = !facts.myUserId.empty() && source.sender() == facts.myUserId;
  // An event still on its way is neither failed nor sent, and so gets none of the actions that
  // need either.
  f.failed = source.status() == matrix::SendStatus::Error;
  f.sent = source.status() == matrix::SendStatus::Sent || source.status() == matrix::SendStatus::Synced;
  f.torn = source.isRedacted();
  f.carriesAttachment = carriesAttachment(display);
  f.image = type == "m.image";
  static constexpr std::array<std::string_view, 4> editableTypes{"m.text", "m.image", "m.video", "m.file"};
  f.editable = f.mine && f.sent && !f.torn && isOneOf(type, editableTypes) && !hasEnigma(display);
  f.attachment = f.sent && !f.torn && f.carriesAttachment;
  static constexpr std::array<std::string_view, 8> forwardTypes{"m.text",  "m.emote", "m.notice", "m.image",
                                                                 "m.video", "m.audio", "m.file",   "m.location"};
  // Wider than editing: emotes, notices, audio and locations can be passed on but not rewritten,
  // and the missive may be someone else's.
  f.forwardable = f.sent && !f.torn && isOneOf(type, forwardTypes) && !hasEnigma(display) && !facts.disappearing;
  f.pinned = facts.pinned;
  f.reactable = f.sent && !f.torn && facts.timelineLoaded;
  f.mayRedact = facts.mayRedact;
  if (f.reactable) f.myKeys = facts.myReactionKeys;
  return f;
}

bool offersQuickReactions(const MissiveFlags& flags, const ActionSupport& support) {
  return support.reactions && flags.reactable;
}

std::vector<ActionItem> actionItems(const MissiveFlags& f, const std::string& selection, const ActionSupport& support) {
  std::vector<ActionItem> items;
  // Set once either attachment group has been added; the plain "delete" item is then left out.
  bool attachmentShown = false;
  auto add = [&](std::string key, std::string_view text, ActionIcon icon) {
    // Only the text is translated; the key stays fixed for dispatchAction to compare.
    items.push_back({std::move(key), tr(text), icon});
  };
  if (!selection.empty()) add("copySelection", "Copier la sélection", ActionIcon::copy);
  if (f.sent && !f.torn) add("reply", "Répondre", ActionIcon::reply);
  if (f.forwardable && support.forwarding) add("forward", "Transférer", ActionIcon::forward);
  if (f.failed) {
    add("retry", "Renvoyer", ActionIcon::refresh);
    add("cancel", "Abandonner cette missive", ActionIcon::remove);
  }
  if (f.attachment && support.attachmentViews) {
    add("open", "Ouvrir avec…", ActionIcon::openWith);
    add("copyAttachment", f.image ? "Copier l’image" : "Copier le fichier", ActionIcon::copy);
    add("save", "Enregistrer sur l’ordinateur…", ActionIcon::download);
    add("showInFolder", "Afficher dans le dossier", ActionIcon::folder);
    attachmentShown = true;
  }
  // Does not ask for `sent`, so the text of a failed missive can still be copied.
  if (!attachmentShown && !f.torn && !f.carriesAttachment) add("copy", "Copier la missive", ActionIcon::copy);
  if (f.sent && !f.torn && support.pins)
    add("pin", f.pinned ? "Désépingler" : "Épingler", f.pinned ? ActionIcon::pinFilled : ActionIcon::pin);
  if (f.editable) add("edit", "Réécrire", ActionIcon::edit);
  if (f.attachment && support.keptAttachments) {
    add("deleteAttachment", "Supprimer la pièce jointe…", ActionIcon::remove);
    attachmentShown = true;
  }
  // Depends on mayRedact, not on `mine`, so it can also appear on other people's missives.
  if (!attachmentShown && f.sent && f.mayRedact && !f.torn) add("delete", "Déchirer", ActionIcon::remove);
  return items;
}

// The parameters are taken by value because the coroutine may be suspended for long; its frame
// then owns the events and handlers, whatever the caller does with its own.
kit::Task<void> dispatchAction(std::string key, matrix::Event source, matrix::Event display, std::string selection,
                               ActionHandlers h) {
  static constexpr std::string_view kReact = "react:";
  // A prefix test: "react:" is followed by the emoji itself, or by "+" to ask the picker for one.
  if (key.rfind(kReact, 0) == 0) {
    std::string emoji = key.substr(kReact.size());
    if (emoji == "+") {
      if (!h.pickReaction) co_return;
      std::optional<std::string> picked = co_await h.pickReaction();
      if (!picked || picked->empty()) co_return;
      emoji = *picked;
    }
    if (emoji.empty() || !h.toggleReaction) co_return;
    // Asked after the picker has returned, since the timeline may have changed during the wait.
    // With no timelineLoaded handler the reaction goes ahead.
    if (h.timelineLoaded && !h.timelineLoaded()) co_return;
    co_await h.toggleReaction(source, emoji);
  } else if (key == "reply") {
    if (h.startReply) h.startReply(source);
  } else if (key == "forward") {
    // The display event is passed on, so the edited wording is what gets forwarded.
    if (h.forward) co_await h.forward(display);
  } else if (key == "open" || key == "save" || key == "showInFolder" || key == "copyAttachment") {
    // One handler serves four keys and needs the key to tell them apart.
    if (h.attachment) co_await h.attachment(key, display);
  } else if (key == "retry") {
    if (h.retry) co_await h.retry(source);
  } else if (key == "cancel") {
    if (h.cancel) h.cancel(source);
  } else if (key == "copy") {
    // What the bubble shows of it: a reply's quoted fallback is not part of the missive.
    if (h.copyText) h.copyText(display.bodyWithoutReplyFallback());
  } else if (key == "copySelection") {
    if (h.copyText) h.copyText(selection);
  } else if (key == "edit") {
    if (h.startEdit) h.startEdit(display, source);
  } else if (key == "delete") {
    if (h.tear) co_await h.tear(source);
  } else if (key == "deleteAttachment") {
    if (h.deleteAttachment) co_await h.deleteAttachment(source);
  } else if (key == "pin") {
    if (h.togglePin) co_await h.togglePin(source);
  }
}

}  // namespace brelo
