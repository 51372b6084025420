#include "main.h"

#include "startup/application.h"

namespace brelo {

void appMain(GtkWidget* view, std::vector<std::string> /*args*/) {
  // The entry-point arguments are not read: the start-up runs in the root view on the main loop.
  startApplication(view);
}

}  // namespace brelo
