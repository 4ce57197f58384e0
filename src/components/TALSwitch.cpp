#include "TALSwitch.h"

namespace qx {

TALSwitch::TALSwitch(std::string name)
    : TSLComponent(std::move(name)),
      FInputPin(this, "Input", TOWPinDataType::Audio,
                [this](TOWPin&, TOWOperation& op) {
                  if (op.Kind() == TOWOperationKind::SuppliedBuffer && !Enabled()) return false;
                  return FOutputPin.Notify(op);
                }),
      FOutputPin(this, "Output", TOWPinDataType::Audio, [this](TOWPin&, TOWOperation& op) {
        if (op.Kind() == TOWOperationKind::MasterPump && !Enabled()) return false;
        return FInputPin.Notify(op);
      }) {}

TALSwitch::~TALSwitch() { DisconnectPins(); }

}  // namespace qx
