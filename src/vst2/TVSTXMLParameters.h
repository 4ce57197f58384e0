#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qx {

// One described parameter, as attached to a host parameter.
struct TVSTXMLParam {
  std::string Name, ID, ParamLabel, ShortName, ParamType, Group;
  int32_t IntID = 0;
  int32_t NumberOfStates = 0;
  bool HasDefaultValue = false;
  float DefaultValue = 0;
  std::vector<std::pair<std::string, std::string>> Entries;  // (name, value range text)
};

// A VSTXML parameter description: value types, templates, groups with variables, and
// parameters whose ids may be expressions over their group's variables.
class TVSTXMLParameters {
 public:
  // Parses a document. False with `error` set when the XML is malformed; true (possibly
  // with no parameters) otherwise.
  bool Parse(const std::string& text, std::string& error);
  // Every described parameter in attachment order: the root's, then each group's, depth
  // first, templates expanded. A later one for the same index wins.
  const std::vector<TVSTXMLParam>& Params() const { return params_; }

  // Exposed for tests: integer arithmetic over a group's variables, left to right with
  // * and / before + and -.
  static int32_t Evaluate(const std::string& expr,
                          const std::vector<std::pair<std::string, int32_t>>& vars);

 private:
  std::vector<TVSTXMLParam> params_;
};

}  // namespace qx
