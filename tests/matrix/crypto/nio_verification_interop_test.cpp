// Emoji verification against an older independent client (nio with python3-olm as Debian ships
// them, tests/matrix/crypto/nio_verification_peer.py, its own process) whose SAS offers and
// accepts only the MAC method hkdf-hmac-sha256: both ways, we requesting and starting (nio
// accepts), and nio requesting and starting (we accept). Both sides show the same emoji and each
// finds the other's MACs right.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "../peer_process.h"
#include "devserver.h"
#include "kit/main_loop.h"
#include "matrix/client.h"
#include "matrix/crypto/crypto_session.h"
#include "matrix/crypto/identity.h"
#include "matrix/crypto/verification.h"
#include "own_keys.h"

using namespace brelo;
using namespace brelo::matrix;
using namespace brelo::matrix::crypto;
using kit::runUntilDone;
using nlohmann::json;

namespace {

namespace fs = std::filesystem;
using test::shellQuoted;

// Each part is built on references to the ones above it, so the declaration order is also what
// makes destruction run from the subscription back to the client.
struct Ours {
  Client client;
  MemoryCryptoStore keys;
  std::unique_ptr<CryptoSession> session;
  std::unique_ptr<CryptoIdentity> identity;
  std::unique_ptr<Verifications> verifications;
  std::vector<std::string> flows;
  Subscription changed;

