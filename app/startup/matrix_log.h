#pragma once
// The Matrix layer's log, fed into the application's logger (and so into the technical log).
//
// Levels: verbose → debug (dropped by the technical log), info → info, warning → warning,
// error → error. Every line is tagged "[Matrix]". The layer's lines name the method, the path
// template, the status and the errcode; a server's error text may still reach a line (a failed
// sync names its cause), and it can hold user, room, alias and event ids: those are replaced by
// their sigil followed by "…" before the line is logged.

#include <string>

#include "matrix/log.h"
#include "platform/logger.h"

namespace brelo {

// The logger event for one line of the Matrix layer.
LogEvent matrixLogEvent(matrix::LogLevel level, const std::string& message);
// `text` with every Matrix identifier (@user:server, !room:server, #alias:server, +group:server,
// $event) replaced by its sigil and "…".
std::string withoutMatrixIds(const std::string& text);

// Installs the sink: from then on the Matrix layer logs through the application's logger.
void installMatrixLogSink();

}  // namespace brelo
