#include "TALVSTBasicHost.h"

#include <algorithm>
#include <filesystem>

namespace qx {

std::string LowerExtension(const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

TALVSTBasicHost::TALVSTBasicHost(std::string name)
    : TALMultiInputComponent(std::move(name), 1, 1) {}

void TALVSTBasicHost::SetEnabled(bool value) {
  SetProperty(FEnabled, value, [this, value] {
    FEnabledFlag = value;
    DoEnabledChange();
  });
}

std::string TALVSTBasicHost::CollectErrors(const std::function<void()>& step) {
  std::string first;
  TSLErrorEvent saved = std::move(OnError);
  OnError = [&first](TSLComponent*, const std::string& text, uint32_t, bool& handled) {
    if (first.empty()) first = text;
    handled = true;
  };
  try {
    step();
  } catch (const std::exception& e) {
    if (first.empty()) first = e.what();
  }
  OnError = std::move(saved);
  return first;
}

}  // namespace qx