  void start(const std::string& url) {
    runUntilDone(client.checkHomeserver(url));
    runUntilDone(client.registerAccount("ana", "mot-de-passe-ana", "jeton"));
    session = std::make_unique<CryptoSession>(client, keys, std::string(32, 'p'));
    identity = std::make_unique<CryptoIdentity>(client, *session, keys, std::string(32, 'p'));
    verifications = std::make_unique<Verifications>(client, *session, *identity);
    // The signal can come many times for one flow, but an id is added once. The list therefore
    // grows exactly when a new flow appears, which is what the test's loop looks for, and its last
    // entry is the current flow.
    changed = verifications->changed.listen([this](const std::string& id) {
      if (std::find(flows.begin(), flows.end(), id) == flows.end()) flows.push_back(id);
    });
    EXPECT_TRUE(brelo::testing::ownKeysOnServer(*session));
  }
  // Looks the newest flow up at each call, as its state moves on between calls; null when there is
  // no flow.
  const VerificationState* state() {
    auto* flow = flows.empty() ? nullptr : verifications->flow(flows.back());
    return flow ? &flow->state() : nullptr;
  }
  template <class T>
  const T* stateIs() {
    // get_if gives null when the state holds another alternative, so the result serves both as the
    // test and as access to the details.
    auto* s = state();
    return s ? std::get_if<T>(s) : nullptr;
  }
};

// A folder the test and the peer pass flow ids and signals through.
struct Exchange {
  fs::path dir;
  Exchange() {
    std::random_device rd;
    dir = fs::temp_directory_path() / ("brelo-nio-verify-" + std::to_string(rd()));
    fs::create_directories(dir);
  }
  ~Exchange() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  // A missing file and an empty one differ: nullopt means not written yet, while an empty string
  // is a signal that has been given.
  std::optional<std::string> read(const std::string& name) const {
    if (!fs::exists(dir / name)) return std::nullopt;
    std::ifstream in(dir / name);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Written under another name and then renamed within the same folder, so a reader polling for
  // the name finds either no file or the whole text. The stream is a temporary, closed before the
  // rename.
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(dir / (name + ".part")) << text;
    fs::rename(dir / (name + ".part"), dir / name);
  }
};

TEST(MatrixNioVerificationInterop, EmojiBothWaysWithTheOlderMac) {
  const char* source = std::getenv("BRELO_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  devserver::Options options;
  options.registrationTokens = {"jeton"};
  auto server = devserver::Server::start(options);
  Ours ours;
  ours.start(server->baseUrl());
  std::string nilsId;
  {
    Client nils;
    runUntilDone(nils.checkHomeserver(server->baseUrl()));
    runUntilDone(nils.registerAccount("nils", "mot-de-passe-nils", "jeton"));
    nilsId = nils.userId();
  }

  // The mode names the peer's part: with answer we request and start, with ask nio does. Our side
  // is the same client in both rounds, so flows from the first remain in the list during the
  // second.
  for (const std::string mode : {"answer", "ask"}) {
    SCOPED_TRACE(mode == "answer" ? "we request and start" : "nio requests and starts");
    // A new folder for each round, so the second round cannot pick up the device id or the store
    // of the first.
    Exchange exchange;
    auto store = exchange.dir / "store";
    fs::create_directories(store);
    test::PeerProcess peer;
    peer.start("cd " + shellQuoted(std::string(source) + "/tests/matrix/crypto") +
               " && /usr/bin/python3 nio_verification_peer.py " + shellQuoted(server->baseUrl()) + " " +
               shellQuoted(nilsId) + " mot-de-passe-nils " + shellQuoted(ours.client.userId()) + " " +
               shellQuoted(ours.client.deviceId()) + " " + shellQuoted(store.string()) + " " +
               shellQuoted(exchange.dir.string()) + " " + mode);
    // Until a new flow appears, the newest one is still that of the round before, already
    // finished; this count keeps the loop from acting on it.
    const std::size_t flowsBefore = ours.flows.size();
    std::vector<int> emoji;
    std::string flowId;
    // One limit for the whole round. The loop goes on after the peer has ended with 0 until our
    // own flow is done or cancelled, because the peer's last messages may not have been synced
    // yet; a peer that ended with an error stops it at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(4);
    // Our side's turns while the peer runs: each sync, the step the flow's state asks for.
    while (!(peer.done && (ours.stateIs<VerificationDone>() || ours.stateIs<VerificationCancelled>() ||
                           peer.status != 0))) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << peer.soFar();
      runUntilDone(ours.client.syncOnce(100));
      while (kit::iterateMainContext(false)) {
      }
      auto device = exchange.read("peer-device");
      // The request needs the peer's device id, so it waits for that file. The empty flowId makes
      // it happen once per round, and the next turn syncs before the state is looked at.
      if (mode == "answer" && device && flowId.empty()) {
        flowId = runUntilDone(ours.verifications->requestToDevice(nilsId, *device));
        exchange.write("flow", flowId);
        continue;
      }
      if (ours.flows.size() == flowsBefore) continue;
      flowId = ours.flows.back();
      // A request we made ourselves is not ours to accept; it becomes ready when nio answers. The
      // empty file tells the peer that we have accepted.
      if (auto* r = ours.stateIs<VerificationRequested>(); r && !r->weRequested) {
        runUntilDone(ours.verifications->accept(flowId));
        exchange.write("ready", "");
      } else if (ours.stateIs<VerificationReady>() && mode == "answer") {
        // When nio is the one to start, the ready state asks nothing of us.
        runUntilDone(ours.verifications->startSas(flowId));
      } else if (auto* sas = ours.stateIs<SasShowing>(); sas && !sas->weConfirmed) {
        // Copied before confirming, since that step moves the flow out of the state this pointer
        // looks into.
        emoji.assign(sas->emoji.begin(), sas->emoji.end());
        runUntilDone(ours.verifications->confirm(flowId));
      }
    }
    ASSERT_EQ(peer.status, 0) << peer.soFar();
    json result;
    std::istringstream lines(peer.soFar());
    // Keeps the last line that begins with a brace, so other output of the peer is passed over.
    // With exceptions off, a malformed line gives a discarded value, which the is_object check
    // then refuses.
    for (std::string line; std::getline(lines, line);)
      if (!line.empty() && line.front() == '{') result = json::parse(line, nullptr, false);
    ASSERT_TRUE(result.is_object()) << peer.soFar();

    EXPECT_EQ(result["mac"], "hkdf-hmac-sha256");
    // Both lengths are asserted before the loop indexes seven entries on each side.
    ASSERT_EQ(emoji.size(), 7u);
    ASSERT_EQ(result["emoji"].size(), 7u) << peer.soFar();
    // The same pictures (nio leaves out some variation selectors).
    auto plain = [](std::string symbol) {
      // These three bytes are U+FE0F in UTF-8. A heart sent as E2 9D A4 EF B8 8F becomes E2 9D A4,
      // equal to one sent without the selector.
      for (auto at = symbol.find("\xEF\xB8\x8F"); at != std::string::npos; at = symbol.find("\xEF\xB8\x8F"))
        symbol.erase(at, 3);
      return symbol;
    };
    // Ours are indexes into the SAS table and nio's are the symbols themselves, so each index is
    // looked up first. The order has to agree as well.
    for (int i = 0; i < 7; ++i)
      EXPECT_EQ(plain(result["emoji"][i].get<std::string>()), plain(sasEmojiTable()[emoji[i]].emoji)) << i;
    EXPECT_EQ(result["verified"], json::array({ours.client.deviceId()})) << "nio checked our MAC";
    auto* done = ours.stateIs<VerificationDone>();
    // The loop also ends on a cancelled flow, so a peer that succeeded does not yet mean that ours
    // did.
    ASSERT_TRUE(done) << "our flow ended otherwise; " << peer.soFar();
    // Exactly one key is expected, named by its algorithm and the device id that the peer wrote to
    // the folder.
    EXPECT_EQ(done->verifiedKeyIds, std::vector<std::string>{"ed25519:" + *exchange.read("peer-device")});
  }
}

}  // namespace
