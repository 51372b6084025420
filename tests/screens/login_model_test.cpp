// The login form's rules without a display: what each mode refuses, one submission at a time,
// the outcome shown as text, and the pending invitation code taken at once.
#include <gtest/gtest.h>

#include "kit/completer.h"
#include "kit/main_loop.h"
#include "l10n/langue.h"
#include "screens/login_model.h"
#include "services/session/auth_error.h"

namespace brelo {
namespace {

// Drives the login form's model directly, from a set of actions and a pending-code notifier, and
// reads its state back after each call. The first test feeds a table of forms to validation. The
// second holds a login open with a gate to look at the model while it is busy, then lets it fail
// and sends a code. The last creates the model with a code already waiting.
struct FormCase {
  bool registration;
  LoginForm form;
  LoginFieldErrors expected;
};

TEST(LoginModel, ValidationPerMode) {
  Langue::current().set("fr");
  kit::ValueNotifier<std::optional<std::string>> pending;
  LoginModel model({}, pending);
  const std::string eight = "12345678";
  // Seven é take 14 bytes in UTF-8, so a byte count would let that row through. The row with
  // password "1" and confirmation "autre" shows that a login checks neither the length nor the
  // confirmation.
  const FormCase cases[] = {
      {false, {"", "", "", ""}, {"Indique ton identifiant", "Indique ton mot de passe", {}, {}}},
      {false, {"  \t", "1234567", "", ""}, {"Indique ton identifiant", {}, {}, {}}},
      {false, {"aline", "1", "autre", ""}, {}},
      {true, {"aline", "1234567", "1234567", "code"}, {{}, "Au moins 8 caractères", {}, {}}},
      {true, {"aline", "ééééééé", "ééééééé", "code"}, {{}, "Au moins 8 caractères", {}, {}}},  // characters, not bytes
      {true, {"aline", eight, "12345679", " "}, {{}, {}, "Les mots de passe ne correspondent pas", "Indique ton code d’invitation"}},
      {true, {"aline", eight, eight, "code"}, {}},
  };
  for (const auto& c : cases) {
    // switchMode flips the mode, and the model keeps it from row to row, so it is called only
    // where the row's mode differs: once here, at the first registration row.
    if (model.registration() != c.registration) model.switchMode();
    LoginFieldErrors got = model.validate(c.form);
    EXPECT_EQ(got.user, c.expected.user) << c.form.user << "/" << c.form.password;
    EXPECT_EQ(got.password, c.expected.password) << c.form.password;
    EXPECT_EQ(got.confirmation, c.expected.confirmation) << c.form.confirmation;
    EXPECT_EQ(got.code, c.expected.code) << c.form.code;
  }
}

TEST(LoginModel, OneSubmissionAtATimeAndItsOutcome) {
  kit::ValueNotifier<std::optional<std::string>> pending;
  kit::Completer<void> gate;
  int logins = 0;
  std::string refusal;
  LoginActions actions;
  actions.login = [&](std::string, std::string) -> kit::Task<void> {
    ++logins;
    co_await gate.wait();
    // The refusal stays empty in this test, so the login ends in the runtime_error, whose text
    // must come out behind the generic prefix.
    if (!refusal.empty()) throw AuthError(refusal);
    throw std::runtime_error("panne");
  };
  LoginModel model(actions, pending);
  model.submit({"aline", "secret", "", ""});
  model.submit({"aline", "secret", "", ""});
  EXPECT_TRUE(model.busy());
  // The first submit runs the login up to its gate before returning, so the count is already 1
  // without a turn of the loop.
  EXPECT_EQ(logins, 1);
  model.switchMode();  // refused while busy
  EXPECT_FALSE(model.registration());
  gate.complete();
  kit::runUntil([&] { return !model.busy(); }, 2000);
  EXPECT_EQ(model.error(), "Erreur inattendue : panne");

  // A code arriving is taken at once: registration mode, code filled, error cleared.
  pending.set("bague");
  // No loop turn separates set from these checks: the model takes the code and empties the
  // notifier within the call.
  EXPECT_EQ(pending.value(), std::nullopt);
  EXPECT_TRUE(model.registration());
  EXPECT_EQ(model.filledCode(), "bague");
  EXPECT_EQ(model.codeFills(), 1);
  EXPECT_EQ(model.error(), std::nullopt);
}

TEST(LoginModel, ACodePendingBeforeTheScreenIsTakenAtItsCreation) {
  // The value is there before the model can listen, so the constructor has to read it itself.
  kit::ValueNotifier<std::optional<std::string>> pending{std::string("deja")};
  LoginModel model({}, pending);
  EXPECT_TRUE(model.registration());
  EXPECT_EQ(model.filledCode(), "deja");
  EXPECT_EQ(pending.value(), std::nullopt);
}

}  // namespace
}  // namespace brelo
