/*
 * Connects a VST 3 plug-in's view to a native window and gives the plug-in a run loop on the UI
 * thread. The editor's Show calls lead to ShowForm, which opens the effect, makes the view if
 * needed, creates the window, attaches the view and binds the window's events. FormRelease is the
 * way back and detaches the view before the window goes. Key, wheel and size events travel from
 * window to view, while resizeView carries the view's own size requests the other way. Descriptors
 * and timers the plug-in registers are served by ServeRunLoop.
 */
#include "TALVST3Editor.h"

#include <poll.h>

#include <algorithm>

#include "MainThreadExecute.h"
#include "TALVST3Host.h"
#include "Vst3Call.h"

namespace qx {

using namespace vst3;

namespace {

// The published VST 3 virtual key codes (KEY_BACK = 1 ... KEY_VOLUME_DOWN = 64) of the keys
// that have one; where two VST 3 codes share a physical key, the lower one is sent.
int16_t SpecialKeyCode(TNativeKey key) {
  using K = TNativeKey;
  const auto k = static_cast<int>(key);
  // This range and the next rely on the enumerators following the order of the VST 3 codes, so
  // just the distance from the first one counts: Keypad0 gives 24, the enumerator after it 25, and
  // F1 gives 40.
  if (key >= K::Keypad0 && key <= K::KeypadDivide) return static_cast<int16_t>(24 + k - static_cast<int>(K::Keypad0));
  if (key >= K::F1 && key <= K::F12) return static_cast<int16_t>(40 + k - static_cast<int>(K::F1));
  switch (key) {
    case K::Backspace: return 1;
    case K::Tab: return 2;
    case K::Clear: return 3;
    case K::Return:
    case K::Enter: return 4;
    case K::Pause: return 5;
    case K::Escape: return 6;
    case K::Space: return 7;
    case K::PageDown: return 8;
    case K::End: return 9;
    case K::Home: return 10;
    case K::Left: return 11;
    case K::Up: return 12;
    case K::Right: return 13;
    case K::Down: return 14;
    case K::PageUp: return 15;
    case K::Select: return 17;
    case K::Printer: return 18;
    case K::Print: return 20;
    case K::Insert: return 21;
    case K::Delete: return 22;
    case K::Help: return 23;
    case K::NumLock: return 52;
    case K::ScrollLock: return 53;
    case K::Shift: return 54;
    case K::Control: return 55;
    case K::Alt: return 56;
    case K::Menu: return 58;
    case K::MediaPlay:
    case K::MediaTogglePlayPause: return 59;
    case K::MediaStop: return 60;
    case K::MediaPrevious: return 61;
    case K::MediaNext: return 62;
    case K::VolumeUp: return 63;
    case K::VolumeDown: return 64;
    default: return 0;
  }
}

// Letters and digits share one formula: '0' (0x30) gives 128, 'A' (0x41) gives 128 + 17 = 145. The
// caller must raise lower case first, and 0 means the character has no code.
int16_t CharToVirtualKeyCode(char16 c) {
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) return static_cast<int16_t>(128 + (c - 0x30));
  return c == ' ' ? 7 : 0;
}

}  // namespace

bool VST3ConvertKey(const TNativeKeyEvent& key, char16& character, int16_t& keyCode,
                    int16_t& modifiers) {
  const std::u16string& text = key.text;
  character = text.size() == 1 ? text[0] : 0;
  modifiers = 0;
  if (key.modifiers & kNativeShift) modifiers |= kShiftKey;
  if (key.modifiers & kNativeControl) modifiers |= kControlKey;
  if (key.modifiers & kNativeAlt) modifiers |= kAlternateKey;
  // With a modifier held this step is skipped: Ctrl+Left ends in false if it types no single
  // character, while Shift+Space still gets 7 through its character.
  if (modifiers == 0) {
    if (const int16_t code = SpecialKeyCode(key.key)) {
      keyCode = code;
      return true;
    }
  }
  if (text.size() != 1) return false;
  char16 upper = text[0];
  if (upper >= 'a' && upper <= 'z') upper = static_cast<char16>(upper - 'a' + 'A');
  keyCode = CharToVirtualKeyCode(upper);
  return keyCode != 0;
}

// ---- About and help ----

bool TALVST3EditorExtra::Available() {
  IEditController2* c = FHost->Controller2();
  if (!c) return false;
  // The argument 1 asks the controller whether it has such a box without opening it; Show passes 0
  // to open it.
  return PlugCall([&] { return FHelp ? c->openHelp(1) : c->openAboutBox(1); }) == kResultOk;
}

