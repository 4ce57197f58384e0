#include "TQxPluginScanner.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "JsonText.h"
#include "SafeFiles.h"
#include "TALEffectProxy.h"
#include "TEffectHosts.h"
#include "TPluginFormats.h"

namespace fs = std::filesystem;

namespace qx {

namespace {

constexpr const char* kCacheHeader = "quillmox-plugin-cache\t2";
// Some hundred bytes a plug-in: room for a hundred thousand.
constexpr size_t kMaxCacheBytes = 64 << 20;

// The file whose size and time say whether a module changed: a bundle's module inside it, or
// the manifest of a bundle that names its plug-ins in data.
std::string KeyFile(const std::string& path) {
  const std::string inner = BundleModule(path);
  std::error_code ec;
  if (inner != path && fs::exists(inner, ec)) return inner;
  const std::string manifest = (fs::path(path) / "manifest.ttl").string();
  return fs::exists(manifest, ec) ? manifest : path;
}

bool Stat(const std::string& path, uint64_t& size, int64_t& mtime) {
  struct stat st {};
  if (::stat(KeyFile(path).c_str(), &st) != 0) return false;
  size = static_cast<uint64_t>(st.st_size);
  mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return true;
}

// Tabs, line ends and backslashes inside a field, escaped so that a line is one entry.
std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\t') out += "\\t";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    const char n = s[++i];
    out += n == 't' ? '\t' : n == 'n' ? '\n' : n == 'r' ? '\r' : n;
  }
  return out;
}


}  // namespace

std::vector<std::string> TQxPluginScanner::StandardFolders() { return PluginFolders(); }

std::vector<std::string> TQxPluginScanner::FindModules(const std::vector<std::string>& folders) {
  std::set<std::string> found;
  // Plug-in packages link their folders into the standard places: links are followed, and
  // each real folder is walked once (two links to one folder, or a link back up, end there).
  std::set<std::string> walked;
  for (const auto& folder : folders) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec) || !walked.insert(fs::canonical(folder, ec).string()).second) continue;
    const auto options = fs::directory_options::skip_permission_denied | fs::directory_options::follow_directory_symlink;
    fs::recursive_directory_iterator it(folder, options, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const fs::path& p = it->path();
      const TPluginFormat* format = FormatOf(p.filename().string());
      if (format && format->bundles) {
        found.insert(fs::weakly_canonical(p, ec).string());
        if (it->is_directory(ec)) it.disable_recursion_pending();  // a bundle is one module
      } else if (format && it->is_regular_file(ec)) {
        found.insert(fs::weakly_canonical(p, ec).string());
      } else if (it->is_directory(ec) && !walked.insert(fs::canonical(p, ec).string()).second) {
        it.disable_recursion_pending();
      }
      if (it.depth() >= 4) it.disable_recursion_pending();
      ec.clear();
    }
  }
  return {found.begin(), found.end()};
}

std::string TQxPluginScanner::CachePath() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  const fs::path base = xdg && *xdg ? fs::path(xdg) : fs::path(home ? home : "/tmp") / ".cache";
  return (base / "quillmox" / "plugins.tsv").string();
}

std::unique_ptr<TALEffectProxy> TQxPluginScanner::StartProbe(const std::string& path, const std::string& id) {
  auto proxy = std::make_unique<TALEffectProxy>("Scan");
  proxy->SetLoadDeadline(Deadline);
  proxy->SetQuiet(true);  // what plug-ins print while loading is theirs, not the list's
  proxy->SetPluginId(id);
  proxy->SetFileName(path);
  proxy->StartOpen();
  return proxy;
}

TQxPluginInfo TQxPluginScanner::FinishProbe(TALEffectProxy& proxy, const std::string& path, const std::string& id,
                                            std::vector<std::string>* others) {
  TQxPluginInfo info;
  info.path = path;
  info.id = id;
  info.format = FormatToLoad(path).name;
  info.name = fs::path(path).stem().string();
  if (!proxy.FinishOpen()) {
    info.error = proxy.LoadError().empty() ? "The plug-in could not be loaded." : proxy.LoadError();
    return info;
  }
  info.name = proxy.EffectName();
  info.mono = proxy.MonoEffect();
  TALEffectProxy::TFacts facts;
  if (proxy.Describe(facts)) {
    info.vendor = facts.vendor;
    info.category = facts.category;
    info.inputs = facts.inputs;
    info.outputs = facts.outputs;
    info.instrument = facts.instrument;
    info.editor = facts.editor;
    info.ok = true;
    if (others) {
      // The first probe loaded the file's first effect; the others are probed each in turn.
      const auto choices = proxy.PluginsInFile();
      for (size_t k = 0; k < choices.size(); ++k) {
        if (k == 0) {
          info.id = choices[k].id;
        } else {
          others->push_back(choices[k].id);
        }
      }
    }
  } else {
    info.error = proxy.Ended() ? "Its process ended while it was being asked about itself." : "It did not describe itself.";
  }
  proxy.Close();
  return info;
}

