// The peer connection on GStreamer's webrtcbin (ICE through libnice, DTLS-SRTP), Opus audio and VP8
// video. Signals of the engine arrive on its own threads; everything the owner sees is posted to
// the main context, and nothing is posted any more once the connection is closed.

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <cctype>
#include <mutex>
#include <optional>

#include "kit/completer.h"
#include "kit/main_loop.h"
#include "rtc/media_devices.h"
#include "rtc/peer_connection.h"

namespace brelo::rtc {

namespace {

// Limits on text from the signalling side: setDescription refuses more than 65536 bytes,
// addIceCandidate drops lines above 1024.
constexpr std::size_t kMaxSdpBytes = 64 * 1024;
constexpr std::size_t kMaxCandidateBytes = 1024;
// RTP payload numbers from the dynamic range (96 to 127), used when no remote offer assigns its
// own.
constexpr int kOpusPayload = 111;
constexpr int kVp8Payload = 96;

// GStreamer must be initialised before its other calls, so the two possible entry points, the
// factory's create() and enumerateMediaDevices(), both come through here; call_once makes repeats
// and concurrent calls harmless.
void ensureGstreamer() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

// Lets a user name or credential sit inside a URL without its own ':' or '@' being read as a
// separator: "a:b" becomes "a%3Ab". The unsigned loop variable keeps the shift and mask within 0
// to 15 for bytes above 127, so 0xE9 gives "%E9".
std::string percentEncoded(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The three state mappings below have no default case; a value outside the listed ones reaches the
// return after the switch, here New.
IceConnectionState iceStateOf(GstWebRTCICEConnectionState s) {
  switch (s) {
    case GST_WEBRTC_ICE_CONNECTION_STATE_NEW: return IceConnectionState::New;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING: return IceConnectionState::Checking;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED: return IceConnectionState::Connected;
    case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED: return IceConnectionState::Completed;
    case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED: return IceConnectionState::Failed;
    case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED: return IceConnectionState::Disconnected;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED: return IceConnectionState::Closed;
  }
  return IceConnectionState::New;
}

ConnectionState connectionStateOf(GstWebRTCPeerConnectionState s) {
  switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return ConnectionState::New;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return ConnectionState::Connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return ConnectionState::Connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return ConnectionState::Disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return ConnectionState::Failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return ConnectionState::Closed;
  }
  return ConnectionState::New;
}

SignalingState signalingStateOf(GstWebRTCSignalingState s) {
  switch (s) {
    case GST_WEBRTC_SIGNALING_STATE_STABLE: return SignalingState::Stable;
    case GST_WEBRTC_SIGNALING_STATE_CLOSED: return SignalingState::Closed;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_OFFER: return SignalingState::HaveLocalOffer;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_OFFER: return SignalingState::HaveRemoteOffer;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_PRANSWER: return SignalingState::HaveLocalPranswer;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_PRANSWER: return SignalingState::HaveRemotePranswer;
  }
  // An unlisted state is reported as Stable, the state without a pending offer.
  return SignalingState::Stable;
}

// "bytes-received" → "bytesReceived".
std::string camelCase(const char* name) {
  std::string out;
  bool upper = false;
  for (const char* p = name; *p; ++p) {
    // The separator is dropped and only raises the flag, so several in a row count as one and a
    // trailing one disappears.
    if (*p == '-' || *p == '_') {
      upper = true;
    } else {
      out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(*p))) : *p;
      upper = false;
    }
  }
  return out;
}

const char* statsTypeName(GstWebRTCStatsType t) {
  switch (t) {
    case GST_WEBRTC_STATS_CODEC: return "codec";
    case GST_WEBRTC_STATS_INBOUND_RTP: return "inbound-rtp";
    case GST_WEBRTC_STATS_OUTBOUND_RTP: return "outbound-rtp";
    case GST_WEBRTC_STATS_REMOTE_INBOUND_RTP: return "remote-inbound-rtp";
    case GST_WEBRTC_STATS_REMOTE_OUTBOUND_RTP: return "remote-outbound-rtp";
    case GST_WEBRTC_STATS_CSRC: return "csrc";
    case GST_WEBRTC_STATS_PEER_CONNECTION: return "peer-connection";
    case GST_WEBRTC_STATS_DATA_CHANNEL: return "data-channel";
    case GST_WEBRTC_STATS_STREAM: return "stream";
    case GST_WEBRTC_STATS_TRANSPORT: return "transport";
    case GST_WEBRTC_STATS_CANDIDATE_PAIR: return "candidate-pair";
    case GST_WEBRTC_STATS_LOCAL_CANDIDATE: return "local-candidate";
    case GST_WEBRTC_STATS_REMOTE_CANDIDATE: return "remote-candidate";
    case GST_WEBRTC_STATS_CERTIFICATE: return "certificate";
  }
  return "unknown";
}

// Converts the scalar types that statistics use. An unsupported type gives JSON null, which
// statsEntry takes as "leave this field out".
nlohmann::json jsonOfValue(const GValue* value) {
  GType t = G_VALUE_TYPE(value);
  if (t == G_TYPE_INT) return g_value_get_int(value);
  if (t == G_TYPE_UINT) return g_value_get_uint(value);
  if (t == G_TYPE_INT64) return g_value_get_int64(value);
  if (t == G_TYPE_UINT64) return g_value_get_uint64(value);
  if (t == G_TYPE_DOUBLE) return g_value_get_double(value);
  if (t == G_TYPE_FLOAT) return g_value_get_float(value);
  if (t == G_TYPE_BOOLEAN) return static_cast<bool>(g_value_get_boolean(value));
  if (t == G_TYPE_STRING) {
    const char* s = g_value_get_string(value);
    // A null C string must not reach the JSON string constructor, so it becomes JSON null.
    return s ? nlohmann::json(s) : nlohmann::json();
  }
  if (G_TYPE_IS_ENUM(t)) {
    // The value table belongs to the enum class, so the class is held while it is searched and the
    // nickname is copied into the JSON before the reference is dropped. A number without an entry
    // is reported as the number itself.
    GEnumClass* klass = static_cast<GEnumClass*>(g_type_class_ref(t));
    GEnumValue* v = g_enum_get_value(klass, g_value_get_enum(value));
    nlohmann::json out = v ? nlohmann::json(v->value_nick) : nlohmann::json(g_value_get_enum(value));
    g_type_class_unref(klass);
    return out;
  }
  return nullptr;
}

