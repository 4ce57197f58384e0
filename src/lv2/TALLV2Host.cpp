/*
 * Hosts an LV2 plug-in through lilv: Open finds it, reads its ports into FPorts, makes its
 * instances and lists its presets, and Close undoes this in the reverse spirit, editor first. The
 * settings live in FValues, one atomic per port, which parameters, editor writes and states all go
 * through. CaptureState and RestoreState carry settings from old instances to new ones when SetUp
 * must replace them, and serve preset files too. FOutputLock keeps the stream's blocks away while
 * instances are made, changed or released. TLV2Worker runs work the plug-in schedules on a thread
 * of its own and brings the answers back through a ring.
 */
#include "TALLV2Host.h"

#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/parameters/parameters.h>
#include <lv2/presets/presets.h>
#include <lv2/time/time.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "MainThreadExecute.h"
#include "SafeFiles.h"
#include "TFloatGuard.h"
#include "TLV2Catalog.h"
#include "TLV2Instance.h"
#include "TLV2World.h"

namespace fs = std::filesystem;

namespace qx {

using lv2::TLV2World;
using lv2::TNode;

namespace {

// The few units a control port names, as a person reads them beside a value.
std::string UnitSymbol(const std::string& unitUri) {
  static const std::pair<const char*, const char*> known[] = {
      {"db", "dB"}, {"hz", "Hz"}, {"khz", "kHz"}, {"mhz", "MHz"}, {"ms", "ms"}, {"s", "s"},
      {"pc", "%"},  {"bpm", "BPM"}, {"cent", "ct"}, {"semitone12TET", "semi"}, {"degree", "°"},
      {"min", "min"}, {"m", "m"}, {"cm", "cm"}, {"mm", "mm"}, {"frame", "frames"}, {"oct", "oct"}};
  // Keeps what follows the last '#' or '/': a URI ending in "units#db" gives "db", shown as "dB".
  // With neither sign in it, find_last_of gives npos, npos + 1 wraps to 0, and the whole string is
  // compared.
  const std::string name = unitUri.substr(unitUri.find_last_of("#/") + 1);
  for (const auto& [id, symbol] : known) {
    if (name == id) return symbol;
  }
  // An unknown unit becomes the empty string, which ValueText takes to mean that the number stands
  // alone.
  return {};
}

// Four significant digits: 0.123456 gives "0.1235", and 20000 gives "2e+04", because %g turns to
// an exponent once the number has more digits than that before the point.
std::string Number(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%.4g", v);
  return text;
}

// Percent-encodes byte by byte: "/a/My Preset.ttl" ends in "My%20Preset.ttl". The presets' URIs
// are compared with the result as plain text, so a change in what is escaped would stop
// LoadPresetFile from finding a bundle's preset and SavePresetFile from noticing one already
// listed.
std::string FileUri(const std::string& path) {
  std::string out = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || std::strchr("/-_.~", c)) {
      out += static_cast<char>(c);
    } else {
      // Room for the percent sign, two hex digits and the closing zero. Since c is unsigned, a
      // byte above 127 also gives just two digits.
      char esc[4];
      std::snprintf(esc, sizeof esc, "%%%02X", c);
      out += esc;
    }
  }
  return out;
}

// The length is compared first because the subtraction is unsigned and would wrap for an s shorter
// than tail.
bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

// ---- the worker ----

TLV2Worker::TLV2Worker(const LV2_Worker_Interface* iface, LV2_Handle handle)
    : iface_(iface), handle_(handle), work_(kRingBytes), answer_(kRingBytes) {
  // Started in the constructor's body, when the members are initialized, because Serve uses the
  // semaphore, the rings and the buffers at once.
  thread_ = std::thread([this] { Serve(); });
}

TLV2Worker::~TLV2Worker() {
  // The flag is set before the semaphore is released, so the thread that wakes sees it and
  // returns. Requests still in the ring are dropped, while a work call already under way is waited
  // for by the join, so the plug-in's handle must outlive this destructor.
  stop_ = true;
  pending_.release();
  if (thread_.joinable()) thread_.join();
}

LV2_Worker_Status TLV2Worker::Schedule(uint32_t size, const void* data, bool deferred) {
  // A request may take half the ring at most. This also bounds what Serve later copies into work_,
  // which is as large as the whole ring.
  if (size > kRingBytes / 2) return LV2_WORKER_ERR_NO_SPACE;
  if (!deferred) {
    // Outside a run, or rendering: the work is done here and now.
    if (iface_->work) iface_->work(handle_, &TLV2Worker::Respond, this, size, data);
    return LV2_WORKER_SUCCESS;
  }
  // Space is asked for the size and the data together, so that a record goes in whole or not at
  // all. Half a record would make Serve take data bytes for the next size.
  if (requests_.Space() < sizeof size + size) return LV2_WORKER_ERR_NO_SPACE;
  requests_.Write(reinterpret_cast<const uint8_t*>(&size), sizeof size);
  requests_.Write(static_cast<const uint8_t*>(data), size);
  // Released after both writes, once per request: when Serve wakes, the whole record is there to
  // be read.
  pending_.release();
  return LV2_WORKER_SUCCESS;
}

LV2_Worker_Status TLV2Worker::Respond(LV2_Worker_Respond_Handle h, uint32_t size, const void* data) {
  auto* self = static_cast<TLV2Worker*>(h);
  // Answers can come from the worker's thread and, for work done directly in Schedule, from the
  // thread that called it. The lock keeps their size and data from mixing in the ring.
  const std::lock_guard<std::mutex> one(self->answering_);
  if (size > kRingBytes / 2 || self->responses_.Space() < sizeof size + size) return LV2_WORKER_ERR_NO_SPACE;
  self->responses_.Write(reinterpret_cast<const uint8_t*>(&size), sizeof size);
  self->responses_.Write(static_cast<const uint8_t*>(data), size);
  return LV2_WORKER_SUCCESS;
}

void TLV2Worker::Serve() {
  for (;;) {
    // One count stands for one queued request, and the destructor adds one more to wake an idle
    // thread. That last count is why stop_ is looked at before the ring is read.
    pending_.acquire();
    if (stop_) return;
    uint32_t size = 0;
    if (requests_.Read(reinterpret_cast<uint8_t*>(&size), sizeof size) != sizeof size) continue;
    requests_.Read(work_.data(), size);
    if (iface_->work) iface_->work(handle_, &TLV2Worker::Respond, this, size, work_.data());
  }
}

// Hands over the waiting answers in the order Respond stored them. Each is copied into answer_
// first, which gives the plug-in one unbroken block; Respond's limit of half a ring keeps it
// within that buffer. The block is overwritten by the next answer, so the plug-in may use it
// during the call only.
void TLV2Worker::DeliverResponses() {
  uint32_t size = 0;
  while (responses_.Available() >= sizeof size) {
    responses_.Read(reinterpret_cast<uint8_t*>(&size), sizeof size);
    responses_.Read(answer_.data(), size);
    if (iface_->work_response) iface_->work_response(handle_, size, answer_.data());
  }
}

void TLV2Worker::EndRun() {
  if (iface_->end_run) iface_->end_run(handle_);
}

// ---- life cycle ----

