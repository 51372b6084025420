#pragma once
// What the shared tools send and fetch through the Matrix client (the client operations layer):
// the roots, votes, ticks, lines, expenses and journal days, and every event related to an
// expense group or a journal read back through the relations endpoint.
//
// Every send completes when the client's send completes: the event id, or none when transient
// failures outlasted the client's retry window (the local echo then stays in error, for the card
// to offer again); any other failure of the client reaches the caller unchanged.

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "kit/task.h"
#include "matrix/event.h"
#include "services/tools/checklist_service.h"
#include "services/tools/journal_service.h"
#include "services/tools/partavo_service.h"
#include "services/tools/poll_service.h"

namespace brelo::matrix {
class Client;
class Timeline;
}  // namespace brelo::matrix

namespace brelo::tools {

using SendResult = kit::Task<std::optional<std::string>>;

// Polls. With picture bytes, the poll goes as an image message ("sondage.jpg" without a file
// name) whose message type, body and poll object are the poll's.
SendResult sendPoll(matrix::Client& client, std::string roomId, Poll poll, std::optional<std::string> imageBytes = {},
                    std::optional<std::string> imageFileName = {});
SendResult sendVote(matrix::Client& client, matrix::Event pollEvent, Ballot ballot);
SendResult closePoll(matrix::Client& client, matrix::Event pollEvent);
// The tally of the poll from what the open timeline holds.
PollTally tallyIn(const matrix::Timeline& timeline, const matrix::Event& pollEvent, const Poll& poll,
                  const PollTally::VoterCheck& mayVote = {});

// Checklists.
SendResult sendChecklist(matrix::Client& client, std::string roomId, Checklist checklist);
SendResult sendCheck(matrix::Client& client, matrix::Event checklistEvent, std::string itemId, bool checked);
// Adds a line with a new id (`newChecklistItemId`).
SendResult addChecklistItem(matrix::Client& client, matrix::Event checklistEvent, std::string text);
SendResult removeChecklistItem(matrix::Client& client, matrix::Event checklistEvent, std::string itemId);
// The state of the checklist from what the open timeline holds.
ChecklistState checklistStateIn(const matrix::Timeline& timeline, const matrix::Event& checklistEvent,
                                const Checklist& checklist);

// Expense groups.
SendResult sendPartavo(matrix::Client& client, std::string roomId, Partavo partavo);
SendResult sendExpense(matrix::Client& client, matrix::Event rootEvent, Expense expense);
// Every expense version related to the root that the server returns (relations pages of 100, at
// most 50 requests), decrypted where possible, in the order received; events that stay
// encrypted and events of other types are left out. A failing request fails the whole fetch.
kit::Task<std::vector<matrix::Event>> fetchExpenseEvents(matrix::Client& client, matrix::Event rootEvent);

// Travel journals.
SendResult sendJournal(matrix::Client& client, std::string roomId, Journal journal);
SendResult sendDay(matrix::Client& client, matrix::Event rootEvent, JournalDay day);
// The picture as an image message of the day (its largest side at most 1600 px).
SendResult sendDayPhoto(matrix::Client& client, matrix::Event rootEvent, std::string dayId, std::string bytes,
                        std::string fileName);
// Every event related to the root (relations pages of 100, at most 50 requests: 5,000 events),
// decrypted where possible, in the order received; events that stay encrypted are kept (no fold
// reads them). A failing request fails the whole fetch.
kit::Task<std::vector<matrix::Event>> fetchJournalEvents(matrix::Client& client, matrix::Event rootEvent);

// The send runs to its end whatever happens to the card or screen that waits for it (it belongs
// to the client): the waiter's end drops only its wait.
SendResult unowned(SendResult send);

// The text of a send or fetch failure as the user reads it after a label: the server's message
// (else its error code) for a Matrix error, else the failure's own text.
std::string failureText(const std::exception_ptr& failure);

// The relations endpoint reads at most this many pages of this many events per fetch.
inline constexpr int kRelationPages = 50;
inline constexpr int kRelationPageSize = 100;

}  // namespace brelo::tools
