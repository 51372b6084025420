// Verification and secret sharing against an independent client with its own crypto
// (matrix-js-sdk with its Rust crypto under Node, tests/matrix/jsinterop/verify_peer.mjs, its own
// process): SAS started by either side, to-device between two devices of one user and in a room
// between two users; QR codes both ways (the peer's code drawn by us and read back from the
// image; ours read from our image and handed to it as bytes); the hostile rows (a MAC changed in
// flight, a code with another user's key); the cross-signing and backup secrets asked both ways
// between two verified devices of one user, and refused to an unverified one.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include "devserver.h"
#include "js_peer.h"
#include "own_keys.h"
#include "kit/main_loop.h"
#include "matrix/client.h"
#include "matrix/crypto/codec.h"
#include "matrix/crypto/cross_signing.h"
#include "matrix/crypto/identity.h"
#include "matrix/crypto/qr_verification.h"
#include "matrix/crypto/secret_storage.h"
#include "matrix/crypto/verification.h"

using namespace brelo;
using namespace brelo::matrix;
using namespace brelo::matrix::crypto;
using kit::runUntilDone;
using nlohmann::json;

namespace {

namespace fs = std::filesystem;

// One of our devices.
struct Ours {
  Client client;
  MemoryCryptoStore keys;
  std::unique_ptr<CryptoSession> session;
  std::unique_ptr<CryptoIdentity> identity;
  std::unique_ptr<Verifications> verifications;
  std::vector<std::string> flows;
  std::vector<std::string> secrets;
  Subscription changed, received;

