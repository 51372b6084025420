// The application context: the services made in their order, reached through their accessors,
// substituted by tests, and ended in reverse order.
#include "startup/app_context.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/services.h"
#include "platform/vault.h"
#include "services/local_store/local_store.h"
#include "services/push/push_service.h"
#include "services/session/invite_service.h"
#include "startup/desktop_startup.h"

namespace brelo {
namespace {

std::vector<std::string>& ended() {
  static std::vector<std::string> names;
  return names;
}

struct RecordedInvites : InviteService {
  ~RecordedInvites() { ended().push_back("invitations"); }
};
struct RecordedStore : LocalStore {
  ~RecordedStore() { ended().push_back("colis"); }
};

TEST(AppContext, MakesTheServicesInOrderHandsOutSubstitutesAndEndsInReverse) {
  ended().clear();
  auto vault = std::make_unique<Vault>("/nonexistent/brelo-context-test", nullptr);
  Vault* givenVault = vault.get();
  AppContext::Substitutes substitutes;
  substitutes.set<Vault>(std::move(vault));
  substitutes.set<InviteService>(std::make_unique<RecordedInvites>());
  auto store = std::make_unique<RecordedStore>();
  LocalStore* givenStore = store.get();
  substitutes.set<LocalStore>(std::move(store));
  {
    AppContext context(std::move(substitutes));
    context.create();
    EXPECT_EQ(context.order(),
              (std::vector<std::string>{"journal technique", "apparence du bureau", "coffre", "bureau", "images",
                                        "réponses", "invitations", "mises à jour", "notifications", "colis",
                                        "chifoumi", "énigmes", "spectacle"}));
    // The accessors answer with the context's instances, substitutes included.
    EXPECT_EQ(&Vault::instance(), givenVault);
    EXPECT_EQ(&LocalStore::instance(), givenStore);
    EXPECT_EQ(&PushService::instance(), kit::ServiceSlot<PushService>::installed);
    // Settings installed during the start-up end in their place of the order.
    context.settingsInstalled();
    EXPECT_EQ(context.order().back(), "réglages");
  }
  // The store, made after the invitations, ended first.
  EXPECT_EQ(ended(), (std::vector<std::string>{"colis", "invitations"}));
  // Once the context is gone, nothing of it is reachable.
  EXPECT_EQ(kit::ServiceSlot<Vault>::installed, nullptr);
  EXPECT_EQ(kit::ServiceSlot<DesktopStartup>::installed, nullptr);
}

}  // namespace
}  // namespace brelo
