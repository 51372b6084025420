// Files sent into rooms, against a scripted homeserver: the content of each class of file, still
// pictures scaled (GIF never) with a thumbnail, encrypted rooms (file and thumbnail encrypted
// apart, nothing readable uploaded), replies, extra content, the echo shown at once with the
// upload's progress, failures and resends, unsent events across a restart, and the type guess and
// picture measure on hostile input.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <unistd.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "kit/errors.h"
#include "kit/main_loop.h"
#include "kit/task.h"
#include "matrix/client.h"
#include "matrix/crypto/attachment.h"
#include "matrix/file_send.h"
#include "matrix/image_scale.h"
#include "matrix/matrix_error.h"
#include "matrix/sql_store.h"
#include "platform/database.h"
#include "scripted_server.h"
#include "../support/picture_bytes.h"

using namespace brelo;
using namespace brelo::matrix;
using brelo::matrix::testing::ScriptedAnswer;
using brelo::matrix::testing::ScriptedRequest;
using brelo::matrix::testing::ScriptedServer;
using kit::runUntilDone;
using nlohmann::json;

namespace {

const char* kMe = "@me:s";
const char* kRoom = "!room:s";

// A picture of w × h in `format` ("png" or "jpeg"), made by gdk-pixbuf.
std::string picture(int w, int h, const char* format) { return test::pictureBytes(w, h, format); }

// A GIF of w × h in one colour (gdk-pixbuf writes none): 7-bit LZW codes written 8 bits wide, a
// clear code every 126 pixels so the code width never grows.
std::string gif(int w, int h) {
  std::string out = "GIF89a";
  auto u16 = [&](int v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>((v >> 8) & 0xff);
  };
  u16(w);
  u16(h);
  out += static_cast<char>(0xF6);  // global colour table of 128 entries
  out += '\0';
  out += '\0';
  for (int i = 0; i < 128; ++i) out += std::string{static_cast<char>(i * 2), static_cast<char>(i), '\x40'};
  out += ',';
  u16(0);
  u16(0);
  u16(w);
  u16(h);
  out += '\0';
  out += static_cast<char>(7);  // minimum code size
  std::string codes;
  for (long i = 0; i < long(w) * h; ++i) {
    if (i % 126 == 0) codes += static_cast<char>(128);
    codes += static_cast<char>(5);
  }
  codes += static_cast<char>(129);
  for (std::size_t at = 0; at < codes.size(); at += 255) {
    std::string block = codes.substr(at, 255);
    out += static_cast<char>(block.size());
    out += block;
  }
  out += '\0';
  out += ';';
  return out;
}

std::uint32_t crc32(const std::string& data) {
  std::uint32_t crc = 0xffffffffu;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// The start of a PNG whose header claims w × h (its pixels never follow: the data is cut short).
std::string pngHeader(std::uint32_t w, std::uint32_t h) {
  auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  std::string ihdr = "IHDR" + be32(w) + be32(h) + std::string{8, 6, 0, 0, 0};
  return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + ihdr + be32(crc32(ihdr)) + be32(4096) + "IDAT" +
         std::string(64, '\0');
}

ImageSize decodedSize(const std::string& bytes) {
  auto scaled = scaleImage(bytes, 100000);
  return scaled ? ImageSize{scaled->width, scaled->height} : ImageSize{};
}

class FileSendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.on("/versions", [](const ScriptedRequest&) { return ScriptedAnswer::json({{"versions", {"v1.11"}}}); });
    server.on("/filter", [](const ScriptedRequest&) { return ScriptedAnswer::json({{"filter_id", "f1"}}); });
    server.on("/upload", [this](const ScriptedRequest& r) {
      uploads.push_back(r);
      return ScriptedAnswer::json({{"content_uri", "mxc://s/m" + std::to_string(uploads.size())}});
    });
    server.on("/send/", [this](const ScriptedRequest& r) {
      sent.push_back(json::parse(r.body));
      sentTypes.push_back(r.path.substr(r.path.find("/send/") + 6, r.path.rfind('/') - r.path.find("/send/") - 6));
      return ScriptedAnswer::json({{"event_id", "$e" + std::to_string(sent.size())}});
    });
    auto store = std::make_unique<MemoryStore>();
    store->saveSession(StoredSession{server.baseUrl(), kMe, "DEVICE", "token"});
    client = std::make_unique<Client>(std::move(store));
    EXPECT_TRUE(client->restoreSession());
  }
  void TearDown() override {
    client.reset();
    server.failHeld();
    kit::runPending();
  }

