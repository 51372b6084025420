// The new-device welcome without a display: the QR bytes a scanner's report turns into, the
// cancellation texts, and the model on a scripted verification (what opening reads, what each
// update does, the new device's 45 polls on a fake clock, one action at a time, what closing
// sends).
#include <gtest/gtest.h>

#include <deque>

#include "kit/clock.h"
#include "kit/completer.h"
#include "kit/main_loop.h"
#include "l10n/langue.h"
#include "matrix/log.h"
#include "screens/device_welcome_model.h"

namespace brelo {
namespace {

using kit::runPending;

// A byte-mode segment: mode 4, a count of `width` bits, the bytes, then a terminator and
// padding to whole bytes, as the data bits of a QR code hold it.
std::string segment(const std::string& payload, int width, std::uint32_t count) {
  // Kept as single bits because the 4-bit mode shifts all that follows by half a byte: no payload
  // byte lines up with an output byte.
  std::vector<bool> bits;
  // Writes the lowest `n` bits of the value, highest first, so put(4, 4) gives 0100.
  auto put = [&](std::uint32_t value, int n) {
    for (int i = n - 1; i >= 0; --i) bits.push_back((value >> i) & 1u);
  };
  put(4, 4);
  // The count is passed apart from the payload so that a case can lie about it, with 0, 200 or
  // 65535 in front of the same 24 bytes.
  put(count, width);
  for (unsigned char c : payload) put(c, 8);
  put(0, 4);
  while (bits.size() % 8) bits.push_back(false);
  std::string out;
  for (std::size_t i = 0; i < bits.size(); i += 8) {
    unsigned char byte = 0;
    // The first bit read ends up highest. For the 24-byte code with an 8-bit count, the output
    // starts 0x41 0x84: mode 4, count 0x18, then the upper half of 'M' (0x4d).
    for (int j = 0; j < 8; ++j) byte = static_cast<unsigned char>((byte << 1) | bits[i + j]);
    out.push_back(static_cast<char>(byte));
  }
  return out;
}

TEST(MatrixQrBytes, PayloadsAndSegments) {
  // The two literals stay apart because a hex escape takes in every hex digit after it: written as
  // one, the 'f' of "flow" would join \x01. The result is 8 + 16 = 24 bytes.
  const std::string code = std::string("MATRIX\x02\x01", 8) + "flow-id and keys";
  struct Case {
    const char* name;
    std::optional<std::string> raw;
    std::optional<std::string> expected;
  };
  std::string wrongMode = segment(code, 8, code.size());
  // Only the upper half of the first byte changes, from 0x41 to 0x21. The lower half already
  // belongs to the count and must survive for the mode to be the sole difference.
  wrongMode[0] = static_cast<char>((wrongMode[0] & 0x0f) | 0x20);  // mode 2 (alphanumeric)
  // Explicit lengths keep the zero bytes that a plain literal would stop at. Nine bytes are
  // refused and ten accepted, even with the right prefix. In the last case, ten bytes of 0x40 read
  // as mode 4 with a count of 4 in 8 bits or 1028 in 16, and neither leads to a payload.
  const Case cases[] = {
      {"none", std::nullopt, std::nullopt},
      {"nine bytes", std::string("MATRIX\x02\x01\x00", 9), std::nullopt},
      {"a payload of ten bytes", std::string("MATRIX\x02\x01\x00\x05", 10), std::string("MATRIX\x02\x01\x00\x05", 10)},
      {"a whole payload", code, code},
      {"8-bit count", segment(code, 8, code.size()), code},
      {"16-bit count", segment(code, 16, code.size()), code},
      {"first nibble not 4", wrongMode, std::nullopt},
      {"8-bit count past the end", segment(code, 8, 200), std::nullopt},
      {"16-bit count past the end", segment(code, 16, 65535), std::nullopt},
      {"count zero", segment(code, 8, 0), std::nullopt},
      {"not a verification code", segment("HELLO, WORLD, HELLO", 8, 19), std::nullopt},
      {"only the mode", std::string(10, '\x40'), std::nullopt},
  };
  // Comparing optionals keeps a refusal distinct from an empty result: `nullopt` equals only
  // `nullopt`.
  for (const auto& c : cases) EXPECT_EQ(matrixQrBytes(c.raw), c.expected) << c.name;
}

TEST(WelcomeCancelReason, ByCode) {
  Langue::current().set("fr");
  // Three different codes share the mismatch text, so the user is told the same thing whichever
  // check failed. An unlisted or empty code falls back to the general text.
  const std::pair<const char*, const char*> cases[] = {
      {"m.user", "L’un des deux téléphones a annulé."},
      {"m.timeout", "Trop long : recommence depuis le nouveau téléphone."},
      {"m.mismatched_sas", "Les codes ne correspondent pas. Par prudence, rien n’a été transmis."},
      {"m.key_mismatch", "Les codes ne correspondent pas. Par prudence, rien n’a été transmis."},
      {"m.invalid_key", "Les codes ne correspondent pas. Par prudence, rien n’a été transmis."},
      {"m.accepted", "Un autre de tes appareils s’en est occupé."},
      {"m.unknown", "La reconnaissance n’a pas abouti. Recommence depuis le nouveau téléphone."},
      {"", "La reconnaissance n’a pas abouti. Recommence depuis le nouveau téléphone."},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(welcomeCancelReason(code), text) << code;
}

// A verification whose state the test sets; it records the calls the model makes. Calls wait
// on `gate` while it is closed, and fail with `failure` when set.
class ScriptedVerification : public WelcomeVerification {
 public:
  WelcomeState current = WelcomeState::acceptRequest;
  std::string device = "PHONE2";
  std::string code;
  std::vector<std::string> calls;
  // There is one slot, so a later registration replaces an earlier one. The token tells whose
  // callback is in it.
  std::function<void()> callback;
  int token = 0;
  bool gated = false;
  kit::Completer<void> gate;
  std::string failure;

  // The state changes before the callback runs, because the model reads it back from inside.
  // Assigning `current` directly changes the state without telling the model.
  void set(WelcomeState s) {
    current = s;
    if (callback) callback();
  }
  WelcomeState state() override { return current; }
  std::vector<std::string> possibleMethods() override { return {"m.sas.v1"}; }
  std::optional<std::vector<std::vector<bool>>> qrCode() override { return std::nullopt; }
  std::optional<std::array<int, 7>> emoji() override { return std::array<int, 7>{0, 1, 2, 3, 4, 5, 6}; }
  std::string otherDeviceId() override { return device; }
  std::string cancelCode() override { return code; }
  int setUpdateCallback(std::function<void()> c) override {
    callback = std::move(c);
    return ++token;
  }
  // Each removal is recorded, but only the latest token empties the slot. A screen that closes
  // late therefore cannot silence the one that registered after it.
  void removeUpdateCallback(int t) override {
    calls.push_back("remove " + std::to_string(t));
    if (t == token) callback = nullptr;
  }
  // The call is recorded before the gate, so a blocked action is already visible in `calls`. The
  // failure comes after it, which lets a test hold an action open and then make it fail. The
  // string is taken by value because the coroutine can outlive the caller's temporary.
  kit::Task<void> record(std::string call) {
    calls.push_back(call);
    if (gated) co_await gate.wait();
    if (!failure.empty()) throw std::runtime_error(failure);
  }
  kit::Task<void> accept() override { return record("accept"); }
  kit::Task<void> reject() override { return record("reject"); }
  // The bytes are added only when present, so the record tells a comparison by emoji from a
  // scanned code.
  kit::Task<void> continueWith(std::string method, std::optional<std::string> bytes) override {
    return record("continue " + method + (bytes ? " " + *bytes : ""));
  }
  kit::Task<void> acceptSas() override { return record("acceptSas"); }
  kit::Task<void> rejectSas() override { return record("rejectSas"); }
  kit::Task<void> acceptQrScanConfirmation() override { return record("acceptQr"); }
  kit::Task<void> skipSecretStorage() override { return record("skipSecretStorage"); }
  kit::Task<void> cancel(std::string c) override { return record("cancel " + c); }
};

class WelcomeModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Langue::current().set("fr");
    // The sink captures the fixture, so TearDown has to remove it before the fixture is destroyed.
    // Only warnings are kept, which lets a test count them exactly.
    matrix::setLogSink([this](matrix::LogLevel level, const std::string& line) {
      if (level == matrix::LogLevel::Warning) warnings.push_back(line);
    });
    // The counter goes up before the comparison: with `connectedAfter` at 0 the very first read
    // says connected, and with the default none does. Opening and polling both come through here,
    // so `identityReads` shows whether any polling took place.
    services.identityState = [this]() -> kit::Task<WelcomeServices::IdentityState> {
      ++identityReads;
      co_return WelcomeServices::IdentityState{identityReads > connectedAfter, true};
    };
    services.requestSecrets = [this]() -> kit::Task<void> {
      ++secretRequests;
      co_return;
    };
    // Counted, then always failing, so any test that reaches the end of the key wait also checks
    // that old keys failing to load does not spoil it.
    services.loadRoomKeys = [this]() -> kit::Task<void> {
      ++keyLoads;
      throw std::runtime_error("backup unreachable");
    };
    // Only one device has a name. Any other id gives an empty string, the same answer as a device
    // without a name.
    services.deviceName = [this](const std::string& id) { return id == "PHONE2" ? deviceName : std::string(); };
  }
  void TearDown() override { matrix::setLogSink(nullptr); }

