#include "TLV2Catalog.h"

#include <lv2/atom/atom.h>
#include <lv2/core/lv2.h>
#include <lv2/ui/ui.h>
#include <serd/serd.h>

#include <algorithm>
#include <cstdarg>
#include <array>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>

namespace fs = std::filesystem;

namespace qx::lv2 {
namespace {

constexpr const char* kRdfs = "http://www.w3.org/2000/01/rdf-schema#";

// The statements a description reads; every other one is dropped as it is parsed.
enum TPredicate {
  kType,
  kSeeAlso,
  kDoapName,
  kMaintainer,
  kProject,
  kFoafName,
  kPort,
  kIndex,
  kName,
  kSymbol,
  kPortProperty,
  kRequiredFeature,
  kUi,
  kLv2Binary,
  kUiBinary,
  kLabel,
  kSubClassOf,
  kPredicates
};

const std::unordered_map<std::string_view, TPredicate>& Predicates() {
  static const std::unordered_map<std::string_view, TPredicate> table = {
      {"http://www.w3.org/1999/02/22-rdf-syntax-ns#type", kType},
      {"http://www.w3.org/2000/01/rdf-schema#seeAlso", kSeeAlso},
      {"http://usefulinc.com/ns/doap#name", kDoapName},
      {"http://usefulinc.com/ns/doap#maintainer", kMaintainer},
      {LV2_CORE__project, kProject},
      {"http://xmlns.com/foaf/0.1/name", kFoafName},
      {LV2_CORE__port, kPort},
      {LV2_CORE__index, kIndex},
      {LV2_CORE__name, kName},
      {LV2_CORE__symbol, kSymbol},
      {LV2_CORE__portProperty, kPortProperty},
      {LV2_CORE__requiredFeature, kRequiredFeature},
      {LV2_UI__ui, kUi},
      {LV2_CORE__binary, kLv2Binary},
      {LV2_UI__binary, kUiBinary},
      {"http://www.w3.org/2000/01/rdf-schema#label", kLabel},
      {"http://www.w3.org/2000/01/rdf-schema#subClassOf", kSubClassOf},
  };
  return table;
}

// A file URI's path, its %-escapes decoded; empty for a URI of another kind.
std::string FilePath(const std::string& uri) {
  if (uri.rfind("file:", 0) != 0) return {};
  uint8_t* path = serd_file_uri_parse(reinterpret_cast<const uint8_t*>(uri.c_str()), nullptr);
  if (!path) return {};
  std::string p = reinterpret_cast<const char*>(path);
  serd_free(path);
  return p;
}

// An object as the store keeps it. Blank nodes are "_:" and an id unique to the file.
struct TValue {
  enum TKind { kLiteral, kUri, kBlank } kind = kUri;  // in the order a store sorts them
  std::string text;
  bool tagged = false;  // a literal with a language
  bool operator<(const TValue& o) const { return kind != o.kind ? kind < o.kind : text < o.text; }
};

// The kept statements of the files read so far, by subject.
class TStatements {
 public:
  // Reads the Turtle file `path`; false when it cannot be opened or is not wholly Turtle. The
  // statements before an error are kept all the same (lilv keeps them from a data file, and
  // refuses a bundle whose manifest has one).
  bool Read(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return false;
    SerdNode base = serd_node_new_file_uri(reinterpret_cast<const uint8_t*>(path.c_str()), nullptr, nullptr, true);
    TReading reading{this, serd_env_new(&base)};
    SerdReader* reader = serd_reader_new(SERD_TURTLE, &reading, nullptr, OnBase, OnPrefix, OnStatement, nullptr);
    // The first error of all the files read, as "FILE:LINE:COLUMN: what".
    serd_reader_set_error_sink(
        reader,
        [](void* self, const SerdError* e) {
          auto* s = static_cast<TStatements*>(self);
          if (!s->firstError_.empty() || !e || !e->fmt) return SERD_SUCCESS;
          char what[256] = {};
          std::va_list args;
          va_copy(args, *e->args);
          std::vsnprintf(what, sizeof what, e->fmt, args);
          va_end(args);
          std::string text = what;
          while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
          // The reader names the file by the URI it was given as the base.
          const std::string uri = e->filename ? reinterpret_cast<const char*>(e->filename) : "";
          const std::string path = FilePath(uri);
          s->firstError_ = (path.empty() ? uri : path) + ":" + std::to_string(e->line) + ":" + std::to_string(e->col) + ": " + text;
          return SERD_SUCCESS;
        },
        this);
    // Blank node ids are the file's own: a prefix keeps two files' [ ] apart.
    const std::string prefix = "f" + std::to_string(files_++) + "_";
    serd_reader_add_blank_prefix(reader, reinterpret_cast<const uint8_t*>(prefix.c_str()));
    const SerdStatus read = serd_reader_read_file_handle(reader, file, base.buf);
    serd_reader_free(reader);
    serd_env_free(reading.env);
    serd_node_free(&base);
    std::fclose(file);
    return read == SERD_SUCCESS;
  }

