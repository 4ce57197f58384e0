#include "TALVSTBasicHost.h"

namespace qx {

TALVSTBasicHost::TALVSTBasicHost(std::string name)
    : TALMultiInputComponent(std::move(name), 1, 1) {}

void TALVSTBasicHost::SetEnabled(bool value) {
  SetProperty(FEnabled, value, [this, value] {
    FEnabledFlag = value;
    DoEnabledChange();
  });
}

}  // namespace qx
