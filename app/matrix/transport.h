#pragma once
// The only part of the Matrix layer that touches the network: sends a Request with libsoup
// through the kit, adds the access token, waits out rate limits, and turns error answers into
// MatrixError. Network failures pass as the kit's GlibError.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "kit/cancellation.h"
#include "kit/task.h"
#include "matrix/api.h"

typedef struct _SoupSession SoupSession;

namespace brelo::matrix {

struct RawResponse {
  unsigned status = 0;
  std::string contentType;
  std::string body;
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

  // Rate-limited answers (M_LIMIT_EXCEEDED / 429) are waited out and sent again up to this
  // many times; the wait is the server's retry_after_ms (capped), or a growing pause.
  void setRateLimitRetries(int n) { _rateLimitRetries = n; }

  // Sends and answers the JSON body of a 2xx answer. Throws MatrixError for an error answer or
  // a body that is not JSON.
  kit::Task<nlohmann::json> call(Request request, kit::Cancellation cancel = {});
  // Sends and answers the raw answer of any 2xx status (media). Throws MatrixError otherwise.
  kit::Task<RawResponse> callRaw(Request request, kit::Cancellation cancel = {});

 private:
  kit::Task<RawResponse> send(Request request, kit::Cancellation cancel);

  SoupSession* _session = nullptr;
  std::string _homeserver;
  std::string _accessToken;
  int _rateLimitRetries = 3;
};

}  // namespace brelo::matrix
