#pragma once
// The composer's state and its send decision, without widgets: the text and cursor, the
// message being rewritten, the message being answered, the mention table and the members it
// offers, the typing notices, and what each send puts into the room.
//
// The conversation screen owns one per room it shows; the composer's views draw it and hand it
// the user's typing. A send empties the field and resets the targets before the network send,
// and the delivery then runs on its own (it ends even when the screen closes). Typed text is
// never lost: when a send fails, its failed echo stays in the timeline for resending; when the
// failure left no echo (the client refused before sending anything, or the clear text of an
// Enigma message could not be kept), the text comes back into the field with its targets.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/alive.h"
#include "kit/clock.h"
#include "kit/completer.h"
#include "kit/notifier.h"
#include "kit/task.h"
#include "kit/task_scope.h"
#include "matrix/event.h"
#include "screens/chat/composer_text.h"

namespace brelo::matrix {
class Client;
class Room;
}  // namespace brelo::matrix

namespace brelo::games {
class EnigmaStore;
struct EnigmaSendResult;
}  // namespace brelo::games

namespace brelo {

// What a text send puts into the room, decided from the state read at the send's start.
struct TextSendPlan {
  enum class Kind {
    Mentions,     // a message with mention links (not an edit), reply applied
    CaptionEdit,  // a new caption of an image, video or file
    TypedText,    // the text as typed: commands, Markdown, the mentions the room recognises; edit or reply
  };
  Kind kind = Kind::TypedText;
  nlohmann::json content;  // the whole m.room.message content, relations included
};

// The send decision. `text` is trimmed and not empty; `editing` the first event of the message
// being rewritten, `newestOfEdit` its newest version's content as the timeline shows it (the
// event's own content when none is loaded); `mentions` the table entries found in the text.
TextSendPlan planTextSend(const std::string& text, const std::optional<matrix::Event>& editing,
                          const nlohmann::json& newestOfEdit, const std::optional<matrix::Event>& replyTo,
                          const MentionTable& mentions, const matrix::Room* room, const std::string& myUserId);

class ComposerModel : public kit::ChangeNotifier {
 public:
  static constexpr std::int64_t kTypingTimeoutMs = 30'000;
  static constexpr auto kTypingIdle = std::chrono::seconds(10);

  ComposerModel(matrix::Client& client, std::string roomId, kit::Clock& clock = kit::Clock::current());
  ~ComposerModel() override;
  ComposerModel(const ComposerModel&) = delete;
  ComposerModel& operator=(const ComposerModel&) = delete;

  const std::string& roomId() const { return _roomId; }
  matrix::Client& client() const { return _client; }

  // --- The field --------------------------------------------------------------------------
  const std::string& text() const { return _text; }
  std::size_t cursor() const { return _cursor; }  // a byte offset into text()
  // Grows by one whenever the model changes the text itself (a mention, a send, a restored text,
  // an edit started); the field then takes text() and cursor().
  std::uint64_t textRevision() const { return _textRevision; }
  // The field's text and cursor as the user left them (invalid UTF-8 is replaced). Runs the
  // typing notices and tells the listeners.
  void setText(std::string text, std::size_t cursor, bool selectionCollapsed = true);
  // The cursor moved or a selection was made, the text unchanged.
  void setCursor(std::size_t cursor, bool selectionCollapsed);
  // The user is a joined member: the field, attach, emoji and send are enabled.
  bool canWrite() const;
  // Writable and the trimmed text is not empty.
  bool canSend() const;
  // The long press on send applies: the trimmed text is not empty and nothing is being rewritten.
  bool canChooseEphemeral() const;

  // --- Mentions ---------------------------------------------------------------------------
  // None in a direct chat, without members, with a selection; else the "@" word at the cursor.
  std::optional<std::string> mentionQuery() const;
  std::vector<ComposerMember> suggestions() const;
  void insertMention(const ComposerMember& member);
  const MentionTable& mentions() const { return _mentions; }
  const std::vector<ComposerMember>& members() const { return _members; }
  // The joined members other than me, asked of the server once (not in a direct chat); a
  // failure leaves the list empty.
  kit::Task<void> loadMembers();
  void setMembers(std::vector<ComposerMember> members);

  // --- Edit and reply ---------------------------------------------------------------------
  const std::optional<matrix::Event>& editing() const { return _editing; }
  const std::optional<matrix::Event>& replyTo() const { return _replyTo; }
  // Rewrites `first` (the message's first event): the field holds its newest version's text
  // (a caption for images, videos and files) with the cursor at the end; a reply is kept.
  void startEdit(const matrix::Event& first);
  // Leaves edit mode and empties the field; the reply target stays.
  void cancelEdit();
  // Answers `target`; ends any edit.
  void startReply(const matrix::Event& target);
  void cancelReply();

  // --- Sending ----------------------------------------------------------------------------
  // Sends the field's text. Completes when the event is sent or the failure is shown; the
  // delivery itself goes on when the awaiting screen closes.
  kit::Task<void> send();
  // Sends an Enigma result from the machine screen: the clear text is remembered under the
  // transaction id before the send and under the event id after it.
  kit::Task<void> sendEnigma(games::EnigmaSendResult result, games::EnigmaStore& store);
  // Shows a failure text ("Ça n’a pas marché : …"); set by the screen.
  std::function<void(const std::string&)> onFailure;
  // The send sound, played as the field empties (the sound effects' service sets it).
  std::function<void()> onSendSound;

  // --- End --------------------------------------------------------------------------------
  // The draft to keep when the screen closes: the text as typed, when nothing is being
  // rewritten and the trimmed text is not empty.
  std::optional<std::string> draft() const;
  // Puts a kept draft back into the field (cursor at its end), without a typing notice.
  void restoreDraft(std::string text);

 private:
  struct Unsent {
    std::string text;
    std::optional<matrix::Event> editing;
    std::optional<matrix::Event> replyTo;
    MentionTable mentions;
  };
  static kit::Task<void> _deliver(matrix::Client& client, std::string roomId, nlohmann::json content,
                                  std::string transactionId, Unsent unsent, kit::AliveToken alive,
                                  ComposerModel* model, kit::Completer<void> done);
  void _failed(const std::string& error, bool echoKept, Unsent unsent);
  void _onTextChanged();
  void _sendTyping(bool typing);
  void _replaceText(std::string text, std::size_t cursor);
  matrix::Room* _room() const;

  matrix::Client& _client;
  std::string _roomId;
  kit::Clock& _clock;
  std::string _text;
  std::size_t _cursor = 0;
  bool _collapsed = true;
  std::uint64_t _textRevision = 0;
  std::optional<matrix::Event> _editing;
  std::optional<matrix::Event> _replyTo;
  MentionTable _mentions;
  std::vector<ComposerMember> _members;
  bool _typing = false;
  kit::TimerHandle _typingTimer;
  kit::Alive _alive;
  kit::TaskScope _tasks;  // last: its tasks end before the members they use
};

}  // namespace brelo
