#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qx {

// One plug-in format: how its plug-ins are found, named and told apart. This table and the
// effect hosts' factory (TEffectHosts.h) are the only places that know which formats there
// are; adding a format is a folder for its host, one row here and one case there.
struct TPluginFormat {
  std::string name;         // "VST 2": shown, and kept in the plug-in cache
  uint32_t kind = 0;        // how the effect process is told which host to make
  std::string label;        // "VST2_": the start of a loaded effect's label
  std::string settingsExt;  // a file of every setting of an effect (".fxb")
  std::string invalid;      // the message for a plug-in that cannot be loaded
  std::string noSlot;       // the message when every in-process slot of the format is used
  std::string pauseRefused; // why an effect of the format cannot be paused ("": it can)
  std::string presetFilter; // the preset files it reads and writes, as the file dialogs list them
  uint32_t hostBlock = 0;   // frames handed to its plug-ins at a time (0: the host's own)
  // Its plug-ins are folders ("bundles") named with `extension`; else files named so.
  bool bundles = false;
  std::string extension;
  // The environment variable that lists its folders, and its standard folders in the person's
  // home and in the system, searched after those.
  std::string pathVariable;
  std::vector<std::string> homeFolders, systemFolders;
};

// A plug-in as a person chooses it: its format, its file or bundle, and which of the plug-ins the
// file holds (its identifier; empty: the file's only or first effect).
struct TPluginRef {
  std::string format, path, id;
  // As lists of names keep it (the recent effects): the path alone when there is no
  // identifier, else the path, a tab and the identifier (no path a person chooses holds a tab).
  std::string Text() const { return id.empty() ? path : path + "\t" + id; }
  // Reads what Text wrote, and a bare path as it was always kept; the format from the path.
  static TPluginRef Parse(const std::string& text);
};

// Every format, in the order plug-ins are listed.
const std::vector<TPluginFormat>& PluginFormats();
// The format whose plug-ins `path` names (a module, a bundle or a file inside a bundle): by
// its extension. Nullptr when none does.
const TPluginFormat* FormatOf(const std::string& path);
// The format to load `path` as: FormatOf(path), else (a file of no known extension) a module
// of the first format, as a bare path always meant.
const TPluginFormat& FormatToLoad(const std::string& path);
// The format named `name` ("VST 3"); nullptr when there is none.
const TPluginFormat* FormatNamed(const std::string& name);

// The folder a bundle keeps the module for this machine in ("x86_64-linux").
std::string BundleArchitectureFolder();
// The module inside a bundle folder "Name.ext": Contents/<architecture>/Name.so. Anything that
// is not a folder is taken as the module itself.
std::string BundleModule(const std::string& path);

// Standard folders of every format: each format's variable (colon-separated) first, then the
// person's own folders, then the system's.
std::vector<std::string> PluginFolders();

}  // namespace qx
