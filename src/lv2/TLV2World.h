#pragma once

#include <lilv/lilv.h>
#include <lv2/urid/urid.h>

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace qx::lv2 {

// URIs as numbers for every LV2 plug-in of this process (urid:map and urid:unmap). Plug-ins
// map from any of their threads, so the table takes a lock; a URI's text stays where it is for
// the life of the process (unmap hands out pointers to it).
class TLV2Urids {
 public:
  TLV2Urids();
  TLV2Urids(const TLV2Urids&) = delete;
  TLV2Urids& operator=(const TLV2Urids&) = delete;
  LV2_URID Map(const char* uri);
  const char* Unmap(LV2_URID urid);
  LV2_URID_Map* MapFeature() { return &map_; }
  LV2_URID_Unmap* UnmapFeature() { return &unmap_; }

 private:
  std::mutex lock_;
  std::unordered_map<std::string, LV2_URID> ids_;
  std::deque<std::string> uris_;  // urid - 1
  LV2_URID_Map map_{};
  LV2_URID_Unmap unmap_{};
};

// A plug-in as its data describes it, read without loading its code: what the plug-in list
// shows and whether this host can run it.
struct TLV2Description {
  std::string uri, bundle, name, maker, category, ui;
  uint32_t inputs = 0, outputs = 0;  // main audio channels (side-chain inputs not counted)
  bool instrument = false;
  std::string refusal;  // why this host cannot run it (a feature it requires, an old port kind); empty: it can
  std::string readError;  // the first Turtle error in its bundle's files ("FILE:LINE:COLUMN: what"); empty: none
};

// The LV2 plug-ins this process knows, read once on the UI thread from the standard places
// (LV2_PATH, else ~/.lv2, /usr/lib/<multiarch>/lv2, /usr/lib/lv2, /usr/local/lib/lv2) with
// lilv, and the URIs every host of the process uses. Only lilv's data lives here; instances
// belong to their hosts.
class TLV2World {
 public:
  // [ui-thread] The process's world, loaded on first use.
  static TLV2World& Get();
  LilvWorld* World() const { return world_; }
  TLV2Urids& Urids() { return urids_; }

  // [ui-thread] The plug-in `uri` (empty: the first one `bundle` holds) of the bundle folder
  // `bundle` (empty: wherever it is installed); nullptr with the reason.
  const LilvPlugin* Find(const std::string& bundle, const std::string& uri, std::string& error);
  // [ui-thread] The plug-ins a bundle folder holds, in the order of their URIs.
  std::vector<const LilvPlugin*> PluginsIn(const std::string& bundle);
  // [ui-thread] The bundle folder of the plug-in `uri`; empty when no installed plug-in has it.
  std::string BundleOf(const std::string& uri);
  // [ui-thread] Reads a bundle folder (a preset bundle just written, or a plug-in outside the
  // standard places) into the world, again if it was read before.
  void LoadBundle(const std::string& bundle, bool reload);
  // [ui-thread] Why a bundle folder that LoadBundle read shows no plug-in: what lilv said
  // (a Turtle error, a plug-in another bundle already describes), else that it describes none.
  std::string WhyEmpty(const std::string& bundle) const;
  // Whether a feature a plug-in requires is one our hosts give.
  static bool Supported(const std::string& featureUri);

  // The folders plug-ins are looked for in, in order.
  static std::vector<std::string> Folders();
  // A file URI's path ("file:///usr/lib/lv2/x.lv2/" -> "/usr/lib/lv2/x.lv2"), without the
  // trailing slash; empty for a URI of another kind.
  static std::string PathOf(const LilvNode* uri);
  // "/usr/lib/lv2/x.lv2" as the world keys bundles: the canonical folder.
  static std::string BundleKey(const std::string& folder);

  // Nodes asked for again and again, made once.
  struct TNodes {
    LilvNode *audio, *control, *input, *output, *atom, *cv, *event, *sideChain, *optional, *toggled,
        *integer, *enumeration, *logarithmic, *sampleRate, *preset, *label, *unit, *unitSymbol, *timePosition,
        *minimumSize, *instrument, *designation, *enabled, *notOnGui;
  };
  const TNodes& Nodes() const { return nodes_; }

 private:
  TLV2World();
  ~TLV2World();
  LilvWorld* world_ = nullptr;
  std::map<std::string, std::string> loadSaid_;  // what lilv said as it read each bundle, by key
  TLV2Urids urids_;
  TNodes nodes_{};
};

// A node that frees itself.
class TNode {
 public:
  explicit TNode(LilvNode* node = nullptr) : node_(node) {}
  ~TNode() { lilv_node_free(node_); }
  TNode(const TNode&) = delete;
  TNode& operator=(const TNode&) = delete;
  TNode(TNode&& other) noexcept : node_(other.node_) { other.node_ = nullptr; }
  operator const LilvNode*() const { return node_; }
  const LilvNode* get() const { return node_; }
  explicit operator bool() const { return node_ != nullptr; }
  // The node's text (a string, a URI or a number); `fallback` when there is none.
  std::string Text(const std::string& fallback = {}) const;

 private:
  LilvNode* node_;
};

}  // namespace qx::lv2
