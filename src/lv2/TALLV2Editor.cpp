// The LV2 host's editor: the plug-in's own X11 UI in a window of ours.
#include <dlfcn.h>
#include <lv2/data-access/data-access.h>
#include <lv2/instance-access/instance-access.h>
#include <lv2/options/options.h>
#include <lv2/parameters/parameters.h>
#include <lv2/ui/ui.h>
#include <lv2/urid/urid.h>

#include <algorithm>
#include <cstring>

#include "MainThreadExecute.h"
#include "TALLV2Host.h"
#include "TFloatGuard.h"
#include "TLV2Instance.h"
#include "TLV2World.h"

namespace qx {

using lv2::TLV2World;
using lv2::TNode;

// One instantiated UI with the features it was given and what it was last told.
struct TALLV2Editor::TUi {
  TALLV2Editor* editor = nullptr;
  const LV2UI_Descriptor* descriptor = nullptr;
  LV2UI_Handle handle = nullptr;
  const LV2UI_Idle_Interface* idle = nullptr;
  std::vector<float> told;  // per port: the value the UI last heard (NaN: never)
  LV2UI_Resize resize{};
  LV2UI_Port_Map portMap{};
  LV2_Extension_Data_Feature dataAccess{};
  float rate = 44100, updateRate = 1000.0f / kIdleIntervalMs;
  LV2_Options_Option options[3]{};
  LV2_Feature fParent{}, fResize{}, fMap{}, fUnmap{}, fInstance{}, fData{}, fPortMap{}, fOptions{}, fIdle{};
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

TALLV2Host::TUiChoice TALLV2Host::X11Ui() const {
  TUiChoice choice;
  if (!FPlugin) return choice;
  LilvUIs* uis = lilv_plugin_get_uis(FPlugin);
  const TNode x11(lilv_new_uri(FWorld->World(), LV2_UI__X11UI));
  LILV_FOREACH(uis, i, uis) {
    const LilvUI* ui = lilv_uis_get(uis, i);
    if (!lilv_ui_is_a(ui, x11)) continue;
    choice.uri = lilv_node_as_uri(lilv_ui_get_uri(ui));
    choice.bundle = TLV2World::PathOf(lilv_ui_get_bundle_uri(ui));
    choice.library = TLV2World::PathOf(lilv_ui_get_binary_uri(ui));
    break;
  }
  lilv_uis_free(uis);
  return choice;
}

bool TALLV2Editor::Available() { return FHost->Opened() && !FHost->X11Ui().uri.empty(); }

bool TALLV2Editor::Show() {
  QX_UI_THREAD();
  if (FUi) return true;
  if (!Available() || !FHost->FMain) return false;
  INativeWindowFactory* factory = NativeWindowFactory();
  if (!factory) return false;
  const auto choice = FHost->X11Ui();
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
  TNativeWindowSpec request;
  request.caption = FHost->FMaker.empty() ? FHost->FName : FHost->FMaker + " - " + FHost->FName;
  request.centred = true;
  request.border = TNativeWindowSpec::Border::Tool;
  FWindow = factory->CreateWindow(request);
  if (!FWindow) return false;
  FWindow->OnClose = [this] {
    Close(true);
    UserClosed();
  };

  auto ui = std::make_unique<TUi>();
  TUi& u = *ui;
  u.editor = this;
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
  u.fParent = {LV2_UI__parent, reinterpret_cast<void*>(FWindow->Handle())};
  u.fResize = {LV2_UI__resize, &u.resize};
  u.fMap = {LV2_URID__map, urids.MapFeature()};
  u.fUnmap = {LV2_URID__unmap, urids.UnmapFeature()};
  u.fInstance = {LV2_INSTANCE_ACCESS_URI, lilv_instance_get_handle(FHost->FMain->lilv)};
  u.fData = {LV2_DATA_ACCESS_URI, &u.dataAccess};
  u.fPortMap = {LV2_UI__portMap, &u.portMap};
  u.fOptions = {LV2_OPTIONS__options, u.options};
  u.fIdle = {LV2_UI__idleInterface, nullptr};
  u.features = {&u.fParent, &u.fResize, &u.fMap, &u.fUnmap, &u.fInstance, &u.fData, &u.fPortMap, &u.fOptions, &u.fIdle, nullptr};
  // What the UI writes: a float for a control input reaches the plug-in with the next block.
  auto write = [](LV2UI_Controller controller, uint32_t port, uint32_t size, uint32_t protocol, const void* buffer) {
    auto* host = static_cast<TALLV2Host*>(controller);
    if (protocol != 0 || size != sizeof(float) || port >= host->FPorts.size() || !buffer) return;
    if (host->FPorts[port].kind != TALLV2Host::TPortKind::ControlIn) return;
    float value;
    std::memcpy(&value, buffer, sizeof value);
    if (std::isfinite(value)) host->FValues[port].store(value);
  };
  LV2UI_Widget widget = nullptr;
  FSized = false;
  {
    TFloatGuard fp;
    u.handle = descriptor->instantiate(descriptor, FHost->FUri.c_str(), choice.bundle.c_str(), write, FHost, &widget,
                                       u.features.data());
  }
  if (!u.handle) {
    ReleaseWindow(FWindow, false);
    FHost->Error("The plug-in's editor refused to open.", 0);
    return false;
  }
  if (descriptor->extension_data) {
    u.idle = static_cast<const LV2UI_Idle_Interface*>(descriptor->extension_data(LV2_UI__idleInterface));
    const auto* size = static_cast<const LV2UI_Resize*>(descriptor->extension_data(LV2_UI__resize));
    (void)size;  // the UI follows our window only when it says so; our window follows its requests
  }
  // A UI that did not ask for a size has the size of the window it made.
  int width = 0, height = 0;
  if (!FSized && X11WindowSize(reinterpret_cast<uintptr_t>(widget), width, height)) {
    FWindow->SetClientSize(ClampEditorSide(width), ClampEditorSide(height));
  }
  FUi = std::move(ui);
  FKeyboard = std::make_unique<TEditorKeyboardFocus>(FWindow->Handle());
  Idle();  // the current values, before the window shows
  FWindow->Show();
  FIdleClock.Start();
  return true;
}

void TALLV2Editor::Idle() {
  if (!FUi) return;
  TUi& u = *FUi;
  if (u.descriptor->port_event) {
    for (const auto& p : FHost->FPorts) {
      if (p.kind != TALLV2Host::TPortKind::ControlIn && p.kind != TALLV2Host::TPortKind::ControlOut) continue;
      const float v = FHost->FValues[p.index].load();
      if (v == u.told[p.index]) continue;
      u.told[p.index] = v;
      TFloatGuard fp;
      u.descriptor->port_event(u.handle, p.index, sizeof v, 0, &v);
    }
  }
  if (u.idle && u.idle->idle) {
    int closeWanted;
    {
      TFloatGuard fp;
      closeWanted = u.idle->idle(u.handle);
    }
    if (closeWanted != 0) {
      Close(false);
      UserClosed();
    }
  }
}

void TALLV2Editor::Hide() { Close(false); }

void TALLV2Editor::Close(bool fromCloseEvent) {
  FIdleClock.Stop();
  FKeyboard.reset();
  if (FUi) {
    // The UI lets go of our window before the window goes.
    if (FUi->descriptor->cleanup) {
      TFloatGuard fp;
      FUi->descriptor->cleanup(FUi->handle);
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