  void start(const std::string& url, const std::string& user, bool create) {
    runUntilDone(client.checkHomeserver(url));
    if (create)
      runUntilDone(client.registerAccount(user, "mot-de-passe-" + user, "jeton"));
    else
      runUntilDone(client.login(user, "mot-de-passe-" + user));
    session = std::make_unique<CryptoSession>(client, keys, std::string(32, 'p'));
    identity = std::make_unique<CryptoIdentity>(client, *session, keys, std::string(32, 'p'));
    verifications = std::make_unique<Verifications>(client, *session, *identity);
    changed = verifications->changed.listen([this](const std::string& id) {
      if (std::find(flows.begin(), flows.end(), id) == flows.end()) flows.push_back(id);
    });
    received = identity->secretReceived.listen([this](const std::string& name) { secrets.push_back(name); });
    EXPECT_TRUE(brelo::testing::ownKeysOnServer(*session));
  }
  const VerificationState* state() {
    auto* flow = flows.empty() ? nullptr : verifications->flow(flows.back());
    return flow ? &flow->state() : nullptr;
  }
  template <class T>
  const T* stateIs() {
    auto* s = state();
    return s ? std::get_if<T>(s) : nullptr;
  }
};

// A folder the peer and the test pass QR bytes through (hex, written whole then renamed).
struct Exchange {
  fs::path dir;
  Exchange() {
    std::string name = "brelo-js-verify-";
    for (unsigned char c : randomBytes(8)) name += "0123456789abcdef"[c & 15];
    dir = fs::temp_directory_path() / name;
    fs::create_directories(dir);
  }
  ~Exchange() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  bool has(const std::string& name) const { return fs::exists(dir / name); }
  std::string read(const std::string& name) const {
    std::ifstream in(dir / name);
    std::string hex((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
  }
  void write(const std::string& name, const std::string& bytes) const {
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) hex += std::string{digits[c >> 4], digits[c & 15]};
    std::ofstream(dir / (name + ".part")) << hex;
    fs::rename(dir / (name + ".part"), dir / name);
  }
};

std::vector<std::uint8_t> imageOf(const std::string& bytes, int& size) {
  return renderQrImage(drawQrCode(bytes), 4, size);
}

// What our device does at each turn while the peer runs.
struct Plan {
  bool startSas = false;                                    // we start SAS once ready
  bool showQr = false;                                      // we show our code (its bytes go to the peer)
  bool scanPeerQr = false;                                  // we scan the peer's code from its image
  std::function<std::string(std::string)> forgeQr;          // changes the peer's code before we scan it
  std::function<void()> onPeerUp;                           // once the peer is listening (our request)
  std::function<bool()> peerMayEnd;                         // the peer stays until this holds
  std::function<void()> onPeerDone;                         // once the peer saw the flow end
};

struct PeerSignals {
  bool up = false;
  bool done = false;
};

void turn(Ours& ours, const Exchange& exchange, const Plan& plan, PeerSignals& peer, std::vector<int>& emoji) {
  runUntilDone(ours.client.syncOnce(0));
  if (!peer.up && exchange.has("peer-up")) {
    peer.up = true;
    if (plan.onPeerUp) plan.onPeerUp();
  }
  if (!peer.done && exchange.has("peer-done")) {
    peer.done = true;
    if (plan.onPeerDone) plan.onPeerDone();
  }
  if (ours.flows.empty()) return;
  const auto flowId = ours.flows.back();
  if (auto* r = ours.stateIs<VerificationRequested>(); r && !r->weRequested) {
    runUntilDone(ours.verifications->accept(flowId));
  } else if (ours.stateIs<VerificationReady>()) {
    if (plan.startSas) runUntilDone(ours.verifications->startSas(flowId));
    if (plan.showQr && !exchange.has("our-qr")) {
      auto modules = ours.verifications->showQr(flowId);
      ASSERT_TRUE(modules.has_value());
      int size = 0;
      auto image = renderQrImage(*modules, 4, size);
      auto bytes = readQrCode(image, size, size);
      ASSERT_TRUE(bytes.has_value());
      exchange.write("our-qr", *bytes);
    }
    if (plan.scanPeerQr && exchange.has("peer-qr")) {
      auto bytes = exchange.read("peer-qr");
      if (plan.forgeQr) bytes = plan.forgeQr(bytes);
      int size = 0;
      auto image = imageOf(bytes, size);
      runUntilDone(ours.verifications->scanQr(flowId, image, size, size));
    }
  } else if (auto* sas = ours.stateIs<SasShowing>(); sas && !sas->weConfirmed) {
    emoji.assign(sas->emoji.begin(), sas->emoji.end());
    runUntilDone(ours.verifications->confirm(flowId));
  } else if (ours.stateIs<QrReciprocated>()) {
    runUntilDone(ours.verifications->confirm(flowId));
  }
}

struct PeerRun {
  json result;
  std::string output;
  std::vector<int> emoji;
};

// Runs verify_peer.mjs with `config` (baseUrl, ourUser, ourDevice and exchange added) while our
// device follows `plan`; then lets our flow take the peer's last messages.
PeerRun runPeer(devserver::Server& server, Ours& ours, json config, const Plan& plan,
                const std::function<void()>& meanwhile = {}) {
  Exchange exchange;
  config["baseUrl"] = server.baseUrl();
  config["ourUser"] = ours.client.userId();
  config["ourDevice"] = ours.client.deviceId();
  config["exchange"] = exchange.dir.string();
  if (!config.contains("password")) config["password"] = "mot-de-passe-" + config["user"].get<std::string>();
  PeerRun run;
  PeerSignals peer;
  if (plan.peerMayEnd) config["stayUntilEnd"] = true;
  run.result = test::runJsPeer("verify_peer.mjs " + test::shellQuoted(config.dump()), run.output, [&] {
    turn(ours, exchange, plan, peer, run.emoji);
    if (meanwhile) meanwhile();
    if (plan.peerMayEnd && !exchange.has("end") && plan.peerMayEnd()) exchange.write("end", "");
  });
  for (int i = 0; i < 30 && !(ours.stateIs<VerificationDone>() || ours.stateIs<VerificationCancelled>()); ++i) {
    runUntilDone(ours.client.syncOnce(10));
    while (kit::iterateMainContext(false)) {
    }
  }
  return run;
}

json keysQuery(Client& c, const std::string& userId) {
  Request r;
  r.method = "POST";
  r.path = "/_matrix/client/v3/keys/query";
  r.endpoint = "keys/query";
  r.body = json{{"device_keys", {{userId, json::array()}}}}.dump();
  r.contentType = "application/json";
  return runUntilDone(c.transport().call(r));
}

// The device's published keys carry its user's self-signing signature.
bool crossSigned(Client& c, const std::string& userId, const std::string& deviceId) {
  auto answer = keysQuery(c, userId);
  auto identity = UserIdentity::fromQuery(answer, userId);
  const auto& devices = answer["device_keys"][userId];
  return identity && devices.contains(deviceId) && identity->isDeviceCrossSigned(devices[deviceId]);
}

// `c`'s user-signing key signed `userId`'s master key.
bool userSignedBy(Client& c, const std::string& userId) {
  auto ours = UserIdentity::fromQuery(keysQuery(c, c.userId()), c.userId());
  auto theirs = UserIdentity::fromQuery(keysQuery(c, userId), userId);
  return ours && theirs && theirs->isSignedBy(*ours);
}

std::string peerDeviceOf(Ours& ours, const std::string& userId) {
  std::string newest;
  for (const auto& d : ours.session->machine().devicesOf(userId))
    if (!(userId == ours.client.userId() && d.deviceId == ours.client.deviceId())) newest = d.deviceId;
  return newest;
}

std::string otherDevice(Ours& ours) {
  auto* flow = ours.flows.empty() ? nullptr : ours.verifications->flow(ours.flows.back());
  return flow ? flow->otherDevice() : "";
}

devserver::Options options() {
  devserver::Options o;
  o.registrationTokens = {"jeton"};
  return o;
}

// An encrypted room of `ours` with the peers invited.
std::string encryptedRoom(Ours& ours, std::vector<std::string> invite) {
  json body = {{"preset", "private_chat"},
               {"invite", invite},
               {"initial_state",
                {{{"type", "m.room.encryption"}, {"state_key", ""}, {"content", {{"algorithm", kMegolmAlgorithm}}}}}}};
  return runUntilDone(ours.client.createRoom(body));
}

std::string registerUser(devserver::Server& server, const std::string& name) {
  Client c;
  runUntilDone(c.checkHomeserver(server.baseUrl()));
  runUntilDone(c.registerAccount(name, "mot-de-passe-" + name, "jeton"));
  return c.userId();
}

void expectSameEmoji(const PeerRun& run) {
  ASSERT_EQ(run.emoji.size(), 7u) << run.output;
  ASSERT_EQ(run.result["emoji"].size(), 7u) << run.output;
  for (int i = 0; i < 7; ++i) EXPECT_EQ(run.result["emoji"][i], sasEmojiTable()[run.emoji[i]].name) << i;
}

}  // namespace

class MatrixJsVerificationInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::jsPeerInstalled())
        << "the peer's packages are missing: run scripts/setup (npm ci in tests/matrix/jsinterop)";
  }
};

