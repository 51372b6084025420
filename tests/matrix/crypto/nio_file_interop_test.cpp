// Files in an encrypted room between our client and an independent one (nio with python3-olm,
// run as its own process) through the local homeserver: nio downloads and decrypts what our file
// send makes (a scaled picture with its thumbnail sent by the tools' picture send, a document as
// a reply with a caption, a sound), its own code checking each hash; then we open what nio sends
// (a file, and a picture with an encrypted thumbnail).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "../peer_process.h"
#include "devserver.h"
#include "kit/main_loop.h"
#include "matrix/client.h"
#include "matrix/crypto/crypto_session.h"
#include "matrix/file_send.h"
#include "services/matrix_ops/matrix_ops.h"
#include "../../support/picture_bytes.h"

using namespace brelo;
using namespace brelo::matrix;
using namespace brelo::matrix::crypto;
using kit::runUntilDone;
using nlohmann::json;

namespace {

// Counted anew for each wait, not for the whole test.
constexpr auto kWaitDeadline = std::chrono::seconds(120);

std::string jpeg(int w, int h) { return test::pictureBytes(w, h, "jpeg", 0xcc6633ff); }

// The temporary stream is closed at the end of the statement, so the bytes are on disk before the
// peer is started. Binary mode keeps newline bytes as they are.
void writeFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace

TEST(MatrixNioFileInterop, EncryptedFilesBothWays) {
  const char* source = std::getenv("BRELO_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  devserver::Options options;
  options.registrationTokens = {"jeton"};
  auto server = devserver::Server::start(options);

  // Held by pointer so that the end of the test can destroy the crypto session first and the
  // client after it.
  auto ana = std::make_unique<Client>();
  MemoryCryptoStore store;
  runUntilDone(ana->checkHomeserver(server->baseUrl()));
  runUntilDone(ana->registerAccount("ana", "mot-de-passe-long", "jeton"));
  std::string nilsId;
  {
    Client nils;
    runUntilDone(nils.checkHomeserver(server->baseUrl()));
    runUntilDone(nils.registerAccount("nils", "mot-de-passe-nils", "jeton"));
    nilsId = nils.userId();
  }
  auto crypto = std::make_unique<CryptoSession>(*ana, store, std::string(32, 'p'));
  json body = {{"preset", "private_chat"},
               {"invite", {nilsId}},
               {"initial_state",
                {{{"type", "m.room.encryption"}, {"state_key", ""}, {"content", {{"algorithm", kMegolmAlgorithm}}}}}}};
  // Nils is invited but not joined from here; the room id is handed to the peer, whose first
  // message shows that it got in.
  const std::string roomId = runUntilDone(ana->createRoom(body));

  std::random_device rd;
  auto dir = std::filesystem::temp_directory_path() / ("brelo-nio-files-" + std::to_string(rd()));
  std::filesystem::create_directories(dir / "fichiers");
  std::filesystem::create_directories(dir / "nio");
  // The document is 9 + 70000 + 7 = 70016 bytes and the sound 4 + 30000 = 30004. Only their first
  // and last bytes resemble the formats, the rest is filler, whereas the photo is a real JPEG
  // because the picture send has to decode and scale it.
  const std::string pdf = "%PDF-1.4\n" + std::string(70000, 'p') + "\n%%EOF\n";
  const std::string mp3 = "ID3\x03" + std::string(30000, '\x55');
  const std::string photo = jpeg(2400, 1200);
  writeFile(dir / "fichiers" / "devis.pdf", pdf);
  writeFile(dir / "fichiers" / "chant.mp3", mp3);
  writeFile(dir / "fichiers" / "photo.jpg", photo);

  test::PeerProcess peer;
  // Started after the files are written, because it is given the folder that holds them.
  peer.start("/usr/bin/python3 " + test::shellQuoted(std::string(source) + "/tests/matrix/crypto/nio_file_peer.py") +
             " " + test::shellQuoted(server->baseUrl()) + " " + test::shellQuoted(nilsId) + " mot-de-passe-nils " +
             test::shellQuoted(roomId) + " " + test::shellQuoted(ana->userId()) + " " +
             test::shellQuoted((dir / "fichiers").string()) + " " + test::shellQuoted((dir / "nio").string()));

  // Same rule as in the other interop tests: the condition is tried before each sync, a peer that
  // failed ends the wait early, and one that ended with 0 does not.
  auto until = [&](const std::function<bool()>& ready, const char* what) {
    const auto deadline = std::chrono::steady_clock::now() + kWaitDeadline;
    while (!ready()) {
      if (std::chrono::steady_clock::now() > deadline || (peer.done && peer.status != 0)) {
        ADD_FAILURE() << "waiting for " << what << "; peer said: " << peer.soFar();
        return false;
      }
      runUntilDone(ana->syncOnce(200));
      while (kit::iterateMainContext(false)) {
      }
    }
    return true;
  };
  // The return type is spelled out because the lambda returns both nullptr and an Event pointer,
  // which cannot be deduced together. A match also means the event was decrypted, as its type is
  // m.room.message.
  auto fromNils = [&](const std::string& text) -> const Event* {
    Room* room = ana->room(roomId);
    if (!room) return nullptr;
    for (const Event* e : room->timeline().eventsNewestFirst())
      if (e->sender() == nilsId && e->type() == "m.room.message" && e->body() == text) return e;
    return nullptr;
  };

  ASSERT_TRUE(until([&] { return fromNils("prêt") != nullptr; }, "nio to be ready"));
  // Copied out of the timeline, since the reply below still needs it after more work has run on
  // the client.
  Event ready = *fromNils("prêt");

  // The picture through the tools' send (scaled, with a thumbnail, encrypted).
  auto pictureId = runUntilDone(ops::sendImage(*ana, roomId, photo, "photo.jpg"));
  ASSERT_TRUE(pictureId.has_value());
  FileSendOptions reply;
  reply.replyTo = ready;
  // A body that differs from filename is read as a caption, so the document keeps its real name in
  // filename.
  reply.extraContent = {{"body", "Le devis signé"}, {"filename", "devis.pdf"}};
  runUntilDone(sendFile(*ana, roomId, makeFile(pdf, "devis.pdf"), reply));
  runUntilDone(sendFile(*ana, roomId, makeFile(mp3, "chant.mp3")));

  // The files are looked up after this closing message, and both pointers are checked before they
  // are used.
  ASSERT_TRUE(until([&] { return fromNils("fini") != nullptr; }, "nio's files"));
  const Event* file = fromNils("nio.bin");
  const Event* image = fromNils("nio.png");
  ASSERT_NE(file, nullptr);
  ASSERT_NE(image, nullptr);
  // 400 rounds of the 256 byte values make 102400 bytes. Every value occurs, zero included, so a
  // cut at a zero byte or a text conversion would show.
  std::string expected;
  for (int i = 0; i < 400; ++i)
    for (int b = 0; b < 256; ++b) expected += static_cast<char>(b);
  EXPECT_EQ(runUntilDone(ops::attachment(*ana, *file)), expected);
  // The picture is 8 + 200 = 208 bytes and its thumbnail 8 + 50 = 58, so taking one for the other
  // fails the comparison.
  EXPECT_EQ(runUntilDone(ops::attachment(*ana, *image)), std::string("\x89PNG\r\n\x1a\n", 8) + std::string(200, '\0'));
  // The thumbnail has its own encrypted file object under info, so it is opened through the
  // session directly instead of through the event's main attachment.
  EXPECT_EQ(runUntilDone(crypto->downloadEncrypted(image->content()["info"]["thumbnail_file"])),
            std::string("\x89PNG\r\n\x1a\n", 8) + std::string(50, '\0'));

  // The result is not checked here, because until has already recorded a failure, and the peer's
  // output is still worth reporting below.
  until([&] { return peer.done.load(); }, "nio to finish");
  EXPECT_EQ(peer.status, 0) << peer.soFar();
  EXPECT_NE(peer.soFar().find("NIO OK"), std::string::npos) << peer.soFar();
  // The session refers to the client, so it must be gone before the client is.
  crypto.reset();
  ana.reset();
  std::filesystem::remove_all(dir);
}
