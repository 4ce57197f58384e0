/*
 * Gives LV2 hosts their shared table of URI numbers and one lilv world holding the data of the
 * bundles found. The first call of Get builds the world: Folders chooses the search path, the
 * constructor has lilv read it, then makes the nodes used for queries. Find is the way in to a
 * plug-in; for a bundle lilv shows nothing of, it goes through PluginsIn to LoadBundle, which
 * keeps what lilv printed so that WhyEmpty can turn it into a reason. Bundles are compared and
 * stored by BundleKey, so different spellings of a folder meet.
 */
#include "TLV2World.h"

#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/log/log.h>
#include <lv2/options/options.h>
#include <lv2/port-props/port-props.h>
#include <lv2/presets/presets.h>
#include <lv2/resize-port/resize-port.h>
#include <lv2/state/state.h>
#include <lv2/time/time.h>
#include <lv2/ui/ui.h>
#include <lv2/units/units.h>
#include <lv2/worker/worker.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>

#include "MainThreadExecute.h"
#include "TPluginFormats.h"

namespace fs = std::filesystem;

namespace qx::lv2 {

// ---- URIDs ----

TLV2Urids::TLV2Urids() {
  // The C callbacks get this object back through the handle, so it must stay at its address while
  // a plug-in holds either feature.
  map_.handle = this;
  map_.map = [](LV2_URID_Map_Handle h, const char* uri) { return static_cast<TLV2Urids*>(h)->Map(uri); };
  unmap_.handle = this;
  unmap_.unmap = [](LV2_URID_Unmap_Handle h, LV2_URID id) { return static_cast<TLV2Urids*>(h)->Unmap(id); };
}

LV2_URID TLV2Urids::Map(const char* uri) {
  if (!uri) return 0;
  const std::lock_guard<std::mutex> hold(lock_);
  // The candidate number is used only if the URI is new. With two URIs known, a third gets 3 and
  // its text lands in uris_[2]; 0 is never given out and stands for a null URI.
  auto [it, fresh] = ids_.try_emplace(uri, static_cast<LV2_URID>(uris_.size() + 1));
  // Adding to both tables under one lock keeps them in step. A deque growing at its end leaves its
  // strings in place, which keeps the pointers from Unmap valid.
  if (fresh) uris_.emplace_back(uri);
  return it->second;
}

const char* TLV2Urids::Unmap(LV2_URID urid) {
  const std::lock_guard<std::mutex> hold(lock_);
  return urid >= 1 && urid <= uris_.size() ? uris_[urid - 1].c_str() : nullptr;
}

// ---- nodes ----

std::string TNode::Text(const std::string& fallback) const {
  if (!node_) return fallback;
  const char* s = lilv_node_as_string(node_);
  // The text is copied, so the result may outlive the node, as it does for the temporary TNode in
  // Find.
  return s ? s : fallback;
}

// ---- the world ----

TLV2World& TLV2World::Get() {
  QX_UI_THREAD();
  // Made on first use and kept for the process: plug-ins keep pointers into its data.
  static TLV2World* world = new TLV2World;
  return *world;
}

std::vector<std::string> TLV2World::Folders() {
  const TPluginFormat* lv2 = FormatNamed("LV2");
  std::vector<std::string> folders;
  if (!lv2) return folders;
  // A variable that is set replaces the home and system folders altogether; one set to nothing
  // counts as unset. Empty parts are dropped: "/a::/b" gives "/a" and "/b".
  if (const char* list = std::getenv(lv2->pathVariable.c_str()); list && *list) {
    std::stringstream in(list);
    for (std::string dir; std::getline(in, dir, ':');) {
      if (!dir.empty()) folders.push_back(dir);
    }
    return folders;
  }
  const char* home = std::getenv("HOME");
  for (const auto& own : lv2->homeFolders) {
    // Without HOME these are left out, as the bare suffix would name some other folder.
    if (home && *home) folders.push_back(home + own);
  }
  for (const auto& system : lv2->systemFolders) folders.push_back(system);
  return folders;
}

TLV2World::TLV2World() {
  world_ = lilv_world_new();
  std::string path;
  for (const auto& f : Folders()) path += (path.empty() ? "" : ":") + f;
  LilvNode* value = lilv_new_string(world_, path.c_str());
  // Must come before lilv_world_load_all, which searches the path set here.
  lilv_world_set_option(world_, LILV_OPTION_LV2_PATH, value);
  lilv_node_free(value);
  lilv_world_load_all(world_);
  auto uri = [this](const char* text) { return lilv_new_uri(world_, text); };
  // Filled by position: the order must match the members of TNodes. They all have one type, so the
  // compiler would not notice two swapped entries.
  nodes_ = {uri(LV2_CORE__AudioPort),
            uri(LV2_CORE__ControlPort),
            uri(LV2_CORE__InputPort),
            uri(LV2_CORE__OutputPort),
            uri(LV2_ATOM__AtomPort),
            uri(LV2_CORE__CVPort),
            uri("http://lv2plug.in/ns/ext/event#EventPort"),
            uri(LV2_CORE_PREFIX "isSideChain"),
            uri(LV2_CORE__connectionOptional),
            uri(LV2_CORE__toggled),
            uri(LV2_CORE__integer),
            uri(LV2_CORE__enumeration),
            uri(LV2_PORT_PROPS__logarithmic),
            uri(LV2_CORE__sampleRate),
            uri(LV2_PRESETS__Preset),
            uri(LILV_NS_RDFS "label"),
            uri(LV2_UNITS__unit),
            uri(LV2_UNITS__symbol),
            uri(LV2_TIME__Position),
            uri(LV2_RESIZE_PORT__minimumSize),
            uri(LV2_CORE__InstrumentPlugin),
            uri(LV2_CORE__designation),
            uri(LV2_CORE__enabled),
            uri(LV2_PORT_PROPS__notOnGUI)};
}

TLV2World::~TLV2World() = default;  // kept for the process (see Get)

std::string TLV2World::PathOf(const LilvNode* uri) {
  if (!uri || !lilv_node_is_uri(uri)) return {};
  // lilv allocates the decoded path, so it is copied and then given back with lilv_free.
  char* path = lilv_file_uri_parse(lilv_node_as_uri(uri), nullptr);
  if (!path) return {};
  std::string p = path;
  lilv_free(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

std::string TLV2World::BundleKey(const std::string& folder) {
  std::error_code ec;
  // Resolves links and dots as far as the folder exists, so a linked bundle and its target share
  // one key. If that fails, the folder's text serves as it was given.
  std::string key = fs::weakly_canonical(fs::path(folder), ec).string();
  if (ec) key = folder;
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

namespace {

// What lilv (and the Turtle reader under it) writes to the standard error while it runs: its
// reasons (a parse error, a duplicate plug-in) belong in our message, not on the terminal.
class TStderrCapture {
 public:
  TStderrCapture() : file_(std::tmpfile()) {
    // Flushed first so that text already waiting goes to the real standard error. Descriptor 2 is
    // redirected for the whole process; without a temporary file nothing is redirected and Text is
    // empty.
    std::fflush(stderr);
    if (file_) saved_ = ::dup(2);
    if (saved_ >= 0) ::dup2(::fileno(file_), 2);
  }
  ~TStderrCapture() {
    Restore();
    if (file_) std::fclose(file_);
  }
  std::string Text() {
    // Asking for the text ends the capture; later output goes to the old place again.
    Restore();
    std::string text;
    if (!file_) return text;
    std::rewind(file_);
    char chunk[4096];
    // Stops at 64 KiB, however much was written.
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, file_)) > 0 && text.size() < 65536;) text.append(chunk, n);
    return text;
  }
  TStderrCapture(const TStderrCapture&) = delete;
  TStderrCapture& operator=(const TStderrCapture&) = delete;

 private:
  void Restore() {
    if (saved_ < 0) return;
    // Pushes out what is still buffered while descriptor 2 leads to the file. Setting saved_ to -1
    // afterwards makes a second call, from the destructor, do nothing.
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  std::FILE* file_;
  int saved_ = -1;
};

// The first line of `text` that starts with `what`, without it; empty when there is none.
std::string LineAfter(const std::string& text, const std::string& what) {
  for (size_t at = 0; at < text.size();) {
    // A last line without a newline ends at the end of the text. `what` must hold no newline, or
    // the length below could wrap. For "a\nerror: x" and "error: " the second line matches at 2
    // and gives "x".
    const size_t end = std::min(text.find('\n', at), text.size());
    if (text.compare(at, what.size(), what) == 0) return text.substr(at + what.size(), end - at - what.size());
    at = end + 1;
  }
  return {};
}

}  // namespace

void TLV2World::LoadBundle(const std::string& bundle, bool reload) {
  std::error_code ec;
  if (!fs::is_directory(bundle, ec)) return;
  const std::string key = BundleKey(bundle);
  // lilv expects a bundle's URI to end in a slash, which BundleKey has removed.
  LilvNode* uri = lilv_new_file_uri(world_, nullptr, (key + "/").c_str());
  // The old data must go before the new are read, or a rewritten bundle could show both.
  if (reload) lilv_world_unload_bundle(world_, uri);
  TStderrCapture capture;
  lilv_world_load_bundle(world_, uri);
  // Stored even when lilv said nothing, replacing the text of an earlier load.
  loadSaid_[key] = capture.Text();
  lilv_node_free(uri);
}

std::string TLV2World::WhyEmpty(const std::string& bundle) const {
  const auto said = loadSaid_.find(BundleKey(bundle));
  const std::string text = said == loadSaid_.end() ? std::string() : said->second;
  // The Turtle reader's first complaint: "error: FILE:LINE:COL: what".
  const std::string error = LineAfter(text, "error: ");
  if (!error.empty()) return "The LV2 bundle " + bundle + " cannot be read: " + error;
  // lilv keeps the first bundle that describes a plug-in and ignores the others.
  std::string duplicate = LineAfter(text, "lilv_world_add_plugin(): warning: Duplicate plugin ");
  // Takes off the brackets around the URI: "<urn:x>" becomes "urn:x".
  if (duplicate.size() > 2 && duplicate.front() == '<' && duplicate.back() == '>') {
    duplicate = duplicate.substr(1, duplicate.size() - 2);
  }
  if (!duplicate.empty()) {
    std::string first = LineAfter(text, "lilv_world_add_plugin(): warning: ... found in ");
    if (char* path = lilv_file_uri_parse(first.c_str(), nullptr)) {  // a file URI, %-escapes and all
      first = path;
      lilv_free(path);
    }
    while (first.size() > 1 && first.back() == '/') first.pop_back();
    return "The LV2 bundle " + bundle + " describes " + duplicate + ", which is installed already" +
           (first.empty() ? "" : " in " + first) +
           "; the installed one is used: load it by its URI, or take one of the two away.";
  }
  return "The LV2 bundle " + bundle + " describes no plug-in.";
}

std::vector<const LilvPlugin*> TLV2World::PluginsIn(const std::string& bundle) {
  const std::string key = BundleKey(bundle);
  auto scan = [&] {
    std::vector<const LilvPlugin*> found;
    const LilvPlugins* all = lilv_world_get_all_plugins(world_);
    LILV_FOREACH(plugins, i, all) {
      const LilvPlugin* p = lilv_plugins_get(all, i);
      // Both sides pass through BundleKey, as lilv's path and the caller's may spell the same
      // folder differently.
      if (BundleKey(PathOf(lilv_plugin_get_bundle_uri(p))) == key) found.push_back(p);
    }
    return found;
  };
  auto found = scan();
  // Only a bundle with no plug-in in the world is loaded, so an installed one is not read again. A
  // null result after the second scan leaves its reason for WhyEmpty.
  if (found.empty()) {
    // A bundle outside the standard places (a test's, a download not yet installed).
    LoadBundle(key, false);
    found = scan();
  }
  return found;
}

const LilvPlugin* TLV2World::Find(const std::string& bundle, const std::string& uri, std::string& error) {
  if (!bundle.empty()) {
    std::error_code ec;
    if (!fs::is_directory(bundle, ec)) {
      error = "The LV2 bundle " + bundle + " is not a folder.";
      return nullptr;
    }
    const auto plugins = PluginsIn(bundle);
    if (plugins.empty()) {
      error = WhyEmpty(bundle);
      return nullptr;
    }
    if (uri.empty()) return plugins.front();
    for (const LilvPlugin* p : plugins) {
      // All URIs are tried before any name, so a plug-in whose name happens to equal another's URI
      // cannot take its place.
      if (uri == lilv_node_as_uri(lilv_plugin_get_uri(p))) return p;
    }
    // A plug-in may also be named by its name, as the other formats' classes are.
    for (const LilvPlugin* p : plugins) {
      if (TNode(lilv_plugin_get_name(p)).Text() == uri) return p;
    }
    error = "The LV2 bundle " + bundle + " holds no plug-in " + uri + ".";
    return nullptr;
  }
  const LilvPlugins* all = lilv_world_get_all_plugins(world_);
  const TNode node(lilv_new_uri(world_, uri.c_str()));
  // A text that lilv makes no node from skips the lookup and ends in the same error as an unknown
  // URI.
  const LilvPlugin* p = node ? lilv_plugins_get_by_uri(all, node) : nullptr;
  if (!p) error = "No installed LV2 plug-in is " + uri + ".";
  return p;
}

std::string TLV2World::BundleOf(const std::string& uri) {
  std::string error;
  // The empty bundle makes Find search the whole world by URI; its reason is dropped, and the
  // caller sees only an empty path.
  const LilvPlugin* p = Find({}, uri, error);
  return p ? PathOf(lilv_plugin_get_bundle_uri(p)) : std::string();
}

bool TLV2World::Supported(const std::string& featureUri) {
  // Matched by exact URI. A feature newly given to instances must be added here too, or this still
  // answers false for it.
  static const std::set<std::string> given = {
      LV2_URID__map,
      LV2_URID__unmap,
      LV2_OPTIONS__options,
      LV2_WORKER__schedule,
      LV2_BUF_SIZE__boundedBlockLength,
      LV2_BUF_SIZE__fixedBlockLength,
      LV2_BUF_SIZE__powerOf2BlockLength,
      LV2_BUF_SIZE_PREFIX "coarseBlockLength",
      LV2_LOG__log,
      LV2_CORE__isLive,
      LV2_CORE__inPlaceBroken,
      LV2_CORE__hardRTCapable,
      LV2_STATE__makePath,
      LV2_STATE__mapPath,
      LV2_STATE_PREFIX "freePath",
      LV2_STATE__loadDefaultState,
      LV2_STATE_PREFIX "threadSafeRestore",
  };
  return given.count(featureUri) != 0;
}

}  // namespace qx::lv2
