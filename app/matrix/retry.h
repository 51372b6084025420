#pragma once
// When to try a failed request again: one policy type for the rate-limit waits of the transport,
// the retries of a send and the back-off of the sync loop, and the reading of `Retry-After`.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace brelo::matrix {

struct RetryPolicy {
  std::chrono::milliseconds first{1000};  // the wait after the first failure, doubled after each
  std::chrono::milliseconds cap{30000};   // no wait is longer, the server's included
  int maxRetries = -1;                    // -1: no limit on the count

  // The wait before the next try after `failures` failures (1 for the first), or nothing when
  // the count is spent. A wait the server asked for (retry_after_ms, Retry-After) wins, capped.
  std::optional<std::chrono::milliseconds> delay(int failures,
                                                 std::optional<std::int64_t> serverWaitMs = std::nullopt) const;
};

// The transport's rate-limit waits: three more tries, the server's wait or 1 s, 2 s, 4 s.
inline constexpr RetryPolicy kRateLimitRetry{std::chrono::milliseconds(1000), std::chrono::milliseconds(30000), 3};
// A send's transient failures: 0.5 s doubling to 30 s, within the send's window of time.
inline constexpr RetryPolicy kSendRetry{std::chrono::milliseconds(500), std::chrono::milliseconds(30000), -1};
// The sync loop's back-off: 1 s doubling to 30 s (the client's option may lower the cap).
inline constexpr RetryPolicy kSyncRetry{std::chrono::milliseconds(1000), std::chrono::milliseconds(30000), -1};

// A `Retry-After` header: delay-seconds, or an HTTP date (IMF-fixdate, the obsolete RFC 850 and
// asctime forms) read against `nowUnixMs`. A date in the past is a wait of 0. Nothing for
// anything else.
std::optional<std::int64_t> parseRetryAfter(std::string_view header, std::int64_t nowUnixMs);

}  // namespace brelo::matrix
