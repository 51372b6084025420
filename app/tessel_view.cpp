// The root view that the runner hosts, and the registrars of the desktop facilities.
#include "tessel.h"

#include <string>
#include <vector>

#include "main.h"
#include "platform/facilities/deep_links.h"
#include "platform/facilities/facility_registry.h"
#include "startup/application.h"

// The first-frame signal goes out at most once in a view's life. The flag records that it was
// sent; the source id is that of the idle waiting to send it, 0 when none waits.
struct _TesselView {
  GtkEventBox parent_instance;
  gboolean first_frame_sent;
  guint first_frame_source;
};

G_DEFINE_TYPE(TesselView, tessel_view, GTK_TYPE_EVENT_BOX)

enum { SIGNAL_FIRST_FRAME, N_SIGNALS };
// Filled by the class initialiser, which GObject runs before the first view exists, so an instance
// can rely on the id.
static guint view_signals[N_SIGNALS];

static gboolean emit_first_frame(gpointer data) {
  TesselView* self = TESSEL_VIEW(data);
  // Cleared before the emission because this source ends on return. If a handler destroys the
  // view, dispose then finds 0 and leaves the running source alone.
  self->first_frame_source = 0;
  if (!self->first_frame_sent) {
    // Set before emitting, so a handler that makes the view realise again cannot queue a second
    // signal.
    self->first_frame_sent = TRUE;
    g_signal_emit(self, view_signals[SIGNAL_FIRST_FRAME], 0);
  }
  return G_SOURCE_REMOVE;
}

// The window stays hidden until the application code has its first frame ready. A widget in a hidden
// window is never drawn, so the frame is ready once the view is realised and the application code has
// filled it: the idle after realisation runs after every pending layout of the first content.
static void tessel_view_realize(GtkWidget* widget) {
  // The parent goes first: it creates the GDK window and marks the widget as realised.
  GTK_WIDGET_CLASS(tessel_view_parent_class)->realize(widget);
  TesselView* self = TESSEL_VIEW(widget);
  // A widget can be unrealised and realised again, for instance when it changes parent. The two
  // tests cover both a signal already sent and one still waiting.
  if (!self->first_frame_sent && self->first_frame_source == 0) {
    // The idle holds its own reference, so its data pointer stays valid. GLib calls g_object_unref
    // when the source goes away, whether it ran or was removed by dispose.
    self->first_frame_source = g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, emit_first_frame, g_object_ref(self),
                                               g_object_unref);
  }
}

static void tessel_view_dispose(GObject* object) {
  TesselView* self = TESSEL_VIEW(object);
  // Destroying the widget runs dispose even while the idle holds a reference; removing the source
  // gives that reference back. Dispose can run more than once, and the zero makes a second pass
  // skip this.
  if (self->first_frame_source != 0) {
    g_source_remove(self->first_frame_source);
    self->first_frame_source = 0;
  }
  G_OBJECT_CLASS(tessel_view_parent_class)->dispose(object);
}

static void tessel_view_class_init(TesselViewClass* klass) {
  G_OBJECT_CLASS(klass)->dispose = tessel_view_dispose;
  GTK_WIDGET_CLASS(klass)->realize = tessel_view_realize;
  view_signals[SIGNAL_FIRST_FRAME] = g_signal_new("first-frame", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0,
                                                  nullptr, nullptr, nullptr, G_TYPE_NONE, 0);
}

static void tessel_view_init(TesselView* self) {
  self->first_frame_sent = FALSE;
  self->first_frame_source = 0;
  // An event box does not take the keyboard focus by default.
  gtk_widget_set_can_focus(GTK_WIDGET(self), TRUE);
}

GtkWidget* tessel_view_new(char** args) {
  TesselView* view = TESSEL_VIEW(g_object_new(TESSEL_TYPE_VIEW, nullptr));
  std::vector<std::string> arguments;
  // The array ends with a null pointer, and a null array gives an empty list. The strings are
  // copied, so the view keeps no pointer into args.
  for (char** a = args; a != nullptr && *a != nullptr; ++a) arguments.emplace_back(*a);
  // The application code gets the view before the caller does, when it has no parent yet. The
  // caller can still connect to first-frame afterwards, since that signal is emitted from an idle.
  brelo::appMain(GTK_WIDGET(view), std::move(arguments));
  return GTK_WIDGET(view);
}

