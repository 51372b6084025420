// libtessel's exported interface, as the runner sees it.
//
// The runner creates the root view from the entry-point arguments, puts it in its window, waits for the
// view's "first-frame" signal before showing the window, and registers the desktop facilities on the
// view by name:
//
//   GtkWidget* view = tessel_view_new(args);            // args: NULL-terminated, the program path excluded
//   g_signal_connect(view, "first-frame", G_CALLBACK(on_first_frame), app);
//   TesselRegistrar* r = tessel_view_get_registrar_for_plugin(view, "TrayFacility");
//   brelo_tray_facility_register_with_registrar(r);
//   g_object_unref(r);
#pragma once

#include <gtk/gtk.h>

G_BEGIN_DECLS

#define TESSEL_EXPORT __attribute__((visibility("default")))

// Everything declared here is exported from libtessel, the GObject type functions included.
#pragma GCC visibility push(default)

#define TESSEL_TYPE_VIEW (tessel_view_get_type())
G_DECLARE_FINAL_TYPE(TesselView, tessel_view, TESSEL, VIEW, GtkEventBox)

#define TESSEL_TYPE_REGISTRAR (tessel_registrar_get_type())
G_DECLARE_FINAL_TYPE(TesselRegistrar, tessel_registrar, TESSEL, REGISTRAR, GObject)

// Creates the root view and starts the application code with ARGS (may be NULL).
// The view emits "first-frame" once, after the application code has built and laid out its first frame.
TESSEL_EXPORT GtkWidget* tessel_view_new(char** args);

// Hands a link of the application's own URI scheme, opened on the desktop, to the application.
TESSEL_EXPORT void tessel_view_open_link(TesselView* view, const char* uri);
// Ends the program in order, as the tray's "Quitter" does: calls hung up, settings written, temporary
// files removed, tray and window closed (the application then ends with its last window).
TESSEL_EXPORT void tessel_view_quit(TesselView* view);

// The registrar through which the facility named NAME registers itself; release it with g_object_unref.
TESSEL_EXPORT TesselRegistrar* tessel_view_get_registrar_for_plugin(TesselView* view, const char* name);

// The name the registrar was asked for.
TESSEL_EXPORT const char* tessel_registrar_get_name(TesselRegistrar* registrar);

// The desktop facilities, each registered with the registrar of its own name (given in the comment).
TESSEL_EXPORT void brelo_deep_links_facility_register_with_registrar(TesselRegistrar* r);     // "DeepLinksFacility"
TESSEL_EXPORT void brelo_audio_playback_facility_register_with_registrar(TesselRegistrar* r); // "AudioPlaybackFacility"
TESSEL_EXPORT void brelo_file_drop_facility_register_with_registrar(TesselRegistrar* r);      // "FileDropFacility"
TESSEL_EXPORT void brelo_emoji_picker_facility_register_with_registrar(TesselRegistrar* r);   // "EmojiPickerFacility"
TESSEL_EXPORT void brelo_file_chooser_facility_register_with_registrar(TesselRegistrar* r);   // "FileChooserFacility"
TESSEL_EXPORT void brelo_secret_storage_facility_register_with_registrar(TesselRegistrar* r); // "SecretStorageFacility"
TESSEL_EXPORT void brelo_webrtc_facility_register_with_registrar(TesselRegistrar* r);         // "WebRtcFacility"
TESSEL_EXPORT void brelo_clipboard_facility_register_with_registrar(TesselRegistrar* r);      // "ClipboardFacility"
TESSEL_EXPORT void brelo_audio_recording_facility_register_with_registrar(TesselRegistrar* r); // "AudioRecordingFacility"
TESSEL_EXPORT void brelo_screen_info_facility_register_with_registrar(TesselRegistrar* r);    // "ScreenInfoFacility"
TESSEL_EXPORT void brelo_tray_facility_register_with_registrar(TesselRegistrar* r);           // "TrayFacility"
TESSEL_EXPORT void brelo_url_opener_facility_register_with_registrar(TesselRegistrar* r);     // "UrlOpenerFacility"
TESSEL_EXPORT void brelo_window_control_facility_register_with_registrar(TesselRegistrar* r); // "WindowControlFacility"

#pragma GCC visibility pop

G_END_DECLS