// Flattens one statistics structure into a JSON object with camel-case keys. Fields that cannot be
// converted are absent rather than null.
nlohmann::json statsEntry(const GstStructure* s) {
  nlohmann::json entry = nlohmann::json::object();
  const int n = gst_structure_n_fields(s);
  for (int i = 0; i < n; ++i) {
    const char* name = gst_structure_nth_field_name(s, i);
    const GValue* value = gst_structure_get_value(s, name);
    // Handled before the general conversion, which would give the engine's own nickname for the
    // enum instead of the names of statsTypeName.
    if (std::string(name) == "type" && G_VALUE_HOLDS(value, GST_TYPE_WEBRTC_STATS_TYPE)) {
      entry["type"] = statsTypeName(static_cast<GstWebRTCStatsType>(g_value_get_enum(value)));
      continue;
    }
    if (G_VALUE_TYPE(value) == GST_TYPE_STRUCTURE) continue;  // engine-specific details
    nlohmann::json v = jsonOfValue(value);
    if (!v.is_null()) entry[camelCase(name)] = std::move(v);
  }
  return entry;
}

// Copies a sample into rows without padding, independent of the sample's lifetime. The caps must
// describe packed RGB, which both appsinks request. Returns null when caps, size or buffer do not
// fit; width and height may already have been written by then.
std::shared_ptr<const std::vector<std::uint8_t>> packedRgb(GstSample* sample, int& width, int& height) {
  GstCaps* caps = gst_sample_get_caps(sample);
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  if (!caps || !buffer) return nullptr;
  const GstStructure* s = gst_caps_get_structure(caps, 0);
  if (!gst_structure_get_int(s, "width", &width) || !gst_structure_get_int(s, "height", &height)) return nullptr;
  // The cap bounds the copy below to 8192 * 8192 * 3 = 201,326,592 bytes.
  if (width <= 0 || height <= 0 || width > 8192 || height > 8192) return nullptr;
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return nullptr;
  // GStreamer pads RGB rows to a multiple of 4 bytes. A width of 5 has 15 bytes of pixels: (15 +
  // 3) & ~3 = 16, so the source advances by 16 per row and the output by 15.
  const std::size_t srcStride = (static_cast<std::size_t>(width) * 3 + 3) & ~std::size_t{3};
  std::shared_ptr<const std::vector<std::uint8_t>> out;
  // A buffer shorter than the caps promise is not read; the result stays null and the buffer is
  // still unmapped.
  if (map.size >= srcStride * static_cast<std::size_t>(height)) {
    auto pixels = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(width) * 3 * height);
    for (int y = 0; y < height; ++y)
      std::copy_n(map.data + srcStride * y, static_cast<std::size_t>(width) * 3, pixels->data() + std::size_t(width) * 3 * y);
    out = std::move(pixels);
  }
  gst_buffer_unmap(buffer, &map);
  return out;
}

// Finds the device whose object name equals `id`, the same name enumerateMediaDevices reports as
// id. Null means an empty id, a device no longer present or a monitor that did not start, and
// sourceOf then falls back to the configured description.
GstElement* deviceElement(const std::string& id, const char* deviceClass) {
  if (id.empty()) return nullptr;
  GstDeviceMonitor* monitor = gst_device_monitor_new();
  gst_device_monitor_add_filter(monitor, deviceClass, nullptr);
  GstElement* element = nullptr;
  if (gst_device_monitor_start(monitor)) {
    GList* devices = gst_device_monitor_get_devices(monitor);
    for (GList* l = devices; l; l = l->next) {
      GstDevice* device = GST_DEVICE(l->data);
      gchar* name = gst_object_get_name(GST_OBJECT(device));
      // The first match wins, but the loop goes on so that the remaining names are freed as well.
      if (!element && name && id == name) element = gst_device_create_element(device, nullptr);
      g_free(name);
    }
    // Releases the devices together with the list; the created element is separate and survives.
    g_list_free_full(devices, gst_object_unref);
    gst_device_monitor_stop(monitor);
  }
  gst_object_unref(monitor);
  return element;
}

// A bin from a description; throws with the parser's message.
GstElement* binOf(const std::string& description) {
  GError* error = nullptr;
  // TRUE gives the bin ghost pads for its unlinked ends, which callers later fetch as "src" and
  // "sink".
  GstElement* bin = gst_parse_bin_from_description(description.c_str(), TRUE, &error);
  if (!bin) {
    std::string message = error ? error->message : "unknown";
    if (error) g_error_free(error);
    throw RtcError("media element \"" + description + "\": " + message);
  }
  // The parser can return a bin and still report a recoverable error; the bin is used and the
  // error dropped.
  if (error) g_error_free(error);
  return bin;
}

// What engine threads share with the main context. Kept alive by the connection and by every
// posted step; `closed` stops every step that comes late.
struct Shared {
  // Atomic because engine callbacks test it without taking the mutex.
  std::atomic<bool> closed{false};
  PeerConnectionEvents events;  // main context only
  // Guards the tap, the mids, the frame slots with their flags, and the pipeline pointer, which
  // engine threads and the owner both touch.
  std::mutex mutex;
  AudioTap tap;
  std::vector<std::string> mids;  // by media line, once a description is set
  std::optional<VideoFrame> localFrame;
  std::optional<VideoFrame> remoteFrame;
  // True from the moment a delivery is posted until it takes the frame out; see takeFrame.
  bool localFramePosted = false;
  bool remoteFramePosted = false;
  std::string audioSink;
  GstElement* pipeline = nullptr;  // owned by the connection; only used while not closed

  template <class Fn>
  static void post(const std::shared_ptr<Shared>& self, Fn fn) {
    // The flag is tested when the step runs, not when it is posted, so a step queued before
    // close() does nothing after it. The captured pointer keeps the shared state alive until then.
    kit::postToMain([self, fn = std::move(fn)]() mutable {
      if (!self->closed) fn(*self);
    });
  }
};

using Weak = std::weak_ptr<Shared>;

void dropWeak(gpointer data, GClosure*) { delete static_cast<Weak*>(data); }

// The handler gets its own heap-allocated weak pointer, which dropWeak deletes when the handler is
// disconnected or the instance goes away. Being weak, it does not keep the shared state alive for
// as long as the element lives.
gulong connectWeak(gpointer instance, const char* signal, GCallback callback, const std::shared_ptr<Shared>& shared) {
  return g_signal_connect_data(instance, signal, callback, new Weak(shared), &dropWeak, GConnectFlags(0));
}

// Null once the connection and its posted steps are gone. Callbacks hold the result while they
// run, so the state cannot vanish under them.
std::shared_ptr<Shared> lockWeak(gpointer data) { return static_cast<Weak*>(data)->lock(); }

