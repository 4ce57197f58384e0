#include "TALVSTEditor.h"

#include <algorithm>
#include <cctype>

#include "MainThreadExecute.h"
#include "TALVSTHost.h"

namespace qx {

TALVSTEditor::TALVSTEditor(TALVSTHost* host) : FHost(host) {
  FIdleClock.SetPeriod(int64_t{kIdleIntervalMs} * 10000);
  // Ticks come on the clock's thread; the idle call belongs on the UI thread. One pending
  // idle at a time, so a busy UI thread does not pile them up.
  FIdleClock.OnTick = [this](uint64_t) {
    if (FIdlePending.exchange(true)) return;
    MainThreadExecute(this, true, [this] {
      FIdlePending = false;
      if (FEditOpen) FHost->VstDispatch(vst2::effEditIdle);
    });
  };
}

TALVSTEditor::~TALVSTEditor() {
  Hide();
  StopIdle();
  MainThreadCancel(this);
}

void TALVSTEditor::StartIdle() { FIdleClock.Start(); }
void TALVSTEditor::StopIdle() { FIdleClock.Stop(); }

bool TALVSTEditor::Available() {
  return FHost->Open() && (FHost->Effect()->flags & vst2::effFlagsHasEditor);
}

std::array<int, 4> TALVSTEditor::Rectangle() { return FHost->GetEditorRectangle(); }

bool TALVSTEditor::Show(uintptr_t parent) {
  QX_UI_THREAD();
  if (FEditOpen) return true;
  if (!FHost->Open()) return false;
  if (FHost->Effect()->flags & vst2::effFlagsHasEditor) {
    FOpening = true;
    FEditOpen = FHost->EditOpen(parent);
    FOpening = false;
    if (FEditOpen) {
      FHost->VstDispatch(vst2::effEditIdle);
      StartIdle();
    }
  }
  return true;
}

bool TALVSTEditor::Show(uintptr_t parent, int x, int y) {
  if (!Show(parent)) return false;
  MoveTo(x, y);
  return true;
}

bool TALVSTEditor::Show() {
  if (!ShowForm()) return false;
  FGUIForm->Show();
  return true;
}

bool TALVSTEditor::ShowModal() {
  if (!ShowForm()) return false;
  FGUIForm->OnClose = nullptr;
  FGUIForm->ShowModal();
  FormRelease(false);
  return true;
}

bool TALVSTEditor::ShowForm() {
  if (!Available()) return false;
  INativeWindowFactory* factory = NativeWindowFactory();
  if (!factory) return false;
  if (!FGUIForm) {
    std::string product = FHost->ProductName();
    if (product.empty()) product = FHost->EffectName();
    const std::string vendor = FHost->VendorName();
    std::string caption = !vendor.empty() && !product.empty() ? vendor + " - " + product
                                                              : vendor + product;
    if (caption.empty()) caption = "Unknown VST";
    TNativeWindowSpec request;
    request.caption = caption;
    request.centred = true;
    request.border = TNativeWindowSpec::Border::Tool;
    const auto r = Rectangle();
    request.width = std::max(r[2] - r[0], 0);
    request.height = std::max(r[3] - r[1], 0);
    FGUIForm = factory->CreateWindow(request);
    if (!FGUIForm) return false;
    FGUIForm->OnClose = [this] {
      FormRelease(true);
      UserClosed();
    };
    FGUIForm->OnActivate = [this] { Activate(); };
    FGUIForm->OnDeactivate = [this] { Deactivate(); };
  }
  FPendingWidth = FPendingHeight = -1;
  Show(FGUIForm->Handle());
  FKeyboard = std::make_unique<TEditorKeyboardFocus>(FGUIForm->Handle());
  // The editor's own rectangle, or what it asked for while opening (some plug-ins size
  // themselves only from inside effEditOpen, before the host knows the window).
  const auto r = Rectangle();
  int w = r[2] - r[0], h = r[3] - r[1];
  if (FPendingWidth >= 0) {
    w = FPendingWidth;
    h = FPendingHeight;
  }
  FGUIForm->SetClientSize(std::max(w, 0), std::max(h, 0));
  return true;
}

void TALVSTEditor::Hide() {
  if (!FEditOpen) return;
  if (FGUIForm) {
    FormRelease(false);
  } else {
    StopIdle();
    FHost->EditClose();
    FEditOpen = false;
  }
}

void TALVSTEditor::FormRelease(bool fromCloseEvent) {
  FKeyboard.reset();
  StopIdle();
  FHost->EditClose();
  FEditOpen = false;
  ReleaseWindow(FGUIForm, fromCloseEvent);
}

void TALVSTEditor::MoveTo(int x, int y) {
  if (FEditOpen) FHost->VstDispatch(vst2::effSetViewPosition, x, y);
}

void TALVSTEditor::Activate() { FHost->EditActivate(); }
void TALVSTEditor::Deactivate() { FHost->EditDeactivate(); }

bool TALVSTEditor::DoSizeWindow(int width, int height) {
  if (!FGUIForm) {
    if (!FOpening) return false;
    // Asked from inside effEditOpen, before the window is ours to size: size it right after.
    FPendingWidth = width;
    FPendingHeight = height;
    return true;
  }
  std::string vendor = FHost->VendorName();
  std::transform(vendor.begin(), vendor.end(), vendor.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (vendor.find("DASH") != std::string::npos || vendor.find("WUSIK") != std::string::npos) {
    return false;
  }
  if (FOpening) {
    FPendingWidth = width;
    FPendingHeight = height;
  }
  FGUIForm->SetClientSize(width, height);
  return true;
}

}  // namespace qx