  void joinRoom(bool encrypted) {
    json state = json::array();
    if (encrypted)
      state.push_back({{"event_id", "$enc"}, {"type", "m.room.encryption"}, {"sender", "@ana:s"}, {"state_key", ""},
                       {"origin_server_ts", 500}, {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}});
    json timeline = json::array({{{"event_id", "$hello"}, {"type", "m.room.message"}, {"sender", "@ana:s"},
                                  {"origin_server_ts", 1000}, {"content", {{"msgtype", "m.text"}, {"body", "Coucou"}}}}});
    json answer = {{"next_batch", "s1"},
                   {"rooms", {{"join", {{kRoom, {{"state", {{"events", state}}},
                                                 {"timeline", {{"events", timeline}, {"prev_batch", "p0"}}}}}}}}}};
    server.on("/sync", [text = answer.dump()](const ScriptedRequest&) { return ScriptedAnswer{200, text, {}, false}; });
    runUntilDone(client->syncOnce(0));
    if (encrypted) {
      // A stand-in for Megolm that leaves the clear content readable to the test.
      client->setRoomEncryptor([](std::string, std::string type, json content) -> kit::Task<json> {
        co_return json{{"algorithm", "test"}, {"clear", {{"type", type}, {"content", content}}}};
      });
    }
  }

  // The clear content of the n-th message sent.
  json content(std::size_t n) const {
    const json& body = sent.at(n);
    return body.contains("clear") ? body["clear"]["content"] : body;
  }

  ScriptedServer server;
  std::unique_ptr<Client> client;
  std::vector<ScriptedRequest> uploads;
  std::vector<json> sent;
  std::vector<std::string> sentTypes;
};

}  // namespace

