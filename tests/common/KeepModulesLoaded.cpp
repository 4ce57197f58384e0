// Linked into the real-plug-in suites of a sanitizer build: no module is ever unloaded (this
// dlclose stands in for the system's, for the plug-ins' own calls too), so when the leak check
// runs at exit every plug-in's code is still mapped, its frames in a leak's stack have names,
// and the suppressions can leave the plug-ins' own leaks aside while ours are still reported.
// The normal build's suites unload and reload for real.
extern "C" int dlclose(void*) { return 0; }
