#pragma once

#include <functional>

namespace qx {

class INativeWindow;

// An effect's own editor, whatever the plug-in's format and wherever the effect runs.
class IEffectEditor {
 public:
  virtual ~IEffectEditor() = default;
  // [ui-thread] The open effect has an editor of its own.
  virtual bool Available() = 0;
  virtual bool Visible() const = 0;
  // [ui-thread] Shows the editor in a tool window of its own; false when it could not be.
  virtual bool Show() = 0;
  virtual void Hide() = 0;
  // The window the editor is shown in, while it is.
  virtual INativeWindow* Window() const = 0;

  // Called once the person closed the editor's window: the editor is hidden (the plug-in let
  // go of the window first) and the effect goes on; Show brings it back.
  std::function<void()> OnUserClosed;

 protected:
  void UserClosed() {
    if (OnUserClosed) OnUserClosed();
  }
};

}  // namespace qx