// SAS between two devices of one user, to-device: the peer asks and starts; then we ask all of
// the user's devices and start, the peer answers first and our other device is told m.accepted.
TEST_F(MatrixJsVerificationInterop, SasToDeviceStartedByEitherSide) {
  auto server = devserver::Server::start(options());
  Ours ours, silent;
  ours.start(server->baseUrl(), "sam", true);
  runUntilDone(ours.identity->createRecoveryKey());

  auto run = runPeer(*server, ours, {{"user", "sam"}, {"initiate", true}, {"method", "sas"}, {"starter", "peer"}}, {});
  ASSERT_TRUE(run.result.is_object()) << run.output;
  expectSameEmoji(run);
  EXPECT_TRUE(run.result["deviceVerified"].get<bool>()) << run.output;
  ASSERT_NE(ours.stateIs<VerificationDone>(), nullptr) << run.output;
  EXPECT_TRUE(crossSigned(ours.client, ours.client.userId(), otherDevice(ours)));

  silent.start(server->baseUrl(), "sam", false);
  Plan plan;
  plan.startSas = true;
  plan.onPeerUp = [&] { ours.flows.push_back(runUntilDone(ours.verifications->requestToAllDevices(ours.client.userId()))); };
  run = runPeer(*server, ours, {{"user", "sam"}, {"initiate", false}, {"method", "sas"}, {"starter", "us"}}, plan,
                [&] { runUntilDone(silent.client.syncOnce(0)); });
  ASSERT_TRUE(run.result.is_object()) << run.output;
  expectSameEmoji(run);
  EXPECT_TRUE(run.result["deviceVerified"].get<bool>()) << run.output;
  ASSERT_NE(ours.stateIs<VerificationDone>(), nullptr) << run.output;
  EXPECT_NE(otherDevice(ours), silent.client.deviceId());
  EXPECT_TRUE(crossSigned(ours.client, ours.client.userId(), otherDevice(ours)));
  for (int i = 0; i < 20 && !silent.stateIs<VerificationCancelled>(); ++i) runUntilDone(silent.client.syncOnce(10));
  auto* cancelled = silent.stateIs<VerificationCancelled>();
  ASSERT_NE(cancelled, nullptr);
  EXPECT_EQ(cancelled->code, cancel::kAccepted);
}