TALLV2Host::TALLV2Host(std::string name) : TALVSTBasicHost(std::move(name)), FBlockMessages(kAtomRingBytes) {
  FOutputBufferSize = kBlockSize;
}

// Queues one atom for an atom input; the editor's write callback comes here. False means that
// nothing was queued: a wrong port, a length that does not agree with the atom's own header, or
// too little room.
bool TALLV2Host::SendToPlugin(uint32_t port, const void* atom, uint32_t size) {
  if (port >= FPorts.size() || FPorts[port].kind != TPortKind::AtomIn || size < sizeof(LV2_Atom)) return false;
  LV2_Atom header;
  // Copied out rather than read through a cast, since the caller's buffer is an untyped pointer
  // that need not be aligned for an LV2_Atom.
  std::memcpy(&header, atom, sizeof header);
  // The header is 8 bytes and counts the body alone, so an atom with a body of 20 must come with a
  // size of 28. It then takes 36 bytes in the ring, 8 of them for the port and size written before
  // it. The limit of half the port's capacity leaves room in the port's buffer for more than this
  // one message.
  if (sizeof(LV2_Atom) + header.size != size || size > FPorts[port].capacity / 2 || FToPlugin.Space() < 8 + size) return false;
  const uint32_t record[2] = {port, size};
  FToPlugin.Write(reinterpret_cast<const uint8_t*>(record), sizeof record);
  FToPlugin.Write(static_cast<const uint8_t*>(atom), size);
  return true;
}

TALLV2Host::~TALLV2Host() {
  // Close, at the end of this sequence, checks for the UI thread, so a host is to be destroyed
  // there, as it is opened and closed there.
  DisconnectPins();
  MainThreadCancel(this);
  Close();
}

void TALLV2Host::SetFileName(const std::string& path) {
  QX_UI_THREAD();
  SetProperty(FFileName, path, [this] { FileNameChanged(); });
}

// Only closes. The new file is loaded by the next Open, which reads FileName() afresh; until then
// Opened() is false.
void TALLV2Host::FileNameChanged() { Close(); }

void TALLV2Host::DoEnabledChange() {
  if (!Opened()) return;
  TSLWriteSection out(FOutputLock);
  for (TInstance* in : {FMain.get(), FTwin.get()}) {
    if (!in) continue;
    // Enabled without a rate does nothing here: SetUp activates the instances once it has made
    // them for a rate. FTwin is null unless a mono effect serves two channels, hence the null test
    // in this loop.
    if (Enabled() && FRate > 0) {
      in->Activate();
    } else if (!Enabled()) {
      in->Deactivate();
    }
  }
}

std::vector<TALVSTBasicHost::TPluginChoice> TALLV2Host::PluginsInFile() {
  QX_UI_THREAD();
  std::vector<TPluginChoice> list;
  if (FileName().empty()) return list;
  for (const LilvPlugin* p : TLV2World::Get().PluginsIn(FileName())) {
    list.push_back({lilv_node_as_uri(lilv_plugin_get_uri(p)), TNode(lilv_plugin_get_name(p)).Text()});
  }
  // A bundle of one plug-in is a file of one.
  if (list.size() < 2) list.clear();
  return list;
}

// Opening twice is harmless: the second call returns at once. FOpened is set as the last step, so
// a failure on the way leaves Opened() false. The order matters, as the ports must be known before
// SetUp, whose instances are connected by FPorts and start from FValues.
bool TALLV2Host::Open() {
  QX_UI_THREAD();
  if (Opened()) return true;
  FLoadError.clear();
  FWorld = &TLV2World::Get();
  if (!FUrids) FUrids = std::make_unique<const TLV2BlockUrids>(FWorld->Urids());
  std::string error;
  FPlugin = FWorld->Find(FileName(), PluginId(), error);
  if (!FPlugin) return LoadFailed(error);
  const std::string uri = lilv_node_as_uri(lilv_plugin_get_uri(FPlugin));
  const std::string bundle = TLV2World::PathOf(lilv_plugin_get_bundle_uri(FPlugin));
  const auto described = lv2::DescribeBundle(bundle, uri);
  // A bundle may describe several plug-ins, so the one Find chose is picked out by its URI.
  const auto self = std::find_if(described.begin(), described.end(), [&](const auto& x) { return x.uri == uri; });
  if (self == described.end()) return LoadFailed("The LV2 bundle " + bundle + " does not describe " + uri + ".");
  const lv2::TLV2Description& d = *self;
  // What the data says may be cut short by an error in it: said with the refusal.
  const std::string misread = d.readError.empty() ? "" : " (its data is damaged: " + d.readError + ")";
  if (!d.refusal.empty()) return LoadFailed("The LV2 plug-in " + d.uri + " cannot be hosted: " + d.refusal + misread);
  // Both directions are needed, since the stream goes in and comes out. An instrument with 0
  // inputs and 2 outputs is refused here with "no audio input".
  if (d.inputs == 0 || d.outputs == 0) {
    return LoadFailed("The LV2 plug-in " + d.uri + " is not an effect: it has no audio " +
                      (d.inputs == 0 ? "input" : "output") + misread + ".");
  }
  // Options the plug-in cannot do without must be ones we give.
  {
    const TNode required(lilv_new_uri(FWorld->World(), LV2_OPTIONS__requiredOption));
    LilvNodes* options = lilv_world_find_nodes(FWorld->World(), lilv_plugin_get_uri(FPlugin), required, nullptr);
    std::string missing;
    LILV_FOREACH(nodes, i, options) {
      const std::string o = lilv_node_as_uri(lilv_nodes_get(options, i));
      // These five are the options Instantiate fills in. The two lists must change together, or a
      // plug-in is refused for an option it would get, or accepted without one it requires. The
      // first missing option is the one named in the message.
      if (o != LV2_PARAMETERS__sampleRate && o != LV2_BUF_SIZE__minBlockLength && o != LV2_BUF_SIZE__maxBlockLength &&
          o != LV2_BUF_SIZE__nominalBlockLength && o != LV2_BUF_SIZE__sequenceSize && missing.empty()) {
        missing = o;
      }
    }
    lilv_nodes_free(options);
    if (!missing.empty()) {
      return LoadFailed("The LV2 plug-in " + d.uri + " cannot be hosted: it requires the option " + missing +
                        ", which this host does not give.");
    }
  }
  FUri = d.uri;
  FName = d.name;
  FMaker = d.maker;
  FCategory = d.category;
  if (!ReadPorts()) return false;
  const TNode worker(lilv_new_uri(FWorld->World(), LV2_WORKER__interface));
  // This is what the plug-in's data declares. Instantiate still asks the loaded code for the
  // interface and does without a worker if it gives none.
  FWorkerWanted = lilv_plugin_has_extension_data(FPlugin, worker);
  const TNode defaultState(lilv_new_uri(FWorld->World(), LV2_STATE__loadDefaultState));
  // Remembered for SetUp, which loads the default state for the first instances but not for later
  // ones, as those take over the settings of the ones they replace.
  FDefaultState = lilv_plugin_has_feature(FPlugin, defaultState);
  // Blocks are whole and of one length only for a plug-in that cannot do without it: padded,
  // the last block of a stream changes what a plug-in that works per block gives out before
  // the padding.
  FWholeBlocks = false;
  if (LilvNodes* required = lilv_plugin_get_required_features(FPlugin)) {
    const TNode fixed(lilv_new_uri(FWorld->World(), LV2_BUF_SIZE__fixedBlockLength));
    const TNode pow2(lilv_new_uri(FWorld->World(), LV2_BUF_SIZE__powerOf2BlockLength));
    FWholeBlocks = lilv_nodes_contains(required, fixed) || lilv_nodes_contains(required, pow2);
    lilv_nodes_free(required);
  }
  // The plug-in's own folder for the files it makes, private to this user.
  std::string scratch = (fs::temp_directory_path() / "quillmox-lv2-XXXXXX").string();
  // mkdtemp writes the name it found over the six X in the string's own buffer, so scratch must be
  // a modifiable string, and it is copied to FScratch after the call. The folder is made with
  // access for its owner alone.
  if (!mkdtemp(scratch.data())) return LoadFailed("No folder could be made for the plug-in's files.");
  FScratch = scratch;
  // Instantiated at once, as the other formats load their code on Open: a plug-in that cannot
  // be made fails here, with its reason.
  {
    TSLWriteSection out(FOutputLock);
    // The rate is the last one set up, else the stream's, else 44100: with FRate at 0 and a stream
    // of 48000, the instance is made for 48000. Two channels are assumed, so a mono effect gets
    // its twin at once; Prepare replaces the instances if the real format differs.
    if (!SetUp(FRate > 0 ? FRate : StreamRate() > 0 ? StreamRate() : 44100.0, 2)) {
      ReleaseInstances();
      return false;
    }
  }
  // Presets of the plug-in (its own and the person's), by label.
  FPresets.clear();
  if (LilvNodes* presets = lilv_plugin_get_related(FPlugin, FWorld->Nodes().preset)) {
    LILV_FOREACH(nodes, i, presets) {
      const LilvNode* preset = lilv_nodes_get(presets, i);
      // The preset's label usually stands in a file of its own that the manifest merely points to.
      // Without loading that first, the lookup below would find no label and fall back to the end
      // of the URI: "Warm" for one ending in "#Warm".
      lilv_world_load_resource(FWorld->World(), preset);
      const TNode label(lilv_world_get(FWorld->World(), preset, FWorld->Nodes().label, nullptr));
      const std::string uri = lilv_node_as_uri(preset);
      FPresets.emplace_back(label.Text(uri.substr(uri.find_last_of("#/") + 1)), uri);
    }
    lilv_nodes_free(presets);
  }
  // Ordered by label, then by URI for equal labels. A program's number is its place in this list,
  // as Programs and SelectProgram use it, and -1 means that no program is chosen.
  std::sort(FPresets.begin(), FPresets.end());
  FProgram = -1;
  FOpened = true;
  return true;
}

