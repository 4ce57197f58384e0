// The LV2 host's editor: the plug-in's own UI, an X11 one in a window of ours, an external or
// GTK 2 one in a window of its own.
#include <dlfcn.h>
#include <lv2/data-access/data-access.h>
#include <lv2/instance-access/instance-access.h>
#include <lv2/options/options.h>
#include <lv2/parameters/parameters.h>
#include <lv2/ui/ui.h>
#include <lv2/urid/urid.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "MainThreadExecute.h"
#include "TALLV2Host.h"
#include "TFloatGuard.h"
#include "TLV2Instance.h"
#include "TLV2World.h"

namespace qx {

using lv2::TLV2World;
using lv2::TNode;

namespace {

// The external UI interface (kx), as published: the widget the UI gives back is driven through
// these three, and the host tells the UI where to say that the person closed it.
constexpr const char* kExternalWidget = "http://kxstudio.sf.net/ns/lv2ext/external-ui#Widget";
constexpr const char* kExternalHost = "http://kxstudio.sf.net/ns/lv2ext/external-ui#Host";
constexpr const char* kExternalHostOld = "http://lv2plug.in/ns/extensions/ui#external";
struct TExternalWidget {
  void (*run)(TExternalWidget* self);
  void (*show)(TExternalWidget* self);
  void (*hide)(TExternalWidget* self);
};
struct TExternalHost {
  void (*ui_closed)(void* controller);
  const char* plugin_human_id;
};

// GTK 2, loaded when a GTK UI is first shown (the process does not link it), with the few
// calls a top-level window around the UI's widget needs.
struct TGtk2 {
  using TWidget = void;
  int (*init_check)(int*, char***) = nullptr;
  TWidget* (*window_new)(int) = nullptr;
  void (*window_set_title)(TWidget*, const char*) = nullptr;
  void (*container_add)(TWidget*, TWidget*) = nullptr;
  void (*widget_show_all)(TWidget*) = nullptr;
  void (*widget_destroy)(TWidget*) = nullptr;
  int (*events_pending)() = nullptr;
  int (*main_iteration_do)(int) = nullptr;
  unsigned long (*signal_connect_data)(void*, const char*, void (*)(), void*, void*, int) = nullptr;
  bool ready = false;
  std::string error;

  static TGtk2& Get() {
    static TGtk2 gtk = Load();
    return gtk;
  }

 private:
  static TGtk2 Load() {
    TGtk2 g;
    // GTK 2 and GTK 3 cannot share a process (the toolkit of the window's theme may be GTK 3).
    if (void* three = dlopen("libgtk-3.so.0", RTLD_NOW | RTLD_NOLOAD)) {
      dlclose(three);
      g.error = "A GTK 2 editor cannot be shown in a process that has GTK 3 loaded; run the effect in its own process to see it.";
      return g;
    }
    void* lib = dlopen("libgtk-x11-2.0.so.0", RTLD_NOW | RTLD_GLOBAL);
    if (!lib) {
      const char* why = dlerror();
      g.error = std::string("GTK 2 could not be loaded for the plug-in's editor: ") + (why ? why : "libgtk-x11-2.0.so.0");
      return g;
    }
    auto get = [lib](auto& fn, const char* name) { fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name)); };
    get(g.init_check, "gtk_init_check");
    get(g.window_new, "gtk_window_new");
    get(g.window_set_title, "gtk_window_set_title");
    get(g.container_add, "gtk_container_add");
    get(g.widget_show_all, "gtk_widget_show_all");
    get(g.widget_destroy, "gtk_widget_destroy");
    get(g.events_pending, "gtk_events_pending");
    get(g.main_iteration_do, "gtk_main_iteration_do");
    get(g.signal_connect_data, "g_signal_connect_data");
    if (!g.init_check || !g.window_new || !g.window_set_title || !g.container_add || !g.widget_show_all ||
        !g.widget_destroy || !g.events_pending || !g.main_iteration_do || !g.signal_connect_data) {
      g.error = "GTK 2 lacks a function the plug-in's editor needs.";
      return g;
    }
    int argc = 0;
    if (!g.init_check(&argc, nullptr)) {
      g.error = "GTK 2 could not open the display for the plug-in's editor.";
      return g;
    }
    g.ready = true;
    return g;
  }
};

}  // namespace

