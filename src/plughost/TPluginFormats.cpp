#include "TPluginFormats.h"
#include "LowerCase.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace qx {

namespace fs = std::filesystem;


TPluginRef TPluginRef::Parse(const std::string& text) {
  TPluginRef ref;
  // Splits at the first tab. Without one, npos makes substr take the whole text and the id stays
  // empty.
  const size_t tab = text.find('\t');
  ref.path = text.substr(0, tab);
  if (tab != std::string::npos) ref.id = text.substr(tab + 1);
  ref.format = FormatToLoad(ref.path).name;
  return ref;
}

const std::vector<TPluginFormat>& PluginFormats() {
  static const std::vector<TPluginFormat> formats = {
      {"VST 2", 2, "VST2_", ".fxb", "Invalid VST2 effect plugin!", "Unable to load VST 2 plugin file. Please restart Quillmox.",
       "", "VST preset or bank|*.fxp;*.fxb;|VST preset (the current program)|*.fxp;|VST bank (every program)|*.fxb;", 0,
       false, ".so", "VST_PATH", {"/.vst", "/.lxvst"},
       {"/usr/lib/vst", "/usr/lib/lxvst", "/usr/local/lib/vst", "/usr/local/lib/lxvst"}},
      // VST 3 effects keep processing while paused (their editors and meters run on).
      {"VST 3", 3, "VST3_", ".vstpreset", "Invalid VST3 effect plugin!", "Unable to load VST 3 plugin file. Please restart Quillmox.",
       "VST 3 effect plugin in progress.", "VST 3 preset|*.vstpreset;", 2048,
       true, ".vst3", "VST3_PATH", {"/.vst3"}, {"/usr/lib/vst3", "/usr/local/lib/vst3"}},
      // LV2 plug-ins are named by URI inside their bundle; presets are Turtle files, alone or in
      // a preset bundle of their own.
      {"LV2", 4, "LV2_", ".ttl", "Invalid LV2 effect plugin!", "Unable to load LV2 plugin. Please restart Quillmox.",
       "", "LV2 preset|*.ttl;", 0, true, ".lv2", "LV2_PATH", {"/.lv2"},
       {"/usr/lib/" QX_MULTIARCH "/lv2", "/usr/lib/lv2", "/usr/local/lib/lv2"}},
      // A .clap file may hold several plug-ins (its factory's); its state is kept in a file of
      // ours (.clapstate), since the format names none.
      {"CLAP", 5, "CLAP_", ".clapstate", "Invalid CLAP effect plugin!", "Unable to load CLAP plugin file. Please restart Quillmox.",
       "", "CLAP state|*.clapstate;", 2048, false, ".clap", "CLAP_PATH", {"/.clap"}, {"/usr/lib/clap", "/usr/local/lib/clap"}},
  };
  return formats;
}

const TPluginFormat* FormatOf(const std::string& path) {
  // A bundle's extension may stand anywhere in the path (a module inside the bundle).
  const std::string lower = Lower(path);
  // Bundles are tried before the plain extension: "/x/Foo.vst3/Contents/x86_64-linux/Foo.so" must
  // come out as VST 3, although its own ".so" would say VST 2.
  for (const auto& f : PluginFormats()) {
    if (f.bundles && lower.find(f.extension + "/") != std::string::npos) return &f;
  }
  const std::string ext = Lower(fs::path(path).extension().string());
  for (const auto& f : PluginFormats()) {
    if (ext == f.extension) return &f;
  }
  return nullptr;
}

const TPluginFormat& FormatToLoad(const std::string& path) {
  const TPluginFormat* f = FormatOf(path);
  // A path of no known format, such as "foo.bin", is treated as VST 2.
  return f ? *f : PluginFormats().front();
}

const TPluginFormat* FormatNamed(const std::string& name) {
  for (const auto& f : PluginFormats()) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::string BundleArchitectureFolder() {
  // The machine the program runs on, as the bundle layout names it ("x86_64-linux").
  struct utsname u {};
  std::string machine = ::uname(&u) == 0 ? u.machine : "";
  if (machine == "i686" || machine == "i586") machine = "i386";
  // If uname fails, the machine is taken to be x86_64.
  return (machine.empty() ? std::string("x86_64") : machine) + "-linux";
}

std::string BundleModule(const std::string& path) {
  std::error_code ec;
  fs::path p(path);
  // A plain file or a missing path comes back unchanged.
  if (!fs::is_directory(p, ec)) return path;
  std::string name = p.filename().string();
  // A trailing slash leaves filename() empty, so the name comes from the parent path.
  if (name.empty()) name = p.parent_path().filename().string();
  const std::string ext = fs::path(name).extension().string();
  // Only a bundle extension is cut: "Foo.vst3" leads to "Foo.vst3/Contents/x86_64-linux/Foo.so",
  // while a folder "My.Effect" keeps its full name.
  if (!ext.empty() && FormatOf(name) && FormatOf(name)->bundles) name.resize(name.size() - ext.size());
  return (p / "Contents" / BundleArchitectureFolder() / (name + ".so")).string();
}

// Folders from the environment variables come first, then those under the home folder, then the
// system's. Duplicates and folders that do not exist stay in the list.
std::vector<std::string> PluginFolders() {
  std::vector<std::string> folders;
  for (const auto& f : PluginFormats()) {
    if (const char* list = std::getenv(f.pathVariable.c_str())) {
      std::stringstream in(list);
      for (std::string dir; std::getline(in, dir, ':');) {
        if (!dir.empty()) folders.push_back(dir);
      }
    }
  }
  const char* home = std::getenv("HOME");
  const std::string h = home ? home : "";
  for (const auto& f : PluginFormats()) {
    for (const auto& own : f.homeFolders) {
      // Without HOME these are left out; otherwise "/.vst3" at the root would be listed.
      if (!h.empty()) folders.push_back(h + own);
    }
  }
  for (const auto& f : PluginFormats()) {
    for (const auto& system : f.systemFolders) folders.push_back(system);
  }
  return folders;
}

}  // namespace qx
