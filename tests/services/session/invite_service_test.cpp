// Invitation links: what is an invitation, which code it leaves pending, and the share link.
#include <gtest/gtest.h>

#include <glib.h>

#include "platform/facilities/deep_links.h"
#include "services/session/invite_service.h"

using namespace brelo;

namespace {

// The pending field is what pendingCode must hold after one handleLink() on a new service. A
// nullopt stands for two outcomes: a link that was refused, and an invitation that carries no
// usable code.
struct LinkCase {
  const char* link;
  bool invitation;
  std::optional<std::string> pending;
};

}  // namespace

// Parameters are split before they are decoded, so bague=a%26b%3Dc gives the single code "a&b=c".
// Trimming comes after decoding: "%20%20code-du-nid%20" leaves "code-du-nid", and "%20%20" leaves
// nothing.
TEST(InviteService, LinksAndTheCodeTheyLeave) {
  const LinkCase cases[] = {
      {"levarlette://inscription?bague=abc123", true, "abc123"},
      {"  levarlette://inscription?bague=%20%20code-du-nid%20\n", true, "code-du-nid"},
      {"LEVARLETTE://Inscription?bague=MAJ", true, "MAJ"},
      {"levarlette://inscription?autre=1&bague=deux&x=y", true, "deux"},
      {"levarlette://inscription?bague=a%26b%3Dc", true, "a&b=c"},
      {"levarlette://inscription", true, std::nullopt},
      {"levarlette://inscription?bague=", true, std::nullopt},
      {"levarlette://inscription?bague=%20%20", true, std::nullopt},
      {"levarlette://profil?bague=abc", false, std::nullopt},
      {"https://inscription?bague=abc", false, std::nullopt},
      {"levarlette:inscription?bague=abc", false, std::nullopt},
      {"not a link at all", false, std::nullopt},
      {"", false, std::nullopt},
      {"levarlette://inscription?bague=%ZZ", false, std::nullopt},  // does not parse
      {"levarlette://inscription?bague=\xff\xfe", true, std::nullopt},
      {"levarlette://inscription?bague=%FF", true, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new service for each link, so a code left by one case cannot satisfy the next.
    InviteService service;
    EXPECT_EQ(service.handleLink(c.link), c.invitation) << c.link;
    EXPECT_EQ(service.pendingCode.value(), c.pending) << c.link;
  }
}

TEST(InviteService, TheSameCodeTellsNobodyUntilTakenThenComesAgain) {
  InviteService service;
  int told = 0;
  auto listening = service.pendingCode.addListener([&] { ++told; });
  service.handleLink("levarlette://inscription?bague=abc");
  service.handleLink("levarlette://inscription?bague=abc");
  EXPECT_EQ(told, 1);
  // Clearing the code notifies the listener too: one call for the first link, one for this set()
  // and one for the code coming back make 3.
  service.pendingCode.set(std::nullopt);  // a taker took it
  service.handleLink("levarlette://inscription?bague=abc");
  EXPECT_EQ(told, 3);
  EXPECT_EQ(service.pendingCode.value(), "abc");
}

TEST(InviteService, ShareLinkEncodesTheCodeAndItComesBack) {
  for (std::string code : {"simple", "avec espace", "a&b", "é#?/=+%"}) {
    std::string link = InviteService::linkFor(code, "https://dl.example", "en");
    ASSERT_EQ(link.rfind("https://dl.example/telecharger/#bague=", 0), 0u) << link;
    EXPECT_EQ(link.substr(link.size() - 8), "&lang=en");
    // The first '#' is the link's own, so a '#' inside the code must have been encoded to stay in
    // the fragment.
    std::string fragment = link.substr(link.find('#') + 1);
    // Without the www-form flag a '+' is kept as a plus, so the code "é#?/=+%" must come back
    // unchanged.
    GHashTable* params = g_uri_parse_params(fragment.c_str(), -1, "&", G_URI_PARAMS_NONE, nullptr);
    ASSERT_NE(params, nullptr);
    EXPECT_EQ(std::string(static_cast<const char*>(g_hash_table_lookup(params, "bague"))), code);
    g_hash_table_unref(params);
  }
}

TEST(InviteService, LinksBeforeTheFirstListenerAreKeptForIt) {
  auto& links = facilities::DeepLinks::instance();
  // Delivered before the service exists; init() then hands it over without the main loop running.
  links.deliver("levarlette://inscription?bague=avant");
  InviteService service;
  service.init();
  EXPECT_EQ(service.pendingCode.value(), "avant");
  links.deliver("levarlette://inscription?bague=apres");
  EXPECT_EQ(service.pendingCode.value(), "apres");
  EXPECT_TRUE(facilities::isApplicationLink("LeVarlette://inscription"));
  EXPECT_FALSE(facilities::isApplicationLink("--remplace"));
}