std::vector<TQxPluginInfo> TQxPluginScanner::Scan(const std::vector<std::string>& folders) {
  std::map<std::string, std::vector<TQxPluginInfo>> cached;
  if (UseCache) {
    for (auto& e : LoadCache(CachePath())) cached[e.path].push_back(std::move(e));
  }
  const std::vector<std::string> modules = FindModules(folders);
  // Modules unchanged since the cache are taken from it; the others are loaded, as many at
  // once as there are cores (each in a process of its own, so they cannot disturb each other).
  std::vector<std::vector<TQxPluginInfo>> found(modules.size());
  struct TJob {
    size_t module;
    std::string id;  // empty: the file's first effect, asked which others it holds
  };
  std::deque<TJob> jobs;
  std::vector<std::pair<uint64_t, int64_t>> stats(modules.size());
  for (size_t i = 0; i < modules.size(); ++i) {
    const std::string& path = modules[i];
    auto& [size, mtime] = stats[i];
    if (!Stat(path, size, mtime)) continue;
    auto hit = cached.find(path);
    if (hit != cached.end() && hit->second.front().size == size && hit->second.front().mtime == mtime) {
      for (auto& e : hit->second) e.fromCache = true;
      found[i] = hit->second;
    } else if (auto described = DescribeFromData(path)) {
      // Plug-ins that describe themselves in data are listed from it, their code not loaded.
      for (const auto& d : *described) {
        TQxPluginInfo info;
        info.path = path;
        info.id = d.id;
        info.format = FormatToLoad(path).name;
        info.name = d.name;
        info.vendor = d.vendor;
        info.category = d.category;
        info.inputs = d.inputs;
        info.outputs = d.outputs;
        info.instrument = d.instrument || d.inputs == 0;
        info.mono = d.inputs == 1 && d.outputs == 1;
        info.editor = d.ui.find("X11UI") != std::string::npos || d.ui.find("GtkUI") != std::string::npos ||
                      d.ui.find("Widget") != std::string::npos;
        info.ok = d.refusal.empty() && d.outputs > 0;
        info.error = d.refusal.empty() && d.outputs == 0 ? "It gives out no audio." : d.refusal;
        if (!info.ok && !d.readError.empty()) info.error += " (its data is damaged: " + d.readError + ")";
        info.size = size;
        info.mtime = mtime;
        found[i].push_back(std::move(info));
      }
      // A bundle of no plug-in (an LV2 extension's own description, a preset bundle) is not listed.
    } else {
      jobs.push_back({i, ""});
    }
  }
  const size_t lanes = std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 8);
  std::deque<std::pair<TJob, std::unique_ptr<TALEffectProxy>>> loading;
  size_t total = jobs.size(), done = 0;
  const auto stop = [this] { return StopAsked && StopAsked(); };
  while ((!jobs.empty() || !loading.empty()) && !stop()) {
    while (!jobs.empty() && loading.size() < lanes) {
      TJob job = std::move(jobs.front());
      jobs.pop_front();
      if (OnProgress) OnProgress(done + loading.size(), total, modules[job.module]);
      auto proxy = StartProbe(modules[job.module], job.id);
      loading.emplace_back(std::move(job), std::move(proxy));
    }
    auto [job, proxy] = std::move(loading.front());
    loading.pop_front();
    std::vector<std::string> others;
    TQxPluginInfo info = FinishProbe(*proxy, modules[job.module], job.id, job.id.empty() ? &others : nullptr);
    if (stop()) break;
    info.size = stats[job.module].first;
    info.mtime = stats[job.module].second;
    found[job.module].push_back(std::move(info));
    for (auto& id : others) jobs.push_back({job.module, std::move(id)});
    total += others.size();
    ++done;
  }
  std::vector<TQxPluginInfo> result;
  for (auto& f : found) {
    // A file's effects in the order it lists them: the first probe found the first.
    for (auto& e : f) result.push_back(std::move(e));
  }
  // What other folders found stays in the cache; what is gone from these folders goes.
  std::set<std::string> here(modules.begin(), modules.end());
  std::vector<TQxPluginInfo> keep = result;
  std::vector<std::string> scanned;  // the folders as the cache's paths spell them
  for (const auto& f : folders) {
    std::error_code ec;
    scanned.push_back(fs::weakly_canonical(f, ec).string() + "/");
  }
  for (auto& [path, entries] : cached) {
    bool inScannedFolder = false;
    for (const auto& f : scanned) inScannedFolder = inScannedFolder || path.rfind(f, 0) == 0;
    if (!inScannedFolder && !here.count(path)) keep.insert(keep.end(), entries.begin(), entries.end());
  }
  SaveCache(CachePath(), keep);
  return result;
}

