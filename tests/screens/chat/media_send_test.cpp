// Sending media and files from a conversation, headless: which files go to the photo preview,
// the size limit (exactly 50 MiB accepted, one byte more refused, a larger file refused by its
// size without being read), a batch in order with the preview after the other files and the
// reply answered once, failures reported per file, and the pasted pictures' folder.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <utility>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "../../platform/fake_secret_store.h"
#include "kit/main_loop.h"
#include "l10n/langue.h"
#include "matrix/client.h"
#include "matrix/matrix_error.h"
#include "matrix/store.h"
#include "scripted_server.h"
#include "platform/encrypted_prefs.h"
#include "platform/vault.h"
#include "screens/chat/media_send.h"
#include "services/local_store/local_store.h"
#include "../../support/picture_bytes.h"

namespace brelo {
namespace {

using json = nlohmann::json;
using kit::runUntil;
using kit::runUntilDone;
using matrix::testing::ScriptedAnswer;
using matrix::testing::ScriptedRequest;
using matrix::testing::ScriptedServer;
namespace fs = std::filesystem;

const char* kRoom = "!salon:s";

class MediaSendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Langue::current().set("fr");
    server.on("/upload", [this](const ScriptedRequest& r) {
      uploads.push_back(r.body.size());
      return ScriptedAnswer::json({{"content_uri", "mxc://s/u" + std::to_string(uploads.size())}});
    });
    server.on("/send/", [this](const ScriptedRequest& r) {
      if (refuseSends) return ScriptedAnswer::json({{"errcode", "M_FORBIDDEN"}, {"error", "interdit"}}, 403);
      sent.push_back(json::parse(r.body));
      return ScriptedAnswer::json({{"event_id", "$e" + std::to_string(sent.size())}});
    });
    json answer = {{"next_batch", "s1"},
                   {"rooms", {{"join", {{kRoom, {{"timeline", {{"events", json::array({{
                       {"event_id", "$q"}, {"type", "m.room.message"}, {"sender", "@bo:s"},
                       {"origin_server_ts", 1}, {"content", {{"msgtype", "m.text"}, {"body", "Question"}}}}})}}}}}}}}}};
    server.on("/sync", [text = answer.dump()](const ScriptedRequest&) { return ScriptedAnswer{200, text, {}, false}; });
    server.on("/filter", [](const ScriptedRequest&) { return ScriptedAnswer::json({{"filter_id", "f"}}); });
    auto store = std::make_unique<matrix::MemoryStore>();
    store->saveSession(matrix::StoredSession{server.baseUrl(), "@moi:s", "D", "t"});
    client = std::make_unique<matrix::Client>(std::move(store));
    ASSERT_TRUE(client->restoreSession());
    runUntilDone(client->syncOnce(0));
    std::random_device rd;
    dir = fs::temp_directory_path() / ("brelo-media-" + std::to_string(rd()));
    fs::create_directories(dir);
  }
  void TearDown() override {
    client.reset();
    kit::runPending();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    Colles::root = nullptr;
  }

  fs::path write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return dir / name;
  }
  // A file of `size` bytes that takes no room (its bytes are never read unless sent).
  fs::path sparse(const std::string& name, off_t size) {
    fs::path path = dir / name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return path;
  }

  ScriptedServer server;
  std::unique_ptr<matrix::Client> client;
  std::vector<std::size_t> uploads;
  std::vector<json> sent;
  bool refuseSends = false;
  fs::path dir;
};

TEST(MediaSendRules, StillPicturesAndPastedNames) {
  struct Case {
    const char* mime;
    const char* name;
    bool still;
  };
  const Case cases[] = {
      {"image/png", "a.png", true},        {"image/gif", "anim.gif", false},   {"IMAGE/GIF", "x", false},
      {"image/jpeg", "a.bin", true},       {"", "photo.HEIC", true},           {"", "notes.txt", false},
      {"", "vue.WebP", true},              {"", "a.jpeg", true},               {"", ".png", false},
      {"application/pdf", "a.png", false}, {"video/mp4", "film.mp4", false},   {"", "png", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isStillPicture(c.mime, c.name), c.still) << c.mime << " " << c.name;

  EXPECT_TRUE(std::regex_match(pastedImageName(std::chrono::system_clock::now()),
                               std::regex(R"(image-\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}\.png)")));
  EXPECT_EQ(PickedFile{"/a/b/c d.txt"}.name(), "c d.txt");
  EXPECT_EQ(PickedFile{"sans-dossier"}.name(), "sans-dossier");
}

// Exactly 50 MiB leaves; one byte more is refused with both sizes, before any upload.
TEST_F(MediaSendTest, TheSizeLimitIsExact) {
  ColisRequest atLimit;
  atLimit.bytes = std::string(kColisMaxBytes, 'a');
  atLimit.name = "limite.bin";
  EXPECT_EQ(runUntilDone(sendColis(*client, kRoom, std::move(atLimit))), "$e1");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0], std::size_t(52'428'800));
  EXPECT_EQ(sent[0]["info"]["size"], 52'428'800);

  ColisRequest over;
  over.bytes = std::string(kColisMaxBytes + 1, 'a');
  over.name = "gros.bin";
  try {
    runUntilDone(sendColis(*client, kRoom, std::move(over)));
    ADD_FAILURE() << "sent";
  } catch (const ColisError& e) {
    EXPECT_STREQ(e.what(), "« gros.bin » est trop lourd (50,0 Mo, maximum 50,0 Mo).");
  }
  EXPECT_EQ(uploads.size(), 1u);
}