// The ICE agent asks no router on the network to open ports for us (UPnP): candidates come from
// the interfaces and the homeserver's STUN and TURN servers only. Its UPnP client also fails
// noisily where its port is taken.
void disableUpnp(GstElement* webrtc) {
  // Each property is looked up first because GObject logs a warning when an unknown one is read or
  // set; an engine without it is left unchanged.
  if (!g_object_class_find_property(G_OBJECT_GET_CLASS(webrtc), "ice-agent")) return;
  GObject* ice = nullptr;
  // g_object_get returns a new reference to an object property, hence the unref for both the ICE
  // object and the agent.
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  if (!ice) return;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) {
    GObject* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    if (agent) {
      if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp")) g_object_set(agent, "upnp", FALSE, nullptr);
      g_object_unref(agent);
    }
  }
  g_object_unref(ice);
}

// The payload type the remote offer gives a codec ("opus", "VP8"), or `fallback` when it has none:
// an answer must send with the offer's numbers.
int payloadFor(const std::string& sdp, const std::string& codec, int fallback) {
  std::size_t pos = 0;
  // Walks the rtpmap lines. For "a=rtpmap:109 opus/48000/2", pos moves 9 characters on to "109",
  // the name is cut at the slash to "opus", and 109 is returned. An empty text, as when this side
  // makes the offer, gives the fallback.
  while ((pos = sdp.find("a=rtpmap:", pos)) != std::string::npos) {
    pos += 9;
    std::size_t space = sdp.find(' ', pos);
    std::size_t end = sdp.find_first_of("\r\n", pos);
    // A space beyond the line's end belongs to a later line, so this one has no codec name and is
    // skipped. The position has already advanced, so the loop makes progress.
    if (space == std::string::npos || (end != std::string::npos && space > end)) continue;
    std::string name = sdp.substr(space + 1, (end == std::string::npos ? sdp.size() : end) - space - 1);
    name = name.substr(0, name.find('/'));
    // Codec names in SDP compare without regard to case.
    if (g_ascii_strcasecmp(name.c_str(), codec.c_str()) != 0) continue;
    try {
      const int pt = std::stoi(sdp.substr(pos, space - pos));
      // RTP payload types have 7 bits. A larger number, or text that stoi rejects, leaves the
      // search running for a later line of the same codec.
      if (pt >= 0 && pt <= 127) return pt;
    } catch (const std::exception&) {
    }
  }
  return fallback;
}

// Lists the mid of each media line in order. Lines "m=audio", "a=mid:a0", "m=video" give {"a0",
// "1"}: a media line starts with its own index as name and an a=mid line below it replaces that. A
// mid before the first media line is ignored.
std::vector<std::string> midsOf(const std::string& sdp) {
  std::vector<std::string> mids;
  std::size_t pos = 0;
  int media = -1;
  while (pos < sdp.size()) {
    std::size_t end = sdp.find('\n', pos);
    if (end == std::string::npos) end = sdp.size();
    std::string line = sdp.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("m=", 0) == 0) {
      ++media;
      mids.push_back(std::to_string(media));
    } else if (media >= 0 && line.rfind("a=mid:", 0) == 0) {
      mids[media] = line.substr(6);
    }
    pos = end + 1;
  }
  return mids;
}