// Also fit for a host that is not open, as FileNameChanged and the destructor call it without
// asking. FPlugin is merely forgotten, because the lilv world owns it, and a latency port of -1
// makes LatencySamples give 0 again.
void TALLV2Host::Close() {
  QX_UI_THREAD();
  FEditor.Release();  // the UI holds the instance: it goes first
  {
    TSLWriteSection out(FOutputLock);
    FOpened = false;
    ReleaseInstances();
  }
  FPlugin = nullptr;
  FPorts.clear();
  FMainIns.clear();
  FMainOuts.clear();
  FParams.clear();
  FPresets.clear();
  FLatencyPort = -1;
  FRate = 0;
  FChannels = 0;
  FPreparedOnUi = false;
  if (!FScratch.empty()) {
    // The overload with an error code does not throw, so a file that cannot be removed does not
    // stop Close, which also runs in the destructor.
    std::error_code ec;
    fs::remove_all(FScratch, ec);
    FScratch.clear();
  }
}

// To be called with FOutputLock held, as Open, Close and Prepare do, so that no block is using an
// instance while it goes.
void TALLV2Host::ReleaseInstances() {
  FActive = false;
  FTwin.reset();
  FMain.reset();
}

// Fills FPorts so that a port's place in it is its LV2 index. FMainIns, FMainOuts, FParams,
// FValues and the buffers of an instance all rely on this numbering, so the table must not be
// reordered or thinned out.
bool TALLV2Host::ReadPorts() {
  const auto& n = FWorld->Nodes();
  const uint32_t count = lilv_plugin_get_num_ports(FPlugin);
  FPorts.assign(count, {});
  std::vector<float> mins(count), maxs(count), defs(count);
  lilv_plugin_get_port_ranges_float(FPlugin, mins.data(), maxs.data(), defs.data());
  FLatencyPort = lilv_plugin_has_latency(FPlugin) ? static_cast<int32_t>(lilv_plugin_get_latency_port_index(FPlugin)) : -1;
  for (uint32_t i = 0; i < count; ++i) {
    const LilvPort* port = lilv_plugin_get_port_by_index(FPlugin, i);
    TPort& p = FPorts[i];
    p.index = i;
    p.symbol = lilv_node_as_string(lilv_port_get_symbol(FPlugin, port));
    p.name = TNode(lilv_port_get_name(FPlugin, port)).Text(p.symbol);
    const bool input = lilv_port_is_a(FPlugin, port, n.input);
    if (lilv_port_is_a(FPlugin, port, n.audio)) {
      if (!input) {
        p.kind = TPortKind::AudioOut;
        FMainOuts.push_back(i);
      } else if (lilv_port_has_property(FPlugin, port, n.sideChain)) {
        p.kind = TPortKind::SideChainIn;  // fed silence: the stream has no second signal
      } else {
        p.kind = TPortKind::AudioIn;
        FMainIns.push_back(i);
      }
    } else if (lilv_port_is_a(FPlugin, port, n.control) || lilv_port_is_a(FPlugin, port, n.cv)) {
      p.kind = input ? TPortKind::ControlIn : TPortKind::ControlOut;
      // A CV port is handled as a control with one value: the flag makes Instantiate connect it to
      // a whole block of samples filled with that value, as the plug-in reads a signal there.
      p.cv = lilv_port_is_a(FPlugin, port, n.cv);
      // lilv gives NaN for a bound the data does not state. A port without any range becomes 0 to
      // 1 with default 0; one with just a minimum of 5 gets max(1, 5) = 5 as its maximum.
      p.min = std::isnan(mins[i]) ? 0.0f : mins[i];
      p.max = std::isnan(maxs[i]) ? std::max(1.0f, p.min) : maxs[i];
      p.def = std::isnan(defs[i]) ? p.min : defs[i];
      p.toggled = lilv_port_has_property(FPlugin, port, n.toggled);
      p.integer = lilv_port_has_property(FPlugin, port, n.integer);
      p.enumeration = lilv_port_has_property(FPlugin, port, n.enumeration);
      // A logarithmic scale needs a minimum above zero, because the conversions divide by it and
      // take logarithms. A port declared logarithmic from 0 to 1 is therefore treated as linear.
      p.logarithmic = lilv_port_has_property(FPlugin, port, n.logarithmic) && p.min > 0 && p.max > p.min;
      p.sampleRate = lilv_port_has_property(FPlugin, port, n.sampleRate);
      if (LilvNodes* units = lilv_port_get_value(FPlugin, port, n.unit)) {
        if (const LilvNode* u = lilv_nodes_get_first(units); u && lilv_node_is_uri(u)) p.unit = UnitSymbol(lilv_node_as_uri(u));
        lilv_nodes_free(units);
      }
      if (LilvScalePoints* points = lilv_port_get_scale_points(FPlugin, port)) {
        LILV_FOREACH(scale_points, k, points) {
          const LilvScalePoint* sp = lilv_scale_points_get(points, k);
          const LilvNode* value = lilv_scale_point_get_value(sp);
          const LilvNode* label = lilv_scale_point_get_label(sp);
          if (value && (lilv_node_is_float(value) || lilv_node_is_int(value)) && label) {
            p.points.emplace_back(lilv_node_as_float(value), lilv_node_as_string(label));
          }
        }
        lilv_scale_points_free(points);
        // Sorted by value, so that the normalized position, which counts points, rises with the
        // value whatever order the data lists them in.
        std::sort(p.points.begin(), p.points.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
      }
      // An enumeration without usable points would make the conversions compute size() - 1 from
      // zero and index an empty list. It goes on as an ordinary number port.
      if (p.enumeration && p.points.empty()) p.enumeration = false;
    } else if (lilv_port_is_a(FPlugin, port, n.atom)) {
      p.kind = input ? TPortKind::AtomIn : TPortKind::AtomOut;
      p.capacity = kAtomCapacity;
      if (LilvNodes* size = lilv_port_get_value(FPlugin, port, n.minimumSize)) {
        if (const LilvNode* s = lilv_nodes_get_first(size); s && lilv_node_is_int(s)) {
          // The plug-in can raise the buffer above kAtomCapacity but not lower it. What it asks
          // for is held between 0 and 16777216 bytes, so a request for 20000000 counts as 16777216
          // and a negative one as 0.
          p.capacity = std::max<uint32_t>(p.capacity, static_cast<uint32_t>(std::clamp(lilv_node_as_int(s), 0, 1 << 24)));
        }
        lilv_nodes_free(size);
      }
      p.timePosition = input && lilv_port_supports_event(FPlugin, port, n.timePosition);
    }
    // Any other port is optional (Describe refused the plug-in otherwise) and stays unconnected.
  }
  FParams.clear();
  // Inputs come first, then outputs. With a control output at port 1 and a control input at port
  // 2, FParams is {2, 1}: parameter 0 is port 2. Callers give places in this list, not port
  // indices.
  for (const TPortKind kind : {TPortKind::ControlIn, TPortKind::ControlOut}) {
    for (const auto& p : FPorts) {
      if (p.kind == kind) FParams.push_back(p.index);
    }
  }
  // One slot per port, whatever its kind, so that the port index can be used directly. A plain
  // array is used because atomics cannot be copied or moved, which a growing vector would need.
  FValues = std::make_unique<std::atomic<float>[]>(count);
  for (uint32_t i = 0; i < count; ++i) FValues[i] = FPorts[i].kind == TPortKind::ControlIn ? FPorts[i].def : 0.0f;
  return true;
}

// Makes one instance, connected but not yet activated, or returns null after reporting the reason
// through LoadFailed. The options, features and buffers the plug-in is pointed to are members of
// the heap-allocated TInstance, so their addresses hold when the unique_ptr is moved to FMain or
// FTwin.
std::unique_ptr<TALLV2Host::TInstance> TALLV2Host::Instantiate(double rate) {
  auto in = std::make_unique<TInstance>();
  in->host = this;
  in->urids = &FWorld->Urids();
  auto& urids = FWorld->Urids();
  in->rate = static_cast<float>(rate);
  const LV2_URID intType = urids.Map(LV2_ATOM__Int), floatType = urids.Map(LV2_ATOM__Float);
  in->options[0] = {LV2_OPTIONS_INSTANCE, 0, urids.Map(LV2_PARAMETERS__sampleRate), sizeof(float), floatType, &in->rate};
  in->options[1] = {LV2_OPTIONS_INSTANCE, 0, urids.Map(LV2_BUF_SIZE__minBlockLength), sizeof(int32_t), intType, &in->minBlock};
  in->options[2] = {LV2_OPTIONS_INSTANCE, 0, urids.Map(LV2_BUF_SIZE__maxBlockLength), sizeof(int32_t), intType, &in->maxBlock};
  in->options[3] = {LV2_OPTIONS_INSTANCE, 0, urids.Map(LV2_BUF_SIZE__nominalBlockLength), sizeof(int32_t), intType,
                    &in->nominalBlock};
  in->options[4] = {LV2_OPTIONS_INSTANCE, 0, urids.Map(LV2_BUF_SIZE__sequenceSize), sizeof(int32_t), intType,
                    &in->sequenceSize};
  // The entry of zeros ends the options, as the null pointer pushed below ends the features.
  // Neither list carries a count.
  in->options[5] = {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr};
  in->schedule = {in.get(), &TInstance::ScheduleWork};
  in->log = {in.get(), &TInstance::Printf, &TInstance::VPrintf};
  in->makePath = {in.get(), &TInstance::MakePath};
  in->freePath = {in.get(), &TInstance::FreePath};
  in->fMap = {LV2_URID__map, urids.MapFeature()};
  in->fUnmap = {LV2_URID__unmap, urids.UnmapFeature()};
  in->fOptions = {LV2_OPTIONS__options, in->options};
  in->fSchedule = {LV2_WORKER__schedule, &in->schedule};
  in->fLog = {LV2_LOG__log, &in->log};
  in->fMakePath = {LV2_STATE__makePath, &in->makePath};
  in->fFreePath = {LV2_STATE__freePath, &in->freePath};
  // Blocks are at most kBlockSize frames. A plug-in that requires them fixed (a power of two)
  // gets every block kBlockSize long, the last one of a stream padded; the others get the last
  // one as long as it is, and are not told that blocks are fixed.
  in->fBounded = {LV2_BUF_SIZE__boundedBlockLength, nullptr};
  in->fFixed = {LV2_BUF_SIZE__fixedBlockLength, nullptr};
  in->fPow2 = {LV2_BUF_SIZE__powerOf2BlockLength, nullptr};
  in->fCoarse = {LV2_BUF_SIZE__coarseBlockLength, nullptr};
  in->fLive = {LV2_CORE__isLive, nullptr};
  in->features = {&in->fMap, &in->fUnmap, &in->fOptions, &in->fSchedule, &in->fLog, &in->fMakePath, &in->fFreePath,
                  &in->fBounded, &in->fCoarse, &in->fLive};
  if (FWholeBlocks) {
    in->features.push_back(&in->fFixed);
    in->features.push_back(&in->fPow2);
  }
  in->features.push_back(nullptr);
  {
    TFloatGuard fp;
    in->lilv = lilv_plugin_instantiate(FPlugin, rate, in->features.data());
  }
  if (!in->lilv) {
    // lilv says only that it failed: a library that does not load says why itself.
    const std::string library = TLV2World::PathOf(lilv_plugin_get_library_uri(FPlugin));
    if (void* module = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL)) {
      dlclose(module);
      LoadFailed("The LV2 plug-in " + FUri + " refused to be made (instantiate failed at " +
                 std::to_string(std::lround(rate)) + " Hz).");
    } else {
      const char* why = dlerror();
      LoadFailed("The LV2 plug-in " + FUri + " could not be loaded: " + (why ? why : library));
    }
    return nullptr;
  }
  const size_t count = FPorts.size();
  // The containers get their full size before a port is connected. The plug-in keeps the addresses
  // handed over below, so resizing any of these later would leave it with pointers to freed memory
  // unless the ports were connected again.
  in->controls.assign(count, 0.0f);
  in->audio.resize(count);
  in->atoms.resize(count);
  for (const auto& p : FPorts) {
    void* buffer = nullptr;
    switch (p.kind) {
      case TPortKind::AudioIn:
      case TPortKind::AudioOut:
      case TPortKind::SideChainIn:
        in->audio[p.index].assign(kBlockSize, 0.0f);
        buffer = in->audio[p.index].data();
        break;
      case TPortKind::ControlIn:
      case TPortKind::ControlOut:
        // Starts from the present value, not the default, so a twin or an instance made for a new
        // rate begins with the settings as they stand.
        in->controls[p.index] = FValues[p.index].load();
        buffer = &in->controls[p.index];
        if (p.cv) {
          in->audio[p.index].assign(kBlockSize, in->controls[p.index]);
          buffer = in->audio[p.index].data();
        }
        break;
      case TPortKind::AtomIn:
      case TPortKind::AtomOut:
        // Counted in units of 8 bytes, rounded up: a capacity of 20 gives (20 + 7) / 8 = 3.
        in->atoms[p.index].assign((p.capacity + 7) / 8, 0);
        buffer = in->atoms[p.index].data();
        break;
      case TPortKind::Unused:
        break;
    }
    // An unused port is connected too, to null, which is how LV2 tells a plug-in that an optional
    // port is not in use.
    lilv_instance_connect_port(in->lilv, p.index, buffer);
  }
  if (FWorkerWanted) {
    const auto* iface =
        static_cast<const LV2_Worker_Interface*>(lilv_instance_get_extension_data(in->lilv, LV2_WORKER__interface));
    if (iface) in->worker = std::make_unique<TLV2Worker>(iface, lilv_instance_get_handle(in->lilv));
  }
  return in;
}