// Each class of file gets its message type and info; a still picture larger than the largest side
// is scaled with a thumbnail, a GIF never is; audio carries no thumbnail.
TEST_F(FileSendTest, EachClassOfFileInAClearRoom) {
  joinRoom(false);
  const std::string jpeg = picture(2000, 1000, "jpeg");
  const std::string bigGif = gif(2000, 100);
  struct Case {
    const char* name;
    OutgoingFile file;
    std::optional<int> largestSide;
    const char* msgtype;
    const char* mimetype;
    std::optional<ImageSize> size;  // info w/h
    bool scaled;                    // the upload differs from the file
    bool thumbnail;
  };
  OutgoingFile video = makeFile("\x00\x00\x00\x18" "ftypmp42 not really a film", "film.mp4", "video/mp4");
  video.width = 320;
  video.height = 240;
  std::vector<Case> cases = {
      {"a large JPEG", makeFile(jpeg, "photo.jpg"), 1600, "m.image", "image/jpeg", ImageSize{1600, 800}, true, true},
      {"a small PNG", makeFile(picture(40, 90, "png"), "petit.png", "image/png"), 1600, "m.image", "image/png",
       ImageSize{40, 90}, false, false},
      {"a large GIF", makeFile(bigGif, "anim.gif", "image/gif"), 1600, "m.image", "image/gif", ImageSize{2000, 100},
       false, true},
      {"a JPEG without largest side", makeFile(jpeg, "brut.jpg"), std::nullopt, "m.image", "image/jpeg",
       ImageSize{2000, 1000}, false, true},
      {"a video with its frame", video, std::nullopt, "m.video", "video/mp4", ImageSize{320, 240}, false, true},
      {"a sound", makeFile("ID3 pas vraiment du son", "chant.mp3"), std::nullopt, "m.audio", "audio/mpeg",
       std::nullopt, false, false},
      {"a document", makeFile("%PDF-1.4 un document", "notes.pdf"), std::nullopt, "m.file", "application/pdf",
       std::nullopt, false, false},
      {"bytes that claim to be a picture", makeFile("pas une image", "faux.png", "image/png"), 1600, "m.file",
       "image/png", std::nullopt, false, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    uploads.clear();
    sent.clear();
    FileSendOptions options;
    options.largestSide = c.largestSide;
    bool isVideo = std::string(c.msgtype) == "m.video";
    if (isVideo) options.thumbnail = makeImageFile(picture(320, 240, "jpeg"), "vignette.jpg");
    // A sound given a frame still carries none.
    if (std::string(c.msgtype) == "m.audio") options.thumbnail = makeImageFile(picture(50, 50, "png"), "v.png");
    const std::string original = c.file.bytes;
    std::string id = runUntilDone(sendFile(*client, kRoom, c.file, options));
    EXPECT_EQ(id, "$e1");
    ASSERT_EQ(sent.size(), 1u);
    json m = content(0);
    EXPECT_EQ(m["msgtype"], c.msgtype);
    EXPECT_EQ(m["body"], c.file.name);
    EXPECT_EQ(m["url"], "mxc://s/m1");
    EXPECT_FALSE(m.contains("file"));
    EXPECT_EQ(m["info"]["mimetype"], c.mimetype);
    ASSERT_GE(uploads.size(), 1u);
    EXPECT_EQ(m["info"]["size"], uploads[0].body.size());
    EXPECT_EQ(uploads[0].contentType, c.mimetype);
    EXPECT_NE(uploads[0].query.find("filename="), std::string::npos);
    EXPECT_EQ(uploads[0].body != original, c.scaled);
    if (c.size) {
      EXPECT_EQ(m["info"]["w"], c.size->width);
      EXPECT_EQ(m["info"]["h"], c.size->height);
      if (!isVideo) {
        ImageSize decoded = decodedSize(uploads[0].body);
        EXPECT_EQ(decoded.width, c.size->width);
        EXPECT_EQ(decoded.height, c.size->height);
      }
    } else {
      EXPECT_FALSE(m["info"].contains("w"));
    }
    EXPECT_EQ(uploads.size(), c.thumbnail ? 2u : 1u);
    EXPECT_EQ(m["info"].contains("thumbnail_url"), c.thumbnail);
    if (c.thumbnail && uploads.size() == 2) {
      EXPECT_EQ(m["info"]["thumbnail_url"], "mxc://s/m2");
      const json& t = m["info"]["thumbnail_info"];
      ImageSize decoded = decodedSize(uploads[1].body);
      EXPECT_EQ(t["w"], decoded.width);
      EXPECT_EQ(t["h"], decoded.height);
      EXPECT_LE(std::max(decoded.width, decoded.height), isVideo ? 320 : kThumbnailSide);
      EXPECT_EQ(t["size"], uploads[1].body.size());
    }
    EXPECT_FALSE(m.contains("m.relates_to"));
  }
}

// In an encrypted room the file and its thumbnail are encrypted apart (their own key and IV), the
// server gets ciphertext without name or type, and the descriptions open the uploads.
TEST_F(FileSendTest, EncryptedRoomsGetEncryptedFilesAndThumbnails) {
  joinRoom(true);
  const std::string jpeg = picture(2400, 1200, "jpeg");
  FileSendOptions options;
  options.largestSide = 1600;
  runUntilDone(sendFile(*client, kRoom, makeFile(jpeg, "secret.jpg"), options));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sentTypes[0], "m.room.encrypted");
  json m = content(0);
  EXPECT_EQ(m["msgtype"], "m.image");
  EXPECT_FALSE(m.contains("url"));
  EXPECT_FALSE(m["info"].contains("thumbnail_url"));
  ASSERT_EQ(uploads.size(), 2u);
  for (const auto& u : uploads) {
    EXPECT_EQ(u.contentType, "application/octet-stream");
    EXPECT_EQ(u.query.find("filename"), std::string::npos) << u.query;
    EXPECT_EQ(u.body.find("JFIF"), std::string::npos);
  }
  const json& file = m["file"];
  const json& thumb = m["info"]["thumbnail_file"];
  for (const json* f : {&file, &thumb}) {
    EXPECT_EQ((*f)["v"], "v2");
    EXPECT_EQ((*f)["key"]["alg"], "A256CTR");
    EXPECT_EQ((*f)["key"]["kty"], "oct");
    EXPECT_TRUE((*f)["key"]["ext"].get<bool>());
    EXPECT_EQ((*f)["key"]["key_ops"], json({"encrypt", "decrypt"}));
    EXPECT_TRUE((*f)["hashes"].contains("sha256"));
  }
  EXPECT_EQ(file["url"], "mxc://s/m1");
  EXPECT_EQ(thumb["url"], "mxc://s/m2");
  EXPECT_NE(file["key"]["k"], thumb["key"]["k"]);
  EXPECT_NE(file["iv"], thumb["iv"]);
  std::string plain = crypto::decryptAttachment(uploads[0].body, file);
  EXPECT_EQ(m["info"]["size"], plain.size());
  ImageSize size = decodedSize(plain);
  EXPECT_EQ(size.width, 1600);
  EXPECT_EQ(size.height, 800);
  std::string thumbPlain = crypto::decryptAttachment(uploads[1].body, thumb);
  EXPECT_EQ(decodedSize(thumbPlain).width, kThumbnailSide);
  EXPECT_EQ(m["info"]["thumbnail_info"]["size"], thumbPlain.size());
  // The echo shows the clear message.
  const auto& echoes = client->room(kRoom)->timeline().echoes();
  ASSERT_FALSE(echoes.empty());
  EXPECT_EQ(echoes.back()->content()["file"]["url"], "mxc://s/m1");

  // An encrypted room without encryption here: refused, nothing in clear.
  client->setRoomEncryptor(nullptr);
  sent.clear();
  uploads.clear();
  try {
    runUntilDone(sendFile(*client, kRoom, makeFile("texte", "a.txt")));
    ADD_FAILURE() << "sent";
  } catch (const MatrixError& e) {
    EXPECT_EQ(e.errcode(), MatrixError::kEncryptionUnavailable);
  }
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(uploads.empty());
}

