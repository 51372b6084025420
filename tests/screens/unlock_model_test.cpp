#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "kit/completer.h"
#include "kit/main_loop.h"
#include "screens/unlock_model.h"

namespace brelo {
namespace {

// A vault whose answers the test gives by hand.
struct FakeVault {
  std::vector<std::string> asked;
  std::vector<kit::Completer<bool>> pending;
  UnlockModel::OpenWithPassphrase open() {
    return [this](std::string passphrase) -> kit::Task<bool> {
      asked.push_back(passphrase);
      kit::Completer<bool> answer;
      pending.push_back(answer);
      co_return co_await answer.wait();
    };
  }
  void answer(bool right) { pending.back().complete(right); }
};

void settle() {
  for (int i = 0; i < 10; ++i) kit::runPending();
}

TEST(UnlockModel, EmptyTextOrABusyScreenStartsNothing) {
  FakeVault vault;
  int unlocked = 0;
  UnlockModel model(vault.open(), [&] { ++unlocked; });
  model.submit("");
  settle();
  EXPECT_TRUE(vault.asked.empty());
  EXPECT_FALSE(model.busy());
  model.submit("phrase");
  model.submit("phrase");  // Enter pressed twice quickly: one attempt
  settle();
  EXPECT_EQ(vault.asked, (std::vector<std::string>{"phrase"}));
  EXPECT_TRUE(model.busy());
  vault.answer(true);
  settle();
  EXPECT_EQ(unlocked, 1);
}

TEST(UnlockModel, WrongPassphraseShowsTheErrorAndEmptiesTheFieldWithoutLimit) {
  FakeVault vault;
  int unlocked = 0;
  UnlockModel model(vault.open(), [&] { ++unlocked; });
  int notified = 0;
  auto listening = model.addListener([&] { ++notified; });
  for (int attempt = 1; attempt <= 3; ++attempt) {
    model.submit("mauvaise");
    settle();
    EXPECT_TRUE(model.busy());
    EXPECT_FALSE(model.error());  // cleared while trying
    vault.answer(false);
    settle();
    EXPECT_FALSE(model.busy());
    EXPECT_EQ(model.error(), "Phrase de passe incorrecte");
    EXPECT_EQ(model.clearedField(), attempt);
  }
  EXPECT_EQ(unlocked, 0);
  EXPECT_EQ(notified, 6);
  model.submit("bonne");
  settle();
  vault.answer(true);
  settle();
  EXPECT_EQ(unlocked, 1);
  EXPECT_TRUE(model.busy());  // stays busy until the start-up replaces the screen
}

TEST(UnlockModel, AnUnreadableVaultSaysSoInsteadOfStayingBusy) {
  UnlockModel model([](std::string) -> kit::Task<bool> {
    throw std::runtime_error("coffre.json illisible");
    co_return false;
  }, [] {});
  model.submit("phrase");
  settle();
  EXPECT_FALSE(model.busy());
  EXPECT_EQ(model.error(), "coffre.json illisible");
  EXPECT_EQ(model.clearedField(), 0);  // the passphrase may be right: it stays
}

TEST(UnlockModel, AScreenGoneDuringTheAttemptIsLeftAlone) {
  FakeVault vault;
  int unlocked = 0;
  auto model = std::make_unique<UnlockModel>(vault.open(), [&] { ++unlocked; });
  model->submit("bonne");
  settle();
  model.reset();
  vault.answer(true);
  settle();
  EXPECT_EQ(unlocked, 0);

  // The right passphrase: the start-up replaces the screen, and so destroys the model, from
  // inside the unlock callback, while the attempt still runs.
  std::unique_ptr<UnlockModel> replaced;
  replaced = std::make_unique<UnlockModel>(vault.open(), [&] {
    ++unlocked;
    replaced.reset();
  });
  replaced->submit("bonne");
  settle();
  vault.answer(true);
  settle();
  EXPECT_EQ(unlocked, 1);
  EXPECT_EQ(replaced, nullptr);
}

}  // namespace
}  // namespace brelo
