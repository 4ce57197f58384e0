#pragma once

// Our own declarations of the CLAP 1.x binary interface: the published record layouts
// (natural alignment, plain C function pointers), identifiers and constants. Only what this
// host uses; the layouts are checked below against the sizes the interface gives them.

#include <cstddef>
#include <cstdint>

namespace qx::clap {

struct Version {
  uint32_t major, minor, revision;
};
// The version this host implements; a plug-in of any 1.x version is hosted.
inline constexpr Version kHostVersion{1, 2, 0};
inline bool Compatible(const Version& v) { return v.major >= 1; }

using Id = uint32_t;
inline constexpr Id kInvalidId = UINT32_MAX;
inline constexpr size_t kNameSize = 256;
inline constexpr size_t kPathSize = 1024;
inline constexpr int64_t kBeatTimeFactor = int64_t{1} << 31;
inline constexpr int64_t kSecTimeFactor = int64_t{1} << 31;

struct Host;
struct Plugin;

struct PluginDescriptor {
  Version clap_version;
  const char* id;
  const char* name;
  const char* vendor;
  const char* url;
  const char* manual_url;
  const char* support_url;
  const char* version;
  const char* description;
  const char* const* features;  // ends with a null pointer
};

// ---- events ----

struct EventHeader {
  uint32_t size;  // of the whole event
  uint32_t time;  // frame within the block
  uint16_t space_id;
  uint16_t type;
  uint32_t flags;
};
inline constexpr uint16_t kCoreEventSpace = 0;
enum : uint32_t { kEventIsLive = 1 << 0, kEventDontRecord = 1 << 1 };
enum : uint16_t {
  kEventNoteOn = 0,
  kEventNoteOff = 1,
  kEventNoteChoke = 2,
  kEventNoteEnd = 3,
  kEventNoteExpression = 4,
  kEventParamValue = 5,
  kEventParamMod = 6,
  kEventParamGestureBegin = 7,
  kEventParamGestureEnd = 8,
  kEventTransport = 9,
  kEventMidi = 10,
  kEventMidiSysex = 11,
  kEventMidi2 = 12,
};

struct EventParamValue {
  EventHeader header;
  Id param_id;
  void* cookie;
  int32_t note_id;
  int16_t port_index, channel, key;
  double value;
};

struct EventParamGesture {
  EventHeader header;
  Id param_id;
};

enum : uint32_t {
  kTransportHasTempo = 1 << 0,
  kTransportHasBeatsTimeline = 1 << 1,
  kTransportHasSecondsTimeline = 1 << 2,
  kTransportHasTimeSignature = 1 << 3,
  kTransportIsPlaying = 1 << 4,
};

struct EventTransport {
  EventHeader header;
  uint32_t flags;
  int64_t song_pos_beats;    // beats x kBeatTimeFactor
  int64_t song_pos_seconds;  // seconds x kSecTimeFactor
  double tempo;
  double tempo_inc;
  int64_t loop_start_beats, loop_end_beats;
  int64_t loop_start_seconds, loop_end_seconds;
  int64_t bar_start;
  int32_t bar_number;
  uint16_t tsig_num, tsig_denom;
};

struct InputEvents {
  void* ctx;
  uint32_t (*size)(const InputEvents* list);
  const EventHeader* (*get)(const InputEvents* list, uint32_t index);
};

struct OutputEvents {
  void* ctx;
  bool (*try_push)(const OutputEvents* list, const EventHeader* event);
};

// ---- processing ----

struct AudioBuffer {
  float** data32;
  double** data64;
  uint32_t channel_count;
  uint32_t latency;
  uint64_t constant_mask;
};

enum : int32_t {
  kProcessError = 0,
  kProcessContinue = 1,
  kProcessContinueIfNotQuiet = 2,
  kProcessTail = 3,
  kProcessSleep = 4,
};

struct Process {
  int64_t steady_time;
  uint32_t frames_count;
  const EventTransport* transport;
  const AudioBuffer* audio_inputs;
  AudioBuffer* audio_outputs;
  uint32_t audio_inputs_count;
  uint32_t audio_outputs_count;
  const InputEvents* in_events;
  const OutputEvents* out_events;
};

// ---- the host, the plug-in, the entry ----

struct Host {
  Version clap_version;
  void* host_data;
  const char* name;
  const char* vendor;
  const char* url;
  const char* version;
  const void* (*get_extension)(const Host* host, const char* extension_id);
  void (*request_restart)(const Host* host);
  void (*request_process)(const Host* host);
  void (*request_callback)(const Host* host);
};

struct Plugin {
  const PluginDescriptor* desc;
  void* plugin_data;
  bool (*init)(const Plugin* plugin);
  void (*destroy)(const Plugin* plugin);
  bool (*activate)(const Plugin* plugin, double sample_rate, uint32_t min_frames, uint32_t max_frames);
  void (*deactivate)(const Plugin* plugin);
  bool (*start_processing)(const Plugin* plugin);
  void (*stop_processing)(const Plugin* plugin);
  void (*reset)(const Plugin* plugin);
  int32_t (*process)(const Plugin* plugin, const Process* process);
  const void* (*get_extension)(const Plugin* plugin, const char* id);
  void (*on_main_thread)(const Plugin* plugin);
};

inline constexpr const char kPluginFactoryId[] = "clap.plugin-factory";
struct PluginFactory {
  uint32_t (*get_plugin_count)(const PluginFactory* factory);
  const PluginDescriptor* (*get_plugin_descriptor)(const PluginFactory* factory, uint32_t index);
  const Plugin* (*create_plugin)(const PluginFactory* factory, const Host* host, const char* plugin_id);
};

// The symbol a .clap file exports.
inline constexpr const char kEntrySymbol[] = "clap_entry";
struct PluginEntry {
  Version clap_version;
  bool (*init)(const char* plugin_path);
  void (*deinit)();
  const void* (*get_factory)(const char* factory_id);
};

// Features a descriptor lists.
inline constexpr const char kFeatureInstrument[] = "instrument";
inline constexpr const char kFeatureAudioEffect[] = "audio-effect";
inline constexpr const char kFeatureNoteEffect[] = "note-effect";
inline constexpr const char kFeatureAnalyzer[] = "analyzer";

// ---- extensions ----

inline constexpr const char kExtAudioPorts[] = "clap.audio-ports";
inline constexpr const char kPortMono[] = "mono";
inline constexpr const char kPortStereo[] = "stereo";
enum : uint32_t { kAudioPortIsMain = 1 << 0 };
struct AudioPortInfo {
  Id id;
  char name[kNameSize];
  uint32_t flags;
  uint32_t channel_count;
  const char* port_type;
  Id in_place_pair;
};
struct PluginAudioPorts {
  uint32_t (*count)(const Plugin* plugin, bool is_input);
  bool (*get)(const Plugin* plugin, uint32_t index, bool is_input, AudioPortInfo* info);
};
struct HostAudioPorts {
  bool (*is_rescan_flag_supported)(const Host* host, uint32_t flag);
  void (*rescan)(const Host* host, uint32_t flags);
};

inline constexpr const char kExtAudioPortsConfig[] = "clap.audio-ports-config";
struct AudioPortsConfig {
  Id id;
  char name[kNameSize];
  uint32_t input_port_count;
  uint32_t output_port_count;
  bool has_main_input;
  uint32_t main_input_channel_count;
  const char* main_input_port_type;
  bool has_main_output;
  uint32_t main_output_channel_count;
  const char* main_output_port_type;
};
struct PluginAudioPortsConfig {
  uint32_t (*count)(const Plugin* plugin);
  bool (*get)(const Plugin* plugin, uint32_t index, AudioPortsConfig* config);
  bool (*select)(const Plugin* plugin, Id config_id);
};
struct HostAudioPortsConfig {
  void (*rescan)(const Host* host);
};

inline constexpr const char kExtParams[] = "clap.params";
enum : uint32_t {
  kParamIsStepped = 1 << 0,
  kParamIsPeriodic = 1 << 1,
  kParamIsHidden = 1 << 2,
  kParamIsReadonly = 1 << 3,
  kParamIsBypass = 1 << 4,
  kParamIsAutomatable = 1 << 5,
  kParamIsEnum = 1 << 16,
};
struct ParamInfo {
  Id id;
  uint32_t flags;
  void* cookie;
  char name[kNameSize];
  char module[kPathSize];
  double min_value, max_value, default_value;
};
struct PluginParams {
  uint32_t (*count)(const Plugin* plugin);
  bool (*get_info)(const Plugin* plugin, uint32_t param_index, ParamInfo* info);
  bool (*get_value)(const Plugin* plugin, Id param_id, double* value);
  bool (*value_to_text)(const Plugin* plugin, Id param_id, double value, char* out, uint32_t capacity);
  bool (*text_to_value)(const Plugin* plugin, Id param_id, const char* text, double* value);
  void (*flush)(const Plugin* plugin, const InputEvents* in, const OutputEvents* out);
};
enum : uint32_t { kParamRescanValues = 1 << 0, kParamRescanText = 1 << 1, kParamRescanInfo = 1 << 2, kParamRescanAll = 1 << 3 };
struct HostParams {
  void (*rescan)(const Host* host, uint32_t flags);
  void (*clear)(const Host* host, Id param_id, uint32_t flags);
  void (*request_flush)(const Host* host);
};

inline constexpr const char kExtLatency[] = "clap.latency";
struct PluginLatency {
  uint32_t (*get)(const Plugin* plugin);
};
struct HostLatency {
  void (*changed)(const Host* host);
};

inline constexpr const char kExtTail[] = "clap.tail";
struct PluginTail {
  uint32_t (*get)(const Plugin* plugin);
};
struct HostTail {
  void (*changed)(const Host* host);
};

inline constexpr const char kExtRender[] = "clap.render";
enum : int32_t { kRenderRealtime = 0, kRenderOffline = 1 };
struct PluginRender {
  bool (*has_hard_realtime_requirement)(const Plugin* plugin);
  bool (*set)(const Plugin* plugin, int32_t mode);
};

struct IStream {
  void* ctx;
  int64_t (*read)(const IStream* stream, void* buffer, uint64_t size);
};
struct OStream {
  void* ctx;
  int64_t (*write)(const OStream* stream, const void* buffer, uint64_t size);
};
inline constexpr const char kExtState[] = "clap.state";
struct PluginState {
  bool (*save)(const Plugin* plugin, const OStream* stream);
  bool (*load)(const Plugin* plugin, const IStream* stream);
};
struct HostState {
  void (*mark_dirty)(const Host* host);
};

inline constexpr const char kExtThreadCheck[] = "clap.thread-check";
struct HostThreadCheck {
  bool (*is_main_thread)(const Host* host);
  bool (*is_audio_thread)(const Host* host);
};

inline constexpr const char kExtLog[] = "clap.log";
enum : int32_t {
  kLogDebug = 0,
  kLogInfo = 1,
  kLogWarning = 2,
  kLogError = 3,
  kLogFatal = 4,
  kLogHostMisbehaving = 5,
  kLogPluginMisbehaving = 6,
};
struct HostLog {
  void (*log)(const Host* host, int32_t severity, const char* message);
};

inline constexpr const char kExtTimerSupport[] = "clap.timer-support";
struct PluginTimerSupport {
  void (*on_timer)(const Plugin* plugin, Id timer_id);
};
struct HostTimerSupport {
  bool (*register_timer)(const Host* host, uint32_t period_ms, Id* timer_id);
  bool (*unregister_timer)(const Host* host, Id timer_id);
};

inline constexpr const char kExtPosixFdSupport[] = "clap.posix-fd-support";
enum : uint32_t { kFdRead = 1 << 0, kFdWrite = 1 << 1, kFdError = 1 << 2 };
struct PluginPosixFdSupport {
  void (*on_fd)(const Plugin* plugin, int fd, uint32_t flags);
};
struct HostPosixFdSupport {
  bool (*register_fd)(const Host* host, int fd, uint32_t flags);
  bool (*modify_fd)(const Host* host, int fd, uint32_t flags);
  bool (*unregister_fd)(const Host* host, int fd);
};

inline constexpr const char kExtGui[] = "clap.gui";
inline constexpr const char kWindowApiX11[] = "x11";
struct Window {
  const char* api;
  union {
    void* cocoa;
    unsigned long x11;
    void* win32;
    void* ptr;
  };
};
struct GuiResizeHints {
  bool can_resize_horizontally;
  bool can_resize_vertically;
  bool preserve_aspect_ratio;
  uint32_t aspect_ratio_width;
  uint32_t aspect_ratio_height;
};
struct PluginGui {
  bool (*is_api_supported)(const Plugin* plugin, const char* api, bool is_floating);
  bool (*get_preferred_api)(const Plugin* plugin, const char** api, bool* is_floating);
  bool (*create)(const Plugin* plugin, const char* api, bool is_floating);
  void (*destroy)(const Plugin* plugin);
  bool (*set_scale)(const Plugin* plugin, double scale);
  bool (*get_size)(const Plugin* plugin, uint32_t* width, uint32_t* height);
  bool (*can_resize)(const Plugin* plugin);
  bool (*get_resize_hints)(const Plugin* plugin, GuiResizeHints* hints);
  bool (*adjust_size)(const Plugin* plugin, uint32_t* width, uint32_t* height);
  bool (*set_size)(const Plugin* plugin, uint32_t width, uint32_t height);
  bool (*set_parent)(const Plugin* plugin, const Window* window);
  bool (*set_transient)(const Plugin* plugin, const Window* window);
  void (*suggest_title)(const Plugin* plugin, const char* title);
  bool (*show)(const Plugin* plugin);
  bool (*hide)(const Plugin* plugin);
};
struct HostGui {
  void (*resize_hints_changed)(const Host* host);
  bool (*request_resize)(const Host* host, uint32_t width, uint32_t height);
  bool (*request_show)(const Host* host);
  bool (*request_hide)(const Host* host);
  void (*closed)(const Host* host, bool was_destroyed);
};

// The layouts as the interface gives them on x86-64 Linux.
static_assert(sizeof(PluginDescriptor) == 88);
static_assert(sizeof(EventHeader) == 16);
static_assert(sizeof(EventParamValue) == 56 && offsetof(EventParamValue, cookie) == 24 &&
              offsetof(EventParamValue, value) == 48);
static_assert(sizeof(EventParamGesture) == 20);
static_assert(sizeof(EventTransport) == 104 && offsetof(EventTransport, song_pos_beats) == 24 &&
              offsetof(EventTransport, bar_number) == 96 && offsetof(EventTransport, tsig_denom) == 102);
static_assert(sizeof(AudioBuffer) == 32);
static_assert(sizeof(Process) == 64 && offsetof(Process, in_events) == 48);
static_assert(sizeof(Host) == 88 && offsetof(Host, get_extension) == 56);
static_assert(sizeof(Plugin) == 96 && offsetof(Plugin, process) == 72 && offsetof(Plugin, on_main_thread) == 88);
static_assert(sizeof(PluginEntry) == 40);
static_assert(sizeof(AudioPortInfo) == 288 && offsetof(AudioPortInfo, port_type) == 272);
static_assert(sizeof(AudioPortsConfig) == 304 && offsetof(AudioPortsConfig, main_output_port_type) == 296);
static_assert(sizeof(ParamInfo) == 1320 && offsetof(ParamInfo, name) == 16 && offsetof(ParamInfo, min_value) == 1296);
static_assert(sizeof(Window) == 16);
static_assert(sizeof(GuiResizeHints) == 12);
static_assert(sizeof(PluginGui) == 15 * sizeof(void*));

}  // namespace qx::clap