// A reply carries the relation and the fallback as text replies do, the name staying in
// "filename"; extra content wins over what is built (a caption, an object's own keys).
TEST_F(FileSendTest, RepliesAndExtraContent) {
  joinRoom(false);
  const Event* hello = client->room(kRoom)->timeline().find("$hello");
  ASSERT_NE(hello, nullptr);
  FileSendOptions reply;
  reply.replyTo = *hello;
  runUntilDone(sendFile(*client, kRoom, makeFile("%PDF-1.4", "devis.pdf"), reply));
  json r = content(0);
  EXPECT_EQ(r["m.relates_to"]["m.in_reply_to"]["event_id"], "$hello");
  EXPECT_EQ(r["body"], "> <@ana:s> Coucou\n\ndevis.pdf");
  EXPECT_EQ(r["filename"], "devis.pdf");
  EXPECT_EQ(r["format"], "org.matrix.custom.html");
  EXPECT_NE(r["formatted_body"].get<std::string>().find("<mx-reply>"), std::string::npos);
  EXPECT_EQ(r["m.mentions"]["user_ids"], json({"@ana:s"}));
  EXPECT_EQ(r["url"], "mxc://s/m1");

  FileSendOptions extra;
  extra.extraContent = {{"body", "Le devis <signé>"}, {"filename", "devis.pdf"}, {"fr.levarlette.claim", {{"k", 1}}}};
  extra.replyTo = *hello;
  runUntilDone(sendFile(*client, kRoom, makeFile("%PDF-1.4", "devis.pdf"), extra));
  json e = content(1);
  EXPECT_EQ(e["body"], "> <@ana:s> Coucou\n\nLe devis <signé>");
  EXPECT_NE(e["formatted_body"].get<std::string>().find("Le devis &lt;signé&gt;"), std::string::npos);
  EXPECT_EQ(e["filename"], "devis.pdf");
  EXPECT_EQ(e["fr.levarlette.claim"]["k"], 1);
  EXPECT_EQ(e["msgtype"], "m.file");

  FileSendOptions object;
  object.extraContent = {{"msgtype", "fr.levarlette.poll"}, {"body", "Sondage"}};
  runUntilDone(sendFile(*client, kRoom, makeFile(picture(10, 10, "png"), "s.png"), object));
  json o = content(2);
  EXPECT_EQ(o["msgtype"], "fr.levarlette.poll");
  EXPECT_EQ(o["info"]["w"], 10);
  EXPECT_FALSE(o.contains("filename"));
}

// A refused upload leaves the echo in error without any message, and a resend uploads again; a
// refused message leaves its echo in error with the file's address, and a resend only sends the
// message again. Nothing is uploaded or sent twice.
TEST_F(FileSendTest, FailuresLeaveTheEchoInErrorForAResendThatDoesNotRepeatItself) {
  joinRoom(false);
  server.on("/upload", [this](const ScriptedRequest& r) {
    uploads.push_back(r);
    return ScriptedAnswer::json({{"errcode", "M_TOO_LARGE"}, {"error", "too large"}}, 413);
  });
  try {
    runUntilDone(sendFile(*client, kRoom, makeFile("abc", "a.txt")));
    ADD_FAILURE() << "no error";
  } catch (const MatrixError& e) {
    EXPECT_EQ(e.errcode(), "M_TOO_LARGE");
  }
  EXPECT_TRUE(sent.empty());
  auto echoes = client->room(kRoom)->timeline().echoes();
  ASSERT_EQ(echoes.size(), 1u);
  EXPECT_EQ(echoes[0]->status(), SendStatus::Error);
  EXPECT_EQ(echoes[0]->content()["body"], "a.txt");
  EXPECT_FALSE(echoes[0]->content().contains("url"));
  const std::string failedUpload = echoes[0]->transactionId();
  auto state = client->uploadState(kRoom, failedUpload);
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->uploading);
  EXPECT_TRUE(state->unavailable.empty()) << "the bytes are kept: a resend can work";

  server.on("/upload", [this](const ScriptedRequest& r) {
    uploads.push_back(r);
    return ScriptedAnswer::json({{"content_uri", "mxc://s/x"}});
  });
  EXPECT_EQ(runUntilDone(client->resend(kRoom, failedUpload)), "$e1");
  EXPECT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads.back().body, "abc");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(content(0)["url"], "mxc://s/x");
  EXPECT_FALSE(client->uploadState(kRoom, failedUpload));

  server.on("/send/", [](const ScriptedRequest&) {
    return ScriptedAnswer::json({{"errcode", "M_FORBIDDEN"}, {"error", "no"}}, 403);
  });
  EXPECT_THROW(runUntilDone(sendFile(*client, kRoom, makeFile("def", "b.txt"))), MatrixError);
  const Event* refused = nullptr;
  for (const Event* e : client->room(kRoom)->timeline().echoes())
    if (e->status() == SendStatus::Error) refused = e;
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->content()["url"], "mxc://s/x");
  EXPECT_FALSE(client->uploadState(kRoom, refused->transactionId())) << "its uploads were done";
  const std::size_t uploadsBefore = uploads.size();
  server.on("/send/", [this](const ScriptedRequest& r) {
    sent.push_back(json::parse(r.body));
    return ScriptedAnswer::json({{"event_id", "$again"}});
  });
  EXPECT_EQ(runUntilDone(client->resend(kRoom, refused->transactionId())), "$again");
  EXPECT_EQ(uploads.size(), uploadsBefore) << "a resend after the uploads uploads nothing";
}

