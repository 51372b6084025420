// The security screen's steps without a display, on a session stand-in whose answers each test
// sets: the step the crypto state leads to, the key made and shown, a key typed to restore or
// to check, and when the user may leave.
#include <gtest/gtest.h>

#include <stdexcept>

#include "kit/main_loop.h"
#include "l10n/langue.h"
#include "screens/security_model.h"
#include "services/session/auth_error.h"

namespace brelo {
namespace {

using Step = SecurityModel::Step;

// Plays the session behind the security model: its fields hold the answers, and the backend it
// builds reads them at each call and records what was asked. A test sets the fields, creates a
// model on that backend, runs load to reach a first step, then creates, restores or checks a key
// and looks at the step, the error and the counters. The fields can be changed between two calls
// on the same model.
struct Session {
  // An empty state makes reading it fail, just as an empty createdKey makes the creation fail.
  std::optional<MatrixService::CryptoState> state = MatrixService::CryptoState{};
  std::optional<std::string> createdKey = "EsTb 1234";
  std::string refusal;           // restore: an AuthError with this text
  bool restoreBreaks = false;    // restore: another failure
  std::string rightKey = "EsTb 1234";
  std::vector<std::string> restoredWith;
  int created = 0, checked = 0;
  bool markFails = false;

  // The functions capture this, so the session must stay in place and outlive the model built on
  // them; the tests declare it first.
  SecurityModel::Backend backend() {
    SecurityModel::Backend b;
    b.cryptoState = [this]() -> kit::Task<MatrixService::CryptoState> {
      if (!state) throw std::runtime_error("serveur muet");
      co_return *state;
    };
    b.createKey = [this]() -> kit::Task<std::string> {
      if (!createdKey) throw std::runtime_error("refusé");
      co_return *createdKey;
    };
    b.restore = [this](std::string key) -> kit::Task<void> {
      // Recorded before any failure, so the list counts attempts, refused ones included. A
      // breakdown is tested before a refusal and wins if both are set.
      restoredWith.push_back(key);
      if (restoreBreaks) throw std::runtime_error("réseau");
      if (!refusal.empty()) throw AuthError(refusal);
      co_return;
    };
    b.checkKey = [this](std::string key) -> kit::Task<bool> { co_return key == rightKey; };
    b.markCreated = [this]() -> kit::Task<void> {
      // Counted before the failure: created tells how often the date was to be kept, not how often
      // it was.
      ++created;
      if (markFails) throw std::runtime_error("réglages");
      co_return;
    };
    b.markChecked = [this]() -> kit::Task<void> {
      ++checked;
      co_return;
    };
    return b;
  }
};

class SecurityModelTest : public ::testing::Test {
 protected:
  void SetUp() override { Langue::current().set("fr"); }
};

TEST_F(SecurityModelTest, TheCryptoStateLeadsToItsStep) {
  struct Case {
    std::optional<MatrixService::CryptoState> state;
    bool checkMode;
    Step step;
  };
  // When both flags are true, checkMode alone decides between done and check. With both false the
  // step is create, and with only the second true it is restore.
  const Case cases[] = {
      {MatrixService::CryptoState{false, false}, false, Step::create},
      {MatrixService::CryptoState{false, true}, false, Step::restore},
      {MatrixService::CryptoState{true, true}, false, Step::done},
      {MatrixService::CryptoState{true, true}, true, Step::check},
      {std::nullopt, false, Step::error},
  };
  for (const Case& c : cases) {
    Session session;
    session.state = c.state;
    SecurityModel model(session.backend(), c.checkMode, false);
    // Building the model asks nothing of the session: it stays at loading until load has run.
    EXPECT_EQ(model.step(), Step::loading);
    kit::runUntilDone(model.load());
    EXPECT_EQ(model.step(), c.step);
    EXPECT_EQ(model.error().has_value(), c.step == Step::error);
  }
  Session session;
  session.state.reset();
  SecurityModel model(session.backend(), false, false);
  kit::runUntilDone(model.load());
  EXPECT_EQ(model.error(), "Impossible de lire l’état du chiffrement : serveur muet");
}

TEST_F(SecurityModelTest, AMadeKeyIsShownEvenWhenItsDateIsNotKeptAndAFailureStays) {
  Session session;
  // The key exists on the session's side by the time marking it fails, so the user must still see
  // it: this failure may not turn into an error step.
  session.markFails = true;
  SecurityModel model(session.backend(), false, true);
  kit::runUntilDone(model.load());
  int told = 0;
  // Added after load, and the count is read before setStored, so only the notifications of create
  // are counted.
  auto listener = model.addListener([&] { ++told; });
  kit::runUntilDone(model.create());
  EXPECT_EQ(model.step(), Step::showKey);
  EXPECT_EQ(model.createdKey(), "EsTb 1234");
  EXPECT_FALSE(model.stored());
  EXPECT_FALSE(model.busy());
  EXPECT_EQ(told, 2);  // busy, then the key
  model.setStored(true);
  EXPECT_TRUE(model.stored());
  // Drops the key from the model once it has been shown.
  model.forgetCreatedKey();
  EXPECT_FALSE(model.createdKey());

  Session refused;
  refused.createdKey.reset();
  SecurityModel failed(refused.backend(), false, true);
  kit::runUntilDone(failed.load());
  kit::runUntilDone(failed.create());
  EXPECT_EQ(failed.step(), Step::create);
  EXPECT_EQ(failed.error(), "La clé n’a pas pu être créée : refusé");
  // No key was made, so nothing may be marked as created. The step stays at create, where the user
  // can try again.
  EXPECT_EQ(refused.created, 0);
}

TEST_F(SecurityModelTest, ATypedKeyRestoresOrSaysWhy) {
  Session session;
  session.state = MatrixService::CryptoState{false, true};
  SecurityModel model(session.backend(), false, true);
  kit::runUntilDone(model.load());

  // Spaces, tabs and line ends alone count as no key.
  EXPECT_FALSE(kit::runUntilDone(model.restore(" \t\n")));
  EXPECT_EQ(model.error(), "Saisis ta clé de récupération.");
  EXPECT_TRUE(session.restoredWith.empty());  // nothing asked of the session

  session.refusal = "Cette clé ne correspond pas à ton compte.";
  // An AuthError is meant for the user: its text becomes the error as it is, and restore answers
  // false.
  EXPECT_FALSE(kit::runUntilDone(model.restore("mauvaise")));
  EXPECT_EQ(model.error(), "Cette clé ne correspond pas à ton compte.");
  EXPECT_EQ(model.step(), Step::restore);

  session.refusal.clear();
  session.restoreBreaks = true;
  // Any other failure is passed on to the caller instead of becoming false, but the model must
  // first stop being busy, or the screen would stay blocked.
  EXPECT_THROW(kit::runUntilDone(model.restore("EsTb 1234")), std::runtime_error);
  EXPECT_EQ(model.step(), Step::restore);
  EXPECT_FALSE(model.busy());

  session.restoreBreaks = false;
  EXPECT_TRUE(kit::runUntilDone(model.restore("EsTb 1234")));
  EXPECT_EQ(model.step(), Step::done);
  EXPECT_FALSE(model.error());
  // A successful restore also marks the key as checked, since the user has just shown that they
  // hold it.
  EXPECT_EQ(session.checked, 1);
  // The refused, the broken and the successful attempts make three; the blank one never reached
  // the session.
  EXPECT_EQ(session.restoredWith.size(), 3u);
}

TEST_F(SecurityModelTest, CheckingTheKeyEndsDoneOnlyWithTheRightOne) {
  Session session;
  session.state = MatrixService::CryptoState{true, true};
  SecurityModel model(session.backend(), true, false);
  kit::runUntilDone(model.load());
  ASSERT_EQ(model.step(), Step::check);
  // A wrong key keeps the step, so another can be typed at once, and marks nothing as checked.
  EXPECT_FALSE(kit::runUntilDone(model.check("autre")));
  EXPECT_EQ(model.step(), Step::check);
  EXPECT_EQ(model.error(),
            "Ce n’est pas la bonne clé. Si tu ne la retrouves pas, garde bien ce téléphone : c’est lui qui pourra "
            "accueillir ton prochain téléphone.");
  EXPECT_EQ(session.checked, 0);
  EXPECT_TRUE(kit::runUntilDone(model.check("EsTb 1234")));
  EXPECT_EQ(model.step(), Step::done);
  EXPECT_EQ(session.checked, 1);
  // From done, the check can be started again, with no error left over.
  model.goCheck();
  EXPECT_EQ(model.step(), Step::check);
  EXPECT_FALSE(model.error());
}

TEST_F(SecurityModelTest, AMandatoryScreenIsLeftOnlyOnceDoneOrThroughTheSkip) {
  struct Case {
    std::optional<MatrixService::CryptoState> state;
    bool mandatory;
    bool mayLeave;
    bool offersSkip;
  };
  // A mandatory screen offers either the way out or the skip, never both: at done the user may
  // leave and the skip is gone, while at the other steps listed only the skip is there. Without
  // the obligation, leaving is free and no skip is needed.
  const Case cases[] = {
      {MatrixService::CryptoState{false, false}, true, false, true},   // create
      {MatrixService::CryptoState{false, true}, true, false, true},    // restore
      {std::nullopt, true, false, true},                               // error
      {MatrixService::CryptoState{true, true}, true, true, false},     // done
      {MatrixService::CryptoState{false, false}, false, true, false},  // not mandatory
  };
  for (const Case& c : cases) {
    Session session;
    session.state = c.state;
    SecurityModel model(session.backend(), false, c.mandatory);
    // Looked at before load, while the step is still loading: a screen that isn't mandatory must
    // not show the skip even then.
    EXPECT_FALSE(model.offersSkip() && !c.mandatory);
    kit::runUntilDone(model.load());
    EXPECT_EQ(model.mayLeave(), c.mayLeave);
    EXPECT_EQ(model.offersSkip(), c.offersSkip);
  }
  // The key being shown: not done yet, and no skip (the identity exists now).
  Session session;
  SecurityModel model(session.backend(), false, true);
  kit::runUntilDone(model.load());
  kit::runUntilDone(model.create());
  EXPECT_FALSE(model.mayLeave());
  EXPECT_FALSE(model.offersSkip());
}

}  // namespace
}  // namespace brelo