std::vector<TQxPluginInfo> TQxPluginScanner::LoadCache(const std::string& path) {
  std::vector<TQxPluginInfo> list;
  // A cache beyond any real one (or not a file) is not read: the plug-ins are scanned again
  // and the cache replaced.
  std::string text;
  if (!ReadFileLimited(path, kMaxCacheBytes, text).empty()) return list;
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != kCacheHeader) return list;  // another version: rescanned
  while (std::getline(in, line)) {
    // Split by hand: a trailing empty field (no error) must count too.
    std::vector<std::string> f;
    for (size_t from = 0;;) {
      const size_t tab = line.find('\t', from);
      f.push_back(Unescape(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from)));
      if (tab == std::string::npos) break;
      from = tab + 1;
    }
    if (f.size() != 15) continue;
    TQxPluginInfo e;
    try {
      e.path = f[0];
      e.size = std::stoull(f[1]);
      e.mtime = std::stoll(f[2]);
      e.format = f[3];
      e.name = f[4];
      e.vendor = f[5];
      e.category = f[6];
      e.inputs = static_cast<uint32_t>(std::stoul(f[7]));
      e.outputs = static_cast<uint32_t>(std::stoul(f[8]));
      e.ok = f[9] == "1";
      e.editor = f[10] == "1";
      e.mono = f[11] == "1";
      e.instrument = f[12] == "1";
      e.error = f[13];
      e.id = f[14];
    } catch (const std::exception&) {
      continue;  // a damaged line: that module is scanned again
    }
    if (e.path.empty() || !FormatNamed(e.format)) continue;
    list.push_back(std::move(e));
  }
  return list;
}

bool TQxPluginScanner::SaveCache(const std::string& path, const std::vector<TQxPluginInfo>& list) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  // Written aside and renamed, so a reader never sees half a cache.
  std::ostringstream out;
  out << kCacheHeader << "\n";
  for (const auto& e : list) {
    out << Escape(e.path) << '\t' << e.size << '\t' << e.mtime << '\t' << Escape(e.format) << '\t'
        << Escape(e.name) << '\t' << Escape(e.vendor) << '\t' << Escape(e.category) << '\t' << e.inputs << '\t'
        << e.outputs << '\t' << (e.ok ? 1 : 0) << '\t' << (e.editor ? 1 : 0) << '\t' << (e.mono ? 1 : 0) << '\t'
        << (e.instrument ? 1 : 0) << '\t' << Escape(e.error) << '\t' << Escape(e.id) << "\n";
  }
  return ReplaceFile(path, out.str()).empty();
}

std::string TQxPluginScanner::Json(const std::vector<TQxPluginInfo>& list) {
  std::string out = "[\n";
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& e = list[i];
    out += "{\"path\":" + JsonString(e.path) + ",\"id\":" + JsonString(e.id) + ",\"format\":" + JsonString(e.format) + ",\"name\":" + JsonString(e.name) +
           ",\"vendor\":" + JsonString(e.vendor) + ",\"category\":" + JsonString(e.category) +
           ",\"inputs\":" + std::to_string(e.inputs) + ",\"outputs\":" + std::to_string(e.outputs) +
           ",\"editor\":" + (e.editor ? "true" : "false") + ",\"mono\":" + (e.mono ? "true" : "false") +
           ",\"instrument\":" + (e.instrument ? "true" : "false") + ",\"status\":" + (e.ok ? "\"ok\"" : "\"failed\"") +
           ",\"error\":" + JsonString(e.error) + ",\"cached\":" + (e.fromCache ? "true" : "false") + "}" +
           (i + 1 < list.size() ? "," : "") + "\n";
  }
  return out + "]\n";
}

}  // namespace qx
