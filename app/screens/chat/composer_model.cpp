/*
 * Holds what the user is composing and turns it into room messages. Edits to the text pass through
 * one change step that runs the typing notices and tells the listeners, while changes made by the
 * model itself also raise a revision so that the field reloads. A send first copies the text,
 * targets and mentions, then resets them, and hands the copy to a detached delivery. That delivery
 * may outlive the model, so it checks an alive token before touching it. On failure the copy
 * either comes back into the field or is dropped because a failed echo can be resent.
 */
#include "screens/chat/composer_model.h"

#include <glib.h>

#include <algorithm>

#include "kit/completer.h"
#include "kit/errors.h"
#include "l10n/tr.h"
#include "matrix/client.h"
#include "matrix/content.h"
#include "matrix/json_read.h"
#include "matrix/matrix_error.h"
#include "matrix/room.h"
#include "services/games/enigma_store.h"

namespace brelo {
namespace {

bool isMediaType(const std::string& msgtype) {
  return msgtype == "m.image" || msgtype == "m.video" || msgtype == "m.file";
}

// The text the field holds to rewrite a message: a media message's caption (its body when a
// file name is given apart and differs), or the text without its reply fallback.
std::string editableText(const matrix::Event& display) {
  // A media body counts as a caption only beside a different file name: "a.jpg" with body "Sunset"
  // gives "Sunset", while "a.jpg" with body "a.jpg", or no file name at all, gives an empty field.
  const auto& content = display.content();
  if (isMediaType(display.msgtype())) {
    std::string filename = matrix::stringAt(content, "filename");
    std::string body = matrix::stringAt(content, "body");
    return !filename.empty() && filename != body ? body : std::string();
  }
  return display.bodyWithoutReplyFallback();
}

std::string validUtf8(std::string text) {
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
  // The replacement can change the byte length, so callers clamp the cursor against the repaired
  // text, not the one they passed in. GLib allocates the result, hence the copy and the g_free.
  gchar* fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out(fixed);
  g_free(fixed);
  return out;
}

// Rethrows the stored exception to sort it by type. The specific types come before std::exception,
// and a Matrix error without a message falls back to its error code.
std::string failureText(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const matrix::MatrixError& e) {
    return !e.message().empty() ? e.message() : e.errcode();
  } catch (const kit::GlibError& e) {
    return e.what();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "erreur inconnue";
}

}  // namespace

TextSendPlan planTextSend(const std::string& text, const std::optional<matrix::Event>& editing,
                          const nlohmann::json& newestOfEdit, const std::optional<matrix::Event>& replyTo,
                          const MentionTable& mentions, const matrix::Room* room, const std::string& myUserId) {
  TextSendPlan plan;
  // The cases are tried in order: a media edit first, then a new message with recorded mentions,
  // then everything else. A text edit therefore reaches the last case even when mentions were
  // recorded.
  if (editing && isMediaType(editing->msgtype())) {
    // A new caption: the newest version's content with the caption as its body, the file
    // name kept (or taken from the first body), and the file's place and info untouched.
    nlohmann::json base = newestOfEdit.is_object() ? newestOfEdit : editing->content();
    // The base may be a version that carries its own relation; left in, it would be nested inside
    // m.new_content, whereas the relation of this edit belongs on the outer content.
    base.erase("m.relates_to");
    nlohmann::json fresh = base;
    std::string filename = matrix::stringAt(base, "filename");
    // With no file name, body "a.jpg" and the new caption "Sunset", the new content gets file name
    // "a.jpg" and body "Sunset", and the outer body, the fallback for clients that ignore edits,
    // becomes "* Sunset".
    fresh["filename"] = !filename.empty() ? filename : editing->body();
    fresh["body"] = text;
    plan.kind = TextSendPlan::Kind::CaptionEdit;
    plan.content = nlohmann::json::object();
    plan.content["msgtype"] = editing->msgtype();
    plan.content["body"] = "* " + text;
    plan.content["m.new_content"] = std::move(fresh);
    plan.content["m.relates_to"] = {{"rel_type", "m.replace"}, {"event_id", editing->eventId()}};
    return plan;
  }
  if (!editing && !mentions.empty()) {
    plan.kind = TextSendPlan::Kind::Mentions;
    plan.content = mentionContent(text, mentions);
    if (replyTo) plan.content = matrix::replyContent(*replyTo, std::move(plan.content), myUserId);
    return plan;
  }
  plan.kind = TextSendPlan::Kind::TypedText;
  plan.content = matrix::typedTextContent(text);
  if (room) matrix::addMentions(plan.content, *room, myUserId);
  // An edit wins over a reply target: when both are set, only the replacement relation is written.
  if (editing) {
    plan.content = matrix::editContent(editing->eventId(), std::move(plan.content));
  } else if (replyTo) {
    plan.content = matrix::replyContent(*replyTo, std::move(plan.content), myUserId);
  }
  return plan;
}

ComposerModel::ComposerModel(matrix::Client& client, std::string roomId, kit::Clock& clock)
    : _client(client), _roomId(std::move(roomId)), _clock(clock) {}

ComposerModel::~ComposerModel() {
  _typingTimer.cancel();
  if (_typing) {
    // The notice is withdrawn even though the screen is going: a step of its own, owned by
    // nobody, which the client's end cancels.
    kit::spawn(
        [&client = _client, roomId = _roomId]() -> kit::Task<void> {
          try {
            co_await client.setTyping(roomId, false, kTypingTimeoutMs);
          } catch (...) {
          }
        },
        "composer.typing");
  }
}

matrix::Room* ComposerModel::_room() const { return _client.room(_roomId); }

bool ComposerModel::canWrite() const {
  const matrix::Room* room = _room();
  return room && room->membership() == matrix::Membership::Join;
}

bool ComposerModel::canSend() const { return canWrite() && !trimmedText(_text).empty(); }

bool ComposerModel::canChooseEphemeral() const { return !trimmedText(_text).empty() && !_editing; }

void ComposerModel::setText(std::string text, std::size_t cursor, bool selectionCollapsed) {
  _text = validUtf8(std::move(text));
  // Clamped after the UTF-8 repair, as a byte offset. The revision stays as it is because the
  // field already shows this text.
  _cursor = std::min(cursor, _text.size());
  _collapsed = selectionCollapsed;
  _onTextChanged();
}

void ComposerModel::setCursor(std::size_t cursor, bool selectionCollapsed) {
  cursor = std::min(cursor, _text.size());
  if (cursor == _cursor && selectionCollapsed == _collapsed) return;
  _cursor = cursor;
  _collapsed = selectionCollapsed;
  notifyListeners();
}

// Changes the state only: each caller must follow with _onTextChanged or notifyListeners, or the
// views never learn of the new revision.
void ComposerModel::_replaceText(std::string text, std::size_t cursor) {
  _text = validUtf8(std::move(text));
  _cursor = std::min(cursor, _text.size());
  _collapsed = true;
  ++_textRevision;
}

void ComposerModel::_onTextChanged() {
  bool typing = !trimmedText(_text).empty();
  // A notice goes out only when the state flips, while each change restarts the idle timer.
  // Letters typed at 0 s and 4 s send one "typing" notice, and its withdrawal follows at 14 s. The
  // timer also clears the flag, so the next letter announces typing again.
  if (typing != _typing) {
    _typing = typing;
    _sendTyping(typing);
  }
  _typingTimer.cancel();
  if (typing) {
    _typingTimer = _clock.after(kTypingIdle, [this] {
      _typing = false;
      _sendTyping(false);
    });
  }
  notifyListeners();
}

void ComposerModel::_sendTyping(bool typing) {
  _tasks.spawn(
      [this, typing]() -> kit::Task<void> {
        // A refused notice has no visible effect.
        try {
          co_await _client.setTyping(_roomId, typing, kTypingTimeoutMs);
        } catch (...) {
        }
      },
      "composer.typing");
}

std::optional<std::string> ComposerModel::mentionQuery() const {
  const matrix::Room* room = _room();
  // The cursor check comes before substr, which throws when its start lies past the end, and keeps
  // the "@" search within the text.
  if (!room || room->isDirect() || _members.empty() || !_collapsed || _cursor > _text.size()) return std::nullopt;
  return mentionQueryOf(std::string_view(_text).substr(0, _cursor));
}

std::vector<ComposerMember> ComposerModel::suggestions() const {
  auto query = mentionQuery();
  if (!query) return {};
  return mentionSuggestions(_members, *query);
}

void ComposerModel::insertMention(const ComposerMember& member) {
  // The qualified name reaches the free function, which this member would otherwise hide. It works
  // out the new text and cursor; without a result nothing changes. The mention is recorded with
  // its user id so that a later send can link it.
  auto inserted = brelo::insertMention(_text, _cursor, member.displayName);
  if (!inserted) return;
  recordMention(_mentions, inserted->mention, member.userId);
  _replaceText(std::move(inserted->text), inserted->cursor);
  _onTextChanged();
}

void ComposerModel::setMembers(std::vector<ComposerMember> members) {
  _members = std::move(members);
  notifyListeners();
}

kit::Task<void> ComposerModel::loadMembers() {
  const matrix::Room* room = _room();
  if (!room || room->isDirect()) co_return;
  try {
    co_await _client.loadMembers(_roomId);
  } catch (const kit::Cancelled&) {
    throw;
  } catch (...) {
    // Without the list there are no suggestions, nothing more.
    co_return;
  }
  // The room is looked up again because it may have gone while the request was suspended.
  room = _room();
  if (!room) co_return;
  std::vector<ComposerMember> members;
  for (const auto& id : room->members({matrix::Membership::Join})) {
    if (id == _client.userId()) continue;
    members.push_back({id, room->userDisplayName(id), room->memberAvatarUrl(id)});
  }
  setMembers(std::move(members));
}

void ComposerModel::startEdit(const matrix::Event& first) {
  const matrix::Room* room = _room();
  matrix::Event display = room ? room->timeline().displayEvent(first) : first;
  // The first event is kept as the target because a replacement must point to it, even though the
  // field shows the text of the newest version.
  _editing = first;
  std::string text = editableText(display);
  std::size_t end = text.size();
  _replaceText(std::move(text), end);
  _onTextChanged();
}

void ComposerModel::cancelEdit() {
  _editing.reset();
  _replaceText("", 0);
  _onTextChanged();
}

void ComposerModel::startReply(const matrix::Event& target) {
  _replyTo = target;
  _editing.reset();
  notifyListeners();
}

void ComposerModel::cancelReply() {
  _replyTo.reset();
  notifyListeners();
}

std::optional<std::string> ComposerModel::draft() const {
  if (_editing || trimmedText(_text).empty()) return std::nullopt;
  return _text;
}

void ComposerModel::restoreDraft(std::string text) {
  std::size_t end = text.size();
  _replaceText(std::move(text), end);
  notifyListeners();
}

kit::Task<void> ComposerModel::send() {
  std::string text = trimmedText(_text);
  if (text.empty() || !canWrite()) co_return;
  // Only the mentions still present in the text are kept, so a name the user deleted is not
  // linked. The table is then cleared for the next message.
  MentionTable mentions = mentionsIn(_mentions, text);
  _mentions.clear();
  std::optional<matrix::Event> edit = _editing;
  std::optional<matrix::Event> reply = _replyTo;
  const matrix::Room* room = _room();
  nlohmann::json newest;
  if (edit) newest = (room ? room->timeline().displayEvent(*edit) : *edit).content();
  TextSendPlan plan = planTextSend(text, edit, newest, reply, mentions, room, _client.userId());
  // Must be filled before the field is emptied. It keeps the text untrimmed, so a failed send
  // gives back exactly what was typed.
  Unsent unsent{_text, edit, reply, mentions};

  // The field empties and the targets reset before the network send: a second send may start
  // while this one is under way, each with the state read at its own start.
  _replaceText("", 0);
  if (onSendSound) onSendSound();
  _editing.reset();
  _replyTo.reset();
  // Runs after the targets are reset, so listeners see the finished state in one go; the empty
  // text also withdraws a running typing notice.
  _onTextChanged();

  kit::Completer<void> done;
  // The delivery owns its data by value and is spawned outside the model's scope. Awaiting the
  // completer only waits for it, so abandoning this task does not stop the send.
  kit::spawn(_deliver(_client, _roomId, std::move(plan.content), _client.newTransactionId(), std::move(unsent),
                      _alive.token(), this, done),
             "composer.send");
  co_await done.wait();
}

kit::Task<void> ComposerModel::sendEnigma(games::EnigmaSendResult result, games::EnigmaStore& store) {
  std::optional<matrix::Event> reply = _replyTo;
  MentionTable mentions = _mentions;
  Unsent unsent{_text, std::nullopt, reply, mentions};
  _mentions.clear();
  _replaceText("", 0);
  if (onSendSound) onSendSound();
  _replyTo.reset();
  _onTextChanged();

  std::string txid = _client.newTransactionId();
  kit::AliveToken alive = _alive.token();
  std::exception_ptr failure;
  try {
    co_await store.remember(txid, result.clearText);
  } catch (const kit::Cancelled&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Nothing left: the text is not lost.
    if (alive) _failed(failureText(failure), false, std::move(unsent));
    co_return;
  }
  nlohmann::json content = games::enigmaMessageContent(result.body);
  if (reply) content = matrix::replyContent(*reply, std::move(content), _client.userId());
  kit::Completer<void> done;
  // The store is captured by reference and must outlive the delivery, which uses it again once the
  // event is sent.
  kit::spawn(
      [&client = _client, roomId = _roomId, content = std::move(content), txid, unsent = std::move(unsent),
       alive, model = this, clear = result.clearText, &store, done]() mutable -> kit::Task<void> {
        std::optional<std::string> eventId;
        std::exception_ptr failure;
        bool cancelled = false;
        try {
          eventId = co_await client.sendEvent(roomId, "m.room.message", content, txid);
          co_await store.remember(*eventId, clear);
        } catch (const kit::Cancelled&) {
          cancelled = true;
        } catch (...) {
          failure = std::current_exception();
        }
        // An empty event id means the send itself failed, so the timeline decides whether the text
        // comes back.
        if (!cancelled && failure && !eventId) {
          const matrix::Room* room = client.room(roomId);
          const matrix::Event* echo = room ? room->timeline().echo(txid) : nullptr;
          bool kept = echo && echo->status() == matrix::SendStatus::Error;
          if (alive) model->_failed(failureText(failure), kept, std::move(unsent));
        } else if (!cancelled && failure && alive) {
          // The event was sent and only keeping its clear text failed. Passing true shows the
          // error without restoring the text, which would invite a duplicate.
          model->_failed(failureText(failure), true, std::move(unsent));
        } else if (!cancelled && alive) {
          model->notifyListeners();
        }
        done.complete();
      },
      "composer.enigma");
  co_await done.wait();
}

kit::Task<void> ComposerModel::_deliver(matrix::Client& client, std::string roomId, nlohmann::json content,
                                        std::string transactionId, Unsent unsent, kit::AliveToken alive,
                                        ComposerModel* model, kit::Completer<void> done) {
  std::exception_ptr failure;
  try {
    co_await client.sendEvent(roomId, "m.room.message", std::move(content), transactionId);
  } catch (const kit::Cancelled&) {
    // The client ended (its session is over): nothing of it is touched any more.
    done.complete();
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    const matrix::Room* room = client.room(roomId);
    // The echo is found by transaction id, and only one in the error state counts as kept;
    // otherwise the text is returned to the field.
    const matrix::Event* echo = room ? room->timeline().echo(transactionId) : nullptr;
    bool kept = echo && echo->status() == matrix::SendStatus::Error;
    if (alive) model->_failed(failureText(failure), kept, std::move(unsent));
  }
  done.complete();
}

void ComposerModel::_failed(const std::string& error, bool echoKept, Unsent unsent) {
  if (onFailure) onFailure(tr("Ça n’a pas marché : {e}", {{"e", error}}));
  if (echoKept) return;
  // No echo holds the message: its text comes back. Into an empty field with its targets;
  // before the text typed since, on a line of its own, when the user has written again.
  for (auto& [mention, id] : unsent.mentions) recordMention(_mentions, mention, id);
  // An edit or reply begun since also counts as new work: its targets stay, and those of the
  // failed message are not restored.
  if (trimmedText(_text).empty() && !_editing && !_replyTo) {
    _editing = std::move(unsent.editing);
    _replyTo = std::move(unsent.replyTo);
    std::size_t end = unsent.text.size();
    _replaceText(std::move(unsent.text), end);
  } else {
    // Shifts the cursor by the restored text and the newline. With "hi" returned before "yo" and
    // the cursor at 2, the field holds "hi", a newline and "yo", and the cursor moves to 5, still
    // after "yo".
    std::size_t cursor = _cursor + unsent.text.size() + 1;
    _replaceText(unsent.text + "\n" + _text, cursor);
  }
  notifyListeners();
}

}  // namespace brelo