  // The close callback is in place before `open`, and the pending tasks are run so that the
  // identity read has finished when the test gets the model.
  std::unique_ptr<DeviceWelcomeModel> open() {
    auto model = std::make_unique<DeviceWelcomeModel>(verification, services, &clock);
    model->onClose = [this](bool result) { closedWith.push_back(result); };
    model->open();
    runPending();
    return model;
  }

  kit::FakeClock clock;
  std::shared_ptr<ScriptedVerification> verification = std::make_shared<ScriptedVerification>();
  WelcomeServices services;
  int identityReads = 0;
  int connectedAfter = 1'000'000;  // reads answered "not connected" before this many
  int secretRequests = 0;
  int keyLoads = 0;
  std::string deviceName = "Portable de Lou";
  std::vector<bool> closedWith;
  std::vector<std::string> warnings;
};

TEST_F(WelcomeModelTest, OpeningReadsWhetherThisIsTheNewDeviceAndTitlesFollow) {
  connectedAfter = 0;  // connected: the old device
  auto model = open();
  EXPECT_EQ(identityReads, 1);
  EXPECT_TRUE(model->newDeviceKnown());
  EXPECT_FALSE(model->isNewDevice());
  EXPECT_EQ(model->title(), "Accueillir un nouveau téléphone");
  EXPECT_EQ(model->otherDeviceLabel(), "Portable de Lou");
  // The label is worked out on each call and falls back in order: the device's name, then its id,
  // then a general phrase when the id is empty too.
  deviceName = "";
  EXPECT_EQ(model->otherDeviceLabel(), "PHONE2");
  verification->device = "";
  EXPECT_EQ(model->otherDeviceLabel(), "un autre téléphone");

  // One read has been made already, so the next is the second, far below a million: the same
  // services now describe a new device.
  connectedAfter = 1'000'000;
  auto fresh = open();
  EXPECT_TRUE(fresh->isNewDevice());
  EXPECT_EQ(fresh->title(), "Accueil par l’ancien téléphone");
}

TEST_F(WelcomeModelTest, UpdatesRebuildSkipTheSecretStorageAndShowDoneOnTheOldDevice) {
  connectedAfter = 0;
  auto model = open();
  int changes = 0;
  auto handle = model->addListener([&] { ++changes; });
  verification->set(WelcomeState::choose);
  EXPECT_EQ(changes, 1);
  // No button is pressed: the model answers this state by itself.
  verification->set(WelcomeState::openSecretStorage);
  runPending();
  EXPECT_EQ(verification->calls.back(), "skipSecretStorage");
  verification->set(WelcomeState::done);
  runPending();
  EXPECT_TRUE(model->showsDoneView());  // the old device needs no keys
  EXPECT_FALSE(model->waitingKeys());
  // Still the single read made on opening, so reaching `done` did not start the key wait on this
  // side.
  EXPECT_EQ(identityReads, 1);  // no polling
}

TEST_F(WelcomeModelTest, NewDeviceWaitsFortyFiveTimesThenRetries) {
  auto model = open();
  // Set without the callback, so the model first hears of a change when the state is `done`.
  verification->current = WelcomeState::waitForAcceptance;
  verification->set(WelcomeState::done);
  runPending();
  EXPECT_TRUE(model->waitingKeys());
  EXPECT_FALSE(model->showsDoneView());
  EXPECT_EQ(secretRequests, 1);
  // The first poll comes at once, without waiting two seconds.
  EXPECT_EQ(model->keyPolls(), 1);
  verification->set(WelcomeState::done);  // another update while waiting starts nothing more
  runPending();
  EXPECT_EQ(secretRequests, 1);
  // One poll at the start plus 43 more, two seconds apart, makes 44.
  clock.advance(std::chrono::seconds(2) * 43);
  EXPECT_EQ(model->keyPolls(), 44);
  EXPECT_TRUE(model->waitingKeys());
  clock.advance(std::chrono::seconds(2));
  EXPECT_EQ(model->keyPolls(), 45);
  EXPECT_TRUE(model->waitingKeys());  // the 45th wait runs out
  // The last poll is followed by its own two-second wait, so giving up takes 45 × 2 = 90 seconds
  // in all and not 88.
  clock.advance(std::chrono::seconds(2));
  EXPECT_FALSE(model->waitingKeys());
  EXPECT_FALSE(model->keysReady());
  // Once given up, the model stays quiet: a further minute adds no poll until the user asks for a
  // retry.
  clock.advance(std::chrono::seconds(60));
  EXPECT_EQ(model->keyPolls(), 45);

  // "Réessayer": asks again and polls 45 more times; the keys come on the third.
  connectedAfter = identityReads + 2;
  model->retryKeys();
  runPending();
  EXPECT_EQ(secretRequests, 2);
  EXPECT_TRUE(model->waitingKeys());
  // The retry polls at 0, 2 and 4 seconds. `keyPolls` is not reset between rounds, so the third
  // one brings it to 45 + 3 = 48.
  clock.advance(std::chrono::seconds(4));
  runPending();
  EXPECT_TRUE(model->keysReady());
  EXPECT_TRUE(model->showsDoneView());
  EXPECT_EQ(model->keyPolls(), 48);
  // Old keys are asked for once, after the keys have arrived. That load throws, and `keysReady` is
  // true all the same.
  EXPECT_EQ(keyLoads, 1);
  // The backup's failure is logged, not shown.
  ASSERT_FALSE(warnings.empty());
  EXPECT_EQ(warnings.back(), "Clés anciennes non chargées : backup unreachable");
}

TEST_F(WelcomeModelTest, OneActionAtATimeAndFailuresAreLoggedOnly) {
  connectedAfter = 0;
  auto model = open();
  // The closed gate keeps the first action in flight, so the next two presses meet a busy model.
  // They are dropped, not queued: `calls` still holds one entry.
  verification->gated = true;
  verification->failure = "server down";
  model->acceptRequest();
  runPending();
  EXPECT_TRUE(model->busy());
  model->acceptRequest();
  model->refuseRequest();
  runPending();
  EXPECT_EQ(verification->calls, std::vector<std::string>{"accept"});
  verification->gate.complete();
  // The failure has to travel back through the waiting task before `busy` clears, so the loop runs
  // until it does, within a limit of 2000.
  ASSERT_TRUE(kit::runUntil([&] { return !model->busy(); }, 2000));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "Accueil du téléphone : server down");
  // A failed action leaves the screen open, so the user can press again.
  EXPECT_TRUE(closedWith.empty());