// Owns one pipeline around webrtcbin, playing from construction until close(). Local tracks are
// bins linked into webrtcbin by addAudio and addVideo; an incoming track appears as a pad, goes
// through a decodebin and ends in a playback or frame bin. The engine callbacks are static and
// reach only Shared, not this object. A null _pipeline or _webrtc means the connection is closed.
class GstPeerConnection final : public PeerConnection {
 public:
  GstPeerConnection(const MediaConfig& config, const std::vector<IceServer>& iceServers)
      : _config(config), _shared(std::make_shared<Shared>()) {
    _shared->audioSink = config.audioSink;
    _pipeline = gst_pipeline_new(nullptr);
    _shared->pipeline = _pipeline;
    _webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (!_webrtc) {
      // A throwing constructor does not run the destructor, so the pipeline is released by hand.
      gst_object_unref(_pipeline);
      _pipeline = nullptr;
      throw RtcError("the webrtcbin element is missing (gstreamer1.0-plugins-bad)");
    }
    // All media share one transport, so a single set of ICE candidates serves audio and video.
    g_object_set(_webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    disableUpnp(_webrtc);
    for (const auto& server : iceServers) {
      for (const auto& url : server.urls) {
        std::string engine = engineIceUrl(url, server.username, server.credential);
        // The STUN server is a single property, so the last usable one stands, whereas TURN
        // servers are added to a list. An empty result marks a URL that engineIceUrl refused.
        if (engine.rfind("stun://", 0) == 0) {
          g_object_set(_webrtc, "stun-server", engine.c_str(), nullptr);
        } else if (!engine.empty()) {
          gboolean added = FALSE;
          g_signal_emit_by_name(_webrtc, "add-turn-server", engine.c_str(), &added);
        }
      }
    }
    // The bin takes over the element's floating reference; from here _webrtc is borrowed and ends
    // with the pipeline.
    gst_bin_add(GST_BIN(_pipeline), _webrtc);
    // Connected before the pipeline starts, so early state changes are seen. The ids are kept
    // because close() disconnects these handlers itself.
    _handlers.push_back(connectWeak(_webrtc, "on-ice-candidate", G_CALLBACK(&onIceCandidate), _shared));
    _handlers.push_back(connectWeak(_webrtc, "notify::ice-gathering-state", G_CALLBACK(&onGathering), _shared));
    _handlers.push_back(connectWeak(_webrtc, "notify::ice-connection-state", G_CALLBACK(&onIceState), _shared));
    _handlers.push_back(connectWeak(_webrtc, "notify::connection-state", G_CALLBACK(&onConnState), _shared));
    _handlers.push_back(connectWeak(_webrtc, "notify::signaling-state", G_CALLBACK(&onSignaling), _shared));
    _handlers.push_back(connectWeak(_webrtc, "pad-added", G_CALLBACK(&onWebrtcPad), _shared));
    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(_pipeline));
    // A sync handler runs on the thread that posts the message, so errors are reported without a
    // bus watch. The weak pointer is deleted when the handler is removed.
    gst_bus_set_sync_handler(bus, &onBusMessage, new Weak(_shared), [](gpointer p) { delete static_cast<Weak*>(p); });
    gst_object_unref(bus);
    if (gst_element_set_state(_pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      // Explicit for the same reason as above: the destructor will not run after the throw.
      close();
      throw RtcError("the peer connection's pipeline did not start");
    }
  }

  ~GstPeerConnection() override { close(); }

  // Belongs on the main context: the posted steps read the handlers there without a lock.
  void setEvents(PeerConnectionEvents events) override { _shared->events = std::move(events); }

  // A repeated call for a kind already present does nothing, the volume and valve pointers serving
  // as markers. When answering, call this after setRemoteDescription and before createAnswer: the
  // payload numbers are taken from the stored offer at this moment.
  void addLocalMedia(bool audio, bool video) override {
    if (!_pipeline) throw RtcError("the peer connection is closed");
    if (audio && !_micVolume) addAudio();
    if (video && !_videoValve) addVideo();
  }

  kit::Task<SessionDescription> createOffer() override { return create("create-offer", "offer"); }
  kit::Task<SessionDescription> createAnswer() override { return create("create-answer", "answer"); }

  kit::Task<void> setLocalDescription(SessionDescription description) override {
    co_await setDescription("set-local-description", std::move(description), true);
  }

  kit::Task<void> setRemoteDescription(SessionDescription description) override {
    co_await setDescription("set-remote-description", std::move(description), false);
  }

  void addIceCandidate(const IceCandidate& candidate) override {
    if (!_webrtc) return;
    const std::string& line = candidate.candidate;
    // Unusable candidates are dropped silently, so one bad line does not end a call. The line must
    // start with "candidate:", without an "a=" in front, and a line break is refused because it
    // could carry further SDP lines.
    if (line.empty() || line.size() > kMaxCandidateBytes || line.rfind("candidate:", 0) != 0) return;
    if (line.find_first_of("\r\n") != std::string::npos) return;
    int index = candidate.sdpMLineIndex;
    {
      std::lock_guard lock(_shared->mutex);
      if (!candidate.sdpMid.empty()) {
        for (std::size_t i = 0; i < _shared->mids.size(); ++i)
          if (_shared->mids[i] == candidate.sdpMid) index = static_cast<int>(i);
      }
      // Before a description is set there are no mids and max(0, 1) = 1, so index 0 alone is
      // accepted.
      if (index < 0 || static_cast<std::size_t>(index) >= std::max<std::size_t>(_shared->mids.size(), 1)) return;
    }
    // Emitted after the mutex is released, since engine callbacks such as onIceCandidate take the
    // same mutex.
    g_signal_emit_by_name(_webrtc, "add-ice-candidate", static_cast<guint>(index), line.c_str());
  }

  // The wish is remembered even without a microphone, and addAudio applies it. The volume
  // element's mute sends silence, so the audio stream keeps running.
  void setMicrophoneMuted(bool muted) override {
    _micMuted = muted;
    if (_micVolume) g_object_set(_micVolume, "mute", muted ? TRUE : FALSE, nullptr);
  }
  bool microphoneMuted() const override { return _micMuted; }

  void setVideoMuted(bool muted) override {
    _videoMuted = muted;
    // The valve sits behind the tee on the encoder branch: dropping there stops the sent video
    // while the local preview goes on.
    if (_videoValve) g_object_set(_videoValve, "drop", muted ? TRUE : FALSE, nullptr);
  }
  bool videoMuted() const override { return _videoMuted; }
  // Stays true while the video is muted; it tells whether a camera branch was added.
  bool hasLocalVideo() const override { return _videoValve != nullptr; }

  // The tap is called on an engine thread with this mutex held. It must return quickly and must
  // not call methods that lock it again, such as this one. Once this call returns, the previous
  // tap is no longer running.
  void setRemoteAudioTap(AudioTap tap) override {
    std::lock_guard lock(_shared->mutex);
    _shared->tap = std::move(tap);
  }

  // Gives an object keyed by the engine's statistics ids, or an empty one when the connection is
  // closed or the request is not answered.
  kit::Task<StatsReport> getStats() override {
    if (!_webrtc) co_return StatsReport::object();
    auto done = std::make_unique<kit::Completer<StatsReport>>();
    auto* promise = gst_promise_new_with_change_func(
        [](GstPromise* p, gpointer data) {
          auto* c = static_cast<kit::Completer<StatsReport>*>(data);
          StatsReport report = StatsReport::object();
          // The change function runs once the promise has settled, so this wait returns at once
          // and just tells how it ended.
          if (gst_promise_wait(p) == GST_PROMISE_RESULT_REPLIED) {
            if (const GstStructure* reply = gst_promise_get_reply(p)) {
              const int n = gst_structure_n_fields(reply);
              for (int i = 0; i < n; ++i) {
                // The reply has one field per statistics object; the field name is its id, and
                // fields that are not structures are passed over.
                const char* id = gst_structure_nth_field_name(reply, i);
                const GValue* v = gst_structure_get_value(reply, id);
                if (G_VALUE_TYPE(v) != GST_TYPE_STRUCTURE) continue;
                nlohmann::json entry = statsEntry(gst_value_get_structure(v));
                entry["id"] = id;
                report[id] = std::move(entry);
              }
            }
          }
          c->complete(std::move(report));
        },
        new kit::Completer<StatsReport>(*done), [](gpointer data) { delete static_cast<kit::Completer<StatsReport>*>(data); });
    g_signal_emit_by_name(_webrtc, "get-stats", nullptr, promise);
    gst_promise_unref(promise);
    co_return co_await done->wait();
  }

  // The three getters read webrtcbin directly, so they can be ahead of the events still queued for
  // the main context. After close() they report Closed.
  IceConnectionState iceConnectionState() const override {
    if (!_webrtc) return IceConnectionState::Closed;
    GstWebRTCICEConnectionState s;
    g_object_get(_webrtc, "ice-connection-state", &s, nullptr);
    return iceStateOf(s);
  }
  ConnectionState connectionState() const override {
    if (!_webrtc) return ConnectionState::Closed;
    GstWebRTCPeerConnectionState s;
    g_object_get(_webrtc, "connection-state", &s, nullptr);
    return connectionStateOf(s);
  }
  SignalingState signalingState() const override {
    if (!_webrtc) return SignalingState::Closed;
    GstWebRTCSignalingState s;
    g_object_get(_webrtc, "signaling-state", &s, nullptr);
    return signalingStateOf(s);
  }

  // Can be called repeatedly, and also by the constructor's failure path and the destructor. The
  // flag goes up first, so steps already queued and pads arriving during the shutdown are ignored;
  // the handlers are disconnected while _webrtc still exists.
  void close() override {
    if (!_pipeline) return;
    _shared->closed = true;
    for (gulong h : _handlers) g_signal_handler_disconnect(_webrtc, h);
    _handlers.clear();
    // Going to NULL waits for the streaming threads. This must happen without the mutex, because
    // those threads take it in onRemoteAudio and takeFrame and the two sides would block each
    // other.
    gst_element_set_state(_pipeline, GST_STATE_NULL);
    {
      std::lock_guard lock(_shared->mutex);
      _shared->tap = nullptr;
      _shared->pipeline = nullptr;
    }
    // The elements go with the pipeline, so the borrowed pointers are cleared next and later calls
    // see a closed connection.
    gst_object_unref(_pipeline);
    _pipeline = nullptr;
    _webrtc = nullptr;
    _micVolume = nullptr;
    _videoValve = nullptr;
  }

 private:
  // Shared by offers and answers: `signal` is the webrtcbin action, and `field` is both the reply
  // field holding the result and the type of the returned description.
  kit::Task<SessionDescription> create(const char* signal, const char* field) {
    if (!_webrtc) throw RtcError("the peer connection is closed");
    struct Request {
      kit::Completer<SessionDescription> done;
      std::string field;
    };
    auto* request = new Request{{}, field};
    // Taken before the signal is emitted: the promise owns the request and may free it as soon as
    // the engine has answered.
    auto waiter = request->done;
    auto* promise = gst_promise_new_with_change_func(
        [](GstPromise* p, gpointer data) {
          auto* r = static_cast<Request*>(data);
          const GstStructure* reply = gst_promise_wait(p) == GST_PROMISE_RESULT_REPLIED ? gst_promise_get_reply(p) : nullptr;
          GstWebRTCSessionDescription* desc = nullptr;
          GError* error = nullptr;
          // The reply holds either the description or an "error" field. With neither, or without a
          // reply, the awaiting caller gets an RtcError saying "no description".
          if (reply) {
            gst_structure_get(reply, r->field.c_str(), GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
            if (!desc) gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
          }
          if (desc) {
            gchar* text = gst_sdp_message_as_text(desc->sdp);
            // The text is copied into the description, then the C string and the engine's
            // description are freed.
            r->done.complete(SessionDescription{r->field, text});
            g_free(text);
            gst_webrtc_session_description_free(desc);
          } else {
            std::string message = error ? error->message : "no description";
            r->done.fail(std::make_exception_ptr(RtcError("making the " + r->field + " failed: " + message)));
          }
          if (error) g_error_free(error);
        },
        request, [](gpointer data) { delete static_cast<Request*>(data); });
    g_signal_emit_by_name(_webrtc, signal, nullptr, promise);
    gst_promise_unref(promise);
    co_return co_await waiter.wait();
  }

  // Checks run from cheap to costly and throw before anything is stored or handed to webrtcbin.
  // Types other than "offer" and "answer" are refused, and so is a text above 65536 bytes; exactly
  // 65536 passes.
  kit::Task<void> setDescription(const char* signal, SessionDescription description, bool local) {
    if (!_webrtc) throw RtcError("the peer connection is closed");
    GstWebRTCSDPType type;
    if (description.type == "offer") type = GST_WEBRTC_SDP_TYPE_OFFER;
    else if (description.type == "answer") type = GST_WEBRTC_SDP_TYPE_ANSWER;
    else throw RtcError("unknown description type");
    if (description.sdp.size() > kMaxSdpBytes) throw RtcError("the description is too large");
    if (description.sdp.find("\nm=") == std::string::npos && description.sdp.rfind("m=", 0) != 0)
      throw RtcError("the description has no media");
    // SDP requires the version line first, so a text with media lines but another beginning is
    // refused.
    if (description.sdp.rfind("v=0", 0) != 0) throw RtcError("the description is not SDP");
    GstSDPMessage* sdp = nullptr;
    gst_sdp_message_new(&sdp);
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(description.sdp.data()),
                                     static_cast<guint>(description.sdp.size()), sdp) != GST_SDP_OK ||
        gst_sdp_message_medias_len(sdp) == 0) {
      gst_sdp_message_free(sdp);
      throw RtcError("the description is not valid SDP");
    }
    // Stored before the signal below, because applying a local description can start candidates
    // flowing and onIceCandidate looks their mids up on an engine thread. A local description
    // replaces the list; a remote one fills it only while it is empty.
    if (local) {
      std::lock_guard lock(_shared->mutex);
      _shared->mids = midsOf(description.sdp);
    } else {
      std::lock_guard lock(_shared->mutex);
      if (_shared->mids.empty()) _shared->mids = midsOf(description.sdp);
      // A remote answer leaves the stored offer alone; addAudio and addVideo read payload numbers
      // from it.
      if (type == GST_WEBRTC_SDP_TYPE_OFFER) _remoteOffer = description.sdp;
    }
    // Takes ownership of the parsed message, so from here freeing the description frees both.
    GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(type, sdp);
    auto* done = new kit::Completer<void>();
    // Copied before emission because the promise deletes `done` when it is finished with it.
    auto waiter = *done;
    auto* promise = gst_promise_new_with_change_func(
        [](GstPromise* p, gpointer data) {
          auto* c = static_cast<kit::Completer<void>*>(data);
          const GstStructure* reply = gst_promise_wait(p) == GST_PROMISE_RESULT_REPLIED ? gst_promise_get_reply(p) : nullptr;
          GError* error = nullptr;
          // An accepted description has no "error" field, so a plain reply completes the waiter
          // and a refusal carries the engine's message.
          if (reply && gst_structure_has_field(reply, "error")) gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
          if (error) {
            c->fail(std::make_exception_ptr(RtcError(std::string("the description was refused: ") + error->message)));
            g_error_free(error);
          } else {
            c->complete();
          }
        },
        done, [](gpointer data) { delete static_cast<kit::Completer<void>*>(data); });
    g_signal_emit_by_name(_webrtc, signal, desc, promise);
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(desc);
    co_await waiter.wait();
  }