// Brings the instances in line with a rate and channel count; the caller holds FOutputLock.
// RestoreState enters that lock again from here, so it must remain one its holder can enter twice.
// On failure both instances are gone, and the missing FMain makes the next call build new ones.
bool TALLV2Host::SetUp(double rate, unsigned channels) {
  const bool twin = MonoEffect() && channels >= 2;
  // A mono effect on two channels needs a second instance. Going from 44100 to 48000, or from one
  // channel to two for a mono effect, replaces the instances; another effect going from two
  // channels to one keeps its own.
  const bool same = FMain && FRate == rate && (FTwin != nullptr) == twin;
  if (!same) {
    // The settings of the instances that go are given to the new ones.
    LilvState* state = FMain ? CaptureState(FScratch) : nullptr;
    ReleaseInstances();
    FMain = Instantiate(rate);
    if (FMain && twin) FTwin = Instantiate(rate);
    if (!FMain || (twin && !FTwin)) {
      lilv_state_free(state);
      ReleaseInstances();
      return false;
    }
    FRate = rate;
    std::string error;
    if (state) {
      // A state that cannot be taken does not fail the set-up: the error stays in this local
      // string, and the new instances run with the port values they were connected with.
      RestoreState(state, error);
    } else if (FDefaultState) {
      const TNode uri(lilv_new_uri(FWorld->World(), FUri.c_str()));
      if (LilvState* defaults = lilv_state_new_from_world(FWorld->World(), FWorld->Urids().MapFeature(), uri)) {
        RestoreState(defaults, error);
        lilv_state_free(defaults);
      }
    }
    lilv_state_free(state);
  }
  FChannels = channels;
  // While the effect is disabled the instances are left inactive, and DoEnabledChange activates
  // them later.
  if (Enabled()) {
    TFloatGuard fp;
    FMain->Activate();
    if (FTwin) FTwin->Activate();
  }
  FActive = Enabled();
  return true;
}

