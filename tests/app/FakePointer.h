#pragma once

// The X server's pointer moved and pressed as a person would (the XTest extension), for tests
// of what only real input does, such as dragging between programs. Kept apart from Qt's
// headers: Xlib's macros (KeyPress, None, ...) would clash with them.
class TFakePointer {
 public:
  TFakePointer();  // the display of $DISPLAY
  ~TFakePointer();
  TFakePointer(const TFakePointer&) = delete;
  TFakePointer& operator=(const TFakePointer&) = delete;

  bool Open() const { return FDisplay != nullptr; }
  void MoveTo(int x, int y);  // screen coordinates
  void Button(bool down);     // the first button
  // What a window manager does for a click on a window's close box: the client message
  // WM_DELETE_WINDOW to the window.
  void CloseAsWindowManager(unsigned long window);
  // A key pressed and let go on the keyboard (`name`: its X key-symbol name, such as "z").
  void Type(const char* name);
  // A shown top-level window whose title holds `title` (another program's), 0 when none is.
  unsigned long FindTopLevel(const char* title);
 private:
  void* FDisplay;
};
