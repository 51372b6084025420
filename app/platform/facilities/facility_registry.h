#pragma once

#include <functional>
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
// A facility module adds itself through `registerFacility`; the modules that need start-up work
// (tray, notifications, ...) hook `onRegistered` to do it.
class FacilityRegistry {
 public:
  static FacilityRegistry& instance();

  void registerFacility(const std::string& name, GtkWidget* view);
  const std::vector<Registration>& registrations() const { return _registrations; }
  bool isRegistered(const std::string& name) const;

  // Called after each registration; used by the facility modules that act on the view.
  using Listener = std::function<void(const Registration&)>;
  void setListener(const std::string& name, Listener listener);

  void clearForTests() { _registrations.clear(); }

 private:
  std::vector<Registration> _registrations;
  std::vector<std::pair<std::string, Listener>> _listeners;
};

}  // namespace brelo::facilities