  // A chosen device that is missing does not fail the call: the configured source description is
  // used in its place.
  GstElement* sourceOf(const std::string& deviceId, const char* deviceClass, const std::string& description) {
    if (GstElement* device = deviceElement(deviceId, deviceClass)) return device;
    return binOf(description);
  }

  // Expects a bin with a "src" pad carrying RTP, and hands it to the pipeline. Adding comes before
  // linking because linked elements must share a parent.
  void linkToWebrtc(GstElement* bin) {
    gst_bin_add(GST_BIN(_pipeline), bin);
    GstPad* src = gst_element_get_static_pad(bin, "src");
    // Requesting a sink pad is what gives the track its place in the connection; webrtcbin picks
    // the number.
    GstPad* sink = gst_element_request_pad_simple(_webrtc, "sink_%u");
    const bool linked = src && sink && gst_pad_link(src, sink) == GST_PAD_LINK_OK;
    // Added after a remote offer, the track takes over the transceiver that offer made, which
    // must then send as well as receive.
    if (linked && g_object_class_find_property(G_OBJECT_GET_CLASS(sink), "transceiver")) {
      GstWebRTCRTPTransceiver* transceiver = nullptr;
      g_object_get(sink, "transceiver", &transceiver, nullptr);
      if (transceiver) {
        g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV, nullptr);
        gst_object_unref(transceiver);
      }
    }
    if (src) gst_object_unref(src);
    if (sink) gst_object_unref(sink);
    if (!linked) throw RtcError("a local track could not join the peer connection");
    // The pipeline is already playing while the new bin is still stopped. It is started after the
    // link is made, so the source has somewhere to push its first buffer.
    gst_element_sync_state_with_parent(bin);
  }

  void addAudio() {
    GstElement* source = sourceOf(_config.audioInputId, "Audio/Source", _config.audioSource);
    // With an offer that maps Opus to 109, both the payloader and the caps use 109; without one
    // they use 111.
    const std::string pt = std::to_string(payloadFor(_remoteOffer, "opus", kOpusPayload));
    // The closing capsfilter states media, codec and payload number, from which webrtcbin can
    // describe the track before a buffer has passed.
    GstElement* chain = binOf(
        "audioconvert ! audioresample ! volume name=mic ! audioconvert ! opusenc ! rtpopuspay pt=" + pt +
        " ! queue ! capsfilter caps=\"application/x-rtp,media=audio,encoding-name=OPUS,payload=" + pt + "\"");
    GstElement* bin = gst_bin_new(nullptr);
    gst_bin_add_many(GST_BIN(bin), source, chain, nullptr);
    if (!gst_element_link(source, chain)) {
      // Source and chain already belong to the bin, so this single unref releases the three of
      // them.
      gst_object_unref(bin);
      throw RtcError("the microphone could not be linked");
    }
    GstPad* inner = gst_element_get_static_pad(chain, "src");
    // Links do not cross bin borders, so the chain's source pad is exposed on the outer bin for
    // linkToWebrtc.
    gst_element_add_pad(bin, gst_ghost_pad_new("src", inner));
    gst_object_unref(inner);
    _micVolume = gst_bin_get_by_name(GST_BIN(chain), "mic");
    if (_micVolume) gst_object_unref(_micVolume);  // the bin keeps it
    // Applies a mute asked for before the microphone existed.
    setMicrophoneMuted(_micMuted);
    linkToWebrtc(bin);
  }

  void addVideo() {
    GstElement* source = sourceOf(_config.videoInputId, "Video/Source", _config.videoSource);
    const std::string pt = std::to_string(payloadFor(_remoteOffer, "VP8", kVp8Payload));
    const std::string caps = "video/x-raw,width=" + std::to_string(_config.videoWidth) +
                             ",height=" + std::to_string(_config.videoHeight) +
                             ",framerate=" + std::to_string(_config.videoFrameRate) + "/1";
    // The tee splits the scaled picture in two. One branch passes the valve to the VP8 encoder;
    // the other feeds the preview through a leaky queue of 2 buffers and an appsink that keeps 1,
    // both discarding old frames, so a slow preview does not hold the encoder back.
    GstElement* chain = binOf(
        "videoconvert ! videoscale ! videorate ! " + caps + " ! tee name=t "
        "t. ! queue ! valve name=valve ! videoconvert ! vp8enc deadline=1 cpu-used=8 keyframe-max-dist=60 "
        "error-resilient=partitions ! rtpvp8pay pt=" + pt +
        " ! queue ! capsfilter caps=\"application/x-rtp,media=video,encoding-name=VP8,payload=" + pt + "\" "
        "t. ! queue leaky=downstream max-size-buffers=2 ! videoconvert ! video/x-raw,format=RGB ! "
        "appsink name=preview emit-signals=true max-buffers=1 drop=true sync=false");
    GstElement* bin = gst_bin_new(nullptr);
    gst_bin_add_many(GST_BIN(bin), source, chain, nullptr);
    if (!gst_element_link(source, chain)) {
      gst_object_unref(bin);
      throw RtcError("the camera could not be linked");
    }
    // The chain's only free source pad is the encoder branch's.
    GstPad* inner = gst_element_get_static_pad(chain, "src");
    gst_element_add_pad(bin, gst_ghost_pad_new("src", inner));
    gst_object_unref(inner);
    _videoValve = gst_bin_get_by_name(GST_BIN(chain), "valve");
    // The lookup returned a new reference. It is dropped here, and the pointer stays usable while
    // the pipeline holds the valve.
    if (_videoValve) gst_object_unref(_videoValve);
    if (GstElement* preview = gst_bin_get_by_name(GST_BIN(chain), "preview")) {
      // Not listed in _handlers, whose ids belong to _webrtc. Stopping the pipeline ends these
      // calls.
      connectWeak(preview, "new-sample", G_CALLBACK(&onLocalSample), _shared);
      gst_object_unref(preview);
    }
    setVideoMuted(_videoMuted);
    linkToWebrtc(bin);
  }

  // --- engine threads ---

  static void onIceCandidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
    auto self = lockWeak(data);
    if (!self) return;
    Shared* shared = self.get();
    std::string line = candidate ? candidate : "";
    std::string mid;
    {
      std::lock_guard lock(shared->mutex);
      if (mline < shared->mids.size()) mid = shared->mids[mline];
    }
    Shared::post(self, [c = IceCandidate{line, mid, static_cast<int>(mline)}](Shared& s) {
      if (s.events.iceCandidate) s.events.iceCandidate(c);
    });
  }

  static void onGathering(GstElement* webrtc, GParamSpec*, gpointer data) {
    GstWebRTCICEGatheringState state;
    g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
    // Intermediate gathering states are ignored; the owner hears of completion alone.
    if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
    if (auto self = lockWeak(data))
      Shared::post(self, [](Shared& s) {
        if (s.events.iceGatheringComplete) s.events.iceGatheringComplete();
      });
  }

  // A notify signal carries no value, so the state is read here on the engine thread and sent by
  // value. The owner then receives the state as read at this moment, not the one current when the
  // step runs. The next two callbacks work the same way.
  static void onIceState(GstElement* webrtc, GParamSpec*, gpointer data) {
    GstWebRTCICEConnectionState state;
    g_object_get(webrtc, "ice-connection-state", &state, nullptr);
    if (auto self = lockWeak(data))
      Shared::post(self, [st = iceStateOf(state)](Shared& s) {
        if (s.events.iceConnectionState) s.events.iceConnectionState(st);
      });
  }

  static void onConnState(GstElement* webrtc, GParamSpec*, gpointer data) {
    GstWebRTCPeerConnectionState state;
    g_object_get(webrtc, "connection-state", &state, nullptr);
    if (auto self = lockWeak(data))
      Shared::post(self, [st = connectionStateOf(state)](Shared& s) {
        if (s.events.connectionState) s.events.connectionState(st);
      });
  }

  static void onSignaling(GstElement* webrtc, GParamSpec*, gpointer data) {
    GstWebRTCSignalingState state;
    g_object_get(webrtc, "signaling-state", &state, nullptr);
    if (auto self = lockWeak(data))
      Shared::post(self, [st = signalingStateOf(state)](Shared& s) {
        if (s.events.signalingState) s.events.signalingState(st);
      });
  }

  static void onWebrtcPad(GstElement*, GstPad* pad, gpointer data) {
    auto self = lockWeak(data);
    // The signal also fires for the sink pads that linkToWebrtc requests; only source pads carry
    // incoming media.
    if (!self || GST_PAD_DIRECTION(pad) != GST_PAD_SRC || self->closed) return;
    Shared* shared = self.get();
    GstElement* pipeline = nullptr;
    {
      std::lock_guard lock(shared->mutex);
      pipeline = shared->pipeline;
    }
    if (!pipeline) return;
    GstElement* decode = gst_element_factory_make("decodebin", nullptr);
    // Connected before the decoder starts, so a pad it creates right away is not missed.
    connectWeak(decode, "pad-added", G_CALLBACK(&onDecodedPad), self);
    gst_bin_add(GST_BIN(pipeline), decode);
    // The decoder joins a playing pipeline and must reach its state before the pad is linked and
    // data arrives.
    gst_element_sync_state_with_parent(decode);
    GstPad* sink = gst_element_get_static_pad(decode, "sink");
    gst_pad_link(pad, sink);
    gst_object_unref(sink);
  }

  // Second stage of an incoming track: the decoded pad gets a playback bin or a frame bin
  // according to its media type.
  static void onDecodedPad(GstElement*, GstPad* pad, gpointer data) {
    auto self = lockWeak(data);
    if (!self || self->closed) return;
    Shared* shared = self.get();
    GstCaps* caps = gst_pad_get_current_caps(pad);
    // The pad may not have negotiated yet; the caps it could produce then still tell audio from
    // video.
    if (!caps) caps = gst_pad_query_caps(pad, nullptr);
    const std::string name = gst_structure_get_name(gst_caps_get_structure(caps, 0));
    gst_caps_unref(caps);
    GstElement* pipeline = nullptr;
    std::string sinkDescription;
    {
      std::lock_guard lock(shared->mutex);
      pipeline = shared->pipeline;
      sinkDescription = shared->audioSink;
    }
    if (!pipeline) return;
    GstElement* bin = nullptr;
    MediaKind kind;
    try {
      if (name.rfind("audio", 0) == 0) {
        kind = MediaKind::Audio;
        // The fixed format ahead of "tap" is what onRemoteAudio relies on: 16-bit samples, one
        // channel, 48000 per second. Conversion for the actual sink comes after it.
        bin = binOf("queue ! audioconvert ! audioresample ! audio/x-raw,format=S16LE,channels=1,rate=48000 ! "
                    "identity name=tap ! audioconvert ! " + sinkDescription);
        GstElement* tap = gst_bin_get_by_name(GST_BIN(bin), "tap");
        GstPad* tapPad = gst_element_get_static_pad(tap, "src");
        // The probe looks at buffers on their way to playback without changing the chain, and owns
        // its weak pointer like the signal handlers do.
        gst_pad_add_probe(tapPad, GST_PAD_PROBE_TYPE_BUFFER, &onRemoteAudio, new Weak(self),
                          [](gpointer p) { delete static_cast<Weak*>(p); });
        gst_object_unref(tapPad);
        gst_object_unref(tap);
      } else if (name.rfind("video", 0) == 0) {
        kind = MediaKind::Video;
        bin = binOf("queue leaky=downstream max-size-buffers=2 ! videoconvert ! video/x-raw,format=RGB ! "
                    "appsink name=remote emit-signals=true max-buffers=1 drop=true sync=false");
        GstElement* sink = gst_bin_get_by_name(GST_BIN(bin), "remote");
        connectWeak(sink, "new-sample", G_CALLBACK(&onRemoteSample), self);
        gst_object_unref(sink);
      } else {
        // Other media types stay unlinked and are not announced.
        return;
      }
    } catch (const RtcError&) {
      // binOf throws when a description, such as the configured audio sink, does not parse. The
      // exception must not travel through GStreamer's C frames, so the track is left out.
      return;
    }
    gst_bin_add(GST_BIN(pipeline), bin);
    gst_element_sync_state_with_parent(bin);
    GstPad* sink = gst_element_get_static_pad(bin, "sink");
    gst_pad_link(pad, sink);
    gst_object_unref(sink);
    // Posted after the track has been linked, so the owner hears of tracks that have an output.
    Shared::post(self, [kind](Shared& s) {
        if (s.events.remoteTrack) s.events.remoteTrack(kind);
      });
  }

  static GstPadProbeReturn onRemoteAudio(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto self = lockWeak(data);
    if (!self) return GST_PAD_PROBE_OK;
    Shared* shared = self.get();
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    // Held during the tap itself, which is why setRemoteAudioTap and close() can rely on the old
    // tap being finished once they have replaced it.
    std::lock_guard lock(shared->mutex);
    if (!shared->tap || !buffer) return GST_PAD_PROBE_OK;
    GstMapInfo map;
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      // Two bytes make a mono sample, so 10 ms of sound is 960 bytes and 480 samples. The data is
      // valid during the call only.
      shared->tap(reinterpret_cast<const std::int16_t*>(map.data), map.size / 2, 48000);
      gst_buffer_unmap(buffer, &map);
    }
    return GST_PAD_PROBE_OK;
  }

  // Turns a new sample into the latest frame of its side. The result is GST_FLOW_OK even when a
  // frame is skipped, because another value would tell the engine to stop the stream.
  static GstFlowReturn takeFrame(GstAppSink* sink, gpointer data, bool local) {
    auto self = lockWeak(data);
    if (!self) return GST_FLOW_OK;
    Shared* shared = self.get();
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample) return GST_FLOW_OK;
    VideoFrame frame;
    // The pixels are copied out, so the sample can be released before the frame is delivered.
    frame.pixels = packedRgb(sample, frame.width, frame.height);
    frame.stride = frame.width * 3;
    gst_sample_unref(sample);
    if (!frame.pixels) return GST_FLOW_OK;
    bool post = false;
    {
      std::lock_guard lock(shared->mutex);
      (local ? shared->localFrame : shared->remoteFrame) = frame;
      // The newest frame replaces the waiting one, and a step is posted only if none is pending.
      // Three frames arriving before the main context runs give one step, which delivers the
      // third.
      bool& posted = local ? shared->localFramePosted : shared->remoteFramePosted;
      post = !posted;
      posted = true;
    }
    // One delivery at a time: a slow main context sees the newest frame, never a queue of them.
    if (post)
        Shared::post(self, [local](Shared& s) {
          std::optional<VideoFrame> f;
          {
            std::lock_guard lock(s.mutex);
            // Taking the frame and lowering the flag happen under one lock. A frame that arrives
            // just afterwards finds the flag down and posts its own step, so it is not stranded.
            f = std::exchange(local ? s.localFrame : s.remoteFrame, std::nullopt);
            (local ? s.localFramePosted : s.remoteFramePosted) = false;
          }
          auto& handler = local ? s.events.localVideoFrame : s.events.remoteVideoFrame;
          // Called without the lock, so the handler may use the connection and the engine threads
          // are not held up by drawing.
          if (f && handler) handler(*f);
        });
    return GST_FLOW_OK;
  }
  static GstFlowReturn onLocalSample(GstAppSink* sink, gpointer data) { return takeFrame(sink, data, true); }
  static GstFlowReturn onRemoteSample(GstAppSink* sink, gpointer data) { return takeFrame(sink, data, false); }

  static GstBusSyncReply onBusMessage(GstBus*, GstMessage* message, gpointer data) {
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
      GError* error = nullptr;
      gst_message_parse_error(message, &error, nullptr);
      std::string text = error ? error->message : "media error";
      if (error) g_error_free(error);
      if (auto self = lockWeak(data))
        Shared::post(self, [text](Shared& s) {
          if (s.events.mediaError) s.events.mediaError(text);
        });
    }
    // The messages are consumed here because nothing reads the bus; left on it, they would pile
    // up.
    return GST_BUS_DROP;
  }

 private:
  MediaConfig _config;
  // Outlives this object while posted steps still hold it.
  std::shared_ptr<Shared> _shared;
  GstElement* _pipeline = nullptr;
  GstElement* _webrtc = nullptr;
  // Borrowed from the pipeline; null until the matching track is added and again after close().
  GstElement* _micVolume = nullptr;
  GstElement* _videoValve = nullptr;
  std::vector<gulong> _handlers;
  // Text of the latest remote offer, empty when this side made the offer.
  std::string _remoteOffer;
  bool _micMuted = false;
  bool _videoMuted = false;
};

