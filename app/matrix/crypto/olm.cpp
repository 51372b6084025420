/*
 * Wraps libolm accounts, Olm sessions and Megolm group sessions in owning C++ objects. Each box
 * allocates a buffer of the size libolm asks for and has libolm build its object inside it, so the
 * raw pointer is valid only as long as that buffer. The constructors leave that object blank, and
 * the static factories then create, import or unpickle its content. Operations usually ask libolm
 * for a length, allocate the output or random bytes, make the call and turn a reported failure
 * into a CryptoError. Calls that change an account or session change only memory, so the caller
 * has to pickle it again to keep the new state.
 */
#include "matrix/crypto/olm.h"

#include <olm/olm.h>
#include <olm/inbound_group_session.h>
#include <olm/outbound_group_session.h>
#include <openssl/crypto.h>

#include "matrix/crypto/codec.h"
#include "matrix/crypto/crypto_error.h"

namespace brelo::matrix::crypto {

namespace {

// Builds messages such as "signature (OUTPUT_BUFFER_TOO_SMALL)". A null error text becomes "?",
// because appending a null char pointer to a std::string is undefined.
[[noreturn]] void fail(const char* what, const char* olmError) {
  throw CryptoError(CryptoErrorCode::Olm, std::string(what) + " (" + (olmError ? olmError : "?") + ")");
}

// libolm reports failure through one reserved size_t value, and anything else is a real result,
// often the number of bytes written, so it is passed on. The object must be the one whose error
// slot the failed call fills, and lastError the function for its type; otherwise the message
// describes something else.
template <class T, class ErrorFn>
std::size_t check(std::size_t result, T* object, ErrorFn lastError, const char* what) {
  if (result == olm_error()) fail(what, lastError(object));
  return result;
}

// libolm overwrites the buffers it reads messages and pickles from: always hand it a copy.
std::string copyOf(std::string_view s) { return std::string(s); }

// The group session functions take uint8_t pointers, while the account and Olm session ones take
// void pointers and need no cast. The result is valid only until the string is resized or
// destroyed.
std::uint8_t* bytes(std::string& s) { return reinterpret_cast<std::uint8_t*>(s.data()); }

}  // namespace

// --- Account -------------------------------------------------------------------------------------

OlmAccountBox::OlmAccountBox() : _memory(new std::uint8_t[olm_account_size()]), _account(olm_account(_memory.get())) {}

// Moving the buffer's owner does not move the heap block, so the raw pointer stays correct in the
// new box. Nulling it in the source keeps the source's destructor from clearing an object it no
// longer owns. The other methods pass the pointer on without a null check, so a moved-from box may
// only be destroyed or assigned to.
OlmAccountBox::OlmAccountBox(OlmAccountBox&& o) noexcept
    : _memory(std::move(o._memory)), _account(std::exchange(o._account, nullptr)) {}
OlmAccountBox& OlmAccountBox::operator=(OlmAccountBox&& o) noexcept {
  // Without this test a self-move would clear the account it is meant to keep.
  if (this != &o) {
    // Must come before the buffer is replaced: the account lives inside the old buffer, which the
    // next line releases.
    if (_account) olm_clear_account(_account);
    _memory = std::move(o._memory);
    _account = std::exchange(o._account, nullptr);
  }
  return *this;
}
// The destructor body runs before the members are destroyed, so the buffer still exists while
// libolm wipes the account in it.
OlmAccountBox::~OlmAccountBox() {
  if (_account) olm_clear_account(_account);
}

OlmAccountBox OlmAccountBox::create() {
  OlmAccountBox box;
  // libolm draws no randomness itself; it states how many bytes it needs and the caller supplies
  // them. The private keys come from these bytes, which is why they are wiped after use.
  auto random = randomBytes(olm_create_account_random_length(box._account));
  check(olm_create_account(box._account, random.data(), random.size()), box._account, olm_account_last_error,
        "account creation");
  wipe(random);
  return box;
}

// The key must equal the one given to pickle. A wrong key or damaged pickle makes libolm report an
// error, so this throws and no half-filled account reaches the caller.
OlmAccountBox OlmAccountBox::unpickle(std::string_view pickle, std::string_view key) {
  OlmAccountBox box;
  auto buffer = copyOf(pickle);
  check(olm_unpickle_account(box._account, key.data(), key.size(), buffer.data(), buffer.size()), box._account,
        olm_account_last_error, "account unpickle");
  return box;
}

// The pickle is encrypted under the key and encoded as text. Its length is known exactly
// beforehand, so the string needs no trimming afterwards.
std::string OlmAccountBox::pickle(std::string_view key) const {
  std::string out(olm_pickle_account_length(_account), '\0');
  check(olm_pickle_account(_account, key.data(), key.size(), out.data(), out.size()), _account,
        olm_account_last_error, "account pickle");
  return out;
}

// libolm delivers both public identity keys as one JSON object, with each key in base64.
static nlohmann::json identityKeys(OlmAccount* account) {
  std::string out(olm_account_identity_keys_length(account), '\0');
  check(olm_account_identity_keys(account, out.data(), out.size()), account, olm_account_last_error,
        "identity keys");
  return nlohmann::json::parse(out);
}

// Each of these two getters serializes and parses the whole object again, so keep the result when
// it is needed repeatedly.
std::string OlmAccountBox::curve25519() const { return identityKeys(_account)["curve25519"].get<std::string>(); }
std::string OlmAccountBox::ed25519() const { return identityKeys(_account)["ed25519"].get<std::string>(); }

// Signs exactly the bytes given. For JSON, the caller must pass the same serialized form the
// verifier will rebuild, since any difference in spacing or key order breaks the signature.
std::string OlmAccountBox::sign(std::string_view message) const {
  std::string out(olm_account_signature_length(_account), '\0');
  check(olm_account_sign(_account, message.data(), message.size(), out.data(), out.size()), _account,
        olm_account_last_error, "signature");
  return out;
}

std::size_t OlmAccountBox::maxOneTimeKeys() const { return olm_account_max_number_of_one_time_keys(_account); }

// The random length depends on count, so both calls must get the same value. New keys are added as
// unpublished: list them with oneTimeKeys, upload them, then call markKeysAsPublished.
void OlmAccountBox::generateOneTimeKeys(std::size_t count) {
  auto random = randomBytes(olm_account_generate_one_time_keys_random_length(_account, count));
  check(olm_account_generate_one_time_keys(_account, count, random.data(), random.size()), _account,
        olm_account_last_error, "one-time keys");
  wipe(random);
}

// Lists only keys not yet marked as published, grouped by algorithm and then by key id. Once they
// are marked, the inner object is empty until more are generated.
nlohmann::json OlmAccountBox::oneTimeKeys() const {
  std::string out(olm_account_one_time_keys_length(_account), '\0');
  check(olm_account_one_time_keys(_account, out.data(), out.size()), _account, olm_account_last_error,
        "one-time keys");
  return nlohmann::json::parse(out);
}

// The fallback key serves when one-time keys run out. libolm keeps the previous one beside the new
// one, so messages already sent to it can still be opened until forgetOldFallbackKey is called.
void OlmAccountBox::generateFallbackKey() {
  auto random = randomBytes(olm_account_generate_fallback_key_random_length(_account));
  check(olm_account_generate_fallback_key(_account, random.data(), random.size()), _account,
        olm_account_last_error, "fallback key");
  wipe(random);
}

nlohmann::json OlmAccountBox::unpublishedFallbackKey() const {
  std::string out(olm_account_unpublished_fallback_key_length(_account), '\0');
  check(olm_account_unpublished_fallback_key(_account, out.data(), out.size()), _account, olm_account_last_error,
        "fallback key");
  return nlohmann::json::parse(out);
}

// After this, a first message built on the previous fallback key can no longer start a session, so
// leave time for late messages.
void OlmAccountBox::forgetOldFallbackKey() { olm_account_forget_old_fallback_key(_account); }
// Covers the one-time keys and the current fallback key together. Call it only after the upload
// has succeeded, because marked keys vanish from the listings above and would not be offered for
// upload again.
void OlmAccountBox::markKeysAsPublished() { olm_account_mark_keys_as_published(_account); }

// --- Olm session ---------------------------------------------------------------------------------

OlmSessionBox::OlmSessionBox() : _memory(new std::uint8_t[olm_session_size()]), _session(olm_session(_memory.get())) {}
OlmSessionBox::OlmSessionBox(OlmSessionBox&& o) noexcept
    : _memory(std::move(o._memory)), _session(std::exchange(o._session, nullptr)) {}
// Follows the account's move rules: clear the old session while its buffer exists, then take over
// buffer and pointer and null the source.
OlmSessionBox& OlmSessionBox::operator=(OlmSessionBox&& o) noexcept {
  if (this != &o) {
    if (_session) olm_clear_session(_session);
    _memory = std::move(o._memory);
    _session = std::exchange(o._session, nullptr);
  }
  return *this;
}
OlmSessionBox::~OlmSessionBox() {
  if (_session) olm_clear_session(_session);
}

// Starts a session towards another device from its identity key and one of its one-time keys, both
// in base64. The account supplies our own identity key and is not changed.
OlmSessionBox OlmSessionBox::outbound(const OlmAccountBox& account, std::string_view theirIdentityKey,
                                      std::string_view theirOneTimeKey) {
  OlmSessionBox box;
  auto random = randomBytes(olm_create_outbound_session_random_length(box._session));
  check(olm_create_outbound_session(box._session, account.raw(), theirIdentityKey.data(), theirIdentityKey.size(),
                                    theirOneTimeKey.data(), theirOneTimeKey.size(), random.data(), random.size()),
        box._session, olm_session_last_error, "outbound session");
  wipe(random);
  return box;
}

// Expects a pre-key message, the kind that carries the sender's key material. This only sets up
// the session; the same message must still go through decrypt to get its text.
OlmSessionBox OlmSessionBox::inbound(OlmAccountBox& account, std::string_view theirIdentityKey,
                                     std::string_view message) {
  OlmSessionBox box;
  auto buffer = copyOf(message);
  check(olm_create_inbound_session_from(box._session, account.raw(), theirIdentityKey.data(), theirIdentityKey.size(),
                                        buffer.data(), buffer.size()),
        box._session, olm_session_last_error, "inbound session");
  // Removes the one-time key this message used, so it cannot start a second session; a fallback
  // key stays in place. The account changes here too, so the caller must store it along with the
  // new session. Errors are read from the account, as that is where this call records them.
  check(olm_remove_one_time_keys(account.raw(), box._session), account.raw(), olm_account_last_error,
        "one-time key removal");
  return box;
}

OlmSessionBox OlmSessionBox::unpickle(std::string_view pickle, std::string_view key) {
  OlmSessionBox box;
  auto buffer = copyOf(pickle);
  check(olm_unpickle_session(box._session, key.data(), key.size(), buffer.data(), buffer.size()), box._session,
        olm_session_last_error, "session unpickle");
  return box;
}

std::string OlmSessionBox::pickle(std::string_view key) const {
  std::string out(olm_pickle_session_length(_session), '\0');
  check(olm_pickle_session(_session, key.data(), key.size(), out.data(), out.size()), _session,
        olm_session_last_error, "session pickle");
  return out;
}

std::string OlmSessionBox::id() const {
  std::string out(olm_session_id_length(_session), '\0');
  check(olm_session_id(_session, out.data(), out.size()), _session, olm_session_last_error, "session id");
  return out;
}

// libolm returns 1 for a match, 0 for none and its error value for a message it cannot parse.
// Comparing with 1 turns the last two into false, so a caller can try several sessions without
// catching exceptions.
bool OlmSessionBox::matchesInbound(std::string_view theirIdentityKey, std::string_view message) const {
  auto buffer = copyOf(message);
  const auto r = olm_matches_inbound_session_from(_session, theirIdentityKey.data(), theirIdentityKey.size(),
                                                  buffer.data(), buffer.size());
  return r == 1;
}

// The type says which message form the next encryption produces: 0 for a pre-key message, sent
// until the session has received a reply, and 1 for a normal one. It must travel with the
// ciphertext, since decrypt needs it.
std::pair<int, std::string> OlmSessionBox::encrypt(std::string_view plaintext) {
  const int type = static_cast<int>(olm_encrypt_message_type(_session));
  // The needed length varies with the ratchet state and can be zero when no new ratchet key is
  // due.
  auto random = randomBytes(olm_encrypt_random_length(_session));
  std::string out(olm_encrypt_message_length(_session, plaintext.size()), '\0');
  const auto n = check(olm_encrypt(_session, plaintext.data(), plaintext.size(), random.data(), random.size(),
                                   out.data(), out.size()),
                       _session, olm_session_last_error, "Olm encryption");
  wipe(random);
  out.resize(n);
  return {type, out};
}

// Advances the ratchet on success, so decrypting the same message a second time fails.
std::string OlmSessionBox::decrypt(int type, std::string_view message) {
  auto buffer = copyOf(message);
  const auto max = check(olm_decrypt_max_plaintext_length(_session, static_cast<std::size_t>(type), buffer.data(),
                                                          buffer.size()),
                         _session, olm_session_last_error, "Olm decryption");
  // The length query has already decoded the first copy in place, so the real decryption needs a
  // fresh one.
  buffer = copyOf(message);
  std::string out(max, '\0');
  const auto n = check(olm_decrypt(_session, static_cast<std::size_t>(type), buffer.data(), buffer.size(),
                                   out.data(), out.size()),
                       _session, olm_session_last_error, "Olm decryption");
  // The maximum includes cipher padding. A 10-byte text fills one 16-byte block, so max is 16 and
  // n is 10; without the trim, six stray bytes would follow the text.
  out.resize(n);
  return out;
}

// --- Outbound group session ----------------------------------------------------------------------

OutboundGroupSessionBox::OutboundGroupSessionBox()
    : _memory(new std::uint8_t[olm_outbound_group_session_size()]),
      _session(olm_outbound_group_session(_memory.get())) {}
OutboundGroupSessionBox::OutboundGroupSessionBox(OutboundGroupSessionBox&& o) noexcept
    : _memory(std::move(o._memory)), _session(std::exchange(o._session, nullptr)) {}
// The same order as in the other boxes applies: clear first, then replace the buffer the session
// lives in.
OutboundGroupSessionBox& OutboundGroupSessionBox::operator=(OutboundGroupSessionBox&& o) noexcept {
  if (this != &o) {
    if (_session) olm_clear_outbound_group_session(_session);
    _memory = std::move(o._memory);
    _session = std::exchange(o._session, nullptr);
  }
  return *this;
}
OutboundGroupSessionBox::~OutboundGroupSessionBox() {
  if (_session) olm_clear_outbound_group_session(_session);
}

// The random bytes seed both the ratchet and the signing key, so they are wiped like the
// account's.
OutboundGroupSessionBox OutboundGroupSessionBox::create() {
  OutboundGroupSessionBox box;
  auto random = randomBytes(olm_init_outbound_group_session_random_length(box._session));
  check(olm_init_outbound_group_session(box._session, bytes(random), random.size()), box._session,
        olm_outbound_group_session_last_error, "group session creation");
  wipe(random);
  return box;
}

// Restores the ratchet position as well as the keys. Loading an outdated pickle would encrypt new
// messages at indexes already used.
OutboundGroupSessionBox OutboundGroupSessionBox::unpickle(std::string_view pickle, std::string_view key) {
  OutboundGroupSessionBox box;
  auto buffer = copyOf(pickle);
  check(olm_unpickle_outbound_group_session(box._session, key.data(), key.size(), buffer.data(), buffer.size()),
        box._session, olm_outbound_group_session_last_error, "group session unpickle");
  return box;
}

std::string OutboundGroupSessionBox::pickle(std::string_view key) const {
  std::string out(olm_pickle_outbound_group_session_length(_session), '\0');
  check(olm_pickle_outbound_group_session(_session, key.data(), key.size(), out.data(), out.size()), _session,
        olm_outbound_group_session_last_error, "group session pickle");
  return out;
}

std::string OutboundGroupSessionBox::id() const {
  std::string out(olm_outbound_group_session_id_length(_session), '\0');
  check(olm_outbound_group_session_id(_session, bytes(out), out.size()), _session,
        olm_outbound_group_session_last_error, "group session id");
  return out;
}

// This is the index the next message will get: 0 for a new session, 3 after three calls to
// encrypt.
std::uint32_t OutboundGroupSessionBox::messageIndex() const {
  return olm_outbound_group_session_message_index(_session);
}

// Exports the ratchet at its current position, so a recipient can read from that index onwards but
// not earlier. A key taken after three messages opens index 3 and later, never 0 to 2. To let
// someone read a message, take the key before encrypting it.
std::string OutboundGroupSessionBox::sessionKey() const {
  std::string out(olm_outbound_group_session_key_length(_session), '\0');
  check(olm_outbound_group_session_key(_session, bytes(out), out.size()), _session,
        olm_outbound_group_session_last_error, "group session key");
  return out;
}

// Needs no random bytes, because the message key comes from the ratchet. Each call moves the
// ratchet one step and raises messageIndex by one.
std::string OutboundGroupSessionBox::encrypt(std::string_view plaintext) {
  std::string out(olm_group_encrypt_message_length(_session, plaintext.size()), '\0');
  const auto n = check(olm_group_encrypt(_session, reinterpret_cast<const std::uint8_t*>(plaintext.data()),
                                         plaintext.size(), bytes(out), out.size()),
                       _session, olm_outbound_group_session_last_error, "Megolm encryption");
  out.resize(n);
  return out;
}

// --- Inbound group session -----------------------------------------------------------------------

InboundGroupSessionBox::InboundGroupSessionBox()
    : _memory(new std::uint8_t[olm_inbound_group_session_size()]),
      _session(olm_inbound_group_session(_memory.get())) {}
InboundGroupSessionBox::InboundGroupSessionBox(InboundGroupSessionBox&& o) noexcept
    : _memory(std::move(o._memory)), _session(std::exchange(o._session, nullptr)) {}
InboundGroupSessionBox& InboundGroupSessionBox::operator=(InboundGroupSessionBox&& o) noexcept {
  if (this != &o) {
    if (_session) olm_clear_inbound_group_session(_session);
    _memory = std::move(o._memory);
    _session = std::exchange(o._session, nullptr);
  }
  return *this;
}
// A null pointer means the session was moved to another box, which now has the duty to clear it.
InboundGroupSessionBox::~InboundGroupSessionBox() {
  if (_session) olm_clear_inbound_group_session(_session);
}

// Takes the signed form that OutboundGroupSessionBox::sessionKey produces. libolm checks the
// signature and an invalid one throws.
InboundGroupSessionBox InboundGroupSessionBox::fromSessionKey(std::string_view sessionKey) {
  InboundGroupSessionBox box;
  check(olm_init_inbound_group_session(box._session, reinterpret_cast<const std::uint8_t*>(sessionKey.data()),
                                       sessionKey.size()),
        box._session, olm_inbound_group_session_last_error, "group session key");
  return box;
}

// Takes the form written by exportAt. It differs from a session key and carries no signature, so
// the two factories cannot be swapped, and a successful import does not prove who created the
// session.
InboundGroupSessionBox InboundGroupSessionBox::fromExport(std::string_view exported) {
  InboundGroupSessionBox box;
  check(olm_import_inbound_group_session(box._session, reinterpret_cast<const std::uint8_t*>(exported.data()),
                                         exported.size()),
        box._session, olm_inbound_group_session_last_error, "group session import");
  return box;
}

InboundGroupSessionBox InboundGroupSessionBox::unpickle(std::string_view pickle, std::string_view key) {
  InboundGroupSessionBox box;
  auto buffer = copyOf(pickle);
  check(olm_unpickle_inbound_group_session(box._session, key.data(), key.size(), buffer.data(), buffer.size()),
        box._session, olm_inbound_group_session_last_error, "group session unpickle");
  return box;
}

std::string InboundGroupSessionBox::pickle(std::string_view key) const {
  std::string out(olm_pickle_inbound_group_session_length(_session), '\0');
  check(olm_pickle_inbound_group_session(_session, key.data(), key.size(), out.data(), out.size()), _session,
        olm_inbound_group_session_last_error, "group session pickle");
  return out;
}

std::string InboundGroupSessionBox::id() const {
  std::string out(olm_inbound_group_session_id_length(_session), '\0');
  check(olm_inbound_group_session_id(_session, bytes(out), out.size()), _session,
        olm_inbound_group_session_last_error, "group session id");
  return out;
}

// The lowest message index this session can decrypt, and also the lowest one exportAt accepts.
std::uint32_t InboundGroupSessionBox::firstKnownIndex() const {
  return olm_inbound_group_session_first_known_index(_session);
}

// The exported copy opens messages from index onwards. For a session first known at 5, exporting
// at 8 hides 5 to 7 from the receiver, while asking for 3 throws.
std::string InboundGroupSessionBox::exportAt(std::uint32_t index) const {
  std::string out(olm_export_inbound_group_session_length(_session), '\0');
  check(olm_export_inbound_group_session(_session, bytes(out), out.size(), index), _session,
        olm_inbound_group_session_last_error, "group session export");
  return out;
}

// Uses the same two passes as Olm decryption, with a fresh copy for each. Unlike there, repeating
// a message succeeds and returns the same index, so spotting replays is up to the caller, who can
// compare index and event.
InboundGroupSessionBox::Decrypted InboundGroupSessionBox::decrypt(std::string_view message) {
  // Replaces check here because one libolm error needs its own code.
  auto checked = [this](std::size_t result) {
    if (result != olm_error()) return result;
    const std::string error = olm_inbound_group_session_last_error(_session);
    // A session first known at index 5 cannot open message 3, as the ratchet does not run
    // backwards. The separate code lets callers tell this from a damaged message; an earlier copy
    // of the session would help.
    if (error.find("UNKNOWN_MESSAGE_INDEX") != std::string::npos)
      throw CryptoError(CryptoErrorCode::UnknownIndex, "the session starts after this message");
    // Because fail is marked noreturn, the lambda needs no return value on this path.
    fail("Megolm decryption", error.c_str());
  };
  auto buffer = copyOf(message);
  const auto max = checked(olm_group_decrypt_max_plaintext_length(_session, bytes(buffer), buffer.size()));
  buffer = copyOf(message);
  Decrypted out;
  out.plaintext.resize(max);
  const auto n = checked(olm_group_decrypt(_session, bytes(buffer), buffer.size(), bytes(out.plaintext), max, &out.index));
  out.plaintext.resize(n);
  return out;
}

}  // namespace brelo::matrix::crypto
