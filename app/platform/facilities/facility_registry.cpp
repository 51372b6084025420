/*
 * Keeps one process-wide list to which each registration is appended without a check for
 * duplicates. Lookup scans it for an exact name and stops at the first match.
 */
#include "platform/facilities/facility_registry.h"

#include <algorithm>

namespace brelo::facilities {

FacilityRegistry& FacilityRegistry::instance() {
  static FacilityRegistry registry;
  return registry;
}

void FacilityRegistry::registerFacility(const std::string& name, GtkWidget* view) {
  _registrations.push_back({name, view});
}

bool FacilityRegistry::isRegistered(const std::string& name) const {
  return std::any_of(_registrations.begin(), _registrations.end(),
                     [&](const Registration& r) { return r.name == name; });
}

}  // namespace brelo::facilities