// SAS with another user in an encrypted room, each side asking and starting once; each ends
// with the other's master key signed by its user-signing key.
TEST_F(MatrixJsVerificationInterop, SasInARoomStartedByEitherSide) {
  auto server = devserver::Server::start(options());
  const auto ivo = registerUser(*server, "ivo");
  const auto una = registerUser(*server, "una");
  Ours ours;
  ours.start(server->baseUrl(), "rae", true);
  runUntilDone(ours.identity->createRecoveryKey());
  const auto roomId = encryptedRoom(ours, {ivo, una});

  auto run = runPeer(*server, ours,
                     {{"user", "ivo"}, {"roomId", roomId}, {"bootstrap", true}, {"initiate", true}, {"method", "sas"},
                      {"starter", "peer"}},
                     {});
  ASSERT_TRUE(run.result.is_object()) << run.output;
  expectSameEmoji(run);
  EXPECT_TRUE(run.result["userVerified"].get<bool>()) << run.output;
  ASSERT_NE(ours.stateIs<VerificationDone>(), nullptr) << run.output;
  EXPECT_TRUE(userSignedBy(ours.client, ivo));

  Plan plan;
  plan.startSas = true;
  plan.onPeerUp = [&] { ours.flows.push_back(runUntilDone(ours.verifications->requestInRoom(roomId, una))); };
  run = runPeer(*server, ours,
                {{"user", "una"}, {"roomId", roomId}, {"bootstrap", true}, {"initiate", false}, {"method", "sas"},
                 {"starter", "us"}},
                plan);
  ASSERT_TRUE(run.result.is_object()) << run.output;
  expectSameEmoji(run);
  EXPECT_TRUE(run.result["userVerified"].get<bool>()) << run.output;
  ASSERT_NE(ours.stateIs<VerificationDone>(), nullptr) << run.output;
  EXPECT_TRUE(userSignedBy(ours.client, una));
}

// QR between two devices of one user: the peer shows (its device key and the master key it
// does not trust yet) and we scan; then we show (the master key and its device key) and it scans.
TEST_F(MatrixJsVerificationInterop, QrToDeviceBothWays) {
  auto server = devserver::Server::start(options());
  Ours ours;
  ours.start(server->baseUrl(), "sam", true);
  runUntilDone(ours.identity->createRecoveryKey());

  Plan scan;
  scan.scanPeerQr = true;
  auto run = runPeer(*server, ours, {{"user", "sam"}, {"initiate", true}, {"method", "qr-show"}}, scan);
  ASSERT_TRUE(run.result.is_object()) << run.output;
  EXPECT_TRUE(run.result["deviceVerified"].get<bool>()) << run.output;
  ASSERT_NE(ours.stateIs<VerificationDone>(), nullptr) << run.output;
  EXPECT_TRUE(crossSigned(ours.client, ours.client.userId(), otherDevice(ours)));

  Plan show;
  show.showQr = true;
  run = runPeer(*server, ours, {{"user", "sam"}, {"initiate", true}, {"method", "qr-scan"}}, show);
  ASSERT_TRUE(run.result.is_object()) << run.output;
  EXPECT_TRUE(run.result["deviceVerified"].get<bool>()) << run.output;
  ASSERT_NE(ours.stateIs<VerificationDone>(), nullptr) << run.output;
  EXPECT_TRUE(crossSigned(ours.client, ours.client.userId(), otherDevice(ours)));
}

