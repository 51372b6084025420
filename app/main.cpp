#include "main.h"

#include <gtk/gtk.h>

namespace brelo {

void appMain(GtkWidget* view, std::vector<std::string> /*args*/) {
  // The root view of the logged-out state: the application's name.
  GtkWidget* name = gtk_label_new("Brelo");
  gtk_widget_set_name(name, "brelo-root-title");
  gtk_container_add(GTK_CONTAINER(view), name);
  gtk_widget_show(name);
}

}  // namespace brelo
