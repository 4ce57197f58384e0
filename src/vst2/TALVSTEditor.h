#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "IEffectEditor.h"
#include "INativeWindows.h"
#include "TSLClockGenerator.h"
#include "X11Editors.h"

namespace qx {

class TALVSTHost;

// The plug-in's editor, opened inside a window the caller supplies or inside a tool window
// of its own (through the installed INativeWindowFactory). While it is open the editor gets
// effEditIdle about every 30 ms on the UI thread: Linux plug-ins handle their X events and
// repaint there.
class TALVSTEditor : public IEffectEditor {
 public:
  static constexpr int kIdleIntervalMs = 30;

  explicit TALVSTEditor(TALVSTHost* host);
  ~TALVSTEditor() override;

  bool Available() override;
  std::array<int, 4> Rectangle();  // left, top, right, bottom
  bool Visible() const override { return FEditOpen; }

  // [ui-thread]
  bool Show(uintptr_t parent);
  bool Show(uintptr_t parent, int x, int y);
  bool Show() override;  // in a tool window of its own
  // In a window of its own, modal: returns once the user closed it, the editor closed.
  bool ShowModal();
  void Hide() override;
  void MoveTo(int x, int y);
  void Activate();
  void Deactivate();
  // audioMasterSizeWindow: resize the tool window; false when refused.
  bool DoSizeWindow(int width, int height);
  INativeWindow* Window() const override { return FGUIForm.get(); }

 private:
  bool ShowForm();
  void FormRelease(bool fromCloseEvent);
  void StartIdle();
  void StopIdle();

  TALVSTHost* FHost;
  bool FEditOpen = false;
  bool FOpening = false;
  int FPendingWidth = -1, FPendingHeight = -1;
  std::unique_ptr<INativeWindow> FGUIForm;
  TSLClockGenerator FIdleClock;
  std::unique_ptr<TEditorKeyboardFocus> FKeyboard;  // while shown in a window of ours
  std::atomic<bool> FIdlePending{false};
};

}  // namespace qx
