/* The UIs of our LV2 test effects, with the UI interfaces declared here from their published
 * layouts: an X11 UI for the gain (urn:quillmox:test:gain#ui) inside the host's window, and an
 * external UI (kx Widget) for the mono gain (urn:quillmox:test:mono#ui) in a top-level window
 * of its own ("Quillmox Test External UI"), which tells the host when the person closes it, and
 * for the worker effect (urn:quillmox:test:worker#ui) a UI of a toolkit no host embeds, shown
 * and hidden through ui:showInterface in a window of its own ("Quillmox Test Shown UI"), whose
 * idle call answers non-zero once the person closed it.
 * Each draws a bar as long as the gain, tells the gain it last heard in the property QX_GAIN of
 * its window ("%.4f"), and writes the gain a test puts in the property QX_SET (read and removed
 * at each idle or run call), as a person's drag would. The X11 UI also sends the float a test
 * puts in QX_ATOM to the plug-in's atom input as an atom message, and tells the float that comes
 * back from its atom output in QX_ECHO. */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define QX_EXPORT __attribute__((visibility("default")))

typedef struct {
  const char* URI;
  void* data;
} Feature;
typedef void (*WriteFunction)(void* controller, uint32_t port, uint32_t size, uint32_t protocol, const void* buffer);
typedef struct UiDescriptor {
  const char* URI;
  void* (*instantiate)(const struct UiDescriptor*, const char* plugin, const char* bundle, WriteFunction write,
                       void* controller, void** widget, const Feature* const* features);
  void (*cleanup)(void* handle);
  void (*port_event)(void* handle, uint32_t port, uint32_t size, uint32_t format, const void* buffer);
  const void* (*extension_data)(const char* uri);
} UiDescriptor;
typedef struct {
  void* handle;
  int (*ui_resize)(void* handle, int width, int height);
} Resize;
typedef struct {
  void* handle;
  uint32_t (*map)(void* handle, const char* uri);
} UridMap;
typedef struct {
  uint32_t size, type;
  float body;
} AtomFloat;
typedef struct {
  int (*idle)(void* handle);
} IdleInterface;
typedef struct ExternalWidget {
  void (*run)(struct ExternalWidget* self);
  void (*show)(struct ExternalWidget* self);
  void (*hide)(struct ExternalWidget* self);
} ExternalWidget;
typedef struct {
  int (*show)(void* handle);
  int (*hide)(void* handle);
} ShowInterface;
typedef struct {
  void (*ui_closed)(void* controller);
  const char* plugin_human_id;
} ExternalHost;

#define GAIN_PORT 4
#define CONTROL_PORT 8
#define NOTIFY_PORT 9
#define MONO_GAIN_PORT 2
#define WIDTH 240
#define HEIGHT 120

typedef struct {
  ExternalWidget widget; /* first: the host hands it back to run, show and hide */
  const ExternalHost* host;
  uint32_t port;
  Atom deleteWindow;
  Display* d;
  Window w;
  GC gc;
  WriteFunction write;
  void* controller;
  float gain;
  Atom told, set, atomSet, echo;
  uint32_t floatType, eventTransfer;
  const char* title; /* of a window of its own */
  int closed;        /* the person closed that window (a UI without an external host) */
} Ui;

static const void* Feat(const Feature* const* features, const char* uri) {
  for (; features && *features; ++features) {
    if (!strcmp((*features)->URI, uri)) return (*features)->data;
  }
  return NULL;
}

static void Draw(Ui* u) {
  char text[32];
  snprintf(text, sizeof text, "%.4f", u->gain);
  XChangeProperty(u->d, u->w, u->told, XA_STRING, 8, PropModeReplace, (const unsigned char*)text, (int)strlen(text));
  XClearWindow(u->d, u->w);
  XSetForeground(u->d, u->gc, 0x2060c0);
  XFillRectangle(u->d, u->w, u->gc, 10, 40, (unsigned)(u->gain / 2.0f * (WIDTH - 20)), 40);
  XFlush(u->d);
}

