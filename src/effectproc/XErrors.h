#pragma once

namespace qx::effectproc {

// Xlib's default answer to an X error ends the process. The windows the effect process draws
// into are the program's and the plug-in's, and either may go first (the person closes the
// editor, the program ends): an error about a window that is gone is told on standard error
// and survived. Called once at the start, before any plug-in opens a display.
void SurviveXErrors();

}  // namespace qx::effectproc