void TALLV2Host::Prepare(const TALWaveFormatExtensible& format) {
  QX_UI_THREAD();
  if (!Open()) return;
  if (Running()) return;  // a running stream keeps its set-up
  // New instances for another rate: the UI, which holds the old one, closes first.
  const bool twin = MonoEffect() && format.Channels() >= 2;
  // The same test as in SetUp, turned round, and to be kept in step with it. If SetUp replaced the
  // instances with the editor still open, the UI would hold the handle of one that is gone. A
  // format that changes nothing leaves the editor on the screen.
  if (FEditor.Visible() && (FRate != format.SampleRate() || (FTwin != nullptr) != twin)) FEditor.Hide();
  TSLWriteSection out(FOutputLock);
  if (SetUp(format.SampleRate(), format.Channels())) FPreparedOnUi = true;
}

TALVSTBasicHost::TEffectFacts TALLV2Host::Facts() {
  TEffectFacts f;
  f.vendor = FMaker;
  f.category = FCategory;
  f.inputs = static_cast<uint32_t>(FMainIns.size());
  f.outputs = static_cast<uint32_t>(FMainOuts.size());
  if (FLatencyPort >= 0) f.latency = LatencySamples();
  return f;
}

uint32_t TALLV2Host::LatencySamples() const {
  if (FLatencyPort < 0 || !FValues) return 0;
  const float v = FValues[static_cast<size_t>(FLatencyPort)].load();
  // The plug-in reports latency as a float: 63.6 counts as 64 samples, while NaN, an infinity or a
  // negative number counts as 0.
  return std::isfinite(v) && v > 0 ? static_cast<uint32_t>(std::lround(v)) : 0;
}

// ---- parameters ----

float TALLV2Host::FromNormalized(const TPort& p, double n) const {
  n = std::clamp(n, 0.0, 1.0);
  // The bounds of such a port are multiples of the sample rate: a maximum of 0.5 at 48000 Hz means
  // 24000.
  const double scale = p.sampleRate ? (FRate > 0 ? FRate : 44100.0) : 1.0;
  const double lo = p.min * scale, hi = p.max * scale;
  // Picks by rank, not by value: with four points, n = 0.5 gives lround(1.5) = 2, the third point.
  // ReadPorts makes sure that an enumeration has at least one.
  if (p.enumeration) return p.points[static_cast<size_t>(std::lround(n * double(p.points.size() - 1)))].first;
  // On is the upper bound, or 1 if that is not above zero; off is the lower bound, or 0 if that is
  // above zero. On and off thus stay apart for ToNormalized, which asks whether the value is above
  // zero.
  if (p.toggled) return n >= 0.5 ? (hi > 0 ? static_cast<float>(hi) : 1.0f) : static_cast<float>(std::min(lo, 0.0));
  // From 20 to 20000 on a logarithmic scale, n = 0.5 gives 20 * sqrt(1000), about 632; on a linear
  // one it gives 10010.
  double v = p.logarithmic ? lo * std::pow(hi / lo, n) : lo + n * (hi - lo);
  if (p.integer) v = std::round(v);
  // Clamped after rounding, because rounding can leave the range: an integer port from 0 to 2.5 at
  // n = 1 rounds to 3 and comes back to 2.5. The min and max allow for bounds given the wrong way
  // round.
  return static_cast<float>(std::clamp(v, std::min(lo, hi), std::max(lo, hi)));
}