// QR with another user in a room: one peer shows and we scan, another scans ours.
TEST_F(MatrixJsVerificationInterop, QrInARoomBothWays) {
  auto server = devserver::Server::start(options());
  const auto ivo = registerUser(*server, "ivo");
  const auto una = registerUser(*server, "una");
  Ours ours;
  ours.start(server->baseUrl(), "rae", true);
  runUntilDone(ours.identity->createRecoveryKey());
  const auto roomId = encryptedRoom(ours, {ivo, una});

  Plan scan;
  scan.scanPeerQr = true;
  auto run = runPeer(*server, ours,
                     {{"user", "ivo"}, {"roomId", roomId}, {"bootstrap", true}, {"initiate", true}, {"method", "qr-show"}},
                     scan);
  ASSERT_TRUE(run.result.is_object()) << run.output;
  EXPECT_TRUE(run.result["userVerified"].get<bool>()) << run.output;
  ASSERT_NE(ours.stateIs<VerificationDone>(), nullptr) << run.output;
  EXPECT_TRUE(userSignedBy(ours.client, ivo));

  Plan show;
  show.showQr = true;
  run = runPeer(*server, ours,
                {{"user", "una"}, {"roomId", roomId}, {"bootstrap", true}, {"initiate", true}, {"method", "qr-scan"}},
                show);
  ASSERT_TRUE(run.result.is_object()) << run.output;
  EXPECT_TRUE(run.result["userVerified"].get<bool>()) << run.output;
  ASSERT_NE(ours.stateIs<VerificationDone>(), nullptr) << run.output;
  EXPECT_TRUE(userSignedBy(ours.client, una));
}

// The hostile rows: the peer's MAC changed in flight, and a code that carries another user's
// master key where the peer's should be; each refused by us with m.key_mismatch, which the peer
// receives, and nothing verified or signed.
TEST_F(MatrixJsVerificationInterop, HostileMacAndAnotherUsersCodeRefused) {
  auto server = devserver::Server::start(options());
  const auto ivo = registerUser(*server, "ivo");
  Ours zoe;
  zoe.start(server->baseUrl(), "zoe", true);
  runUntilDone(zoe.identity->createRecoveryKey());
  const auto zoeMaster = *zoe.identity->masterPublicKey();
  Ours ours;
  ours.start(server->baseUrl(), "rae", true);
  runUntilDone(ours.identity->createRecoveryKey());

  auto run = runPeer(*server, ours,
                     {{"user", "rae"}, {"initiate", true}, {"method", "sas"}, {"starter", "peer"}, {"tamperMac", true}},
                     {});
  ASSERT_TRUE(run.result.is_object()) << run.output;
  auto* refused = ours.stateIs<VerificationCancelled>();
  ASSERT_NE(refused, nullptr) << run.output;
  EXPECT_EQ(refused->code, cancel::kKeyMismatch);
  EXPECT_TRUE(refused->byUs);
  EXPECT_EQ(run.result["cancelCode"], cancel::kKeyMismatch) << run.output;
  const auto peerDevice = peerDeviceOf(ours, ours.client.userId());
  for (const auto& d : ours.session->machine().devicesOf(ours.client.userId()))
    if (d.deviceId == peerDevice) {
      EXPECT_FALSE(d.verified);
    }
  EXPECT_FALSE(crossSigned(ours.client, ours.client.userId(), peerDevice));

  const auto roomId = encryptedRoom(ours, {ivo});
  Plan scan;
  scan.scanPeerQr = true;
  scan.forgeQr = [&](std::string bytes) {
    auto code = QrVerificationData::decode(bytes);
    EXPECT_TRUE(code.has_value());
    if (!code) return bytes;
    code->firstKey = zoeMaster;  // the code Zoe would show in this flow
    return code->encode();
  };
  run = runPeer(*server, ours,
                {{"user", "ivo"}, {"roomId", roomId}, {"bootstrap", true}, {"initiate", true}, {"method", "qr-show"}},
                scan);
  ASSERT_TRUE(run.result.is_object()) << run.output;
  refused = ours.stateIs<VerificationCancelled>();
  ASSERT_NE(refused, nullptr) << run.output;
  EXPECT_EQ(refused->code, cancel::kKeyMismatch);
  EXPECT_EQ(run.result["cancelCode"], cancel::kKeyMismatch) << run.output;
  EXPECT_FALSE(run.result["userVerified"].get<bool>()) << run.output;
  EXPECT_FALSE(userSignedBy(ours.client, ivo));
}