// A file is refused by its size before it is read; what cannot be read says so.
TEST_F(MediaSendTest, PickedFilesAreReadWithinTheLimit) {
  try {
    runUntilDone(readPicked(PickedFile{sparse("enorme.iso", off_t(8) << 30).string()}));
    ADD_FAILURE() << "read";
  } catch (const ColisError& e) {
    EXPECT_STREQ(e.what(), "« enorme.iso » est trop lourd (8192,0 Mo, maximum 50,0 Mo).");
  }
  EXPECT_EQ(runUntilDone(readPicked(PickedFile{sparse("juste.bin", kColisMaxBytes).string()})).size(),
            std::size_t(kColisMaxBytes));
  EXPECT_EQ(runUntilDone(readPicked(PickedFile{write("a.txt", "abc").string()})), "abc");
  EXPECT_EQ(runUntilDone(readPicked(PickedFile{"/nulle/part", std::nullopt, std::string("en mémoire")})),
            "en mémoire");
  ASSERT_EQ(::mkfifo((dir / "tube").c_str(), 0600), 0);
  for (fs::path bad : {dir / "absent.txt", dir, dir / "tube"}) {
    try {
      runUntilDone(readPicked(PickedFile{bad.string()}));
      ADD_FAILURE() << bad;
    } catch (const UnreadableFile& e) {
      EXPECT_EQ(e.name(), bad.filename().string());
    }
  }
}

// A batch: the other files leave first in their order, then the still pictures through the
// preview with their captions; the reply is answered by the first attachment only; a file too
// heavy is reported and the batch goes on.
TEST_F(MediaSendTest, ABatchInOrder) {
  std::vector<std::string> messages;
  std::vector<std::string> previewed;
  std::optional<matrix::Event> reply = *client->room(kRoom)->timeline().find("$q");
  MediaSender::Hooks hooks;
  hooks.takeReply = [&] { return std::exchange(reply, std::nullopt); };
  hooks.showMessage = [&](const std::string& m) { messages.push_back(m); };
  hooks.preview = [&](PhotoList photos) -> kit::Task<std::optional<PhotoList>> {
    for (auto& p : photos) {
      previewed.push_back(p->name);
      p->caption = "Légende de " + p->name;
    }
    co_return photos;
  };
  MediaSender sender(*client, kRoom, hooks);
  std::vector<PickedFile> files = {
      {write("photo.png", "pas vraiment une image").string(), std::string("image/png")},
      {write("notes.txt", "des notes").string()},
      {sparse("trop.bin", kColisMaxBytes + 1).string()},
      {write("vue.JPG", "jpeg").string()},
      {write("anim.gif", "GIF89a").string(), std::string("image/gif")},
  };
  runUntilDone(sender.sendMedia(files));
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0]["body"], "> <@bo:s> Question\n\nnotes.txt");
  EXPECT_EQ(sent[0]["m.relates_to"]["m.in_reply_to"]["event_id"], "$q");
  EXPECT_EQ(sent[1]["body"], "anim.gif");
  EXPECT_EQ(sent[1]["msgtype"], "m.file");  // "GIF89a" alone is no picture
  EXPECT_EQ(previewed, (std::vector<std::string>{"photo.png", "vue.JPG"}));
  EXPECT_EQ(sent[2]["body"], "Légende de photo.png");
  EXPECT_EQ(sent[2]["filename"], "photo.png");
  EXPECT_EQ(sent[3]["body"], "Légende de vue.JPG");
  for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_FALSE(sent[i].contains("m.relates_to"));
  EXPECT_EQ(messages, (std::vector<std::string>{"« trop.bin » est trop lourd (50,0 Mo, maximum 50,0 Mo)."}));

  // The preview closed without an answer sends nothing; without a preview nothing either.
  hooks.preview = [](PhotoList) -> kit::Task<std::optional<PhotoList>> { co_return std::nullopt; };
  MediaSender closing(*client, kRoom, hooks);
  runUntilDone(closing.sendMedia({{write("b.png", "x").string()}}));
  hooks.preview = nullptr;
  MediaSender none(*client, kRoom, hooks);
  runUntilDone(none.sendMedia({{write("c.png", "x").string()}}));
  EXPECT_EQ(sent.size(), 4u);

  // An unreadable file ends the batch.
  EXPECT_THROW(runUntilDone(sender.sendMedia({{(dir / "absent.txt").string()}})), UnreadableFile);
}