// The way back from FromNormalized. For an enumeration the nearest point counts, the lower one on
// a tie: with points 0, 1 and 5, a value of 4 is nearest to 5 and gives 2 / 2 = 1, while 3 goes to
// 1 and gives 0.5.
double TALLV2Host::ToNormalized(const TPort& p, float value) const {
  const double scale = p.sampleRate ? (FRate > 0 ? FRate : 44100.0) : 1.0;
  const double lo = p.min * scale, hi = p.max * scale;
  if (p.enumeration) {
    size_t best = 0;
    for (size_t k = 0; k < p.points.size(); ++k) {
      if (std::fabs(p.points[k].first - value) < std::fabs(p.points[best].first - value)) best = k;
    }
    return p.points.size() > 1 ? double(best) / double(p.points.size() - 1) : 0.0;
  }
  if (p.toggled) return value > 0 ? 1.0 : 0.0;
  // A range of one value would divide by zero below.
  if (hi == lo) return 0.0;
  // On a scale from 20 to 20000, 200 gives log(10) / log(1000), a third. A value of zero or less
  // has no logarithm; it takes the linear formula, comes out negative and is clamped to 0.
  const double n = p.logarithmic && value > 0 ? std::log(value / lo) / std::log(hi / lo) : (value - lo) / (hi - lo);
  return std::clamp(n, 0.0, 1.0);
}

// A scale point's label comes before anything else, on ports that are not enumerations too, but
// for an exactly equal value only. Next come On and Off, then the number with its unit, as in "-18
// dB".
std::string TALLV2Host::ValueText(const TPort& p, float value) const {
  for (const auto& [v, label] : p.points) {
    if (v == value) return label;
  }
  if (p.toggled) return value > 0 ? "On" : "Off";
  std::string text = p.integer ? std::to_string(std::lround(value)) : Number(value);
  return p.unit.empty() ? text : text + " " + p.unit;
}

// Reads what ValueText writes, in the same order: labels, On and Off, numbers, with upper and
// lower case alike. On false, value is left as it was.
bool TALLV2Host::ParseValue(const TPort& p, const std::string& text, float& value) const {
  auto lower = [](std::string t) {
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
    return t;
  };
  for (const auto& [v, label] : p.points) {
    if (lower(label) == lower(text)) {
      value = v;
      return true;
    }
  }
  if (p.toggled && (lower(text) == "on" || lower(text) == "off")) {
    value = lower(text) == "on" ? FromNormalized(p, 1) : FromNormalized(p, 0);
    return true;
  }
  // A number in the port's own units, a unit after it allowed ("-18 dB").
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // Refuses text that does not begin with a number, and also "inf" and "nan", which strtod
  // accepts.
  if (end == text.c_str() || !std::isfinite(v)) return false;
  while (*end == ' ') ++end;
  // The unit the port declares, or the one its name gives ("Gain (dB)").
  const std::string unit = lower(end);
  // The text after the number must match in full: "3 dB" is refused on a port in Hz, rather than
  // read as 3 Hz. A bare number needs no unit.
  if (!unit.empty() && unit != lower(p.unit) && lower(p.name).find("(" + unit + ")") == std::string::npos) return false;
  const double scale = p.sampleRate ? (FRate > 0 ? FRate : 44100.0) : 1.0;
  const double lo = std::min(p.min, p.max) * scale, hi = std::max(p.min, p.max) * scale;
  // Outside the range the text is refused, not clamped, so that SetParameterAt can tell the person
  // which values are allowed.
  if (v < lo || v > hi) return false;
  value = static_cast<float>(p.integer ? std::round(v) : v);
  return true;
}

std::vector<TALVSTBasicHost::TParameterInfo> TALLV2Host::ListParameters() {
  std::vector<TParameterInfo> list;
  for (size_t index : FParams) {
    const TPort& p = FPorts[index];
    const float v = FValues[index].load();
    TParameterInfo info;
    info.name = p.name;
    info.text = ValueText(p, v);
    info.normalized = ToNormalized(p, v);
    info.readOnly = p.kind == TPortKind::ControlOut;
    if (p.enumeration) {
      // Steps are the moves between positions, one fewer than the positions: four points give 3, a
      // switch gives 1, an integer port from 0 to 10 gives 10. An integer range above 128 gets no
      // step count here, nor does one whose bounds depend on the sample rate.
      info.steps = static_cast<uint32_t>(p.points.size() - 1);
    } else if (p.toggled) {
      info.steps = 1;
    } else if (p.integer && p.max - p.min >= 1 && p.max - p.min <= 128 && !p.sampleRate) {
      info.steps = static_cast<uint32_t>(std::lround(p.max - p.min));
    }
    list.push_back(std::move(info));
  }
  return list;
}

// The index is a place in FParams. Text, if there is any, wins over the normalized value, and an
// unreadable text changes nothing. The result goes to FValues alone, where an open editor's next
// Idle pass picks it up and tells the UI.
bool TALLV2Host::SetParameterAt(size_t index, double normalized, const std::string& text, std::string& error) {
  QX_UI_THREAD();
  if (!Opened() || index >= FParams.size()) {
    error = "no such parameter";
    return false;
  }
  const TPort& p = FPorts[FParams[index]];
  if (p.kind != TPortKind::ControlIn) {
    error = "\"" + p.name + "\" is a value the effect gives out; it cannot be set";
    return false;
  }
  float value = FromNormalized(p, normalized);
  if (!text.empty() && !ParseValue(p, text, value)) {
    error = "\"" + text + "\" is not a value of \"" + p.name + "\" (from " + ValueText(p, FromNormalized(p, 0)) + " to " +
            ValueText(p, FromNormalized(p, 1)) + ")";
    return false;
  }
  FValues[p.index].store(value);
  return true;
}

bool TALLV2Host::NamesValue(size_t index, const std::string& text) {
  float value;
  return index < FParams.size() && ParseValue(FPorts[FParams[index]], text, value);
}

// ---- programs, presets and state ----

TALVSTBasicHost::TPrograms TALLV2Host::Programs() {
  // The names are in FPresets' order, so a place in this list is the index SelectProgram expects.
  TPrograms programs;
  for (const auto& [label, uri] : FPresets) programs.names.push_back(label);
  programs.current = FProgram;
  // The person's own presets go where every LV2 host finds them: a bundle of theirs in ~/.lv2.
  const char* home = std::getenv("HOME");
  std::string safe;
  // Anything but letters and digits becomes an underscore: "My Amp-2" gives the folder
  // "My_Amp_2-presets.lv2". Only the path is put together here; SavePresetFile makes the folder
  // when a preset is saved into it.
  for (unsigned char c : FName) safe += std::isalnum(c) ? static_cast<char>(c) : '_';
  if (home && *home && !FName.empty()) programs.userPresetFolder = std::string(home) + "/.lv2/" + safe + "-presets.lv2";
  return programs;
}

