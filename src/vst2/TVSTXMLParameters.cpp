/*
 * Turns the text of a VST parameter description into a flat list of parameters with resolved
 * integer ids. Parse loads the XML, finds the structure element and collects value types and
 * templates before reading the root's groups, so a group may use a template declared after it.
 * Templates are then copied into the groups that name them, and a final depth-first walk resolves
 * ids and attaches value entries. Because template parameters are copied unresolved, each id is
 * evaluated with the variables of the group that received it. The result list is filled only once
 * expansion has succeeded, so a failed Parse leaves it empty.
 */
#include "TVSTXMLParameters.h"

#include <pugixml.hpp>

#include <cctype>
#include <cstdlib>
#include <functional>

namespace qx {

namespace {

using Vars = std::vector<std::pair<std::string, int32_t>>;

// Collection holds a vector of Group while Group is still incomplete, which std::vector allows
// since C++17 as long as the type is complete before the vector's members are used.
struct Group;
struct Collection {
  std::vector<TVSTXMLParam> params;
  std::vector<Group> groups;
};
struct Group : Collection {
  std::string name, templ;
  Vars vars;
};

// Deep template expansion is bounded: a template that (through its groups) names itself
// would otherwise never end.
constexpr int kMaxTemplateDepth = 16;
// Far more than any plug-in describes (a few hundred parameters).
constexpr size_t kMaxExpandedElements = 100000;

// The whole text has to be a decimal number: "12" gives 12, while "12x" and empty text give 0.
int32_t ToInt(const std::string& text) {
  if (text.empty()) return 0;
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  return end && *end == 0 ? static_cast<int32_t>(v) : 0;
}

// Splits on commas and white space outside quotes, then keeps the items that contain '='. The
// quotes themselves are dropped, so a=1, b="2" gives a=1 and b=2. A value that is not a whole
// number becomes 0 through ToInt.
Vars ParseVariables(const std::string& text) {
  std::vector<std::string> items;
  std::string item;
  bool quoted = false;
  for (char ch : text) {
    if (ch == '"') {
      quoted = !quoted;
    } else if (!quoted && (ch == ',' || std::isspace(static_cast<unsigned char>(ch)))) {
      if (!item.empty()) items.push_back(item);
      item.clear();
    } else {
      item += ch;
    }
  }
  // The last item has no separator after it, so it is stored here.
  if (!item.empty()) items.push_back(item);
  Vars vars;
  for (const auto& i : items) {
    const auto eq = i.find('=');
    if (eq == std::string::npos) continue;
    vars.emplace_back(i.substr(0, eq), ToInt(i.substr(eq + 1)));
  }
  return vars;
}

// Recurses into nested groups. An element without a name attribute is skipped together with its
// contents. Templates are only noted by name here; their contents are added later in Parse.
void ReadGroupElements(const pugi::xml_node& parent, Collection& into) {
  for (const auto& node : parent.children()) {
    if (node.type() != pugi::node_element || !node.attribute("name")) continue;
    const std::string kind = node.name();
    if (kind == "Param") {
      TVSTXMLParam p;
      p.Name = node.attribute("name").value();
      p.ID = node.attribute("id").value();
      p.ParamLabel = node.attribute("label").value();
      p.ShortName = node.attribute("shortName").value();
      p.ParamType = node.attribute("type").value();
      p.NumberOfStates = ToInt(node.attribute("numberOfStates").value());
      if (auto def = node.attribute("defaultValue")) {
        p.HasDefaultValue = true;
        char* end = nullptr;
        const double v = std::strtod(def.value(), &end);
        // Unlike ToInt, a leading number is enough: "0.5 x" gives 0.5. Text without a number still
        // counts as a default, of 0.
        p.DefaultValue = end && end != def.value() ? static_cast<float>(v) : 0.0f;
      }
      into.params.push_back(p);
    } else if (kind == "Group") {
      Group g;
      g.name = node.attribute("name").value();
      g.templ = node.attribute("template").value();
      g.vars = ParseVariables(node.attribute("values").value());
      ReadGroupElements(node, g);
      into.groups.push_back(std::move(g));
    }
  }
}

// Searches depth first and returns the first match in document order, or a null node that tests
// false.
pugi::xml_node FindStructure(const pugi::xml_node& node) {
  if (std::string(node.name()) == "VSTParametersStructure") return node;
  for (const auto& child : node.children()) {
    if (child.type() != pugi::node_element) continue;
    if (auto found = FindStructure(child)) return found;
  }
  return {};
}

}  // namespace

// A small recursive-descent evaluator: the outer loop adds and subtracts terms, term multiplies
// and divides factors. For "2+3*4" the first term is 2, the second is 12, and the result is 14.
// Division truncates at each step, so "7/2*2" is 3*2 = 6.
int32_t TVSTXMLParameters::Evaluate(const std::string& expr, const Vars& vars) {
  size_t pos = 0;
  auto skip = [&] {
    while (pos < expr.size() && std::isspace(static_cast<unsigned char>(expr[pos]))) ++pos;
  };
  // Set when an operand is missing or unreadable. Both loops test it, so evaluation ends with the
  // value so far; "5+" gives 5+0 = 5.
  bool stop = false;
  // A std::function, because the lambda calls itself for a leading minus and could not name itself
  // if declared auto.
  std::function<int64_t()> factor = [&]() -> int64_t {
    skip();
    if (pos >= expr.size()) {
      stop = true;
      return 0;
    }
    const char ch = expr[pos];
    if (ch == '-') {
      ++pos;
      return -factor();
    }
    if (std::isdigit(static_cast<unsigned char>(ch))) {
      int64_t v = 0;
      while (pos < expr.size() && std::isdigit(static_cast<unsigned char>(expr[pos]))) {
        v = v * 10 + (expr[pos++] - '0');
        // Capping after every digit keeps the next v * 10 far inside int64_t, however long the
        // number is.
        if (v > INT32_MAX) v = INT32_MAX;
      }
      return v;
    }
    if (std::isalpha(static_cast<unsigned char>(ch)) || ch == '_') {
      std::string name;
      while (pos < expr.size() &&
             (std::isalnum(static_cast<unsigned char>(expr[pos])) || expr[pos] == '_')) {
        name += expr[pos++];
      }
      for (const auto& [n, v] : vars) {
        if (n == name) return v;
      }
      // An unknown variable counts as 0 and does not end the expression.
      return 0;
    }
    stop = true;  // an unexpected character ends the expression
    return 0;
  };
  auto term = [&]() -> int64_t {
    int64_t v = factor();
    for (;;) {
      skip();
      if (stop || pos >= expr.size() || (expr[pos] != '*' && expr[pos] != '/')) return v;
      const char op = expr[pos++];
      const int64_t rhs = factor();
      if (op == '*') {
        // The clamp keeps the running value within 32 bits, so the next product still fits in 64.
        v = std::clamp<int64_t>(v * rhs, INT32_MIN, INT32_MAX);
      } else {
        // Division by zero yields 0 instead of trapping.
        v = rhs == 0 ? 0 : v / rhs;
      }
    }
  };
  int64_t v = term();
  for (;;) {
    skip();
    if (stop || pos >= expr.size() || (expr[pos] != '+' && expr[pos] != '-')) break;
    const char op = expr[pos++];
    const int64_t rhs = term();
    v = std::clamp<int64_t>(op == '+' ? v + rhs : v - rhs, INT32_MIN, INT32_MAX);
  }
  return static_cast<int32_t>(v);
}

bool TVSTXMLParameters::Parse(const std::string& text, std::string& error) {
  params_.clear();
  pugi::xml_document doc;
  const auto result = doc.load_string(text.c_str());
  if (!result) {
    error = result.description();
    return false;
  }
  const auto structure = FindStructure(doc.document_element());
  // Well-formed XML without a parameter structure is a success with an empty list.
  if (!structure) return true;

  Collection root;
  std::vector<std::pair<std::string, Collection>> templates;
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> types;
  for (const auto& node : structure.children()) {
    if (node.type() != pugi::node_element || !node.attribute("name")) continue;
    const std::string kind = node.name();
    if (kind == "ValueType") {
      std::vector<std::pair<std::string, std::string>> entries;
      for (const auto& e : node.children("Entry")) {
        if (e.attribute("name")) entries.emplace_back(e.attribute("name").value(), e.attribute("value").value());
      }
      types.emplace_back(node.attribute("name").value(), std::move(entries));
    } else if (kind == "Template") {
      Collection t;
      ReadGroupElements(node, t);
      templates.emplace_back(node.attribute("name").value(), std::move(t));
    }
  }
  // Everything else at the top is a group element of the root ("Param" and "Group"; other
  // names are ignored).
  ReadGroupElements(structure, root);

  // Templates may use templates: a small file could otherwise expand to more groups than
  // memory holds (a template of ten groups that each use it again, ten levels deep).
  size_t expanded = 0;
  std::function<bool(Group&, int)> expand = [&](Group& g, int depth) {
    if (depth > kMaxTemplateDepth) return true;
    for (const auto& [name, t] : templates) {
      if (name != g.templ) continue;
      // The size is added and tested before copying, so the limit stops the expansion before the
      // vectors grow past it.
      expanded += t.groups.size() + t.params.size();
      if (expanded > kMaxExpandedElements) return false;
      for (const auto& p : t.params) g.params.push_back(p);
      for (const auto& sub : t.groups) g.groups.push_back(sub);
      // With duplicate template names the first one is used.
      break;
    }
    // This runs after the copying, so groups brought in by the template are expanded too. The
    // recursion changes only the vectors inside sub, so the iteration over g.groups stays valid.
    for (auto& sub : g.groups) {
      if (!expand(sub, depth + 1)) return false;
    }
    return true;
  };
  for (auto& g : root.groups) {
    if (!expand(g, 0)) {
      error = "The parameter description's templates expand to more than " +
              std::to_string(kMaxExpandedElements) + " groups and parameters.";
      return false;
    }
  }

  // Takes the parameter by value, since the name, id and entries are filled into the copy that
  // goes to the list.
  auto data = [&](TVSTXMLParam p, const Group* group) {
    p.Group = group ? group->name : std::string();
    if (p.ID.empty()) {
      p.IntID = 0;
    } else if (std::isdigit(static_cast<unsigned char>(p.ID[0]))) {
      p.IntID = ToInt(p.ID);
    } else {
      // Only the parameter's own group supplies variables, not the groups around it. With
      // offset=10 in that group, the id "offset+3" becomes 13.
      p.IntID = group ? Evaluate(p.ID, group->vars) : 0;
    }
    for (const auto& [name, entries] : types) {
      if (name == p.ParamType) {
        p.Entries = entries;
        break;
      }
    }
    params_.push_back(std::move(p));
  };
  for (const auto& p : root.params) data(p, nullptr);
  std::function<void(const Group&)> walk = [&](const Group& g) {
    for (const auto& p : g.params) data(p, &g);
    for (const auto& sub : g.groups) walk(sub);
  };
  for (const auto& g : root.groups) walk(g);
  return true;
}

}  // namespace qx