bool TALVST3EditorExtra::Show() {
  IEditController2* c = FHost->Controller2();
  if (!c) return false;
  return PlugCall([&] { return FHelp ? c->openHelp(0) : c->openAboutBox(0); }) == kResultOk;
}

// ---- editor ----

TALVST3Editor::TALVST3Editor(TALVST3Host* host)
    : FHost(host), FAbout(host, false), FHelp(host, true) {
  SetOwnedByHost();
}

TALVST3Editor::~TALVST3Editor() {
  DestroyView();
  FFdHandlers.clear();
  FTimers.clear();
  FRunLoopPump.Stop();
  MainThreadCancel(this);
}

// The view is made the first time someone asks for the editor, never by opening the effect: a
// render without a window creates none.
bool TALVST3Editor::Available() {
  if (!FHost->Open()) return false;
  // FViewAsked also remembers a failed attempt: a plug-in that returned no view is not asked again
  // here until DestroyView clears the flag.
  if (!FViewAsked) CreateView();
  return static_cast<bool>(FPlugView);
}

void TALVST3Editor::CreateView() {
  FPlugView.reset();
  FViewAsked = true;
  if (IEditController* c = FHost->Controller()) {
    FPlugView = TComPtr<IPlugView>::Adopt(
        PlugCall([&] { return c->createView(kEditorViewName); }, static_cast<IPlugView*>(nullptr)));
  }
  UpdateKnobMode();
}

void TALVST3Editor::DestroyView() {
  if (FGUIForm) Hide();
  FPlugView.reset();
  FViewAsked = false;
  // The module goes with the view: nothing of it may be called from the run loop again.
  FFdHandlers.clear();
  FTimers.clear();
  UpdateTicking();
}

void TALVST3Editor::SetKnobMode(TALVST3KnobMode mode) {
  if (FKnobMode == mode) return;
  FKnobMode = mode;
  UpdateKnobMode();
}

void TALVST3Editor::UpdateKnobMode() {
  IEditController2* c = FHost->Controller2();
  if (FKnobMode == TALVST3KnobMode::kmUseCurrent || !c) return;
  // The enumeration has kmUseCurrent in front, hence the shift by one: kmCircular (1) is sent as
  // 0, kmRelativCircular as 1, kmLinear as 2.
  const int32_t mode = static_cast<int32_t>(FKnobMode) - 1;
  PlugCall([&] { return c->setKnobMode(mode); });
}

bool TALVST3Editor::IntShow(uintptr_t handle) {
  IPlugView* v = FPlugView.get();
  if (!v) return false;
  if (PlugCall([&] { return v->isPlatformTypeSupported(kPlatformTypeX11EmbedWindowID); }) !=
      kResultOk) {
    return false;
  }
  // The frame is set before the attach, because a view commonly asks its frame for the run loop or
  // a new size while it is being attached.
  FFrameSet = PlugCall([&] { return v->setFrame(this); }) == kResultOk;
  void* parent = reinterpret_cast<void*>(handle);
  FAttached =
      PlugCall([&] { return v->attached(parent, kPlatformTypeX11EmbedWindowID); }) == kResultOk;
  return true;
}

// Both arguments are ignored: the window takes the size the view reports. A view that answers 0 x
// 0 gets a 1 x 1 window, as X11 refuses one without extent.
void TALVST3Editor::SetFormDimensions(int, int) {
  if (!FGUIForm || !FPlugView) return;
  ViewRect r{};
  IPlugView* v = FPlugView.get();
  if (PlugCall([&] { return v->getSize(&r); }) == kResultOk) {
    FGUIForm->SetClientSize(std::max(r.Width(), 1), std::max(r.Height(), 1));
  }
}

void TALVST3Editor::BindEvents() {
  FGUIForm->OnClose = [this] {
    FormRelease(true);
    UserClosed();
  };
  FGUIForm->OnKey = [this](const TNativeKeyEvent& key) { KeyEvent(key); };
  FGUIForm->OnWheel = [this](int delta) { WheelEvent(delta); };
  // Only a view that says it can be resized gets the window's new sizes; any other keeps its own.
  IPlugView* v = FPlugView.get();
  if (v && PlugCall([&] { return v->canResize(); }) == kResultTrue) {
    FGUIForm->OnCanResize = [this](int& w, int& h) { CanResize(w, h); };
  }
}