// A refused send is reported with the file's name; the batch goes on.
TEST_F(MediaSendTest, FailuresAreReportedPerFile) {
  std::vector<std::string> messages;
  MediaSender::Hooks hooks;
  hooks.showMessage = [&](const std::string& m) { messages.push_back(m); };
  MediaSender sender(*client, kRoom, hooks);
  refuseSends = true;
  runUntilDone(sender.sendMedia({{write("a.txt", "a").string()}, {write("b.txt", "b").string()}}));
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], "Envoi de « a.txt » impossible : interdit");
  EXPECT_EQ(messages[1], "Envoi de « b.txt » impossible : interdit");
}

// Pasted pictures go to "colles" in the private temporary folder, replacing a file of the name.
TEST_F(MediaSendTest, PastedPicturesFolder) {
  EXPECT_THROW(tempFile("x", "a.png", "image/png"), std::runtime_error);  // no folder given
  Colles::root = [this] { return dir; };
  PickedFile first = tempFile("un", "image-1.png", "image/png");
  EXPECT_EQ(first.path, (dir / "colles" / "image-1.png").string());
  EXPECT_EQ(first.mimeType, "image/png");
  PickedFile again = tempFile("deux", "../../image-1.png", "image/png");
  EXPECT_EQ(again.path, first.path);
  EXPECT_EQ(runUntilDone(readPicked(again)), "deux");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "colles").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(first.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A link in its place is replaced, its target untouched.
  write("cible.txt", "intacte");
  fs::create_symlink(dir / "cible.txt", dir / "colles" / "lien.png");
  tempFile("image", "lien.png", "image/png");
  EXPECT_EQ(runUntilDone(readPicked(PickedFile{(dir / "cible.txt").string()})), "intacte");
  for (const char* bad : {"", ".", "..", "a/"}) EXPECT_THROW(tempFile("x", bad, "image/png"), std::invalid_argument);
}

// What leaves is kept: the bytes as given (a picture unscaled although it was sent scaled), its
// type, name and room, under the event id.
TEST_F(MediaSendTest, WhatLeavesIsKeptUnscaled) {
  Vault vault(dir / "data", std::make_shared<brelo::testing::FakeSecretStore>());
  ASSERT_TRUE(vault.openWithSystemNow());
  runUntilDone(EncryptedPrefs::install(vault));
  LocalStore::Setup setup;
  setup.vault = &vault;
  setup.folder = dir / "data" / "colis";
  setup.networkKinds = []() -> kit::Task<std::vector<NetworkKind>> { co_return std::vector<NetworkKind>{}; };
  LocalStore::replaceInstance(std::make_unique<LocalStore>(setup));
  runUntilDone(LocalStore::instance().init(*client));

  const std::string photo = test::pictureBytes(3000, 1000, "jpeg", 0x55aa33ff);

  ColisRequest request;
  request.bytes = photo;
  request.name = "vue.jpg";
  request.caption = "La vue";
  std::string id = runUntilDone(sendColis(*client, kRoom, std::move(request)));
  EXPECT_EQ(sent.back()["info"]["w"], 1600);
  EXPECT_EQ(sent.back()["body"], "La vue");
  EXPECT_EQ(sent.back()["filename"], "vue.jpg");
  auto kept = runUntilDone(LocalStore::instance().read(id));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->bytes, photo);
  EXPECT_EQ(kept->name, "vue.jpg");
  EXPECT_EQ(kept->mimeType, "image/jpeg");
  ASSERT_EQ(LocalStore::instance().entries().size(), 1u);
  EXPECT_EQ(LocalStore::instance().entries()[0].roomId, kRoom);

  // A refused send keeps nothing; sent later by a resend from its bubble, it is kept then.
  refuseSends = true;
  ColisRequest refused;
  refused.bytes = "les notes";
  refused.name = "notes.txt";
  EXPECT_THROW(runUntilDone(sendColis(*client, kRoom, std::move(refused))), matrix::MatrixError);
  EXPECT_EQ(LocalStore::instance().entries().size(), 1u);
  std::string txn;
  for (const matrix::Event* e : client->room(kRoom)->timeline().echoes())
    if (e->status() == matrix::SendStatus::Error) txn = e->transactionId();
  ASSERT_FALSE(txn.empty());
  refuseSends = false;
  const std::string resentId = runUntilDone(client->resend(kRoom, txn));
  ASSERT_TRUE(runUntil([] { return LocalStore::instance().entries().size() == 2; }, 10000));
  auto resent = runUntilDone(LocalStore::instance().read(resentId));
  ASSERT_TRUE(resent.has_value());
  EXPECT_EQ(resent->bytes, "les notes");
  EXPECT_EQ(resent->name, "notes.txt");

  LocalStore::replaceInstance(nullptr);
  Preferences::resetInstance();
  EncryptedPrefs::setInstance(nullptr);
}

}  // namespace
}  // namespace brelo
