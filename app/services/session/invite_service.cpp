/*
 * Carries invitation codes in and out of the application through links, and keeps one code in the
 * preferences. After init(), incoming deep links go to handleLink(), which leaves a code it finds
 * in pendingCode. In the other direction, linkFor() builds a web link around a code. The
 * preference is separate: receiving a link does not write it.
 */
#include "services/session/invite_service.h"

#include "kit/services.h"
#include <glib.h>

#include "l10n/langue.h"
#include "platform/encrypted_prefs.h"
#include "services/session/session_config.h"

namespace brelo {

namespace {

constexpr const char* kRingKey = "invite_ring";

std::string trimmed(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

// Lowers ASCII letters only, whatever the locale.
std::string lowerAscii(std::string s) {
  for (char& c : s) c = static_cast<char>(g_ascii_tolower(c));
  return s;
}

}  // namespace

InviteService& InviteService::instance() {
  return kit::serviceOr<InviteService>([]() -> InviteService& {
    static InviteService service;
    return service;
  });
}

void InviteService::init() {
  // A second call must not subscribe again, or each link would be handled twice.
  if (_initialised) return;
  _initialised = true;
  _links = facilities::DeepLinks::instance().listen([this](const std::string& link) { handleLink(link); });
}

bool InviteService::handleLink(const std::string& text) {
  std::string link = trimmed(text);
  // The query stays percent-encoded until it is split into parameters, so "bague=a%26b" gives
  // "a&b" instead of being cut at the decoded "&".
  GUri* uri = g_uri_parse(link.c_str(), G_URI_FLAGS_ENCODED_QUERY, nullptr);
  if (!uri) return false;
  const char* scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  bool ours = scheme && host && lowerAscii(scheme) == "levarlette" && lowerAscii(host) == "inscription";
  std::optional<std::string> code;
  if (ours) {
    if (const char* query = g_uri_get_query(uri)) {
      GHashTable* params = g_uri_parse_params(query, -1, "&", G_URI_PARAMS_NONE, nullptr);
      if (params) {
        // The value belongs to the table, so it is copied before the table is released.
        if (auto* value = static_cast<const char*>(g_hash_table_lookup(params, "bague"))) code = trimmed(value);
        g_hash_table_unref(params);
      }
    }
  }
  g_uri_unref(uri);
  if (!ours) return false;
  // A link of ours with a missing or blank code still returns true, but leaves any earlier pending
  // code in place.
  if (code && !code->empty()) pendingCode.set(*code);
  return true;
}

std::string InviteService::linkFor(const std::string& code) {
  return linkFor(code, SessionConfig::current().downloadSiteAddress, Langue::current().value());
}

std::string InviteService::linkFor(const std::string& code, const std::string& siteAddress,
                                   const std::string& language) {
  gchar* escaped = g_uri_escape_string(code.c_str(), nullptr, FALSE);
  // The code sits after "#", a part browsers do not send to the server. Code "a b" with language
  // "fr" ends the link with "#bague=a%20b&lang=fr".
  std::string link = siteAddress + "/telecharger/#bague=" + escaped + "&lang=" + language;
  g_free(escaped);
  return link;
}

// Takes the code by value, so the coroutine owns its text whatever the caller does with the
// original.
kit::Task<void> InviteService::rememberRing(std::string code) {
  co_await Preferences::instance().setString(kRingKey, trimmed(code));
}

std::optional<std::string> InviteService::savedRing() const { return Preferences::instance().getString(kRingKey); }

}  // namespace brelo
