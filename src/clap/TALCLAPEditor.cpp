// The CLAP plug-in's own editor (the gui extension), embedded in a window of ours where it
// can be, else in a floating window of its own.
#include "MainThreadExecute.h"
#include "TALCLAPHost.h"
#include "TCLAPInstance.h"
#include "TFloatGuard.h"

namespace qx {

TALCLAPEditor::~TALCLAPEditor() {
  Close(false);
  MainThreadCancel(this);
}

bool TALCLAPEditor::Available() {
  TCLAPInstance* in = FHost->FMain.get();
  if (!FHost->Opened() || !in || !in->gui || !in->gui->is_api_supported || !in->gui->create || !in->gui->destroy) {
    return false;
  }
  TFloatGuard fp;
  return in->gui->is_api_supported(in->plugin, clap::kWindowApiX11, false) ||
         in->gui->is_api_supported(in->plugin, clap::kWindowApiX11, true);
}

bool TALCLAPEditor::Show() {
  QX_UI_THREAD();
  if (FCreated) return true;
  if (!Available()) return false;
  TCLAPInstance& in = *FHost->FMain;
  const clap::PluginGui& gui = *in.gui;
  INativeWindowFactory* factory = NativeWindowFactory();
  TFloatGuard fp;
  const bool embedded = factory && gui.set_parent && gui.is_api_supported(in.plugin, clap::kWindowApiX11, false);
  const std::string caption = FHost->FVendor.empty() ? FHost->FName : FHost->FVendor + " - " + FHost->FName;
  if (!gui.create(in.plugin, clap::kWindowApiX11, !embedded)) {
    FHost->Error("The plug-in's editor refused to open.", 0);
    return false;
  }
  FCreated = true;
  FFloating = !embedded;
  if (embedded) {
    if (gui.set_scale) gui.set_scale(in.plugin, 1.0);
    uint32_t width = 400, height = 300;
    if (gui.get_size) gui.get_size(in.plugin, &width, &height);
    TNativeWindowSpec request;
    request.caption = caption;
    request.centred = true;
    request.width = ClampEditorSide(static_cast<int>(width));
    request.height = ClampEditorSide(static_cast<int>(height));
    request.border = TNativeWindowSpec::Border::Tool;
    FWindow = factory->CreateWindow(request);
    if (!FWindow) {
      Close(false);
      return false;
    }
    FWindow->OnClose = [this] {
      Close(true);
      UserClosed();
    };
    // Before the first size: that makes the window resizable, or fixed for good.
    if (gui.can_resize && gui.can_resize(in.plugin) && gui.set_size) {
      // A drag goes through the plug-in: the nearest size it takes, then that size.
      FWindow->OnCanResize = [this](int& w, int& h) {
        if (!FCreated) return;
        TCLAPInstance& i = *FHost->FMain;
        auto uw = static_cast<uint32_t>(std::max(w, 1)), uh = static_cast<uint32_t>(std::max(h, 1));
        TFloatGuard guard;
        if (i.gui->adjust_size) i.gui->adjust_size(i.plugin, &uw, &uh);
        if (i.gui->set_size(i.plugin, uw, uh)) {
          w = ClampEditorSide(static_cast<int>(uw));
          h = ClampEditorSide(static_cast<int>(uh));
        }
      };
    }
    FWindow->SetClientSize(request.width, request.height);
    clap::Window parent{};
    parent.api = clap::kWindowApiX11;
    parent.x11 = static_cast<unsigned long>(FWindow->Handle());
    if (!gui.set_parent(in.plugin, &parent)) {
      Close(false);
      FHost->Error("The plug-in's editor refused its window.", 0);
      return false;
    }
    FWindow->Show();
    FKeyboard = std::make_unique<TEditorKeyboardFocus>(FWindow->Handle());
  } else if (gui.suggest_title) {
    gui.suggest_title(in.plugin, caption.c_str());
  }
  if (gui.show && !gui.show(in.plugin) && FFloating) {
    Close(false);
    FHost->Error("The plug-in's editor refused to show.", 0);
    return false;
  }
  return true;
}

void TALCLAPEditor::Hide() { Close(false); }

void TALCLAPEditor::RequestResize(uint32_t width, uint32_t height) {
  if (FWindow) FWindow->SetClientSize(ClampEditorSide(static_cast<int>(width)), ClampEditorSide(static_cast<int>(height)));
}

void TALCLAPEditor::Closed(bool) {
  // A floating window the person closed, or the editor lost its connection: it is let go of
  // (destroy acknowledges a destroyed one) and the effect goes on.
  if (!FCreated) return;
  Close(false);
  UserClosed();
}

void TALCLAPEditor::Close(bool fromCloseEvent) {
  FKeyboard.reset();
  if (FCreated && FHost->FMain) {
    TCLAPInstance& in = *FHost->FMain;
    TFloatGuard fp;
    if (in.gui->hide) in.gui->hide(in.plugin);
    in.gui->destroy(in.plugin);  // the plug-in lets go of our window before it goes
  }
  FCreated = false;
  if (FWindow) ReleaseWindow(FWindow, fromCloseEvent);
}

}  // namespace qx
