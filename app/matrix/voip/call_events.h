#pragma once
// The contents of the one-to-one call events (m.call.invite, answer, candidates, select_answer,
// negotiate, reject, hangup), read from outside input and written for sending. Reading refuses
// anything malformed as a whole: a wrong type, an id outside the opaque-id grammar, a description
// over 64 KiB. A candidates event keeps at most `kMaxCandidates` candidates.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "rtc/rtc_types.h"

namespace brelo::matrix::voip {

constexpr std::size_t kMaxDescriptionBytes = 64 * 1024;
constexpr std::size_t kMaxCandidates = 100;
constexpr std::int64_t kInviteLifetimeMs = 90'000;

enum class CallKind { Voice, Video };

// 1 to 255 characters of [0-9A-Za-z._~-].
bool isOpaqueId(std::string_view id);
// A fresh id of that grammar (`length` random letters and digits).
std::string newOpaqueId(std::size_t length);

struct CallInvite {
  std::string callId, partyId;
  rtc::SessionDescription offer;
  std::int64_t lifetimeMs = kInviteLifetimeMs;
  std::optional<std::string> invitee;
  CallKind kind = CallKind::Voice;  // video when the offer has a video line
};
struct CallAnswer {
  std::string callId, partyId;
  rtc::SessionDescription answer;
};
struct CallCandidates {
  std::string callId, partyId;
  std::vector<rtc::IceCandidate> candidates;  // the empty candidate (end of candidates) left out
};
struct CallSelectAnswer {
  std::string callId, partyId, selectedPartyId;
};
struct CallNegotiate {
  std::string callId, partyId;
  rtc::SessionDescription description;
};
struct CallReject {
  std::string callId, partyId;
};
struct CallHangup {
  std::string callId, partyId;
  std::string reason;  // "user_hangup" when absent
};

using CallSignal =
    std::variant<CallInvite, CallAnswer, CallCandidates, CallSelectAnswer, CallNegotiate, CallReject, CallHangup>;

// Whether the event type is one of the one-to-one call events.
bool isCallEventType(std::string_view type);
// The event's content read, or none when it is malformed or of another type.
std::optional<CallSignal> parseCallEvent(std::string_view type, const nlohmann::json& content);
const std::string& callIdOf(const CallSignal& signal);
const std::string& partyIdOf(const CallSignal& signal);

nlohmann::json inviteContent(const std::string& callId, const std::string& partyId, const rtc::SessionDescription& offer,
                             std::int64_t lifetimeMs, const std::string& invitee);
nlohmann::json answerContent(const std::string& callId, const std::string& partyId, const rtc::SessionDescription& answer);
// `endOfCandidates` adds the empty candidate that says no more will come.
nlohmann::json candidatesContent(const std::string& callId, const std::string& partyId,
                                 const std::vector<rtc::IceCandidate>& candidates, bool endOfCandidates);
nlohmann::json selectAnswerContent(const std::string& callId, const std::string& partyId, const std::string& selected);
nlohmann::json negotiateContent(const std::string& callId, const std::string& partyId,
                                const rtc::SessionDescription& description, std::int64_t lifetimeMs);
nlohmann::json rejectContent(const std::string& callId, const std::string& partyId);
nlohmann::json hangupContent(const std::string& callId, const std::string& partyId, const std::string& reason);

}  // namespace brelo::matrix::voip
