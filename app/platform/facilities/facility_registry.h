#pragma once

#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;

namespace brelo::facilities {

// One desktop facility as registered on the root view: its name and the view it serves.
struct Registration {
  std::string name;
  GtkWidget* view = nullptr;
};

// The process-wide list of desktop facilities, in the order the runner registered them.
class FacilityRegistry {
 public:
  static FacilityRegistry& instance();

  void registerFacility(const std::string& name, GtkWidget* view);
  const std::vector<Registration>& registrations() const { return _registrations; }
  bool isRegistered(const std::string& name) const;

 private:
  std::vector<Registration> _registrations;
};

}  // namespace brelo::facilities