  const std::string& FirstError() const { return firstError_; }

  // The values of `predicate` for `subject`, in the order lilv's store gives them.
  std::vector<TValue> Values(const std::string& subject, TPredicate predicate) const {
    auto it = subjects_.find(subject);
    if (it == subjects_.end()) return {};
    std::vector<TValue> values = it->second[predicate];
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end(),
                             [](const TValue& a, const TValue& b) { return a.kind == b.kind && a.text == b.text; }),
                 values.end());
    return values;
  }
  std::vector<std::string> Uris(const std::string& subject, TPredicate predicate) const {
    std::vector<std::string> uris;
    for (auto& v : Values(subject, predicate)) {
      if (v.kind == TValue::kUri) uris.push_back(v.text);
    }
    return uris;
  }
  // The first value (a node's key) or, for text, the first literal without a language, else
  // the first with one; empty when there is none.
  std::string First(const std::string& subject, TPredicate predicate) const {
    const auto values = Values(subject, predicate);
    for (auto& v : values) {
      if (!v.tagged) return v.text;
    }
    return values.empty() ? std::string() : values.front().text;
  }
  // The subjects (URIs) said to be of `type`, in URI order.
  std::vector<std::string> OfType(const std::string& type) const {
    std::vector<std::string> found;
    for (auto& [subject, values] : subjects_) {
      if (subject.rfind("_:", 0) == 0) continue;
      for (auto& v : values[kType]) {
        if (v.kind == TValue::kUri && v.text == type) {
          found.push_back(subject);
          break;
        }
      }
    }
    std::sort(found.begin(), found.end());
    return found;
  }

 private:
  std::string firstError_;
  struct TReading {
    TStatements* self;
    SerdEnv* env;
  };
  static SerdStatus OnBase(void* handle, const SerdNode* uri) {
    return serd_env_set_base_uri(static_cast<TReading*>(handle)->env, uri);
  }
  static SerdStatus OnPrefix(void* handle, const SerdNode* name, const SerdNode* uri) {
    return serd_env_set_prefix(static_cast<TReading*>(handle)->env, name, uri);
  }
  // A URI or CURIE in full, relative URIs resolved against the file.
  static std::string Expand(SerdEnv* env, const SerdNode* node) {
    if (node->type == SERD_URI && serd_uri_string_has_scheme(node->buf)) {
      return {reinterpret_cast<const char*>(node->buf), node->n_bytes};
    }
    SerdNode full = serd_env_expand_node(env, node);
    std::string text = full.buf ? std::string(reinterpret_cast<const char*>(full.buf), full.n_bytes)
                                : std::string(reinterpret_cast<const char*>(node->buf), node->n_bytes);
    serd_node_free(&full);
    return text;
  }
  static std::string Key(SerdEnv* env, const SerdNode* node) {
    if (node->type == SERD_BLANK) return "_:" + std::string(reinterpret_cast<const char*>(node->buf), node->n_bytes);
    return Expand(env, node);
  }
  static SerdStatus OnStatement(void* handle, SerdStatementFlags, const SerdNode*, const SerdNode* subject,
                                const SerdNode* predicate, const SerdNode* object, const SerdNode*,
                                const SerdNode* lang) {
    auto* r = static_cast<TReading*>(handle);
    if (predicate->type != SERD_URI && predicate->type != SERD_CURIE) return SERD_SUCCESS;
    const auto& table = Predicates();
    const auto p = table.find(Expand(r->env, predicate));
    if (p == table.end()) return SERD_SUCCESS;
    TValue value;
    if (object->type == SERD_LITERAL) {
      value.kind = TValue::kLiteral;
      value.text.assign(reinterpret_cast<const char*>(object->buf), object->n_bytes);
      value.tagged = lang && lang->n_bytes > 0;
    } else {
      value.kind = object->type == SERD_BLANK ? TValue::kBlank : TValue::kUri;
      value.text = Key(r->env, object);
    }
    r->self->subjects_[Key(r->env, subject)][p->second].push_back(std::move(value));
    return SERD_SUCCESS;
  }