bool TALVST3Editor::ShowForm(const TNativeWindowSpec& request) {
  if (!Available()) return false;
  Hide();
  INativeWindowFactory* factory = NativeWindowFactory();
  if (!factory) return false;
  FGUIForm = factory->CreateWindow(request);
  if (!FGUIForm) return false;
  // IntShow returns false only before it touches the view's frame, so dropping the window is
  // enough here.
  if (!IntShow(FGUIForm->Handle())) {
    FGUIForm.reset();
    return false;
  }
  BindEvents();  // first: the window is made resizable or fixed by its first size
  SetFormDimensions(0, 0);
  FKeyboard = std::make_unique<TEditorKeyboardFocus>(FGUIForm->Handle());
  return true;
}

// A window of the editor's own, centred, captioned with the effect's name.
bool TALVST3Editor::ShowOwnForm() {
  QX_UI_THREAD();
  TNativeWindowSpec request;
  request.caption = FHost->Processor().Name();
  request.centred = true;
  request.border = TNativeWindowSpec::Border::Default;
  return ShowForm(request);
}

bool TALVST3Editor::Show() {
  if (!ShowOwnForm()) return false;
  FGUIForm->Show();
  return true;
}

bool TALVST3Editor::ShowModal() {
  if (!ShowOwnForm()) return false;
  // Closing must not run FormRelease from inside the modal loop, which would release the window
  // while ShowModal is still using it. The release follows once the loop has returned; UserClosed
  // is not called from here.
  FGUIForm->OnClose = nullptr;
  FGUIForm->ShowModal();
  FormRelease(false);
  return true;
}

bool TALVST3Editor::Show(uintptr_t parent) { return Show(parent, 0, 0); }

bool TALVST3Editor::Show(uintptr_t parent, int x, int y) {
  QX_UI_THREAD();
  if (!parent) return Show();
  TNativeWindowSpec request;
  request.caption = FHost->Processor().Name();
  request.border = TNativeWindowSpec::Border::None;
  request.parent = parent;
  request.x = x;
  request.y = y;
  if (!ShowForm(request)) return false;
  FGUIForm->Show();
  return true;
}

bool TALVST3Editor::Show(uintptr_t parent, int x, int y, int width, int height) {
  if (!Show(parent, x, y)) return false;
  if (parent) FGUIForm->SetClientSize(width, height);
  return true;
}

void TALVST3Editor::Hide() {
  if (FGUIForm || FAttached) FormRelease(false);
}

void TALVST3Editor::FormRelease(bool fromCloseEvent) {
  // The keyboard helper was made from the window's handle, so it goes before the window. The view
  // is unhooked next, while the window it is embedded in still exists. The removed() call is made
  // only after a successful attach.
  FKeyboard.reset();
  if (IPlugView* v = FPlugView.get()) {
    PlugCall([&] { return v->setFrame(nullptr); });
    if (FAttached) PlugCall([&] { return v->removed(); });
  }
  FAttached = false;
  FFrameSet = false;
  ReleaseWindow(FGUIForm, fromCloseEvent);
}

void TALVST3Editor::KeyEvent(const TNativeKeyEvent& key) {
  IPlugView* v = FPlugView.get();
  char16 ch = 0;
  int16_t code = 0, mods = 0;
  if (!v || !VST3ConvertKey(key, ch, code, mods)) return;
  if (key.down) {
    PlugCall([&] { return v->onKeyDown(ch, code, mods); });
  } else {
    PlugCall([&] { return v->onKeyUp(ch, code, mods); });
  }
}

void TALVST3Editor::WheelEvent(int delta) {
  if (IPlugView* v = FPlugView.get()) {
    // Dividing by 500.0 keeps the fraction: a delta of 120 becomes 0.24, where whole-number
    // division would give 0.
    const auto distance = static_cast<float>(delta / 500.0);
    PlugCall([&] { return v->onWheel(distance); });
  }
}

// The person drags the window's edge: the view corrects the size to one it takes, and takes it.
void TALVST3Editor::CanResize(int& width, int& height) {
  IPlugView* v = FPlugView.get();
  if (!v) return;
  ViewRect r{0, 0, width, height};
  // If the view corrects 803 x 600 to 800 x 600, the caller's width and height change too, so
  // window and view agree. A refusal or an empty rectangle leaves the requested size, which onSize
  // then gets.
  if (PlugCall([&] { return v->checkSizeConstraint(&r); }) == kResultOk && r.Width() > 0 && r.Height() > 0) {
    width = r.Width();
    height = r.Height();
  }
  ViewRect size{0, 0, width, height};
  PlugCall([&] { return v->onSize(&size); });
}