  // Each button's call.
  verification->gated = false;
  verification->failure.clear();
  verification->calls.clear();
  // The pending tasks are run after each button. Without that, the previous action would still be
  // busy and the next press would be ignored.
  model->compareEmojis();
  runPending();
  model->sameEmojis();
  runPending();
  model->differentEmojis();
  runPending();
  model->scanned("MATRIX-bytes");
  runPending();
  model->scanRecognised(true);
  runPending();
  // A scan that is not recognised cancels the whole verification, with a different code from the
  // `m.user` sent when the screen is closed.
  model->scanRecognised(false);
  runPending();
  const std::vector<std::string> expected = {"continue m.sas.v1", "acceptSas", "rejectSas",
                                             "continue m.reciprocate.v1 MATRIX-bytes", "acceptQr",
                                             "cancel m.unknown"};
  EXPECT_EQ(verification->calls, expected);

  // Refusing rejects, then closes with false.
  verification->calls.clear();
  model->refuseRequest();
  runPending();
  EXPECT_EQ(verification->calls, std::vector<std::string>{"reject"});
  EXPECT_EQ(closedWith, std::vector<bool>{false});
}

TEST_F(WelcomeModelTest, ClosingCancelsOnlyAVerificationStillRunning) {
  struct Case {
    WelcomeState state;
    bool cancels;
  };
  for (const auto& c : {Case{WelcomeState::waitForAcceptance, true}, Case{WelcomeState::compareEmojis, true},
                        Case{WelcomeState::done, false}, Case{WelcomeState::cancelled, false}}) {
    SCOPED_TRACE(static_cast<int>(c.state));
    // A new script for each case, so that its tokens start again and `calls` holds nothing from
    // the case before.
    verification = std::make_shared<ScriptedVerification>();
    verification->current = c.state;
    auto model = open();
    const int token = verification->token;
    model->close();
    // The second call adds neither a removal nor a cancellation, as the exact list below checks.
    model->close();  // once
    runPending();
    EXPECT_EQ(verification->callback, nullptr);
    // The callback is removed before any cancellation is sent, so the update that a cancellation
    // may bring does not reach a closed model.
    std::vector<std::string> expected = {"remove " + std::to_string(token)};
    if (c.cancels) expected.push_back("cancel m.user");
    EXPECT_EQ(verification->calls, expected);
  }
  // A callback set by another screen since stays in place.
  verification = std::make_shared<ScriptedVerification>();
  // Already finished, so closing sends no cancellation and only the callback matters here.
  verification->current = WelcomeState::done;
  auto first = open();
  auto second = open();
  // The first model holds token 1 while the slot belongs to token 2, so its removal leaves the
  // second model's callback alone.
  first->close();
  EXPECT_NE(verification->callback, nullptr);
  // Destroyed without `close`: the destructor has to remove the callback too, or the verification
  // would later call into a dead model.
  second.reset();
  EXPECT_EQ(verification->callback, nullptr);
}

TEST_F(WelcomeModelTest, WaitingStopsWhenTheScreenCloses) {
  auto model = open();
  verification->set(WelcomeState::done);
  runPending();
  EXPECT_TRUE(model->waitingKeys());
  model->close();
  // Longer than the 90 seconds of a full wait. The count stays at the one poll made before
  // closing, so the waiting task ended with the screen.
  clock.advance(std::chrono::seconds(200));
  EXPECT_EQ(model->keyPolls(), 1);
}

}  // namespace
}  // namespace brelo