void tessel_view_open_link(TesselView* /*view*/, const char* uri) {
  // Null is tested first, as the link check needs a string. A URI that is not an application link
  // is dropped without any report.
  if (uri == nullptr || !brelo::facilities::isApplicationLink(uri)) return;
  brelo::facilities::DeepLinks::instance().deliver(uri);
}

void tessel_view_quit(TesselView* /*view*/) { brelo::quitApplication(); }

struct _TesselRegistrar {
  GObject parent_instance;
  TesselView* view;  // weak: the view outlives the registration calls
  char* name;
};

G_DEFINE_TYPE(TesselRegistrar, tessel_registrar, G_TYPE_OBJECT)

static void tessel_registrar_finalize(GObject* object) {
  TesselRegistrar* self = TESSEL_REGISTRAR(object);
  g_free(self->name);
  G_OBJECT_CLASS(tessel_registrar_parent_class)->finalize(object);
}

static void tessel_registrar_class_init(TesselRegistrarClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = tessel_registrar_finalize;
}

static void tessel_registrar_init(TesselRegistrar* self) {
  self->view = nullptr;
  self->name = nullptr;
}

// Each call makes a new registrar, even for a name already used, and the caller owns the one
// reference to it. A wrong view or a null name logs a critical message and gives null.
TesselRegistrar* tessel_view_get_registrar_for_plugin(TesselView* view, const char* name) {
  g_return_val_if_fail(TESSEL_IS_VIEW(view), nullptr);
  g_return_val_if_fail(name != nullptr, nullptr);
  TesselRegistrar* registrar = TESSEL_REGISTRAR(g_object_new(TESSEL_TYPE_REGISTRAR, nullptr));
  registrar->view = view;
  registrar->name = g_strdup(name);
  return registrar;
}

// The string still belongs to the registrar and is freed with it, so a caller that needs it longer
// must copy it.
const char* tessel_registrar_get_name(TesselRegistrar* registrar) {
  g_return_val_if_fail(TESSEL_IS_REGISTRAR(registrar), nullptr);
  return registrar->name;
}

// Each facility records itself under the name it was registered with.
static void register_facility(TesselRegistrar* registrar) {
  g_return_if_fail(TESSEL_IS_REGISTRAR(registrar));
  g_debug("facility registered: %s", registrar->name);
  brelo::facilities::FacilityRegistry::instance().registerFacility(registrar->name, GTK_WIDGET(registrar->view));
}

// The generated functions differ only in their symbol. What gets recorded depends on the
// registrar: one named "x" is recorded as "x" whichever of them receives it.
#define BRELO_FACILITY(fn) \
  void fn(TesselRegistrar* r) { register_facility(r); }

BRELO_FACILITY(brelo_deep_links_facility_register_with_registrar)
BRELO_FACILITY(brelo_audio_playback_facility_register_with_registrar)
BRELO_FACILITY(brelo_file_drop_facility_register_with_registrar)
BRELO_FACILITY(brelo_emoji_picker_facility_register_with_registrar)
BRELO_FACILITY(brelo_file_chooser_facility_register_with_registrar)
BRELO_FACILITY(brelo_secret_storage_facility_register_with_registrar)
BRELO_FACILITY(brelo_webrtc_facility_register_with_registrar)
BRELO_FACILITY(brelo_clipboard_facility_register_with_registrar)
BRELO_FACILITY(brelo_audio_recording_facility_register_with_registrar)
BRELO_FACILITY(brelo_screen_info_facility_register_with_registrar)
BRELO_FACILITY(brelo_tray_facility_register_with_registrar)
BRELO_FACILITY(brelo_url_opener_facility_register_with_registrar)
BRELO_FACILITY(brelo_window_control_facility_register_with_registrar)