// The view asks for a size: the window takes it, then the view is told with onSize, which is
// what makes its content follow (without it the window grows and the rest stays black). An
// onSize that asks again is only given the window.
tresult TALVST3Editor::resizeView(IPlugView* view, ViewRect* newSize) {
  if (!newSize) return kInvalidArgument;
  if (FGUIForm) FGUIForm->SetClientSize(newSize->Width(), newSize->Height());
  IPlugView* v = FPlugView.get();
  // The flag stops endless recursion: onSize may call resizeView again, and that inner call ends
  // after the window step.
  if (v && (!view || view == v) && !FInResize) {
    FInResize = true;
    ViewRect size = *newSize;
    PlugCall([&] { return v->onSize(&size); });
    FInResize = false;
  }
  return kResultOk;
}

// ---- run loop ----

tresult TALVST3Editor::registerEventHandler(IEventHandler* handler, int fd) {
  if (!handler || fd < 0) return kInvalidArgument;
  // The list keeps a plain pointer and takes no reference here, so the entry has to go before the
  // handler does, by unregisterEventHandler or DestroyView.
  FFdHandlers.push_back({handler, fd});
  UpdateTicking();
  return kResultOk;
}

tresult TALVST3Editor::unregisterEventHandler(IEventHandler* handler) {
  const auto before = FFdHandlers.size();
  std::erase_if(FFdHandlers, [handler](const FdHandler& h) { return h.handler == handler; });
  UpdateTicking();
  return FFdHandlers.size() != before ? kResultOk : kInvalidArgument;
}

tresult TALVST3Editor::registerTimer(ITimerHandler* handler, uint64_t milliseconds) {
  if (!handler) return kInvalidArgument;
  // An interval of 0 is raised to 1 ms. Timers are looked at once per pump tick (kRunLoopTickMs,
  // 10 ms), so shorter intervals fire about once a tick.
  const auto interval = std::chrono::milliseconds(std::max<uint64_t>(milliseconds, 1));
  FTimers.push_back({handler, interval, std::chrono::steady_clock::now() + interval});
  UpdateTicking();
  return kResultOk;
}

tresult TALVST3Editor::unregisterTimer(ITimerHandler* handler) {
  const auto before = FTimers.size();
  std::erase_if(FTimers, [handler](const Timer& t) { return t.handler == handler; });
  UpdateTicking();
  return FTimers.size() != before ? kResultOk : kInvalidArgument;
}

void TALVST3Editor::UpdateTicking() {
  if (FFdHandlers.empty() && FTimers.empty()) {
    FRunLoopPump.Stop();
  } else {
    FRunLoopPump.Start();
  }
}

// One pass on the UI thread: ready descriptors, then due timers. Handlers may register and
// unregister (themselves or others) from inside; each is looked up again before its call.
void TALVST3Editor::ServeRunLoop() {
  if (!FFdHandlers.empty()) {
    std::vector<pollfd> fds;
    // fds[i] belongs to FFdHandlers[i] as it stands now; the copy taken after poll keeps that
    // pairing while handlers change the list.
    for (const auto& h : FFdHandlers) fds.push_back({h.fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), 0) > 0) {
      const auto handlers = FFdHandlers;
      for (size_t i = 0; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const auto still = std::find_if(FFdHandlers.begin(), FFdHandlers.end(), [&](const FdHandler& h) {
          return h.handler == handlers[i].handler && h.fd == handlers[i].fd;
        });
        if (still == FFdHandlers.end()) continue;
        // Taken out of the list before the call, because the handler may register or unregister
        // and so invalidate the iterator.
        IEventHandler* h = still->handler;
        const int fd = still->fd;
        PlugCallVoid([&] { h->onFDIsSet(fd); });
      }
    }
  }
  const auto now = std::chrono::steady_clock::now();
  std::vector<ITimerHandler*> due;
  for (auto& t : FTimers) {
    if (t.due <= now) {
      due.push_back(t.handler);
      // Counted from now and not from the old due time, so missed periods are not made up: a 20 ms
      // timer due at 100 and served at 175 fires once and is next due at 195.
      t.due = now + t.interval;
    }
  }
  for (ITimerHandler* h : due) {
    if (std::none_of(FTimers.begin(), FTimers.end(), [h](const Timer& t) { return t.handler == h; })) {
      continue;
    }
    PlugCallVoid([&] { h->onTimer(); });
  }
}

}  // namespace qx