namespace {

kit::Task<void> keepOutcome(kit::Task<std::string> task, std::optional<std::string>& eventId,
                            std::exception_ptr& failure, bool& done) {
  try {
    eventId = co_await std::move(task);
  } catch (...) {
    failure = std::current_exception();
  }
  done = true;
}

}  // namespace

// The echo shows as soon as the send starts, before any upload ends, sending, with the progress of
// the bytes going out; once the upload is answered the message leaves and the echo is sent. In an
// encrypted room what goes out is the ciphertext, of the same size.
class FileSendProgressTest : public FileSendTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FileSendProgressTest, TheEchoShowsAtOnceWithTheUploadsProgress) {
  const bool encrypted = GetParam();
  joinRoom(encrypted);
  server.on("/upload", [this](const ScriptedRequest& r) {
    uploads.push_back(r);
    ScriptedAnswer answer = ScriptedAnswer::json({{"content_uri", "mxc://s/big"}});
    answer.hold = true;
    return answer;
  });
  std::vector<PendingUploadState> told;
  Subscription watch = client->uploadProgress.listen([&](const UploadProgressEvent& e) {
    EXPECT_EQ(e.roomId, kRoom);
    if (auto state = client->uploadState(e.roomId, e.transactionId)) told.push_back(*state);
  });
  const std::size_t size = std::size_t(3) << 20;
  std::optional<std::string> eventId;
  std::exception_ptr failure;
  bool done = false;
  kit::spawn(keepOutcome(sendFile(*client, kRoom, makeFile(std::string(size, 'v'), "film.mp4", "video/mp4")), eventId,
                         failure, done),
             "test");
  // The echo is there before the upload even starts.
  auto echoes = client->room(kRoom)->timeline().echoes();
  ASSERT_EQ(echoes.size(), 1u);
  EXPECT_EQ(echoes[0]->status(), SendStatus::Sending);
  EXPECT_EQ(echoes[0]->content()["msgtype"], "m.video");
  EXPECT_EQ(echoes[0]->content()["body"], "film.mp4");
  EXPECT_EQ(echoes[0]->content()["info"]["size"], size);
  EXPECT_FALSE(echoes[0]->content().contains("url"));
  EXPECT_FALSE(echoes[0]->content().contains("file"));
  const std::string txn = echoes[0]->transactionId();

