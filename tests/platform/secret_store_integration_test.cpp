// The vault against the desktop's real Secret Service (gnome-keyring in a private D-Bus
// session, see with-keyring).

#include <gtest/gtest.h>

#include <cstdlib>

#include "kit/main_loop.h"
#include "platform/secret_store.h"
#include "platform/vault.h"
#include "temp_dir.h"

namespace brelo {
namespace {

TEST(SystemSecretStore, WritesReadsReplacesAndRemoves) {
  auto store = makeSystemSecretStore();
  const std::string key = "fr.levarlette.essai";
  // The key must be absent at the start, and the test removes it at the end, so it can run again
  // in the same keyring.
  EXPECT_EQ(store->read(key), std::nullopt);
  store->write(key, "premier");
  EXPECT_EQ(store->read(key), "premier");
  store->write(key, "second");
  EXPECT_EQ(store->read(key), "second");
  store->remove(key);
  EXPECT_EQ(store->read(key), std::nullopt);
  EXPECT_NO_THROW(store->remove(key));  // removing nothing is fine
}

// Follows one master key through both modes: kept in the system store, moved out when a passphrase
// is set, and put back when the passphrase is removed.
TEST(SystemSecretStore, VaultKeepsItsKeyThereAcrossModes) {
  testing::TempDir dir;
  auto store = makeSystemSecretStore();
  Vault first(dir.path(), store);
  ASSERT_TRUE(kit::runUntilDone(first.openWithSystem()));
  const auto secret = store->read(Vault::kSecretKeyName);
  ASSERT_TRUE(secret);
  // The store holds text, so the 32-byte master key is kept there in Base64.
  EXPECT_EQ(sealed::fromBase64(*secret).size(), 32u);
  const Bytes sub = first.subKey("base");

  // Seen by an independent client of the Secret Service.
  const std::string command = "secret-tool lookup key " + std::string(Vault::kSecretKeyName) + " >/dev/null";
  EXPECT_EQ(std::system(command.c_str()), 0);

  Vault second(dir.path(), makeSystemSecretStore());
  ASSERT_TRUE(kit::runUntilDone(second.openWithSystem()));
  // Equal sub keys prove that the second vault read the existing master key instead of creating a
  // new one.
  EXPECT_EQ(second.subKey("base"), sub);

  kit::runUntilDone(second.setPassphrase("phrase de passe"));
  EXPECT_EQ(store->read(Vault::kSecretKeyName), std::nullopt);
  Vault third(dir.path(), store);
  // With a passphrase set, the system opening answers false rather than throwing, and the same
  // vault can then be opened with the passphrase.
  EXPECT_FALSE(kit::runUntilDone(third.openWithSystem()));
  EXPECT_TRUE(kit::runUntilDone(third.openWithPassphrase("phrase de passe")));
  kit::runUntilDone(third.removePassphrase());
  // The very same secret returns, so what was sealed before the passphrase stays readable.
  EXPECT_EQ(store->read(Vault::kSecretKeyName), secret);
  // The keyring outlives the temporary directory, so the key is removed by hand.
  store->remove(Vault::kSecretKeyName);
}

}  // namespace
}  // namespace brelo
