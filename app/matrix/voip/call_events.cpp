/*
 * Translates call events between JSON and typed structs, in both directions. `parseCallEvent`
 * first checks the ids and the version, which all the events share, then reads the fields of the
 * given type through small helpers that answer nothing on a wrong shape. The content builders go
 * the other way: each starts from `base` and adds its own fields. Nothing here keeps state between
 * calls.
 */
#include "matrix/voip/call_events.h"

#include <openssl/rand.h>

namespace brelo::matrix::voip {

namespace {

// The pointer leads into `object` and is valid only as long as that is. A key whose value is JSON
// null counts as present, so an optional field sent as null goes on to the type check and is
// refused there, not treated as absent.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> stringOf(const nlohmann::json& object, const char* key) {
  const auto* v = member(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Version "1" (or 1), or the legacy 0; anything else is not ours to read.
bool versionKnown(const nlohmann::json& content) {
  const auto* v = member(content, "version");
  // An event without a version is accepted. A fractional number such as 1.0 is not, since it is
  // not stored as an integer.
  if (!v) return true;
  if (v->is_string()) return v->get<std::string>() == "1" || v->get<std::string>() == "0";
  if (v->is_number_integer()) return v->get<std::int64_t>() == 0 || v->get<std::int64_t>() == 1;
  return false;
}

// May have filled `callId` by the time it returns false, so the outputs count only on true.
// Without a party id `partyId` is left as it was, which is empty for `parseCallEvent`.
bool ids(const nlohmann::json& content, std::string& callId, std::string& partyId) {
  auto call = stringOf(content, "call_id");
  if (!call || !isOpaqueId(*call)) return false;
  callId = *call;
  // Legacy (version 0) events have no party id.
  if (const auto* p = member(content, "party_id")) {
    if (!p->is_string() || !isOpaqueId(p->get<std::string>())) return false;
    partyId = p->get<std::string>();
  }
  return versionKnown(content);
}

// `wantedType` ties the description to the event: an invite must hold an "offer", an answer an
// "answer". Null accepts either of the two, since a negotiation can carry both kinds.
std::optional<rtc::SessionDescription> description(const nlohmann::json& content, const char* key,
                                                   const char* wantedType) {
  const auto* d = member(content, key);
  if (!d || !d->is_object()) return std::nullopt;
  auto type = stringOf(*d, "type");
  auto sdp = stringOf(*d, "sdp");
  if (!type || !sdp || sdp->empty() || sdp->size() > kMaxDescriptionBytes) return std::nullopt;
  if (wantedType && *type != wantedType) return std::nullopt;
  if (!wantedType && *type != "offer" && *type != "answer") return std::nullopt;
  return rtc::SessionDescription{*type, *sdp};
}

// Only a missing lifetime gets the default of 90,000 ms; one that is present but zero, negative or
// not an integer makes the invite malformed. Long ones are cut to a day: 100,000,000 becomes
// 86,400,000. An unsigned value too big for int64 turns negative in the conversion and is refused
// too.
std::optional<std::int64_t> lifetime(const nlohmann::json& content) {
  const auto* l = member(content, "lifetime");
  if (!l) return kInviteLifetimeMs;
  if (!l->is_number_integer()) return std::nullopt;
  const auto v = l->get<std::int64_t>();
  if (v <= 0) return std::nullopt;
  return std::min<std::int64_t>(v, 24LL * 3600 * 1000);
}

bool hasVideoLine(const std::string& sdp) {
  // The media line counts only at the start of a line: `rfind` at position 0 tests the very first
  // one, and the leading newline in the second search covers the rest.
  return sdp.rfind("m=video", 0) == 0 || sdp.find("\nm=video") != std::string::npos;
}

}  // namespace

bool isOpaqueId(std::string_view id) {
  if (id.empty() || id.size() > 255) return false;
  for (char c : id) {
    // Plain byte ranges keep the test independent of the locale, and each byte of a non-ASCII
    // character fails it.
    const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' ||
                    c == '_' || c == '~' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string newOpaqueId(std::size_t length) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  // Draws 32 bytes at a time until enough have been kept, as some are thrown away below. A length
  // of 0 gives an empty string, and one over 255 gives an id that `isOpaqueId` refuses.
  while (out.size() < length) {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for a call id");
    for (unsigned char b : bytes) {
      // Bytes 0 to 247 hit each of the 62 characters exactly four times. If 248 to 255 were kept,
      // they would map to 0 to 7 and make A to H come up five times in 256.
      if (b < 248 && out.size() < length) out += alphabet[b % 62];  // 248 = 4 × 62: no bias
    }
  }
  return out;
}

bool isCallEventType(std::string_view type) {
  return type == "m.call.invite" || type == "m.call.answer" || type == "m.call.candidates" ||
         type == "m.call.select_answer" || type == "m.call.negotiate" || type == "m.call.reject" ||
         type == "m.call.hangup";
}

std::optional<CallSignal> parseCallEvent(std::string_view type, const nlohmann::json& content) {
  if (!content.is_object()) return std::nullopt;
  std::string callId, partyId;
  if (!ids(content, callId, partyId)) return std::nullopt;
  if (type == "m.call.invite") {
    auto offer = description(content, "offer", "offer");
    auto life = lifetime(content);
    if (!offer || !life) return std::nullopt;
    CallInvite invite{callId, partyId, *offer, *life, std::nullopt, CallKind::Voice};
    if (const auto* i = member(content, "invitee")) {
      if (!i->is_string()) return std::nullopt;
      invite.invitee = i->get<std::string>();
    }
    invite.kind = hasVideoLine(offer->sdp) ? CallKind::Video : CallKind::Voice;
    return invite;
  }
  if (type == "m.call.answer") {
    auto answer = description(content, "answer", "answer");
    if (!answer) return std::nullopt;
    return CallAnswer{callId, partyId, *answer};
  }
  if (type == "m.call.candidates") {
    const auto* list = member(content, "candidates");
    if (!list || !list->is_array()) return std::nullopt;
    CallCandidates out{callId, partyId, {}};
    for (const auto& c : *list) {
      // Counts the candidates kept, so skipped entries do not use up the limit.
      if (out.candidates.size() >= kMaxCandidates) break;
      auto candidate = stringOf(c, "candidate");
      // A bad entry is dropped alone and the rest of the list is still read, unlike the other
      // events, where one bad field refuses the whole. The empty end marker is skipped here as
      // well.
      if (!candidate || candidate->empty() || candidate->size() > 1024) continue;
      rtc::IceCandidate ice{*candidate, stringOf(c, "sdpMid").value_or(""), 0};
      // A missing or non-integer index leaves the 0 set above; an integer outside 0 to 64 drops
      // the candidate.
      if (const auto* index = member(c, "sdpMLineIndex"); index && index->is_number_integer()) {
        const auto v = index->get<std::int64_t>();
        if (v < 0 || v > 64) continue;
        ice.sdpMLineIndex = static_cast<int>(v);
      }
      out.candidates.push_back(std::move(ice));
    }
    return out;
  }
  if (type == "m.call.select_answer") {
    auto selected = stringOf(content, "selected_party_id");
    if (!selected || !isOpaqueId(*selected)) return std::nullopt;
    return CallSelectAnswer{callId, partyId, *selected};
  }
  if (type == "m.call.negotiate") {
    auto d = description(content, "description", nullptr);
    if (!d) return std::nullopt;
    return CallNegotiate{callId, partyId, *d};
  }
  if (type == "m.call.reject") return CallReject{callId, partyId};
  if (type == "m.call.hangup") {
    std::string reason = "user_hangup";
    if (const auto* r = member(content, "reason")) {
      // A reason that is present but not a string, or longer than 64 bytes, refuses the whole
      // hangup; the default does not step in.
      if (!r->is_string() || r->get<std::string>().size() > 64) return std::nullopt;
      reason = r->get<std::string>();
    }
    return CallHangup{callId, partyId, reason};
  }
  return std::nullopt;
}

const std::string& callIdOf(const CallSignal& signal) {
  // Compiles only while each alternative of the variant has a `callId`, so a new event struct
  // needs one too. The reference points into `signal` and must not outlive it.
  return std::visit([](const auto& s) -> const std::string& { return s.callId; }, signal);
}
const std::string& partyIdOf(const CallSignal& signal) {
  return std::visit([](const auto& s) -> const std::string& { return s.partyId; }, signal);
}

namespace {
// The version is written as the string "1", one of the forms `versionKnown` accepts. The ids go in
// unchecked, so they must already fit `isOpaqueId` for `parseCallEvent` to read the event back.
nlohmann::json base(const std::string& callId, const std::string& partyId) {
  return {{"call_id", callId}, {"party_id", partyId}, {"version", "1"}};
}
nlohmann::json descriptionJson(const rtc::SessionDescription& d) { return {{"type", d.type}, {"sdp", d.sdp}}; }
}  // namespace

nlohmann::json inviteContent(const std::string& callId, const std::string& partyId, const rtc::SessionDescription& offer,
                             std::int64_t lifetimeMs, const std::string& invitee) {
  auto c = base(callId, partyId);
  c["offer"] = descriptionJson(offer);
  c["lifetime"] = lifetimeMs;
  // Left out when empty, so that reading the invite back gives no invitee instead of an empty one.
  if (!invitee.empty()) c["invitee"] = invitee;
  return c;
}

nlohmann::json answerContent(const std::string& callId, const std::string& partyId, const rtc::SessionDescription& answer) {
  auto c = base(callId, partyId);
  c["answer"] = descriptionJson(answer);
  return c;
}

nlohmann::json candidatesContent(const std::string& callId, const std::string& partyId,
                                 const std::vector<rtc::IceCandidate>& candidates, bool endOfCandidates) {
  auto c = base(callId, partyId);
  auto list = nlohmann::json::array();
  for (const auto& ice : candidates)
    list.push_back({{"candidate", ice.candidate}, {"sdpMid", ice.sdpMid}, {"sdpMLineIndex", ice.sdpMLineIndex}});
  // The marker goes last, after the real candidates. An empty `candidates` list with the flag set
  // still gives a list of one entry.
  if (endOfCandidates) list.push_back({{"candidate", ""}});
  c["candidates"] = std::move(list);
  return c;
}

nlohmann::json selectAnswerContent(const std::string& callId, const std::string& partyId, const std::string& selected) {
  auto c = base(callId, partyId);
  c["selected_party_id"] = selected;
  return c;
}

nlohmann::json negotiateContent(const std::string& callId, const std::string& partyId,
                                const rtc::SessionDescription& description, std::int64_t lifetimeMs) {
  auto c = base(callId, partyId);
  c["description"] = descriptionJson(description);
  c["lifetime"] = lifetimeMs;
  return c;
}

nlohmann::json rejectContent(const std::string& callId, const std::string& partyId) { return base(callId, partyId); }

// `parseCallEvent` refuses a reason over 64 bytes, and the length is not checked here.
nlohmann::json hangupContent(const std::string& callId, const std::string& partyId, const std::string& reason) {
  auto c = base(callId, partyId);
  c["reason"] = reason;
  return c;
}

}  // namespace brelo::matrix::voip