bool TALLV2Editor::UiSaysFixedSize(const std::string& uri) const {
  LilvWorld* world = FHost->FWorld->World();
  const TNode ui(lilv_new_uri(world, uri.c_str()));
  const TNode optional(lilv_new_uri(world, LV2_CORE__optionalFeature)), required(lilv_new_uri(world, LV2_CORE__requiredFeature));
  for (const char* feature : {LV2_UI__noUserResize, LV2_UI__fixedSize}) {
    const TNode f(lilv_new_uri(world, feature));
    if (lilv_world_ask(world, ui, optional, f) || lilv_world_ask(world, ui, required, f)) {
      return true;
    }
  }
  return false;
}

// One instantiated UI with the features it was given and what it was last told.
struct TALLV2Editor::TUi {
  TALLV2Host::TUiKind kind = TALLV2Host::TUiKind::None;
  const LV2UI_Descriptor* descriptor = nullptr;
  LV2UI_Handle handle = nullptr;
  const LV2UI_Idle_Interface* idle = nullptr;
  const LV2UI_Show_Interface* show = nullptr;
  TExternalWidget* external = nullptr;
  void* gtkWindow = nullptr;
  std::vector<float> told;  // per port: the value the UI last heard (NaN: never)
  std::vector<uint8_t> message;  // an atom message from the plug-in on its way to the UI
  LV2UI_Resize resize{};
  const LV2UI_Resize* uiResize = nullptr;  // the UI's own (extension data): told our window's new size
  LV2UI_Port_Map portMap{};
  LV2_Extension_Data_Feature dataAccess{};
  TExternalHost externalHost{};
  std::string humanId;
  float rate = 44100, updateRate = 1000.0f / kIdleIntervalMs;
  LV2_Options_Option options[3]{};
  LV2_Feature fParent{}, fResize{}, fMap{}, fUnmap{}, fInstance{}, fData{}, fPortMap{}, fOptions{}, fIdle{},
      fExternal{}, fExternalOld{};
  std::vector<const LV2_Feature*> features;
};

TALLV2Editor::TALLV2Editor(TALLV2Host* host) : FHost(host) {
  FIdleClock.SetPeriod(int64_t{kIdleIntervalMs} * 10000);
  // Ticks come on the clock's thread; the UI is served on the UI thread, one pass at a time.
  FIdleClock.OnTick = [this](uint64_t) {
    if (FIdlePending.exchange(true)) return;
    MainThreadExecute(this, true, [this] {
      FIdlePending = false;
      Idle();
    });
  };
}

TALLV2Editor::~TALLV2Editor() {
  Release();
  MainThreadCancel(this);
}

TALLV2Host::TUiChoice TALLV2Host::ChosenUi() const {
  TUiChoice best;
  if (!FPlugin) return best;
  LilvUIs* uis = lilv_plugin_get_uis(FPlugin);
  const TNode x11(lilv_new_uri(FWorld->World(), LV2_UI__X11UI)), external(lilv_new_uri(FWorld->World(), kExternalWidget)),
      gtk(lilv_new_uri(FWorld->World(), LV2_UI__GtkUI)),
      extensionData(lilv_new_uri(FWorld->World(), LV2_CORE__extensionData)),
      showInterface(lilv_new_uri(FWorld->World(), LV2_UI__showInterface));
  LILV_FOREACH(uis, i, uis) {
    const LilvUI* ui = lilv_uis_get(uis, i);
    const TUiKind kind =
        lilv_ui_is_a(ui, x11)        ? TUiKind::X11
        : lilv_ui_is_a(ui, external) ? TUiKind::External
        : lilv_ui_is_a(ui, gtk)      ? TUiKind::Gtk2
        : lilv_world_ask(FWorld->World(), lilv_ui_get_uri(ui), extensionData, showInterface) ? TUiKind::Shown
                                                                                              : TUiKind::None;
    if (kind == TUiKind::None || (best.kind != TUiKind::None && best.kind <= kind)) continue;
    best.uri = lilv_node_as_uri(lilv_ui_get_uri(ui));
    best.bundle = TLV2World::PathOf(lilv_ui_get_bundle_uri(ui));
    best.library = TLV2World::PathOf(lilv_ui_get_binary_uri(ui));
    best.kind = kind;
  }
  lilv_uis_free(uis);
  return best;
}