bool TALLV2Host::SelectProgram(int index, std::string& error) {
  QX_UI_THREAD();
  if (!Opened() || index < 0 || static_cast<size_t>(index) >= FPresets.size()) {
    error = "the effect has no program " + std::to_string(index);
    return false;
  }
  const TNode uri(lilv_new_uri(FWorld->World(), FPresets[static_cast<size_t>(index)].second.c_str()));
  LilvState* state = lilv_state_new_from_world(FWorld->World(), FWorld->Urids().MapFeature(), uri);
  if (!state) {
    error = "The preset \"" + FPresets[static_cast<size_t>(index)].first + "\" could not be read.";
    return false;
  }
  const bool ok = RestoreState(state, error);
  lilv_state_free(state);
  // Changed on success alone: a preset that is refused leaves the former program marked as
  // current.
  if (ok) FProgram = index;
  return ok;
}

namespace {

// The atom types a state may keep a port's value as.
struct TPortValueContext {
  LV2_URID floatType, doubleType, intType, longType, boolType;
};

}  // namespace

// Returns null without an instance; otherwise the state belongs to the caller, who must free it
// with lilv_state_free. FMain alone is asked, and RestoreState gives the result to the twin as
// well. Port values come from FValues, so a setting that no block has used yet is included.
LilvState* TALLV2Host::CaptureState(const std::string& saveDir) {
  if (!FMain) return nullptr;
  // Control inputs as they are now; the plug-in's own state through its state interface.
  struct TGet {
    std::vector<float> values;
    std::vector<std::string> symbols;
    LV2_URID floatType;
  } get{{}, {}, FWorld->Urids().Map(LV2_ATOM__Float)};
  for (const auto& p : FPorts) {
    if (p.kind != TPortKind::ControlIn) continue;
    get.symbols.push_back(p.symbol);
    get.values.push_back(FValues[p.index].load());
  }
  auto value = [](const char* symbol, void* user, uint32_t* size, uint32_t* type) -> const void* {
    auto* g = static_cast<TGet*>(user);
    for (size_t k = 0; k < g->symbols.size(); ++k) {
      if (g->symbols[k] == symbol) {
        *size = sizeof(float);
        *type = g->floatType;
        // lilv gets a pointer into get.values, which stays valid because get outlives the call
        // below and its vectors no longer change.
        return &g->values[k];
      }
    }
    *size = 0;
    *type = 0;
    return nullptr;
  };
  const LV2_Feature* features[] = {&FMain->fMap, &FMain->fUnmap, &FMain->fMakePath, &FMain->fFreePath, &FMain->fLog, nullptr};
  TFloatGuard fp;
  // FScratch is named as the place where the plug-in's own files lie, and saveDir as the place for
  // what the state keeps of them. A capture for SetUp uses FScratch for both, as that state is not
  // saved to disk as a preset.
  return lilv_state_new_from_instance(FPlugin, FMain->lilv, FWorld->Urids().MapFeature(), FScratch.c_str(), saveDir.c_str(),
                                      saveDir.c_str(), saveDir.c_str(), value, &get,
                                      LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, features);
}

bool TALLV2Host::RestoreState(const LilvState* state, std::string& error) {
  // A state that names another plug-in is refused before its values are looked at; one that names
  // none goes on to the checks.
  if (const LilvNode* of = lilv_state_get_plugin_uri(state); of && FUri != lilv_node_as_uri(of)) {
    error = std::string("The preset is for another plug-in (") + lilv_node_as_uri(of) + ").";
    return false;
  }
  TPortValueContext ctx{FWorld->Urids().Map(LV2_ATOM__Float), FWorld->Urids().Map(LV2_ATOM__Double),
                        FWorld->Urids().Map(LV2_ATOM__Int), FWorld->Urids().Map(LV2_ATOM__Long),
                        FWorld->Urids().Map(LV2_ATOM__Bool)};
  struct TSet {
    TALLV2Host* host;
    TPortValueContext* ctx;
    bool apply;          // false: only checked
    std::string error;   // the first value that cannot be taken
  } set{this, &ctx, false, {}};
  // Serves both passes: with apply off it only checks, with apply on it also stores. A refusal is
  // noted in the set and not passed back to lilv, which goes on with the next value, so the first
  // error is the one kept.
  auto setValue = [](const char* symbol, void* user, const void* value, uint32_t size, uint32_t type) {
    auto* s = static_cast<TSet*>(user);
    TALLV2Host* h = s->host;
    const auto refuse = [&](const std::string& why) {
      if (s->error.empty()) s->error = why;
    };
    double v = 0;
    if (type == s->ctx->floatType && size == sizeof(float)) {
      float f;
      std::memcpy(&f, value, sizeof f);
      v = f;
    } else if (type == s->ctx->doubleType && size == sizeof(double)) {
      std::memcpy(&v, value, sizeof v);
    } else if ((type == s->ctx->intType || type == s->ctx->boolType) && size == sizeof(int32_t)) {
      int32_t i;
      std::memcpy(&i, value, sizeof i);
      v = i;
    } else if (type == s->ctx->longType && size == sizeof(int64_t)) {
      int64_t i;
      std::memcpy(&i, value, sizeof i);
      v = static_cast<double>(i);
    } else {
      return refuse(std::string("the value of port \"") + symbol + "\" is not a number");
    }
    const TPort* port = nullptr;
    for (const auto& p : h->FPorts) {
      if (p.kind == TPortKind::ControlIn && p.symbol == symbol) port = &p;
    }
    if (!port) return refuse(std::string("it sets a port \"") + symbol + "\" the plug-in does not have as a control input");
    // As the plug-in takes it: a float (a value beyond a float's range becomes infinite).
    const auto f = static_cast<float>(v);
    if (!std::isfinite(f)) return refuse(std::string("the value of port \"") + symbol + "\" is not a finite number");
    // A port bound to the sample rate skips this check: its value is absolute, while min and max
    // are multiples of the rate.
    if (!port->sampleRate) {
      // Allows for the rounding of values written as text. The slack is 0.00001 of the range, but
      // not less than 0.00001: from 20 to 20000 it is about 0.2, so 20000.1 passes and 20001 does
      // not. An accepted value is stored as it is.
      const double slack = 1e-5 * std::max(1.0, std::fabs(double(port->max) - double(port->min)));
      if (f < port->min - slack || f > port->max + slack) {
        char why[256];
        std::snprintf(why, sizeof why, "the value %g of port \"%s\" is outside its range %g to %g", double(f), symbol,
                      double(port->min), double(port->max));
        return refuse(why);
      }
    }
    if (s->apply) h->FValues[port->index].store(f);
  };
  // Every value is checked before any is taken: a damaged preset changes nothing.
  lilv_state_emit_port_values(state, setValue, &set);
  if (!set.error.empty()) {
    error = "The preset cannot be loaded: " + set.error + ".";
    return false;
  }
  set.apply = true;
  // The plug-in is not running meanwhile: the output lock keeps the stream's blocks away.
  TSLWriteSection out(FOutputLock);
  for (TInstance* in : {FMain.get(), FTwin.get()}) {
    if (!in) continue;
    // Unlike the list in CaptureState, this one offers the schedule feature, so a plug-in can hand
    // slow work, such as reading a file its state names, to the worker while it restores.
    const LV2_Feature* features[] = {&in->fMap, &in->fUnmap, &in->fMakePath, &in->fFreePath, &in->fLog, &in->fSchedule, nullptr};
    TFloatGuard fp;
    lilv_state_restore(state, in->lilv, setValue, &set, 0, features);
  }
  return true;
}

