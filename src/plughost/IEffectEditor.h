#pragma once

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
};

}  // namespace qx