bool TALLV2Editor::Available() { return FHost->Opened() && FHost->ChosenUi().kind != TALLV2Host::TUiKind::None; }

bool TALLV2Editor::Show() {
  QX_UI_THREAD();
  using K = TALLV2Host::TUiKind;
  if (FUi) return true;
  if (!Available() || !FHost->FMain) return false;
  const auto choice = FHost->ChosenUi();
  if (choice.kind == K::Gtk2 && !TGtk2::Get().ready) {
    FHost->Error(TGtk2::Get().error, 0);
    return false;
  }
  INativeWindowFactory* factory = NativeWindowFactory();
  if (choice.kind == K::X11 && !factory) return false;
  void* library = dlopen(choice.library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* why = dlerror();
    FHost->Error("The plug-in's editor could not be loaded: " + std::string(why ? why : choice.library), 0);
    return false;
  }
  if (std::find(FLibraries.begin(), FLibraries.end(), library) == FLibraries.end()) {
    FLibraries.push_back(library);
  } else {
    dlclose(library);  // loaded before: one reference is enough
  }
  using TEntry = const LV2UI_Descriptor* (*)(uint32_t);
  const auto entry = reinterpret_cast<TEntry>(dlsym(library, "lv2ui_descriptor"));
  const LV2UI_Descriptor* descriptor = nullptr;
  for (uint32_t i = 0; entry && i < 1000; ++i) {
    const LV2UI_Descriptor* d = entry(i);
    if (!d) break;
    if (d->URI && choice.uri == d->URI) descriptor = d;
  }
  if (!descriptor || !descriptor->instantiate) {
    FHost->Error("The plug-in's editor library has no UI " + choice.uri + ".", 0);
    return false;
  }
  const std::string caption = FHost->FMaker.empty() ? FHost->FName : FHost->FMaker + " - " + FHost->FName;
  if (choice.kind == K::X11) {
    TNativeWindowSpec request;
    request.caption = caption;
    request.centred = true;
    request.border = TNativeWindowSpec::Border::Tool;
    FWindow = factory->CreateWindow(request);
    if (!FWindow) return false;
    FWindow->OnClose = [this] {
      Close(true);
      UserClosed();
    };
    // An X11 UI may be resized by the person unless it says otherwise (ui:noUserResize,
    // ui:fixedSize): its widget follows our window, and a UI with the resize interface is told.
    if (!UiSaysFixedSize(choice.uri)) {
      FWindow->OnCanResize = [this](int& width, int& height) {
        if (!FUi || !FUiWidget) return;
        X11ResizeWindow(FUiWidget, width, height);
        if (FUi->uiResize && FUi->uiResize->ui_resize) FUi->uiResize->ui_resize(FUi->uiResize->handle, width, height);
      };
    }
  }

  auto ui = std::make_unique<TUi>();
  TUi& u = *ui;
  u.kind = choice.kind;
  u.descriptor = descriptor;
  u.told.assign(FHost->FPorts.size(), std::nanf(""));
  auto& urids = FHost->FWorld->Urids();
  u.rate = static_cast<float>(FHost->FRate > 0 ? FHost->FRate : 44100.0);
  u.options[0] = {LV2_OPTIONS_INSTANCE, 0, urids.Map(LV2_PARAMETERS__sampleRate), sizeof(float),
                  urids.Map(LV2_ATOM__Float), &u.rate};
  u.options[1] = {LV2_OPTIONS_INSTANCE, 0, urids.Map(LV2_UI__updateRate), sizeof(float), urids.Map(LV2_ATOM__Float),
                  &u.updateRate};
  u.options[2] = {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr};
  u.resize = {this, [](LV2UI_Feature_Handle h, int width, int height) {
                auto* self = static_cast<TALLV2Editor*>(h);
                self->FSized = true;
                if (self->FWindow) self->FWindow->SetClientSize(ClampEditorSide(width), ClampEditorSide(height));
                return 0;
              }};
  u.portMap = {FHost, [](LV2UI_Feature_Handle h, const char* symbol) -> uint32_t {
                 auto* host = static_cast<TALLV2Host*>(h);
                 for (const auto& p : host->FPorts) {
                   if (symbol && p.symbol == symbol) return p.index;
                 }
                 return LV2UI_INVALID_PORT_INDEX;
               }};
  u.dataAccess = {lilv_instance_get_descriptor(FHost->FMain->lilv)->extension_data};
  // The external UI says through the controller (the host) that the person closed it: the
  // editor closes once that call is over.
  u.humanId = caption;
  u.externalHost = {[](void* controller) { static_cast<TALLV2Host*>(controller)->FEditor.FCloseWanted = true; },
                    u.humanId.c_str()};
  u.fMap = {LV2_URID__map, urids.MapFeature()};
  u.fUnmap = {LV2_URID__unmap, urids.UnmapFeature()};
  u.fInstance = {LV2_INSTANCE_ACCESS_URI, lilv_instance_get_handle(FHost->FMain->lilv)};
  u.fData = {LV2_DATA_ACCESS_URI, &u.dataAccess};
  u.fPortMap = {LV2_UI__portMap, &u.portMap};
  u.fOptions = {LV2_OPTIONS__options, u.options};
  u.fIdle = {LV2_UI__idleInterface, nullptr};
  u.features = {&u.fMap, &u.fUnmap, &u.fInstance, &u.fData, &u.fPortMap, &u.fOptions, &u.fIdle};
  if (choice.kind == K::X11) {
    u.fParent = {LV2_UI__parent, reinterpret_cast<void*>(FWindow->Handle())};
    u.fResize = {LV2_UI__resize, &u.resize};
    u.features.push_back(&u.fParent);
    u.features.push_back(&u.fResize);
  } else if (choice.kind == K::External) {
    u.fExternal = {kExternalHost, &u.externalHost};
    u.fExternalOld = {kExternalHostOld, &u.externalHost};
    u.features.push_back(&u.fExternal);
    u.features.push_back(&u.fExternalOld);
  }
  u.features.push_back(nullptr);
  // What the UI writes: a float for a control input reaches the plug-in with the next block.
  auto write = [](LV2UI_Controller controller, uint32_t port, uint32_t size, uint32_t protocol, const void* buffer) {
    auto* host = static_cast<TALLV2Host*>(controller);
    if (!buffer) return;
    // An atom message (a file to load, a request for a display's data) for an atom input.
    if (protocol != 0 && protocol == host->FUrids->eventTransfer) {
      host->SendToPlugin(port, buffer, size);
      return;
    }
    if (protocol != 0 || size != sizeof(float) || port >= host->FPorts.size()) return;
    if (host->FPorts[port].kind != TALLV2Host::TPortKind::ControlIn) return;
    float value;
    std::memcpy(&value, buffer, sizeof value);
    if (std::isfinite(value)) host->FValues[port].store(value);
  };
  LV2UI_Widget widget = nullptr;
  FSized = false;
  FCloseWanted = false;
  {
    TFloatGuard fp;
    u.handle = descriptor->instantiate(descriptor, FHost->FUri.c_str(), choice.bundle.c_str(), write, FHost, &widget,
                                       u.features.data());
  }
  if (descriptor->extension_data && u.handle && choice.kind == K::Shown) {
    u.show = static_cast<const LV2UI_Show_Interface*>(descriptor->extension_data(LV2_UI__showInterface));
    if (u.show && !u.show->show) u.show = nullptr;
  }
  // A UI shown through its show interface makes no widget for us; every other kind does.
  if (!u.handle || (choice.kind == K::Shown ? !u.show : choice.kind != K::X11 && !widget)) {
    if (u.handle && descriptor->cleanup) descriptor->cleanup(u.handle);
    if (FWindow) ReleaseWindow(FWindow, false);
    FHost->Error("The plug-in's editor refused to open.", 0);
    return false;
  }
  if (descriptor->extension_data) {
    u.idle = static_cast<const LV2UI_Idle_Interface*>(descriptor->extension_data(LV2_UI__idleInterface));
    u.uiResize = static_cast<const LV2UI_Resize*>(descriptor->extension_data(LV2_UI__resize));
  }
  if (choice.kind == K::X11) {
    FUiWidget = reinterpret_cast<uintptr_t>(widget);
    // A UI that did not ask for a size has the size of the window it made.
    int width = 0, height = 0;
    if (!FSized && X11WindowSize(reinterpret_cast<uintptr_t>(widget), width, height)) {
      FWindow->SetClientSize(ClampEditorSide(width), ClampEditorSide(height));
    }
    FKeyboard = std::make_unique<TEditorKeyboardFocus>(FWindow->Handle());
  } else if (choice.kind == K::External) {
    u.external = static_cast<TExternalWidget*>(widget);
  } else {
    // A GTK widget, put in a top-level window of its own; its close is noticed, not obeyed
    // (the UI's cleanup comes first).
    auto& gtk = TGtk2::Get();
    u.gtkWindow = gtk.window_new(0);
    gtk.window_set_title(u.gtkWindow, caption.c_str());
    gtk.container_add(u.gtkWindow, widget);
    using TDelete = int (*)(void*, void*, void*);
    const TDelete onDelete = [](void*, void*, void* self) {
      static_cast<TALLV2Editor*>(self)->FCloseWanted = true;
      return 1;
    };
    gtk.signal_connect_data(u.gtkWindow, "delete-event", reinterpret_cast<void (*)()>(onDelete), this, nullptr, 0);
  }
  FUi = std::move(ui);
  FHost->FToUi.Discard();
  FHost->FUiListening = true;
  Idle();  // the current values, before the window shows
  if (FWindow) FWindow->Show();
  if (FUi->external && FUi->external->show) FUi->external->show(FUi->external);
  if (FUi->gtkWindow) TGtk2::Get().widget_show_all(FUi->gtkWindow);
  if (FUi->show && FUi->show->show(FUi->handle) != 0) {
    FUi->show = nullptr;  // nothing shown, nothing to hide
    Close(false);
    FHost->Error("The plug-in's editor refused to show.", 0);
    return false;
  }
  FIdleClock.Start();
  return true;
}

