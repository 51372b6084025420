#pragma once
// Short texts for display, pure functions of what they read: the one-line preview of a room
// event (the room list's last line, search results, reply quotes, notifications), the human
// size of a file, and the time the room list shows beside a room.

#include <cstdint>
#include <optional>
#include <string>

#include "matrix/event.h"

namespace brelo {

// One line for any room event: a redacted or undecrypted missive, a reaction, the application's
// own objects (polls, checklists, wheels, games, shared expenses, journals, map pins) by their
// readers, media by their kind, else the event's plain text (an edit shows its new content).
std::string missivePreview(const matrix::Event& event);

// "512 o", "2 Ko", "1,0 Mo" (English: "512 B", "2 KB", "1.0 MB"); "" for none.
std::string formatSize(std::optional<std::int64_t> bytes);

// The room list's time of a room: "09:05" when `timeMs` falls on today's local date (as of
// `nowMs`), else the day and month "07/03". No year.
std::string formatRoomTime(std::int64_t timeMs, std::int64_t nowMs);

}  // namespace brelo
