#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qx {

// The native windows the effect hosts need, without tying them to a UI toolkit: the desktop
// program implements this with Qt (X11 windows on the xcb platform), tests with plain Xlib.
// Every call is made on the UI thread.

// Keys that mean more than the text they type, in codes of our own: the toolkit maps its keys
// to these (the desktop program maps Qt's), each host maps these to its plug-in interface's.
enum class TNativeKey : uint16_t {
  Other = 0,  // known only by the text it typed
  Escape, Tab, Backspace, Return, Enter, Insert, Delete, Pause, Print, Clear, Home, End,
  Left, Up, Right, Down, PageUp, PageDown, Shift, Control, Alt, NumLock, ScrollLock, Menu,
  Help, VolumeDown, VolumeUp, MediaPlay, MediaStop, MediaPrevious, MediaNext,
  MediaTogglePlayPause, Select, Printer, Space,
  F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
  Keypad0, Keypad1, Keypad2, Keypad3, Keypad4, Keypad5, Keypad6, Keypad7, Keypad8, Keypad9,
  KeypadMultiply, KeypadAdd, KeypadSeparator, KeypadSubtract, KeypadDecimal, KeypadDivide,
};

// Modifier bits of a key event.
enum TNativeKeyModifier : uint32_t { kNativeShift = 1, kNativeControl = 2, kNativeAlt = 4 };

struct TNativeKeyEvent {
  TNativeKey key = TNativeKey::Other;
  uint32_t modifiers = 0;  // TNativeKeyModifier bits
  std::u16string text;     // what the key typed, empty when nothing
  bool down = true;
};

// The largest editor side a window takes: a plug-in asking for more gets this much.
inline constexpr int kMaxEditorSide = 16384;
inline int ClampEditorSide(int side) { return side < 0 ? 0 : side > kMaxEditorSide ? kMaxEditorSide : side; }

class INativeWindow {
 public:
  virtual ~INativeWindow() = default;
  // The X11 window id the plug-in's editor is embedded into.
  virtual uintptr_t Handle() const = 0;
  virtual void SetClientSize(int width, int height) = 0;
  virtual void Show() = 0;
  // Shows the window modal to the program and returns once the user has closed it (OnClose
  // is not called for that close).
  virtual void ShowModal() = 0;

  // Set by the host; the implementation calls them.
  std::function<void()> OnClose;  // the user closed the window
  std::function<void()> OnActivate;
  std::function<void()> OnDeactivate;
  // A key went down or up in the window: its code, modifiers and the text it produced.
  std::function<void(const TNativeKeyEvent&)> OnKey;
  // The mouse wheel turned by `delta` (120 per notch, positive away from the user).
  std::function<void(int delta)> OnWheel;
  // The user is resizing the window to a client size; the handler may change it. A window
  // without this handler keeps the size the program gives it (the person cannot drag it).
  std::function<void(int& width, int& height)> OnCanResize;
};

struct TNativeWindowSpec {
  std::string caption;
  int x = 0, y = 0, width = 0, height = 0;
  bool centred = false;
  enum class Border { Tool, None, Default } border = Border::Tool;
  uintptr_t parent = 0;  // 0: top level
};

struct TFileDialogSpec {
  enum class Kind { Open, OpenMany, Save, Folder } kind = Kind::Open;
  std::string title;
  std::string initialPath;
  std::string filter;  // "Name (*.ext)|*.ext|..." pairs
};

class INativeWindowFactory {
 public:
  virtual ~INativeWindowFactory() = default;
  virtual std::unique_ptr<INativeWindow> CreateWindow(const TNativeWindowSpec& request) = 0;
  // The chosen paths; empty when the user cancelled.
  virtual std::vector<std::string> RunFileDialog(const TFileDialogSpec& request) = 0;
};

// Destroys `window`; from inside the window's own close event it goes once that event is
// over (the toolkit is still in the window's code).
void ReleaseWindow(std::unique_ptr<INativeWindow>& window, bool fromItsCloseEvent);

// The process-wide factory (the desktop program or a test installs it). Without one, no
// editor can be shown and file selectors answer "cancelled".
void SetNativeWindowFactory(INativeWindowFactory* factory);
INativeWindowFactory* NativeWindowFactory();

}  // namespace qx