  ASSERT_TRUE(kit::runUntil([&] { return server.heldCount() == 1 || done; }));
  ASSERT_FALSE(done);
  auto state = client->uploadState(kRoom, txn);
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->uploading);
  EXPECT_EQ(state->total, size);
  EXPECT_EQ(state->sent, size);
  EXPECT_EQ(uploads.at(0).body.size(), size);
  EXPECT_EQ(uploads.at(0).body == std::string(size, 'v'), !encrypted);
  EXPECT_EQ(client->room(kRoom)->timeline().echo(txn)->status(), SendStatus::Sending);
  // Told as the bytes went out: in between, in order, at most once per percent.
  std::size_t between = 0;
  for (std::size_t i = 0; i < told.size(); ++i) {
    if (told[i].total && told[i].sent < told[i].total) ++between;
    if (i > 0 && told[i].total == told[i - 1].total) {
      EXPECT_GE(told[i].sent, told[i - 1].sent);
    }
  }
  EXPECT_GE(between, 2u);
  EXPECT_LE(told.size(), 104u);
  EXPECT_TRUE(sent.empty()) << "no message before the upload is answered";

  server.releaseHeld();
  ASSERT_TRUE(kit::runUntil([&] { return done; }));
  if (failure) std::rethrow_exception(failure);
  EXPECT_EQ(eventId, "$e1");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(encrypted ? content(0)["file"]["url"] : content(0)["url"], "mxc://s/big");
  const Event* echo = client->room(kRoom)->timeline().echo(txn);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->status(), SendStatus::Sent);
  EXPECT_EQ(echo->content()["msgtype"], "m.video");
  EXPECT_FALSE(client->uploadState(kRoom, txn));
}