// Takes a bundle folder or a single state file and opens the plug-in first if need be. After
// success FProgram is -1, since the settings no longer come from a chosen place in FPresets.
bool TALLV2Host::LoadPresetFile(const std::string& path, std::string& error) {
  QX_UI_THREAD();
  if (!Opened() && !Open()) {
    error = LoadError();
    return false;
  }
  std::error_code ec;
  LilvState* state = nullptr;
  // With the error code a bad path does not throw. One that does not exist counts as no folder and
  // goes on to the file branch, which reports it.
  if (fs::is_directory(path, ec)) {
    // A preset bundle: the preset in it made for this plug-in.
    FWorld->LoadBundle(path, true);
    // The closing slash keeps "/a/My.lv2" from matching a preset in a neighbour such as
    // "/a/My.lv2x". Loading the bundle adds its presets to those lilv already knows, so the place
    // is what tells them apart; the first match is taken.
    const std::string prefix = FileUri(TLV2World::BundleKey(path)) + "/";
    if (LilvNodes* presets = lilv_plugin_get_related(FPlugin, FWorld->Nodes().preset)) {
      LILV_FOREACH(nodes, i, presets) {
        const LilvNode* preset = lilv_nodes_get(presets, i);
        if (!state && std::string(lilv_node_as_uri(preset)).rfind(prefix, 0) == 0) {
          // The manifest only names the preset; its values are in the file it points to.
          lilv_world_load_resource(FWorld->World(), preset);
          state = lilv_state_new_from_world(FWorld->World(), FWorld->Urids().MapFeature(), preset);
        }
      }
      lilv_nodes_free(presets);
    }
    if (!state) {
      error = "The bundle " + path + " holds no preset of " + FName + ".";
      return false;
    }
  } else {
    if (std::string why = CheckSettingsFile(path); !why.empty()) {
      error = why;
      return false;
    }
    state = lilv_state_new_from_file(FWorld->World(), FWorld->Urids().MapFeature(), nullptr, path.c_str());
    if (!state) {
      error = "The preset file " + path + " is not an LV2 state (it could not be read as one).";
      return false;
    }
  }
  const bool ok = RestoreState(state, error);
  lilv_state_free(state);
  if (ok) FProgram = -1;
  return ok;
}

bool TALLV2Host::SavePresetFile(const std::string& path, std::string& error) {
  QX_UI_THREAD();
  if (!Opened() && !Open()) {
    error = LoadError();
    return false;
  }
  const fs::path target(path);
  // "/p/My.lv2" and "/p/My.lv2/Warm.ttl" are both bundles, with "/p/My.lv2" as the folder.
  // "/p/Warm.ttl" is a single file.
  const bool inBundle = EndsWith(path, ".lv2") || EndsWith(target.parent_path().string(), ".lv2");
  // A preset bundle (a folder named .lv2, or a .ttl inside one): the preset and the bundle's
  // manifest, as every LV2 host reads them. Any other file: the state alone, in one file.
  const fs::path dir = EndsWith(path, ".lv2") ? target : target.parent_path();
  std::error_code ec;
  if (!dir.empty() && !fs::is_directory(dir, ec)) {
    // A missing folder is made for a bundle only. For a single file it is an error, so a mistyped
    // path does not leave new folders behind.
    if (!inBundle || !fs::create_directories(dir, ec)) {
      error = "Can't create preset file " + path + ". (No such file or directory)";
      return false;
    }
  }
  const std::string saveDir = dir.empty() ? "." : TLV2World::BundleKey(dir.string());
  LilvState* state = nullptr;
  {
    // Held just for the capture, to keep blocks from running while the plug-in gives its state;
    // the stream need not wait for the preset file to be written.
    TSLWriteSection out(FOutputLock);
    state = CaptureState(saveDir);
  }
  if (!state) {
    error = "The plug-in gave no state.";
    return false;
  }
  // The preset's name is the file's (or the bundle folder's) without its extension.
  const std::string label = target.stem().string();
  lilv_state_set_label(state, label.c_str());
  bool ok = false;
  if (inBundle) {
    // The name comes from the label, whatever extension was asked for: "My.lv2" gives
    // "My.lv2/My.ttl", and "My.lv2/Warm.txt" gives "My.lv2/Warm.ttl".
    const std::string file = label + ".ttl";
    ok = lilv_state_save(FWorld->World(), FWorld->Urids().MapFeature(), FWorld->Urids().UnmapFeature(), state, nullptr,
                         saveDir.c_str(), file.c_str()) == 0;
    if (!ok) error = "Can't write the preset bundle " + saveDir + ".";
    if (ok) {
      // Listed with the plug-in's presets from now on.
      FWorld->LoadBundle(saveDir, true);
      const std::string uri = FileUri(saveDir + "/" + file);
      // Saving over a preset that is already listed must not list it twice, so it is looked up by
      // URI: two presets may share a label.
      if (std::none_of(FPresets.begin(), FPresets.end(), [&](const auto& p) { return p.second == uri; })) {
        FPresets.emplace_back(label, uri);
        std::sort(FPresets.begin(), FPresets.end());
      }
    }
  } else {
    // The preset is the document itself (written "<>", not by the file's name), so that a copy
    // under another name is the same preset.
    const std::string full = fs::absolute(target, ec).string();
    char* text = lilv_state_to_string(FWorld->World(), FWorld->Urids().MapFeature(), FWorld->Urids().UnmapFeature(), state,
                                      FileUri(full).c_str(), FileUri(full).c_str());
    if (!text) {
      error = "The plug-in's state could not be written as text.";
    } else {
      // The text names its terms by prefixes it does not declare: declared here, so the file
      // reads back on its own.
      static const char* const kPrefixes =
          "@prefix atom: <http://lv2plug.in/ns/ext/atom#> .\n"
          "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
          "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
          "@prefix rdf: <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n"
          "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
          "@prefix state: <http://lv2plug.in/ns/ext/state#> .\n"
          "@prefix xsd: <http://www.w3.org/2001/XMLSchema#> .\n\n";
      const std::string body = text;
      // The declarations go in front only if the text does not already begin with some.
      // ReplaceFile returns the reason for a failure, and an empty string means that the file was
      // written.
      const std::string why = ReplaceFile(path, body.rfind("@prefix", 0) == 0 ? body : kPrefixes + body);
      lilv_free(text);
      ok = why.empty();
      if (!ok) error = "Can't create preset file " + path + ". (" + why + ")";
    }
  }
  lilv_state_free(state);
  return ok;
}

}  // namespace qx