  std::unordered_map<std::string, std::array<std::vector<TValue>, kPredicates>> subjects_;
  int files_ = 0;
};

// The bundles (by path) of the standard places, each place's in name order.
std::vector<std::string> InstalledBundles() {
  std::vector<std::string> all;
  for (const auto& folder : TLV2World::Folders()) {
    std::error_code ec;
    std::vector<std::string> bundles;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      if (fs::exists(entry.path() / "manifest.ttl", ec)) bundles.push_back(entry.path().string());
    }
    std::sort(bundles.begin(), bundles.end());
    all.insert(all.end(), bundles.begin(), bundles.end());
  }
  return all;
}

// Plug-in classes with their labels, from the LV2 vocabularies installed (the core, and any
// other that defines classes) and every manifest (some describe a class again): a class a
// plug-in names that none defines counts as the plain plug-in class, as it does in lilv.
const std::map<std::string, std::string>& ClassLabels() {
  static const std::map<std::string, std::string> labels = [] {
    std::map<std::string, std::string> found;
    for (const auto& bundle : InstalledBundles()) {
      TStatements data;
      if (!data.Read(bundle + "/manifest.ttl")) continue;
      std::set<std::string> files;
      for (const char* kind : {LV2_CORE_PREFIX "Specification", "http://www.w3.org/2002/07/owl#Ontology"}) {
        for (const auto& vocabulary : data.OfType(kind)) {
          for (const auto& f : data.Uris(vocabulary, kSeeAlso)) files.insert(FilePath(f));
        }
      }
      for (const auto& f : files) data.Read(f);
      for (const auto& cls : data.OfType(std::string(kRdfs) + "Class")) {
        // A class labelled in two places has lilv's first label (in text order).
        const std::string label = data.First(cls, kLabel);
        if (label.empty() || data.Uris(cls, kSubClassOf).empty()) continue;
        auto [at, fresh] = found.emplace(cls, label);
        if (!fresh && label < at->second) at->second = label;
      }
    }
    return found;
  }();
  return labels;
}

