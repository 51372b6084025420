// The runner's application object: single instance per desktop session, replacement of a running instance
// of another installation (or of any instance with "--remplace"), and the window hosting the root view.
#include "my_application.h"

#include <errno.h>
#include <glib-unix.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <string>

#include "instance_identity.h"
#include "replacement.h"
#include "tessel.h"

struct _MyApplication {
  GtkApplication parent_instance;
  char** entry_arguments;  // the entry-point arguments, owned; NULL until the command line is handled
  GtkWidget* view;         // the root view, once the window exists (owned by the window)
  gboolean quit_requested; // a terminate signal asked the application code to quit
};

G_DEFINE_TYPE(MyApplication, my_application, GTK_TYPE_APPLICATION)

const char* const my_application_plugin_names[] = {
    "DeepLinksFacility",      "AudioPlaybackFacility", "FileDropFacility",       "EmojiPickerFacility",
    "FileChooserFacility",    "SecretStorageFacility", "WebRtcFacility",         "ClipboardFacility",
    "AudioRecordingFacility", "ScreenInfoFacility",    "TrayFacility",           "UrlOpenerFacility",
    "WindowControlFacility",  nullptr,
};

void fl_register_plugins(GtkWidget* view) {
  using RegisterFn = void (*)(TesselRegistrar*);
  static const RegisterFn functions[] = {
      brelo_deep_links_facility_register_with_registrar,      brelo_audio_playback_facility_register_with_registrar,
      brelo_file_drop_facility_register_with_registrar,       brelo_emoji_picker_facility_register_with_registrar,
      brelo_file_chooser_facility_register_with_registrar,    brelo_secret_storage_facility_register_with_registrar,
      brelo_webrtc_facility_register_with_registrar,          brelo_clipboard_facility_register_with_registrar,
      brelo_audio_recording_facility_register_with_registrar, brelo_screen_info_facility_register_with_registrar,
      brelo_tray_facility_register_with_registrar,            brelo_url_opener_facility_register_with_registrar,
      brelo_window_control_facility_register_with_registrar,
  };
  for (size_t i = 0; i < G_N_ELEMENTS(functions); ++i) {
    TesselRegistrar* registrar = tessel_view_get_registrar_for_plugin(TESSEL_VIEW(view), my_application_plugin_names[i]);
    functions[i](registrar);
    g_object_unref(registrar);
  }
}

static void first_frame_cb(MyApplication* /*self*/, GtkWidget* view) {
  gtk_widget_show(gtk_widget_get_toplevel(view));
}

static bool uses_header_bar(GtkWindow* window) {
#ifdef GDK_WINDOWING_X11
  GdkScreen* screen = gtk_window_get_screen(window);
  if (GDK_IS_X11_SCREEN(screen)) {
    const gchar* wm_name = gdk_x11_screen_get_window_manager_name(screen);
    if (g_strcmp0(wm_name, "GNOME Shell") != 0) return false;
  }
#else
  (void)window;
#endif
  return true;
}

static void my_application_activate(GApplication* application) {
  MyApplication* self = MY_APPLICATION(application);

  GList* windows = gtk_application_get_windows(GTK_APPLICATION(application));
  if (windows != nullptr) {
    GtkWindow* first = GTK_WINDOW(windows->data);
    gtk_widget_show(GTK_WIDGET(first));
    gtk_window_present(first);
    return;
  }

  GtkWindow* window = GTK_WINDOW(gtk_application_window_new(GTK_APPLICATION(application)));
  if (uses_header_bar(window)) {
    GtkHeaderBar* header_bar = GTK_HEADER_BAR(gtk_header_bar_new());
    gtk_widget_show(GTK_WIDGET(header_bar));
    gtk_header_bar_set_title(header_bar, "Brelo");
    gtk_header_bar_set_show_close_button(header_bar, TRUE);
    gtk_window_set_titlebar(window, GTK_WIDGET(header_bar));
  } else {
    gtk_window_set_title(window, "Brelo");
  }
  gtk_window_set_default_size(window, 1280, 720);

  GtkWidget* view = tessel_view_new(self->entry_arguments);
  self->view = view;
  g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&self->view));
  GtkCssProvider* background = gtk_css_provider_new();
  gtk_css_provider_load_from_data(background, "* { background-color: #000000; }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(view), GTK_STYLE_PROVIDER(background),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(background);
  gtk_widget_show(view);
  gtk_container_add(GTK_CONTAINER(window), view);

  // The window is shown only once the application code has its first frame.
  g_signal_connect_swapped(view, "first-frame", G_CALLBACK(first_frame_cb), self);
  gtk_widget_realize(view);

  fl_register_plugins(view);

  gtk_widget_grab_focus(view);
}

