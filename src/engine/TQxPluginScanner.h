#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qx {

class TALEffectProxy;

// One plug-in as a scan found it: a module or bundle, and of a file that holds several effects
// (a VST 3 module's classes) one entry for each.
struct TQxPluginInfo {
  std::string path;    // the module file, or the bundle folder
  std::string id;      // which of the plug-ins the file holds (empty: the file holds one)
  std::string format;  // the format's name (TPluginFormat::name: "VST 2", "VST 3")
  std::string name, vendor, category;
  uint32_t inputs = 0, outputs = 0;  // main channels
  bool ok = false;      // loaded; else `error` says why not
  bool editor = false, mono = false, instrument = false;
  std::string error;
  uint64_t size = 0;   // of the module file, with mtime the cache's key
  int64_t mtime = 0;   // nanoseconds
  bool fromCache = false;
};

// Finds the plug-ins of the standard places and learns about each by loading it in an
// effect process of its own with a deadline, so a module that crashes or hangs is listed as
// failed with its reason and costs nothing else. Results are cached by path, size and time
// ($XDG_CACHE_HOME/quillmox/plugins.tsv); only new or changed modules are loaded again.
class TQxPluginScanner {
 public:
  static constexpr std::chrono::milliseconds kDefaultDeadline{10000};

  // Every format's folders (PluginFolders): VST 2: $VST_PATH (colon-separated), ~/.vst,
  // ~/.lxvst, /usr/lib/vst, /usr/lib/lxvst, /usr/local/lib/vst, /usr/local/lib/lxvst; VST 3:
  // $VST3_PATH, ~/.vst3, /usr/lib/vst3, /usr/local/lib/vst3; LV2: $LV2_PATH, ~/.lv2,
  // /usr/lib/<multiarch>/lv2, /usr/lib/lv2, /usr/local/lib/lv2 (described from their data).
  static std::vector<std::string> StandardFolders();
  // The plug-ins under `folders` (module files, bundle folders of the formats), sorted, each once.
  static std::vector<std::string> FindModules(const std::vector<std::string>& folders);
  static std::string CachePath();

  std::chrono::milliseconds Deadline = kDefaultDeadline;
  bool UseCache = true;  // false: every module is loaded again
  // [ui-thread] Called before each module: (index, count, path).
  std::function<void(size_t, size_t, const std::string&)> OnProgress;
  // Asked between probes: true ends the scan there; the probes under way are given up (their
  // answers, which the stop may have cut short, are not kept) and the cache keeps what was
  // found before.
  std::function<bool()> StopAsked;

  // [ui-thread] Scans `folders`; the cache is read first and written after. The caller runs
  // the UI loop's thread (the effect processes report there).
  std::vector<TQxPluginInfo> Scan(const std::vector<std::string>& folders);

  static std::vector<TQxPluginInfo> LoadCache(const std::string& path);
  static bool SaveCache(const std::string& path, const std::vector<TQxPluginInfo>& list);
  // The list as JSON: an array with one object per line (so a reader can take it line by line).
  static std::string Json(const std::vector<TQxPluginInfo>& list);

 private:
  // A module being loaded in an effect process of its own: started, then finished (its
  // facts read and the process ended). Several run at once, one per core.
  std::unique_ptr<TALEffectProxy> StartProbe(const std::string& path, const std::string& id);
  // `others`: the file's effects when it holds several (asked of the first probe only).
  TQxPluginInfo FinishProbe(TALEffectProxy& proxy, const std::string& path, const std::string& id,
                            std::vector<std::string>* others);
};

}  // namespace qx