static void* Instantiate(const UiDescriptor* desc, const char* plugin, const char* bundle, WriteFunction write,
                         void* controller, void** widget, const Feature* const* features) {
  Window parent = (Window)(uintptr_t)Feat(features, "http://lv2plug.in/ns/extensions/ui#parent");
  const Resize* resize = (const Resize*)Feat(features, "http://lv2plug.in/ns/extensions/ui#resize");
  Ui* u;
  (void)desc;
  (void)bundle;
  if (!parent || strcmp(plugin, "urn:quillmox:test:gain") != 0) return NULL;
  u = (Ui*)calloc(1, sizeof(Ui));
  u->port = GAIN_PORT;
  u->d = XOpenDisplay(NULL);
  if (!u->d) {
    free(u);
    return NULL;
  }
  u->write = write;
  u->controller = controller;
  u->gain = -1;
  u->told = XInternAtom(u->d, "QX_GAIN", False);
  u->set = XInternAtom(u->d, "QX_SET", False);
  u->atomSet = XInternAtom(u->d, "QX_ATOM", False);
  u->echo = XInternAtom(u->d, "QX_ECHO", False);
  {
    const UridMap* map = (const UridMap*)Feat(features, "http://lv2plug.in/ns/ext/urid#map");
    if (map) {
      u->floatType = map->map(map->handle, "http://lv2plug.in/ns/ext/atom#Float");
      u->eventTransfer = map->map(map->handle, "http://lv2plug.in/ns/ext/atom#eventTransfer");
    }
  }
  u->w = XCreateSimpleWindow(u->d, parent, 0, 0, WIDTH, HEIGHT, 0, 0, 0xf0f0f0);
  XStoreName(u->d, u->w, "Quillmox Test LV2 UI");
  u->gc = XCreateGC(u->d, u->w, 0, NULL);
  XSelectInput(u->d, u->w, ExposureMask);
  XMapWindow(u->d, u->w);
  XFlush(u->d);
  if (resize) resize->ui_resize(resize->handle, WIDTH, HEIGHT);
  *widget = (void*)(uintptr_t)u->w;
  return u;
}

static void Cleanup(void* handle) {
  Ui* u = (Ui*)handle;
  XFreeGC(u->d, u->gc);
  XDestroyWindow(u->d, u->w);
  XCloseDisplay(u->d);
  free(u);
}

static void PortEvent(void* handle, uint32_t port, uint32_t size, uint32_t format, const void* buffer) {
  Ui* u = (Ui*)handle;
  if (port == NOTIFY_PORT && format == u->eventTransfer && u->eventTransfer && size == sizeof(AtomFloat)) {
    AtomFloat af;
    char text[32];
    memcpy(&af, buffer, sizeof af);
    if (af.type != u->floatType) return;
    snprintf(text, sizeof text, "%.4f", af.body);
    XChangeProperty(u->d, u->w, u->echo, XA_STRING, 8, PropModeReplace, (const unsigned char*)text, (int)strlen(text));
    XFlush(u->d);
    return;
  }
  if (port != u->port || size != sizeof(float) || format != 0) return;
  memcpy(&u->gain, buffer, sizeof(float));
  Draw(u);
}

static int Idle(void* handle) {
  Ui* u = (Ui*)handle;
  if (!u->w) return 0;
  Atom type;
  int fmt;
  unsigned long n, after;
  unsigned char* data = NULL;
  if (XGetWindowProperty(u->d, u->w, u->set, 0, 64, True, XA_STRING, &type, &fmt, &n, &after, &data) == Success && data) {
    const float value = (float)atof((const char*)data);
    XFree(data);
    u->write(u->controller, u->port, sizeof value, 0, &value);
  }
  data = NULL;
  if (u->eventTransfer &&
      XGetWindowProperty(u->d, u->w, u->atomSet, 0, 64, True, XA_STRING, &type, &fmt, &n, &after, &data) == Success && data) {
    AtomFloat af;
    af.size = sizeof(float);
    af.type = u->floatType;
    af.body = (float)atof((const char*)data);
    XFree(data);
    u->write(u->controller, CONTROL_PORT, sizeof af, u->eventTransfer, &af);
  }
  while (XPending(u->d)) {
    XEvent e;
    XNextEvent(u->d, &e);
    if (e.type == Expose) Draw(u);
    if (e.type == ClientMessage && (Atom)e.xclient.data.l[0] == u->deleteWindow) {
      if (u->host) {
        u->host->ui_closed(u->controller);
      } else {
        u->closed = 1;
      }
    }
  }
  return 0;
}

