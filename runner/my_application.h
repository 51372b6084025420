#pragma once

#include <gtk/gtk.h>

G_BEGIN_DECLS

G_DECLARE_FINAL_TYPE(MyApplication, my_application, MY, APPLICATION, GtkApplication)

// The application id: the GTK application id (the primary instance's well-known bus name) and the program name.
#define MY_APPLICATION_ID "fr.levarlette.LeVarlette"

MyApplication* my_application_new(void);

// Registers the desktop facilities on the root view, in their fixed order.
void fl_register_plugins(GtkWidget* view);

// The names of the facilities, in registration order (NULL-terminated).
extern const char* const my_application_plugin_names[];

G_END_DECLS