// Links of the application's own scheme ("levarlette:…", from the desktop entry's scheme
// handler) reach the running instance: a second start hands them over and ends.
static void my_application_open(GApplication* application, GFile** files, gint n_files, const gchar* /*hint*/) {
  MyApplication* self = MY_APPLICATION(application);
  my_application_activate(application);
  if (self->view == nullptr) return;
  for (gint i = 0; i < n_files; ++i) {
    g_autofree gchar* uri = g_file_get_uri(files[i]);
    if (uri != nullptr) tessel_view_open_link(TESSEL_VIEW(self->view), uri);
  }
}

static bool is_application_link(const char* argument) {
  return g_ascii_strncasecmp(argument, "levarlette:", strlen("levarlette:")) == 0;
}

static gboolean my_application_local_command_line(GApplication* application, gchar*** arguments, int* exit_status) {
  MyApplication* self = MY_APPLICATION(application);

  // Keep the entry-point arguments: every argument but the program path.
  g_strfreev(self->entry_arguments);
  self->entry_arguments = g_strdupv(*arguments + 1);

  g_autoptr(GError) error = nullptr;
  if (!g_application_register(application, nullptr, &error)) {
    g_warning("Failed to register: %s", error->message);
    *exit_status = 1;
    return TRUE;
  }

  if (g_application_get_is_remote(application)) {
    brelo::runner::replace_other_instance_if_needed(application, *arguments);
  }

  GPtrArray* links = g_ptr_array_new_with_free_func(g_object_unref);
  for (char** a = *arguments + 1; *a != nullptr; ++a)
    if (is_application_link(*a)) g_ptr_array_add(links, g_file_new_for_uri(*a));
  if (links->len > 0) {
    g_application_open(application, reinterpret_cast<GFile**>(links->pdata), static_cast<gint>(links->len), "");
  } else {
    g_application_activate(application);
  }
  g_ptr_array_unref(links);
  *exit_status = 0;
  return TRUE;
}

// Ends at once: the windows go, and with them the application's hold.
static void quit_now(GApplication* application) {
  GList* windows = g_list_copy(gtk_application_get_windows(GTK_APPLICATION(application)));
  for (GList* w = windows; w != nullptr; w = w->next) gtk_widget_destroy(GTK_WIDGET(w->data));
  g_list_free(windows);
  g_application_quit(application);
}

static gboolean on_terminate_signal(gpointer data) {
  MyApplication* self = MY_APPLICATION(data);
  // Once the application code runs, the program quits as its own "Quitter" does, so that the settings
  // just changed reach the disk and the temporary files go. That quit ends with the window; a second
  // terminate signal while it is under way ends at once. Before the view exists there is nothing to save.
  if (self->view != nullptr && !self->quit_requested) {
    self->quit_requested = TRUE;
    tessel_view_quit(TESSEL_VIEW(self->view));
    return G_SOURCE_CONTINUE;
  }
  quit_now(G_APPLICATION(data));
  return G_SOURCE_REMOVE;
}

static void my_application_startup(GApplication* application) {
  // Only the primary instance starts up: let it end cleanly when it is asked to terminate. The
  // handler goes in first: the instance owns the application id from here on (another start
  // may replace it at once), and the toolkit's own start-up can take a while on a busy machine.
  g_unix_signal_add(SIGTERM, on_terminate_signal, application);
  G_APPLICATION_CLASS(my_application_parent_class)->startup(application);
}

static void my_application_shutdown(GApplication* application) {
  G_APPLICATION_CLASS(my_application_parent_class)->shutdown(application);
}

static void my_application_dispose(GObject* object) {
  MyApplication* self = MY_APPLICATION(object);
  g_clear_pointer(&self->entry_arguments, g_strfreev);
  G_OBJECT_CLASS(my_application_parent_class)->dispose(object);
}

static void my_application_class_init(MyApplicationClass* klass) {
  G_OBJECT_CLASS(klass)->dispose = my_application_dispose;
  G_APPLICATION_CLASS(klass)->startup = my_application_startup;
  G_APPLICATION_CLASS(klass)->activate = my_application_activate;
  G_APPLICATION_CLASS(klass)->open = my_application_open;
  G_APPLICATION_CLASS(klass)->local_command_line = my_application_local_command_line;
  G_APPLICATION_CLASS(klass)->shutdown = my_application_shutdown;
}

static void my_application_init(MyApplication* self) {
  self->view = nullptr;
  self->quit_requested = FALSE;
}

MyApplication* my_application_new(void) {
  g_set_prgname(MY_APPLICATION_ID);
  return MY_APPLICATION(g_object_new(my_application_get_type(), "application-id", MY_APPLICATION_ID, "flags",
                                     G_APPLICATION_HANDLES_OPEN, nullptr));
}
