#pragma once
// The only part of the Matrix layer that touches the network: sends a Request with libsoup
// through the kit, adds the access token, waits out rate limits, and turns error answers into
// MatrixError. Network failures pass as the kit's GlibError.
//
// Every wait (the request itself, a rate-limit pause) ends early with `kit::Cancelled` when the
// caller's cancellation fires or the transport is destroyed; after a wait nothing of a destroyed
// transport is touched.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kit/alive.h"
#include "kit/cancellation.h"
#include "kit/clock.h"
#include "kit/task.h"
#include "matrix/api.h"

typedef struct _SoupSession SoupSession;

namespace brelo::matrix {

struct RawResponse {
  unsigned status = 0;
  std::string contentType;
  std::string body;
  // The body went past the request's `maxAnswerBytes`; reading stopped there and `body` is empty.
  bool tooLarge = false;
};

// Sleeps `delay` on `clock`; throws kit::Cancelled as soon as `cancel` fires (at once when it
// already has).
kit::Task<void> sleepCancellable(kit::Clock& clock, std::chrono::milliseconds delay, kit::Cancellation cancel);

// A cancellation that fires when any of its sources does, for as long as it lives.
class LinkedCancellation {
 public:
  LinkedCancellation(std::initializer_list<kit::Cancellation> sources);
  ~LinkedCancellation();
  LinkedCancellation(const LinkedCancellation&) = delete;
  LinkedCancellation& operator=(const LinkedCancellation&) = delete;
  const kit::Cancellation& token() const { return _token; }

 private:
  kit::Cancellation _token = kit::Cancellation::create();
  std::vector<std::pair<kit::Cancellation, unsigned long>> _links;
};

class Transport {
 public:
  Transport();
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  void setHomeserver(std::string baseUrl);
  const std::string& homeserver() const { return _homeserver; }
  void setAccessToken(std::string token) { _accessToken = std::move(token); }
  const std::string& accessToken() const { return _accessToken; }
  bool hasAccessToken() const { return !_accessToken.empty(); }
  // The clock rate-limit pauses sleep on (the current one when null).
  void setClock(kit::Clock* clock) { _clock = clock; }

  // Rate-limited answers (M_LIMIT_EXCEEDED / 429) are waited out and sent again up to this
  // many times; the wait is the server's retry-after (capped), or a growing pause.
  void setRateLimitRetries(int n) { _rateLimitRetries = n; }

  // Sends and answers the JSON object of a 2xx answer, read with the bounded reader: a value it
  // cannot keep (nested too deep, out of range, not UTF-8) is left as a hole for the event
  // readers to drop. Throws MatrixError for an error answer, and kBadResponse for a body that is
  // not a JSON object, kAnswerTooLarge for one larger than the request's bound.
  kit::Task<nlohmann::json> call(Request request, kit::Cancellation cancel = {});
  // Sends and answers the raw answer of any 2xx status (media). Throws MatrixError otherwise.
  kit::Task<RawResponse> callRaw(Request request, kit::Cancellation cancel = {});

 private:
  kit::Task<RawResponse> send(Request request, kit::Cancellation cancel);
  kit::Clock& clock() const { return _clock ? *_clock : kit::Clock::current(); }

  SoupSession* _session = nullptr;
  std::string _homeserver;
  std::string _accessToken;
  int _rateLimitRetries = 3;
  kit::Clock* _clock = nullptr;
  kit::Alive _life;
};

}  // namespace brelo::matrix
