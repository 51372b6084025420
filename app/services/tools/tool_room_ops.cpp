/*
 * Sends polls, checklists, expense groups and journals as Matrix events and reads their state
 * back. A root goes out as a message; votes, ticks, expenses and days follow as events of their
 * own types, with contents built around the root's event id. State returns in two ways: polls and
 * checklists are computed from what the timeline holds, expenses and journals are fetched from the
 * server page by page. The coroutines take the client by reference, so it must outlive them, and
 * their other arguments by value, so that these survive each suspension.
 */
#include "services/tools/tool_room_ops.h"

#include "kit/completer.h"
#include "matrix/client.h"
#include "matrix/matrix_error.h"
#include "matrix/timeline.h"
#include "services/matrix_ops/matrix_ops.h"
#include "services/tools/tool_events.h"

namespace brelo::tools {

namespace {

// Every event of the relations pages of `root`, one request after the other.
kit::Task<std::vector<matrix::Event>> fetchReferences(matrix::Client& client, matrix::Event root) {
  std::vector<matrix::Event> out;
  std::string from;
  // The first request carries an empty `from`, the next ones the token of the page before. The
  // loop ends at a page without a token, or after 50 requests of 100 events, when whatever remains
  // is left out without an error.
  for (int request = 0; request < kRelationPages; ++request) {
    auto page = co_await ops::relationsPage(client, root.roomId(), root.eventId(), kReference, from, kRelationPageSize);
    // The event is given the root's room id before `decrypt` receives it.
    for (const auto& e : page.events) out.push_back(ops::decrypt(client, e.withRoomId(root.roomId())));
    if (page.nextBatch.empty()) break;
    from = page.nextBatch;
  }
  co_return out;
}

}  // namespace

SendResult sendPoll(matrix::Client& client, std::string roomId, Poll poll, std::optional<std::string> imageBytes,
                    std::optional<std::string> imageFileName) {
  // Both branches send the same `poll.content()`: here it travels as the extra content of the
  // image message, below it is the whole message.
  if (imageBytes)
    co_return co_await ops::sendImage(client, std::move(roomId), std::move(*imageBytes),
                                      imageFileName.value_or("sondage.jpg"), poll.content(), 1600);
  co_return co_await ops::sendMessage(client, std::move(roomId), poll.content());
}

SendResult sendVote(matrix::Client& client, matrix::Event pollEvent, Ballot ballot) {
  co_return co_await ops::sendEvent(client, pollEvent.roomId(), pollVoteContent(pollEvent.eventId(), ballot),
                                    kPollResponseType);
}

SendResult closePoll(matrix::Client& client, matrix::Event pollEvent) {
  co_return co_await ops::sendEvent(client, pollEvent.roomId(), pollEndContent(pollEvent.eventId()), kPollEndType);
}

// Works without a request, so it does not suspend. The list of related events is a temporary that
// lives until `of` returns, and the tally keeps copies of ids and values, not pointers into that
// list.
PollTally tallyIn(const matrix::Timeline& timeline, const matrix::Event& pollEvent, const Poll& poll,
                  const PollTally::VoterCheck& mayVote) {
  return PollTally::of(pollEvent, poll, ops::relatedEvents(pollEvent, timeline, kReference), mayVote);
}

SendResult sendChecklist(matrix::Client& client, std::string roomId, Checklist checklist) {
  co_return co_await ops::sendMessage(client, std::move(roomId), checklist.content());
}

SendResult sendCheck(matrix::Client& client, matrix::Event checklistEvent, std::string itemId, bool checked) {
  co_return co_await ops::sendEvent(client, checklistEvent.roomId(),
                                    checklistCheckContent(checklistEvent.eventId(), itemId, checked),
                                    kChecklistCheckType);
}

SendResult addChecklistItem(matrix::Client& client, matrix::Event checklistEvent, std::string text) {
  // The item id is made anew on each call, so calling again with the same text asks for another
  // line instead of repeating the first one.
  co_return co_await ops::sendEvent(client, checklistEvent.roomId(),
                                    checklistAddContent(checklistEvent.eventId(), newChecklistItemId(), text),
                                    kChecklistEditType);
}

// Removals share `kChecklistEditType` with additions; only the content tells them apart. Ticks
// have a type of their own.
SendResult removeChecklistItem(matrix::Client& client, matrix::Event checklistEvent, std::string itemId) {
  co_return co_await ops::sendEvent(client, checklistEvent.roomId(),
                                    checklistRemoveContent(checklistEvent.eventId(), itemId), kChecklistEditType);
}

ChecklistState checklistStateIn(const matrix::Timeline& timeline, const matrix::Event& checklistEvent,
                                const Checklist& checklist) {
  return ChecklistState::of(checklistEvent, checklist, ops::relatedEvents(checklistEvent, timeline, kReference));
}

SendResult sendPartavo(matrix::Client& client, std::string roomId, Partavo partavo) {
  co_return co_await ops::sendMessage(client, std::move(roomId), partavo.content());
}

SendResult sendExpense(matrix::Client& client, matrix::Event rootEvent, Expense expense) {
  co_return co_await ops::sendEvent(client, rootEvent.roomId(), expenseContent(rootEvent.eventId(), expense),
                                    kExpenseType);
}

kit::Task<std::vector<matrix::Event>> fetchExpenseEvents(matrix::Client& client, matrix::Event rootEvent) {
  auto events = co_await fetchReferences(client, std::move(rootEvent));
  // One test drops both other tools' events and those still encrypted, whose type is not the
  // expense type.
  std::erase_if(events, [](const matrix::Event& e) { return e.type() != kExpenseType; });
  co_return events;
}

SendResult sendJournal(matrix::Client& client, std::string roomId, Journal journal) {
  co_return co_await ops::sendMessage(client, std::move(roomId), journal.content());
}

SendResult sendDay(matrix::Client& client, matrix::Event rootEvent, JournalDay day) {
  co_return co_await ops::sendEvent(client, rootEvent.roomId(), journalDayContent(rootEvent.eventId(), day),
                                    kJournalDayType);
}

SendResult sendDayPhoto(matrix::Client& client, matrix::Event rootEvent, std::string dayId, std::string bytes,
                        std::string fileName) {
  // Keeping the picked bytes in the local attachment store once the event id is known waits on
  // that store.
  co_return co_await ops::sendImage(client, rootEvent.roomId(), std::move(bytes), std::move(fileName),
                                    journalPhotoExtra(rootEvent.eventId(), dayId), 1600);
}

kit::Task<std::vector<matrix::Event>> fetchJournalEvents(matrix::Client& client, matrix::Event rootEvent) {
  co_return co_await fetchReferences(client, std::move(rootEvent));
}

SendResult unowned(SendResult send) {
  kit::Completer<std::optional<std::string>> done;
  // The spawned task owns the send and a copy of the completer, so it does not depend on this
  // coroutine's frame. If the waiter is dropped at `done.wait()`, the task still has all it needs
  // to finish.
  kit::spawn(
      [send = std::move(send), done]() mutable -> kit::Task<void> {
        // `attempt` turns a failure into a value, so that both outcomes reach the completer. A
        // failure that escaped here would leave the waiter without an answer.
        auto sent = co_await kit::attempt(std::move(send));
        if (sent) done.complete(std::move(*sent));
        else done.fail(sent.failure());
      },
      "outil.envoi");
  co_return co_await done.wait();
}

std::string failureText(const std::exception_ptr& failure) {
  // Rethrowing a null pointer is undefined behaviour, so no failure gives an empty text.
  if (!failure) return {};
  try {
    // Rethrowing is the way to learn the type behind an `exception_ptr`. The Matrix clause stands
    // first so that the server's message is preferred to `what()`; anything that is not a standard
    // exception falls through to the last line.
    std::rethrow_exception(failure);
  } catch (const matrix::MatrixError& e) {
    return !e.message().empty() ? e.message() : e.errcode();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown error";
}

}  // namespace brelo::tools