bool IsSymbol(const std::string& s) {
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

bool IsIndex(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

struct TPort {
  std::vector<std::string> types, properties;
  std::string name, symbol;
  bool Is(const char* type) const { return std::find(types.begin(), types.end(), type) != types.end(); }
  bool Has(const char* property) const {
    return std::find(properties.begin(), properties.end(), property) != properties.end();
  }
};

// The ports by index; none when one lacks a valid symbol or index, or an index is missing (lilv
// then gives the plug-in no ports at all).
std::vector<TPort> PortsOf(const TStatements& data, const std::string& plugin) {
  std::vector<TPort> ports;
  std::vector<bool> seen;
  for (const auto& node : data.Values(plugin, kPort)) {
    if (node.kind == TValue::kLiteral) continue;
    const std::string index = data.First(node.text, kIndex), symbol = data.First(node.text, kSymbol);
    if (!IsIndex(index) || !IsSymbol(symbol) || index.size() > 6) return {};
    const size_t i = std::stoul(index);
    if (i >= ports.size()) {
      ports.resize(i + 1);
      seen.resize(i + 1);
    }
    TPort& port = ports[i];
    seen[i] = true;
    port.symbol = symbol;
    for (auto& t : data.Uris(node.text, kType)) port.types.push_back(t);
    for (auto& p : data.Uris(node.text, kPortProperty)) port.properties.push_back(p);
    if (port.name.empty()) port.name = data.First(node.text, kName);
  }
  if (std::find(seen.begin(), seen.end(), false) != seen.end()) return {};
  return ports;
}

TLV2Description Describe(const TStatements& data, const std::string& uri, const std::string& bundle) {
  TLV2Description d;
  d.uri = uri;
  d.bundle = bundle;
  d.name = data.First(uri, kDoapName);
  if (d.name.empty()) d.name = uri;
  std::string maintainer = data.First(uri, kMaintainer);
  if (maintainer.empty()) {
    if (const std::string project = data.First(uri, kProject); !project.empty()) maintainer = data.First(project, kMaintainer);
  }
  if (!maintainer.empty()) d.maker = data.First(maintainer, kFoafName);
  std::string cls = LV2_CORE__Plugin;
  d.category = "Plugin";
  for (const auto& type : data.Uris(uri, kType)) {
    if (type == LV2_CORE__Plugin) continue;
    if (auto known = ClassLabels().find(type); known != ClassLabels().end()) {
      cls = type;
      d.category = known->second;
      break;
    }
  }
  d.instrument = cls == LV2_CORE__InstrumentPlugin;
  for (const TPort& port : PortsOf(data, uri)) {
    const bool optional = port.Has(LV2_CORE__connectionOptional);
    if (port.Is(LV2_CORE__AudioPort)) {
      if (port.Is(LV2_CORE__InputPort) && !port.Has(LV2_CORE_PREFIX "isSideChain")) ++d.inputs;
      if (port.Is(LV2_CORE__OutputPort)) ++d.outputs;
    } else if (optional || !d.refusal.empty() || port.Is(LV2_CORE__ControlPort) || port.Is(LV2_CORE__CVPort) ||
               port.Is(LV2_ATOM__AtomPort)) {
      continue;
    } else if (port.Is("http://lv2plug.in/ns/ext/event#EventPort")) {
      d.refusal = "It has an event port of the withdrawn LV2 event extension, which this host does not feed.";
    } else {
      d.refusal = "Its port \"" + port.symbol + "\" is of a kind this host does not know.";
    }
  }
  for (const auto& feature : data.Uris(uri, kRequiredFeature)) {
    if (!TLV2World::Supported(feature)) {
      d.refusal = "It requires the LV2 feature " + feature + ", which this host does not give.";
      break;
    }
  }
  for (const auto& ui : data.Uris(uri, kUi)) {
    const auto types = data.Uris(ui, kType);
    const bool binary = !data.Uris(ui, kLv2Binary).empty() || !data.Uris(ui, kUiBinary).empty();
    if (types.empty() || !binary) continue;  // lilv passes over such a UI as corrupt
    const std::string kind = types.front().substr(types.front().find_last_of("#/") + 1);
    if (d.ui.find(kind) == std::string::npos) d.ui += (d.ui.empty() ? "" : ", ") + kind;
  }
  return d;
}

}  // namespace

std::vector<TLV2Description> DescribeBundle(const std::string& bundle, const std::string& only) {
  std::string folder = bundle;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  TStatements data;
  if (!data.Read(folder + "/manifest.ttl")) return {};
  // The manifest names the plug-ins and the files that describe them; only those are read.
  auto plugins = data.OfType(LV2_CORE__Plugin);
  if (!only.empty()) {
    plugins.erase(std::remove_if(plugins.begin(), plugins.end(), [&](const auto& p) { return p != only; }), plugins.end());
  }
  std::vector<std::string> files;
  for (const auto& p : plugins) {
    for (const auto& f : data.Uris(p, kSeeAlso)) {
      if (std::string path = FilePath(f); !path.empty() && std::find(files.begin(), files.end(), path) == files.end()) {
        files.push_back(std::move(path));
      }
    }
  }
  for (const auto& f : files) data.Read(f);
  std::vector<TLV2Description> list;
  for (const auto& p : plugins) {
    list.push_back(Describe(data, p, folder));
    list.back().readError = data.FirstError();
  }
  return list;
}

std::string InstalledBundleOf(const std::string& uri) {
  for (const auto& b : InstalledBundles()) {
    TStatements manifest;
    if (!manifest.Read(b + "/manifest.ttl")) continue;
    const auto plugins = manifest.OfType(LV2_CORE__Plugin);
    if (std::binary_search(plugins.begin(), plugins.end(), uri)) return b;
  }
  return {};
}

std::vector<TLV2Description> DescribeInstalled() {
  std::vector<TLV2Description> list;
  std::set<std::string> uris;
  for (const auto& b : InstalledBundles()) {
    for (auto& d : DescribeBundle(b)) {
      if (uris.insert(d.uri).second) list.push_back(std::move(d));
    }
  }
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.uri < b.uri; });
  return list;
}

}  // namespace qx::lv2
