// A stand-in for the runner: a GTK application with the program's id whose 1280 × 720 window
// holds a root view in which the application starts, exactly as le_varlette hosts libtessel's
// view. The start-up tests drive it from outside over D-Bus.
#include <gtk/gtk.h>

#include "startup/application.h"

int main(int argc, char** argv) {
  GtkApplication* app = gtk_application_new("fr.levarlette.LeVarlette", G_APPLICATION_FLAGS_NONE);
  g_signal_connect(app, "activate", G_CALLBACK(+[](GtkApplication* application, gpointer) {
                     GtkWidget* window = gtk_application_window_new(application);
                     gtk_window_set_title(GTK_WINDOW(window), "Brelo");
                     gtk_window_set_default_size(GTK_WINDOW(window), 1280, 720);
                     GtkWidget* view = gtk_event_box_new();
                     brelo::startApplication(view);
                     gtk_container_add(GTK_CONTAINER(window), view);
                     gtk_widget_show(view);
                     gtk_widget_show(window);
                   }),
                   nullptr);
  int status = g_application_run(G_APPLICATION(app), argc, argv);
  g_object_unref(app);
  return status;
}
