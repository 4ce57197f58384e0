#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "IEffectEditor.h"
#include "INativeWindows.h"
#include "TSLUiPump.h"
#include "X11Editors.h"
#include "TVST3Object.h"

namespace qx {

class TALVST3Host;

enum class TALVST3KnobMode { kmUseCurrent, kmCircular, kmRelativCircular, kmLinear };

// The plug-in's About box and help, when its controller offers them.
class TALVST3EditorExtra {
 public:
  TALVST3EditorExtra(TALVST3Host* host, bool help) : FHost(host), FHelp(help) {}
  bool Available();
  bool Show();

 private:
  TALVST3Host* FHost;
  bool FHelp;
};
using TALVST3EditorAbout = TALVST3EditorExtra;
using TALVST3EditorHelp = TALVST3EditorExtra;

// A window's key event as a VST 3 key: (character, key code, modifiers); false when the key
// has no VST 3 code. Special keys count only without Shift, Ctrl or Alt; other keys by the
// character they type (digits, capitals and space).
bool VST3ConvertKey(const TNativeKeyEvent& key, vst3::char16& character, int16_t& keyCode,
                    int16_t& modifiers);

// The plug-in's editor view in an X11 window: a top-level window of its own, or a borderless
// child of a given window. The editor is the view's frame (resizeView) and serves the Linux
// run loop: the plug-in's file descriptors and timers are run on the UI thread.
class TALVST3Editor : public vst3::TVST3Object<vst3::IPlugFrame, vst3::IRunLoop>, public IEffectEditor {
 public:
  static constexpr int kRunLoopTickMs = 10;

  explicit TALVST3Editor(TALVST3Host* host);
  ~TALVST3Editor() override;

  // [ui-thread]
  bool Available() override;
  bool Show() override;
  // In a window of its own, modal: returns once the user closed it, the view released.
  bool ShowModal();
  bool Show(uintptr_t parent);
  bool Show(uintptr_t parent, int x, int y);
  bool Show(uintptr_t parent, int x, int y, int width, int height);
  void Hide() override;
  bool Visible() const override { return FGUIForm != nullptr; }
  INativeWindow* Window() const override { return FGUIForm.get(); }
  vst3::IPlugView* View() const { return FPlugView.get(); }
  TALVST3EditorAbout& About() { return FAbout; }
  TALVST3EditorHelp& Help() { return FHelp; }
  TALVST3KnobMode KnobMode() const { return FKnobMode; }
  void SetKnobMode(TALVST3KnobMode mode);

  // [ui-thread] CreateView when the editor is first asked for; DestroyView by the host's Close.
  void CreateView();
  void DestroyView();

  // The window's events, as the native window reports them.
  void KeyEvent(const TNativeKeyEvent& key);
  void WheelEvent(int delta);
  void CanResize(int& width, int& height);

  // IPlugFrame
  vst3::tresult resizeView(vst3::IPlugView* view, vst3::ViewRect* newSize) override;
  // IRunLoop
  vst3::tresult registerEventHandler(vst3::IEventHandler* handler, int fd) override;
  vst3::tresult unregisterEventHandler(vst3::IEventHandler* handler) override;
  vst3::tresult registerTimer(vst3::ITimerHandler* handler, uint64_t milliseconds) override;
  vst3::tresult unregisterTimer(vst3::ITimerHandler* handler) override;
  size_t RunLoopHandlers() const { return FFdHandlers.size() + FTimers.size(); }

 private:
  bool ShowForm(const TNativeWindowSpec& request);
  bool ShowOwnForm();
  bool IntShow(uintptr_t handle);
  void SetFormDimensions(int x, int y);
  void BindEvents();
  void FormRelease(bool fromCloseEvent);
  void UpdateKnobMode();
  void UpdateTicking();
  void ServeRunLoop();

  struct FdHandler {
    vst3::IEventHandler* handler;
    int fd;
  };
  struct Timer {
    vst3::ITimerHandler* handler;
    std::chrono::milliseconds interval;
    std::chrono::steady_clock::time_point due;
  };

  TALVST3Host* FHost;
  bool FFrameSet = false;
  bool FInResize = false;  // answering the view's resizeView with onSize
  bool FAttached = false;
  vst3::TComPtr<vst3::IPlugView> FPlugView;
  bool FViewAsked = false;  // createView was called for the open effect
  std::unique_ptr<INativeWindow> FGUIForm;
  std::unique_ptr<TEditorKeyboardFocus> FKeyboard;  // while shown in a window of ours
  TALVST3EditorAbout FAbout;
  TALVST3EditorHelp FHelp;
  TALVST3KnobMode FKnobMode = TALVST3KnobMode::kmUseCurrent;

  std::vector<FdHandler> FFdHandlers;
  std::vector<Timer> FTimers;
  // The plug-in's handlers belong on the UI thread: served there every tick.
  TSLUiPump FRunLoopPump{int64_t{kRunLoopTickMs} * 10000, [this] { ServeRunLoop(); }};
};

}  // namespace qx
