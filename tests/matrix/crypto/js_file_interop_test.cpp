// Files in an encrypted room between our client and an independent one with its own crypto
// (matrix-js-sdk with its Rust crypto under Node, tests/matrix/jsinterop/file_peer.mjs): the peer
// opens what our file send makes (a scaled picture with its thumbnail, a document sent as a reply
// with a caption) with WebCrypto, each hash checked; we open the peer's file and its picture's
// encrypted thumbnail.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "devserver.h"
#include "js_peer.h"
#include "kit/main_loop.h"
#include "matrix/client.h"
#include "matrix/crypto/crypto_session.h"
#include "matrix/file_send.h"
#include "services/matrix_ops/matrix_ops.h"
#include "../../support/picture_bytes.h"
#include "room_message.h"

using namespace brelo;
using namespace brelo::matrix;
using namespace brelo::matrix::crypto;
using kit::runUntilDone;
using nlohmann::json;

namespace {

std::string jpeg(int w, int h) { return test::pictureBytes(w, h, "jpeg", 0x3399ccff); }

// Looks a message up by sender and body, and gives null while it has not arrived. For the peer's
// files the body is the file name.
const Event* fromPeer(Client& c, const std::string& roomId, const std::string& sender, const std::string& body) {
  return test::roomMessage(c, roomId, body, sender);
}

}  // namespace

TEST(MatrixJsFileInterop, EncryptedFilesBothWays) {
  ASSERT_TRUE(test::jsPeerInstalled())
      << "the peer's packages are missing: run scripts/setup (npm ci in tests/matrix/jsinterop)";
  devserver::Options options;
  options.registrationTokens = {"jeton"};
  auto server = devserver::Server::start(options);

  Client ana;
  MemoryCryptoStore store;
  runUntilDone(ana.checkHomeserver(server->baseUrl()));
  runUntilDone(ana.registerAccount("ana", "mot-de-passe-long", "jeton"));
  // The peer's account is registered through a short-lived client, only to learn the id to invite;
  // the peer process logs in later with the same name and password.
  std::string peerId;
  {
    Client lou;
    runUntilDone(lou.checkHomeserver(server->baseUrl()));
    runUntilDone(lou.registerAccount("lou", "mot-de-passe-lou", "jeton"));
    peerId = lou.userId();
  }
  CryptoSession crypto(ana, store, std::string(32, 'p'));
  json body = {{"preset", "private_chat"},
               {"invite", {peerId}},
               {"initial_state",
                {{{"type", "m.room.encryption"}, {"state_key", ""}, {"content", {{"algorithm", kMegolmAlgorithm}}}}}}};
  const std::string roomId = runUntilDone(ana.createRoom(body));

  std::random_device rd;
  // The random suffix keeps runs at the same time from sharing a directory.
  auto dir = std::filesystem::temp_directory_path() / ("brelo-js-files-" + std::to_string(rd()));
  std::filesystem::create_directories(dir);
  // 9 + 50000 + 7 bytes, 50016 in all.
  const std::string pdf = "%PDF-1.4\n" + std::string(50000, 'q') + "\n%%EOF\n";
  const std::string photo = jpeg(3200, 1600);
  // The temporary stream closes at the end of the statement, so the file is complete on disk
  // before the peer is started with this directory.
  std::ofstream(dir / "devis.pdf", std::ios::binary) << pdf;

  // Our files leave once the peer has said it is there (its device known, the room joined).
  bool sent = false;
  // Errors inside the spawned task are kept here and checked in the test body once the peer has
  // ended.
  std::string failure;
  // Handed to runJsPeer. Each call syncs once, and the first one that finds "prêt" starts the
  // sends.
  auto meanwhile = [&] {
    runUntilDone(ana.syncOnce(0));
    if (sent || !fromPeer(ana, roomId, peerId, "prêt")) return;
    // Set before the task starts, so a call made while the uploads are still under way does not
    // send the files again.
    sent = true;
    // Copied, so the reply target does not depend on the looked-up pointer after further syncs.
    Event ready = *fromPeer(ana, roomId, peerId, "prêt");
    // Spawned rather than waited for, so this call can return while the files are being sent. The
    // document follows the picture because each send is awaited in turn.
    kit::spawn([&, ready]() -> kit::Task<void> {
      try {
        auto picture = co_await ops::sendImage(ana, roomId, photo, "photo.jpg");
        if (!picture) failure = "the picture was not sent";
        FileSendOptions reply;
        reply.replyTo = ready;
        // With a filename that differs from it, the body is read as a caption, as Matrix defines
        // for media messages.
        reply.extraContent = {{"body", "Le devis signé"}, {"filename", "devis.pdf"}};
        co_await sendFile(ana, roomId, makeFile(pdf, "devis.pdf"), reply);
      } catch (const std::exception& e) {
        failure = e.what();
      }
    });
  };
  std::string output;
  json result = test::runJsPeer("file_peer.mjs " + test::shellQuoted(server->baseUrl()) + " lou mot-de-passe-lou " +
                                    test::shellQuoted(roomId) + " " + test::shellQuoted(ana.userId()) + " " +
                                    test::shellQuoted(dir.string()),
                                output, meanwhile);
  // Checked before the peer's result, so that a failed send on our side shows up as the cause when
  // the peer fails too.
  EXPECT_EQ(failure, "");
  ASSERT_TRUE(result.is_object()) << output;
  EXPECT_TRUE(result["ok"].get<bool>()) << output;

  // The peer's last messages may still be on the server when its process ends, so syncing goes on
  // until "fini" appears, for at most 100 rounds.
  for (int i = 0; i < 100 && !fromPeer(ana, roomId, peerId, "fini"); ++i) runUntilDone(ana.syncOnce(50));
  const Event* file = fromPeer(ana, roomId, peerId, "js.bin");
  const Event* image = fromPeer(ana, roomId, peerId, "js.png");
  ASSERT_NE(file, nullptr) << output;
  ASSERT_NE(image, nullptr) << output;
  // The contents expected here have to match byte for byte what file_peer.mjs sends. The picture
  // is only the 8-byte PNG signature and 300 filler bytes, 308 in all, so it is compared and not
  // decoded.
  EXPECT_EQ(runUntilDone(ops::attachment(ana, *file)), std::string(70000, '\x4a'));
  EXPECT_EQ(runUntilDone(ops::attachment(ana, *image)), std::string("\x89PNG\r\n\x1a\n", 8) + std::string(300, '\x01'));
  // The thumbnail is a separate encrypted file with its own descriptor in the event's info, so it
  // is fetched through the crypto session directly; 8 + 30 bytes are expected.
  EXPECT_EQ(runUntilDone(crypto.downloadEncrypted(image->content()["info"]["thumbnail_file"])),
            std::string("\x89PNG\r\n\x1a\n", 8) + std::string(30, '\x02'));
  std::filesystem::remove_all(dir);
}