void TALLV2Editor::Idle() {
  if (!FUi) return;
  TUi& u = *FUi;
  TFloatGuard fp;
  if (u.descriptor->port_event) {
    for (const auto& p : FHost->FPorts) {
      if (p.kind != TALLV2Host::TPortKind::ControlIn && p.kind != TALLV2Host::TPortKind::ControlOut) continue;
      const float v = FHost->FValues[p.index].load();
      if (v == u.told[p.index]) continue;
      u.told[p.index] = v;
      u.descriptor->port_event(u.handle, p.index, sizeof v, 0, &v);
    }
  }
  // What the plug-in gave out on its atom outputs since the last pass.
  if (u.descriptor->port_event) {
    std::vector<uint8_t>& message = u.message;
    for (uint32_t header[2]; FHost->FToUi.Available() >= sizeof header;) {
      FHost->FToUi.Read(reinterpret_cast<uint8_t*>(header), sizeof header);
      message.resize(header[1]);
      FHost->FToUi.Read(message.data(), header[1]);
      u.descriptor->port_event(u.handle, header[0], header[1], FHost->FUrids->eventTransfer, message.data());
    }
  }
  if (u.idle && u.idle->idle && u.idle->idle(u.handle) != 0) FCloseWanted = true;
  if (u.external && u.external->run) u.external->run(u.external);
  if (u.gtkWindow) {
    auto& gtk = TGtk2::Get();
    for (int n = 0; n < 100 && gtk.events_pending(); ++n) gtk.main_iteration_do(0);
  }
  if (FCloseWanted) {
    Close(false);
    UserClosed();
  }
}

void TALLV2Editor::Hide() { Close(false); }

void TALLV2Editor::Close(bool fromCloseEvent) {
  FHost->FUiListening = false;
  FIdleClock.Stop();
  FKeyboard.reset();
  FCloseWanted = false;
  FUiWidget = 0;
  if (FUi) {
    TFloatGuard fp;
    if (FUi->external && FUi->external->hide) FUi->external->hide(FUi->external);
    if (FUi->show && FUi->show->hide) FUi->show->hide(FUi->handle);
    // The UI lets go of its window (ours, or the GTK one around its widget) before it goes.
    if (FUi->descriptor->cleanup) FUi->descriptor->cleanup(FUi->handle);
    if (FUi->gtkWindow) {
      auto& gtk = TGtk2::Get();
      gtk.widget_destroy(FUi->gtkWindow);
      for (int n = 0; n < 100 && gtk.events_pending(); ++n) gtk.main_iteration_do(0);
    }
    FUi.reset();
  }
  if (FWindow) ReleaseWindow(FWindow, fromCloseEvent);
}

void TALLV2Editor::Release() {
  Close(false);
  for (void* library : FLibraries) dlclose(library);
  FLibraries.clear();
}

}  // namespace qx