INSTANTIATE_TEST_SUITE_P(Rooms, FileSendProgressTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Encrypted" : "Clear"; });

// A send the user drops while its upload runs stops there: nothing is sent, the task ends
// cancelled.
TEST_F(FileSendTest, ASendDroppedDuringItsUploadSendsNothing) {
  joinRoom(false);
  server.on("/upload", [this](const ScriptedRequest& r) {
    uploads.push_back(r);
    ScriptedAnswer answer = ScriptedAnswer::json({{"content_uri", "mxc://s/late"}});
    answer.hold = true;
    return answer;
  });
  std::optional<std::string> eventId;
  std::exception_ptr failure;
  bool done = false;
  kit::spawn(keepOutcome(sendFile(*client, kRoom, makeFile("abc", "a.txt")), eventId, failure, done), "test");
  ASSERT_TRUE(kit::runUntil([&] { return server.heldCount() == 1; }));
  const std::string txn = client->room(kRoom)->timeline().echoes().at(0)->transactionId();
  EXPECT_TRUE(client->cancelSend(kRoom, txn));
  server.releaseHeld();
  ASSERT_TRUE(kit::runUntil([&] { return done; }));
  EXPECT_FALSE(eventId);
  EXPECT_THROW(std::rethrow_exception(failure), kit::Cancelled);
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(client->room(kRoom)->timeline().echoes().empty());
  EXPECT_FALSE(client->uploadState(kRoom, txn));
}

namespace {

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

}  // namespace

// Every kind of event unsent at quit comes back after a restart, in error, and a resend sends it
// once: a reaction, an event of the program's own type, and files (a verification step does not:
// its flow ended with the run). A file whose upload had not
// ended is read again from where it was, when it still holds the same bytes; one whose bytes are
// gone (removed, never on disk) says so at once, one changed since says so when resent, and
// nothing of either is uploaded.
TEST_F(FileSendTest, EveryKindOfUnsentEventComesBackAfterARestart) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("brelo-file-restart-" + std::to_string(::getpid()) + "-" + std::to_string(g_get_monotonic_time()));
  std::filesystem::create_directories(dir);
  const Bytes key(32, 7);
  auto db = Database::open(dir / "store.sqlite", key);
  {
    auto store = std::make_unique<SqlStore>(*db);
    store->saveSession(StoredSession{server.baseUrl(), kMe, "DEVICE", "token"});
    client = std::make_unique<Client>(std::move(store));
    enableFileResend(*client);
    ASSERT_TRUE(client->restoreSession());
  }
  joinRoom(false);
  const std::string kept = std::string(200'000, 'k');
  writeFile(dir / "kept.bin", kept);
  writeFile(dir / "removed.txt", "gone soon");
  writeFile(dir / "changed.txt", "before");
  auto fileFrom = [&](const std::string& name, const std::string& bytes, bool withPath) {
    FileSendOptions options;
    if (withPath) options.sourcePath = (dir / name).string();
    options.extraContent = {{"body", "légende de " + name}, {"filename", name}};
    return sendFile(*client, kRoom, makeFile(bytes, name), options);
  };
  server.on("/send/", [](const ScriptedRequest&) {
    return ScriptedAnswer::json({{"errcode", "M_FORBIDDEN"}, {"error", "no"}}, 403);
  });
  server.on("/upload", [](const ScriptedRequest&) {
    return ScriptedAnswer::json({{"errcode", "M_UNKNOWN"}, {"error", "disk full"}}, 400);
  });
  EXPECT_THROW(runUntilDone(client->sendReaction(kRoom, "$hello", "👍")), MatrixError);
  EXPECT_THROW(runUntilDone(client->sendEvent(kRoom, "fr.levarlette.test", {{"v", 1}})), MatrixError);
  // A verification step is not kept: its flow ends with the run.
  EXPECT_THROW(runUntilDone(client->sendEvent(kRoom, "m.key.verification.ready", {{"methods", {"m.sas.v1"}}})),
               MatrixError);
  EXPECT_THROW(runUntilDone(fileFrom("removed.txt", "gone soon", true)), MatrixError);
  EXPECT_THROW(runUntilDone(fileFrom("changed.txt", "before", true)), MatrixError);
  EXPECT_THROW(runUntilDone(fileFrom("memory.txt", "only here", false)), MatrixError);
  // This one is still uploading at quit.
  server.on("/upload", [](const ScriptedRequest&) {
    ScriptedAnswer answer = ScriptedAnswer::json({{"content_uri", "mxc://s/never"}});
    answer.hold = true;
    return answer;
  });
  std::optional<std::string> eventId;
  std::exception_ptr failure;
  bool done = false;
  kit::spawn(keepOutcome(fileFrom("kept.bin", kept, true), eventId, failure, done), "test");
  ASSERT_TRUE(kit::runUntil([&] { return server.heldCount() == 1; }));
  client.reset();
  server.failHeld();
  kit::runPending();
  std::filesystem::remove(dir / "removed.txt");
  writeFile(dir / "changed.txt", "after!");  // the same size, other bytes

  server.on("/upload", [this](const ScriptedRequest& r) {
    uploads.push_back(r);
    return ScriptedAnswer::json({{"content_uri", "mxc://s/again"}});
  });
  server.on("/send/", [this](const ScriptedRequest& r) {
    sent.push_back(json::parse(r.body));
    sentTypes.push_back(r.path.substr(r.path.find("/send/") + 6, r.path.rfind('/') - r.path.find("/send/") - 6));
    return ScriptedAnswer::json({{"event_id", "$e" + std::to_string(sent.size())}});
  });
  client = std::make_unique<Client>(std::make_unique<SqlStore>(*db));
  enableFileResend(*client);
  ASSERT_TRUE(client->restoreSession());
  std::vector<std::tuple<std::string, std::string, bool>> back;  // type, body, can be sent again
  std::map<std::string, std::string> txnOf;
  for (const Event* e : client->room(kRoom)->timeline().echoes()) {
    EXPECT_EQ(e->status(), SendStatus::Error);
    auto state = client->uploadState(kRoom, e->transactionId());
    const std::string body = e->content().value("filename", e->type());
    back.emplace_back(e->type(), body, !state || state->unavailable.empty());
    txnOf[body] = e->transactionId();
  }
  using Row = std::tuple<std::string, std::string, bool>;
  EXPECT_EQ(back, (std::vector<Row>{{"m.reaction", "m.reaction", true},
                                     {"fr.levarlette.test", "fr.levarlette.test", true},
                                     {"m.room.message", "removed.txt", false},
                                     {"m.room.message", "changed.txt", true},
                                     {"m.room.message", "memory.txt", false},
                                     {"m.room.message", "kept.bin", true}}));

  // The file still where it was is uploaded again, whole, and its message sent with its caption.
  EXPECT_EQ(runUntilDone(client->resend(kRoom, txnOf["kept.bin"])), "$e1");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].body, kept);
  EXPECT_EQ(content(0)["url"], "mxc://s/again");
  EXPECT_EQ(content(0)["body"], "légende de kept.bin");
  EXPECT_EQ(content(0)["info"]["size"], kept.size());
  // The changed file is refused when read again, and says so from then on.
  EXPECT_THROW(runUntilDone(client->resend(kRoom, txnOf["changed.txt"])), UploadSourceGone);
  EXPECT_FALSE(client->uploadState(kRoom, txnOf["changed.txt"])->unavailable.empty());
  EXPECT_EQ(client->room(kRoom)->timeline().echo(txnOf["changed.txt"])->status(), SendStatus::Error);
  EXPECT_THROW(runUntilDone(client->resend(kRoom, txnOf["removed.txt"])), UploadSourceGone);
  EXPECT_THROW(runUntilDone(client->resend(kRoom, txnOf["memory.txt"])), UploadSourceGone);
  EXPECT_EQ(uploads.size(), 1u);
  // The other kinds are sent again as they were.
  runUntilDone(client->resend(kRoom, txnOf["m.reaction"]));
  runUntilDone(client->resend(kRoom, txnOf["fr.levarlette.test"]));
  EXPECT_EQ(sentTypes, (std::vector<std::string>{"m.room.message", "m.reaction", "fr.levarlette.test"}));
  EXPECT_EQ(content(1)["m.relates_to"]["key"], "👍");
  EXPECT_EQ(content(2)["v"], 1);

  // What was dropped by the user is not back at the next start; what can never be sent stays
  // until then.
  EXPECT_TRUE(client->cancelSend(kRoom, txnOf["memory.txt"]));
  client.reset();
  client = std::make_unique<Client>(std::make_unique<SqlStore>(*db));
  ASSERT_TRUE(client->restoreSession());
  std::vector<std::string> left;
  for (const Event* e : client->room(kRoom)->timeline().echoes()) left.push_back(e->content().value("filename", ""));
  EXPECT_EQ(left, (std::vector<std::string>{"removed.txt", "changed.txt"}));
  client.reset();
  db.reset();
  std::filesystem::remove_all(dir);
}