// The peer holds the identity (it made it); our device, verified with it by SAS, asks for the
// secrets and gets all four, while another device of ours, unverified, asking at the same time
// gets none.
TEST_F(MatrixJsVerificationInterop, SecretsAskedOfThePeer) {
  auto server = devserver::Server::start(options());
  Ours ours, unverified;
  ours.start(server->baseUrl(), "sam", true);
  unverified.start(server->baseUrl(), "sam", false);
  Plan plan;
  plan.peerMayEnd = [&] { return ours.secrets.size() >= 4; };
  // Asked once the peer has finished the verification: it answers only devices it verified.
  plan.onPeerDone = [&] {
    runUntilDone(ours.identity->requestSecrets());
    runUntilDone(unverified.identity->requestSecrets());
  };
  auto run = runPeer(*server, ours,
                     {{"user", "sam"}, {"bootstrap", true}, {"initiate", true}, {"method", "sas"}, {"starter", "peer"}},
                     plan, [&] { runUntilDone(unverified.client.syncOnce(0)); });
  ASSERT_TRUE(run.result.is_object()) << run.output;
  ASSERT_NE(ours.stateIs<VerificationDone>(), nullptr) << run.output;
  for (int i = 0; i < 50 && ours.secrets.size() < 4; ++i) {
    runUntilDone(ours.client.syncOnce(10));
    runUntilDone(unverified.client.syncOnce(0));
  }
  EXPECT_EQ(ours.secrets.size(), 4u) << run.output;
  EXPECT_TRUE(runUntilDone(ours.identity->cryptoState()).connected);
  // Holding the master key now, our device signs it.
  bool masterSigned = false;
  for (int i = 0; i < 50 && !masterSigned; ++i) {
    runUntilDone(ours.client.syncOnce(10));
    auto identity = UserIdentity::fromQuery(keysQuery(ours.client, ours.client.userId()), ours.client.userId());
    masterSigned = identity && identity->isMasterSignedByDevice(ours.client.deviceId(), ours.session->machine().ed25519());
  }
  EXPECT_TRUE(masterSigned);
  EXPECT_TRUE(runUntilDone(ours.identity->isBackupTrusted()));
  EXPECT_TRUE(unverified.secrets.empty());
  EXPECT_FALSE(runUntilDone(unverified.identity->cryptoState()).connected);
}

// We hold the identity; a new device of the peer, verified with ours by SAS, asks for the
// secrets and gets the three cross-signing keys and the backup key.
TEST_F(MatrixJsVerificationInterop, SecretsAskedOfUs) {
  auto server = devserver::Server::start(options());
  Ours ours;
  ours.start(server->baseUrl(), "sam", true);
  runUntilDone(ours.identity->createRecoveryKey());
  auto run = runPeer(*server, ours,
                     {{"user", "sam"}, {"initiate", true}, {"method", "sas"}, {"starter", "peer"}, {"waitSecrets", true}},
                     {});
  ASSERT_TRUE(run.result.is_object()) << run.output;
  ASSERT_NE(ours.stateIs<VerificationDone>(), nullptr) << run.output;
  EXPECT_TRUE(run.result["crossSigningKeys"].get<bool>()) << run.output;
  EXPECT_TRUE(run.result["backupKey"].get<bool>()) << run.output;
}