class GstFactory final : public PeerConnectionFactory {
 public:
  explicit GstFactory(MediaConfig config) : _config(std::move(config)) {}
  std::unique_ptr<PeerConnection> create(const std::vector<IceServer>& iceServers) override {
    // Must precede the connection's constructor, which creates GStreamer elements straight away.
    ensureGstreamer();
    return std::make_unique<GstPeerConnection>(_config, iceServers);
  }

 private:
  MediaConfig _config;
};

}  // namespace

std::unique_ptr<PeerConnectionFactory> makePeerConnectionFactory(MediaConfig config) {
  return std::make_unique<GstFactory>(std::move(config));
}

std::string engineIceUrl(const std::string& url, const std::string& username, const std::string& credential) {
  const auto colon = url.find(':');
  if (colon == std::string::npos) return {};
  const std::string scheme = url.substr(0, colon);
  std::string rest = url.substr(colon + 1);
  if (rest.rfind("//", 0) == 0) rest = rest.substr(2);
  if (rest.empty() || rest[0] == '?' || rest[0] == ':') return {};
  // These characters would change how the assembled URL splits: an '@' in the host part, for
  // instance, would move the end of the credentials.
  for (char c : rest)
    if (c <= ' ' || c == '@' || c == '/' || c == '#' || c == 127) return {};
  if (scheme == "stun") return "stun://" + rest.substr(0, rest.find('?'));
  if (scheme == "turn" || scheme == "turns")
    return scheme + "://" + percentEncoded(username) + ":" + percentEncoded(credential) + "@" + rest;
  return {};
}

