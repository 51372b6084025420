// The Matrix layer's lines in the application's log: levels, tag, and no identifiers.

#include <gtest/gtest.h>

#include <vector>

#include "platform/logger.h"
#include "startup/matrix_log.h"

namespace brelo {
namespace {

TEST(MatrixLog, LevelsMapAndIdentifiersAreRemoved) {
  struct Case {
    matrix::LogLevel level;
    std::string message;
    LogLevel expectedLevel;
    std::string expectedTitle;
  };
  // An identifier keeps its sign and loses the rest, server and port included:
  // "!AbC123:matrix.example.org:8448." becomes "!….", with the full stop kept. A bracketed IPv6
  // server goes too, and "$7Hx…" goes although it has no server part. Route placeholders such as
  // {roomId} stay.
  const std::vector<Case> cases = {
      {matrix::LogLevel::Verbose, "GET sync → 200", LogLevel::debug, "[Matrix] GET sync → 200"},
      {matrix::LogLevel::Info, "PUT rooms/{roomId}/send/{eventType}/{txnId} → 403 M_FORBIDDEN", LogLevel::info,
       "[Matrix] PUT rooms/{roomId}/send/{eventType}/{txnId} → 403 M_FORBIDDEN"},
      {matrix::LogLevel::Warning, "sync failed (User @ana:localhost not in room !AbC123:matrix.example.org:8448.); next try",
       LogLevel::warning, "[Matrix] sync failed (User @… not in room !….); next try"},
      {matrix::LogLevel::Error, "alias #salon:[::1]:8008 taken by $7Hx-Aq_zZeVfM0b1cWq2", LogLevel::error,
       "[Matrix] alias #… taken by $…"},
      // Not identifiers: a number after '#', a short amount, an e-mail address.
      {matrix::LogLevel::Info, "essai #3 pour 5$ de ana@exemple.fr", LogLevel::info,
       "[Matrix] essai #3 pour 5$ de ana@exemple.fr"},
      {matrix::LogLevel::Info, "@émile:serveur.fr", LogLevel::info, "[Matrix] @…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const LogEvent event = matrixLogEvent(c.level, c.message);
    EXPECT_EQ(event.level, c.expectedLevel);
    EXPECT_EQ(event.title, c.expectedTitle);
    // The whole message goes into the title, even at the error level.
    EXPECT_TRUE(event.error.empty());
  }
}

TEST(MatrixLog, TheInstalledSinkFeedsTheLogger) {
  std::vector<LogEvent> seen;
  auto previous = Logger::setHook([&](const LogEvent& e) { seen.push_back(e); });
  installMatrixLogSink();
  matrix::log(matrix::LogLevel::Warning, "filter refused (M_UNKNOWN); sending it inline");
  // Sink and hook are process-wide, and the hook refers to the local vector. Both are undone
  // before the ASSERT, which returns from the test on failure and would skip them.
  matrix::setLogSink(nullptr);
  Logger::setHook(std::move(previous));
  // Fatal on purpose, since seen[0] below needs an element.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].level, LogLevel::warning);
  EXPECT_EQ(seen[0].title, "[Matrix] filter refused (M_UNKNOWN); sending it inline");
}

}  // namespace
}  // namespace brelo