// The type is told by the first bytes, else by the name; names are hostile.
TEST(FileSendRules, TypeGuessAndHostileNames) {
  const std::string png = picture(3, 3, "png");
  struct Case {
    const char* name;
    std::string fileName;
    std::string bytes;
    std::optional<std::string> given;
    const char* mime;
    FileKind kind;
  };
  const Case cases[] = {
      {"bytes over name", "photo.txt", png, std::nullopt, "image/png", FileKind::image},
      {"name when bytes say nothing", "clip.mp4", "", std::nullopt, "video/mp4", FileKind::video},
      {"text", "notes.txt", "bonjour", std::nullopt, "text/plain", FileKind::file},
      {"neither", "", "", std::nullopt, "application/octet-stream", FileKind::file},
      {"given type kept, lower-cased", "x", "abc", std::string("Audio/OGG"), "audio/ogg", FileKind::audio},
      {"malformed given type guessed", "notes.txt", "bonjour", std::string("text/plain; charset=\"x\""), "text/plain",
       FileKind::file},
      {"given empty type guessed", "a.png", png, std::string(""), "image/png", FileKind::image},
      {"a picture's type on other bytes", "a.png", "abc", std::string("image/png"), "image/png", FileKind::file},
      {"invalid UTF-8 name", "\xff\xfe\xfd.png", png, std::nullopt, "image/png", FileKind::image},
      {"NUL in the name", std::string("a\0b.pdf", 7), "%PDF-1.4\n1 0 obj", std::nullopt, "application/pdf", FileKind::file},
      {"path in the name", "../../etc/passwd", "root:x:0:0", std::nullopt, "text/plain", FileKind::file},
      {"very long name", std::string(100000, 'a') + ".png", png, std::nullopt, "image/png", FileKind::image},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutgoingFile f = makeFile(c.bytes, c.fileName, c.given);
    EXPECT_EQ(f.mimeType, c.mime);
    EXPECT_EQ(f.kind, c.kind);
    EXPECT_TRUE(g_utf8_validate(f.name.data(), static_cast<gssize>(f.name.size()), nullptr));
    EXPECT_EQ(f.name.find('\0'), std::string::npos);
    EXPECT_NO_THROW((void)json(f.name).dump());
    EXPECT_EQ(f.bytes, c.bytes);
  }
  EXPECT_EQ(makeFile(png, "a.png").width, 3);
}

// The measure reads the header only: a picture claiming a huge size is measured, never decoded;
// truncated, empty and foreign bytes measure nothing.
TEST(FileSendRules, PictureMeasureOnHostileBytes) {
  const std::string png = picture(30, 20, "png");
  auto huge = measureImage(pngHeader(100000, 100000));
  ASSERT_TRUE(huge.has_value());
  EXPECT_EQ(huge->width, 100000);
  for (std::string bad : {std::string(), std::string("GIF89a"), png.substr(0, 20), std::string(5000, '\xff'),
                          pngHeader(0, 10), std::string("<svg")})
    EXPECT_FALSE(measureImage(bad).has_value()) << bad.size();
  auto small = measureImage(png);
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->width, 30);
  EXPECT_EQ(small->height, 20);
  auto g = measureImage(gif(300, 7));
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->width, 300);
  EXPECT_FALSE(makeImageFile("pas une image", "v.jpg").has_value());
}

// A picture too large to decode leaves as it is, with its size and without thumbnail.
TEST_F(FileSendTest, HugePicturesAreSentUndecoded) {
  joinRoom(false);
  OutgoingFile f = makeFile(pngHeader(60000, 60000), "immense.png");
  ASSERT_EQ(f.kind, FileKind::image);
  FileSendOptions options;
  options.largestSide = 1600;
  runUntilDone(sendFile(*client, kRoom, f, options));
  json m = content(0);
  EXPECT_EQ(m["info"]["w"], 60000);
  EXPECT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].body, f.bytes);
}