// Lists the microphones, speakers and cameras present now. The list is empty when the monitor does
// not start.
std::vector<MediaDeviceInfo> enumerateMediaDevices() {
  ensureGstreamer();
  std::vector<MediaDeviceInfo> out;
  GstDeviceMonitor* monitor = gst_device_monitor_new();
  gst_device_monitor_add_filter(monitor, "Audio/Source", nullptr);
  gst_device_monitor_add_filter(monitor, "Audio/Sink", nullptr);
  gst_device_monitor_add_filter(monitor, "Video/Source", nullptr);
  if (gst_device_monitor_start(monitor)) {
    GList* devices = gst_device_monitor_get_devices(monitor);
    for (GList* l = devices; l; l = l->next) {
      GstDevice* device = GST_DEVICE(l->data);
      MediaDeviceInfo info;
      gchar* name = gst_object_get_name(GST_OBJECT(device));
      gchar* label = gst_device_get_display_name(device);
      // The object name serves as id because deviceElement later searches by it; a device without
      // a display name shows its id as label.
      info.id = name ? name : "";
      info.label = label ? label : info.id;
      g_free(name);
      g_free(label);
      // The first matching class decides, so a device belonging to several is listed once.
      if (gst_device_has_classes(device, "Audio/Source")) info.kind = "audioinput";
      else if (gst_device_has_classes(device, "Audio/Sink")) info.kind = "audiooutput";
      else if (gst_device_has_classes(device, "Video/Source")) info.kind = "videoinput";
      if (!info.kind.empty()) out.push_back(std::move(info));
    }
    g_list_free_full(devices, gst_object_unref);
    gst_device_monitor_stop(monitor);
  }
  gst_object_unref(monitor);
  return out;
}

}  // namespace brelo::rtc