/* ---- the external UI ---- */
static void ExtRun(ExternalWidget* w) { Idle(w); }
static void ExtShow(ExternalWidget* w) {
  Ui* u = (Ui*)w;
  if (!u->w) {
    u->w = XCreateSimpleWindow(u->d, DefaultRootWindow(u->d), 0, 0, WIDTH, HEIGHT, 0, 0, 0xf0f0f0);
    XStoreName(u->d, u->w, u->title);
    XSetWMProtocols(u->d, u->w, &u->deleteWindow, 1);
    u->gc = XCreateGC(u->d, u->w, 0, NULL);
    XSelectInput(u->d, u->w, ExposureMask);
  }
  XMapWindow(u->d, u->w);
  Draw(u);
}
static void ExtHide(ExternalWidget* w) {
  Ui* u = (Ui*)w;
  if (u->w) XUnmapWindow(u->d, u->w);
  XFlush(u->d);
}

static void* ExtInstantiate(const UiDescriptor* desc, const char* plugin, const char* bundle, WriteFunction write,
                            void* controller, void** widget, const Feature* const* features) {
  const ExternalHost* host = (const ExternalHost*)Feat(features, "http://kxstudio.sf.net/ns/lv2ext/external-ui#Host");
  const int shown = !strcmp(desc->URI, "urn:quillmox:test:worker#ui");
  Ui* u;
  (void)bundle;
  if (shown ? strcmp(plugin, "urn:quillmox:test:worker") != 0 : !host || strcmp(plugin, "urn:quillmox:test:mono") != 0) {
    return NULL;
  }
  u = (Ui*)calloc(1, sizeof(Ui));
  u->title = shown ? "Quillmox Test Shown UI" : "Quillmox Test External UI";
  u->d = XOpenDisplay(NULL);
  if (!u->d) {
    free(u);
    return NULL;
  }
  u->widget.run = ExtRun;
  u->widget.show = ExtShow;
  u->widget.hide = ExtHide;
  u->host = shown ? NULL : host;
  u->port = shown ? GAIN_PORT : MONO_GAIN_PORT;
  u->write = write;
  u->controller = controller;
  u->gain = -1;
  u->told = XInternAtom(u->d, "QX_GAIN", False);
  u->set = XInternAtom(u->d, "QX_SET", False);
  u->deleteWindow = XInternAtom(u->d, "WM_DELETE_WINDOW", False);
  *widget = shown ? NULL : &u->widget;
  return u;
}

static void ExtCleanup(void* handle) {
  Ui* u = (Ui*)handle;
  if (u->w) {
    XFreeGC(u->d, u->gc);
    XDestroyWindow(u->d, u->w);
  }
  XCloseDisplay(u->d);
  free(u);
}

static void ExtPortEvent(void* handle, uint32_t port, uint32_t size, uint32_t format, const void* buffer) {
  Ui* u = (Ui*)handle;
  if (port != u->port || size != sizeof(float) || format != 0) return;
  memcpy(&u->gain, buffer, sizeof(float));
  if (u->w) Draw(u);
}

static const IdleInterface kIdle = {Idle};

static const void* ExtensionData(const char* uri) {
  return !strcmp(uri, "http://lv2plug.in/ns/extensions/ui#idleInterface") ? &kIdle : NULL;
}

static int ShownShow(void* handle) {
  ExtShow((ExternalWidget*)handle);
  return 0;
}
static int ShownHide(void* handle) {
  ExtHide((ExternalWidget*)handle);
  return 0;
}
static int ShownIdle(void* handle) {
  Idle(handle);
  return ((Ui*)handle)->closed;
}
static const ShowInterface kShow = {ShownShow, ShownHide};
static const IdleInterface kShownIdle = {ShownIdle};

static const void* ShownExtensionData(const char* uri) {
  if (!strcmp(uri, "http://lv2plug.in/ns/extensions/ui#showInterface")) return &kShow;
  return !strcmp(uri, "http://lv2plug.in/ns/extensions/ui#idleInterface") ? &kShownIdle : NULL;
}

static const void* NoExtensionData(const char* uri) {
  (void)uri;
  return NULL;
}

static const UiDescriptor kUis[] = {
    {"urn:quillmox:test:gain#ui", Instantiate, Cleanup, PortEvent, ExtensionData},
    {"urn:quillmox:test:mono#ui", ExtInstantiate, ExtCleanup, ExtPortEvent, NoExtensionData},
    {"urn:quillmox:test:worker#ui", ExtInstantiate, ExtCleanup, ExtPortEvent, ShownExtensionData},
};

QX_EXPORT const UiDescriptor* lv2ui_descriptor(uint32_t index) { return index < 3 ? &kUis[index] : NULL; }
