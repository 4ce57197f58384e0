#include "TQtNativeWindows.h"

#include <QCloseEvent>
#include <QEventLoop>
#include <QFileDialog>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QWheelEvent>
#include <QWindow>
#include <algorithm>

namespace qx {

TQtNativeWindow::TQtNativeWindow(const TNativeWindowSpec& request, QWidget* anchor,
                                 std::shared_ptr<TEditorPlaces> places)
    : FCentred(request.centred),
      FAnchor(request.parent ? nullptr : anchor),
      FCaption(request.caption),
      FPlaces(request.parent || request.caption.empty() ? nullptr : std::move(places)) {
  Qt::WindowFlags flags = Qt::Window;
  switch (request.border) {
    case TNativeWindowSpec::Border::Tool:
      flags = Qt::Tool;
      break;
    case TNativeWindowSpec::Border::None:
      flags = Qt::FramelessWindowHint | (request.parent ? Qt::Widget : Qt::Window);
      break;
    case TNativeWindowSpec::Border::Default:
      break;
  }
  setWindowFlags(flags);
  setAttribute(Qt::WA_NativeWindow);
  // The plug-in draws into this window itself; Qt must not paint over it.
  setAttribute(Qt::WA_NoSystemBackground);
  setAttribute(Qt::WA_OpaquePaintEvent);
  setFocusPolicy(Qt::StrongFocus);
  setWindowTitle(QString::fromStdString(request.caption));
  if (request.width > 0 && request.height > 0) resize(request.width, request.height);
  move(request.x, request.y);
  winId();  // make the native window now: its id is handed to the plug-in
  if (request.parent) {
    // A child of a window that may belong to another toolkit or process.
    if (QWindow* foreign = QWindow::fromWinId(static_cast<WId>(request.parent))) {
      windowHandle()->setParent(foreign);
    }
  }
}

TQtNativeWindow::~TQtNativeWindow() {
  FClosing = true;
  KeepPlace();
}

void TQtNativeWindow::KeepPlace() {
  if (FPlaces && FShown) (*FPlaces)[FCaption] = geometry();  // the client area, as placed
  FShown = false;
}

QMargins TQtNativeWindow::Frame() const {
  const auto margins = [](const QWidget& w) {
    const QRect outer = w.frameGeometry(), inner = w.geometry();
    return QMargins(inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
                    outer.bottom() - inner.bottom());
  };
  if (isVisible() && frameGeometry() != geometry()) return margins(*this);
  if (FAnchor && FAnchor->isVisible()) return margins(*FAnchor);
  return {};
}

void TQtNativeWindow::PlaceClientAt(QPoint at) { setGeometry(QRect(at, size())); }

void TQtNativeWindow::hideEvent(QHideEvent* event) {
  KeepPlace();
  QWidget::hideEvent(event);
}

uintptr_t TQtNativeWindow::Handle() const { return static_cast<uintptr_t>(winId()); }

void TQtNativeWindow::SetClientSize(int width, int height) {
  width = std::max(ClampEditorSide(width), 1);
  height = std::max(ClampEditorSide(height), 1);
  FSizing = true;
  if (OnCanResize) {
    setMinimumSize(1, 1);
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    resize(width, height);
  } else {
    // An editor that cannot follow its window keeps its size: dragging would only show a
    // black margin or cut its controls off.
    setFixedSize(width, height);
  }
  FSizing = false;
}

void TQtNativeWindow::Show() {
  // An ordinary top-level window, not transient for the main window: a window manager keeps a
  // transient window above its owner, so editors covered the transport row and the main
  // window could not be brought in front of them. Placed beside the main window instead, an
  // editor is not hidden by a click on it.
  const bool anchored = FAnchor && FAnchor->isVisible();
  if (PlaceAsBefore()) {
  } else if (anchored && FCentred) {
    PlaceBesideAnchor();
  } else if (FCentred) {
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      const QRect area = screen->availableGeometry();
      PlaceClientAt(area.center() - QPoint(width() / 2, height() / 2));
    }
  }
  if (FPlaces) KeepOnScreen();
  show();
  FShown = true;
  raise();
}

bool TQtNativeWindow::PlaceAsBefore() {
  if (!FPlaces) return false;
  const auto kept = FPlaces->find(FCaption);
  if (kept == FPlaces->end()) return false;
  // A resizable editor gets its size back through the plug-in (our resize event asks it).
  if (OnCanResize && kept->second.size() != size()) resize(kept->second.size());
  PlaceClientAt(kept->second.topLeft());
  return true;
}

// The frame's margins are known only once a window manager framed a window: the main
// window's stand for this one's before it is shown.
void TQtNativeWindow::KeepOnScreen() {
  const QMargins frame = Frame();
  const QPoint client = geometry().topLeft();
  QScreen* screen = QGuiApplication::screenAt(client + QPoint(width() / 2, 0));
  if (!screen) screen = FAnchor && FAnchor->screen() ? FAnchor->screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect area = screen->availableGeometry();
  // The frame's top left within the area, the title bar first where it cannot all fit.
  const int outerWidth = width() + frame.left() + frame.right();
  const int outerHeight = height() + frame.top() + frame.bottom();
  const int x = std::clamp(client.x() - frame.left(), area.left(), std::max(area.left(), area.right() + 1 - outerWidth));
  const int y = std::clamp(client.y() - frame.top(), area.top(), std::max(area.top(), area.bottom() + 1 - outerHeight));
  PlaceClientAt(QPoint(x + frame.left(), y + frame.top()));
}

void TQtNativeWindow::PlaceBesideAnchor() {
  const QRect main = FAnchor->frameGeometry();
  QScreen* screen = FAnchor->screen() ? FAnchor->screen() : QGuiApplication::primaryScreen();
  const QRect area = screen ? screen->availableGeometry() : main.united(QRect(main.topRight(), size()));
  // Whole frames side by side: the frame this window will get is taken to be the main window's.
  const QMargins frame = Frame();
  const QSize self = size().grownBy(frame);
  const QRect right(QPoint(main.right() + 1, main.top()), self);
  const QRect below(QPoint(main.left(), main.bottom() + 1), self);
  QPoint at;
  if (area.contains(right)) {
    at = right.topLeft();
  } else if (area.contains(below)) {
    at = below.topLeft();
  } else {
    // Neither fits: as far right as the screen allows, overlapping the main window least.
    at.setX(std::max(area.left(), area.right() + 1 - self.width()));
    at.setY(std::clamp(main.top(), area.top(), std::max(area.top(), area.bottom() + 1 - self.height())));
  }
  PlaceClientAt(at + QPoint(frame.left(), frame.top()));
}

void TQtNativeWindow::ShowModal() {
  setWindowModality(Qt::ApplicationModal);
  Show();
  QEventLoop loop;
  FModalLoop = &loop;
  loop.exec();
  FModalLoop = nullptr;
  hide();
  setWindowModality(Qt::NonModal);
}

void TQtNativeWindow::closeEvent(QCloseEvent* event) {
  event->accept();
  if (FModalLoop) {
    FModalLoop->quit();
    return;
  }
  if (!FClosing && OnClose) {
    FClosing = true;
    OnClose();  // may schedule this window's destruction
  }
}

void TQtNativeWindow::changeEvent(QEvent* event) {
  if (event->type() == QEvent::ActivationChange) {
    if (isActiveWindow()) {
      if (OnActivate) OnActivate();
    } else if (OnDeactivate) {
      OnDeactivate();
    }
  }
  QWidget::changeEvent(event);
}

TNativeKey NativeKey(int key, bool keypad) {
  using K = TNativeKey;
  if (keypad) {
    if (key >= Qt::Key_0 && key <= Qt::Key_9) return static_cast<K>(static_cast<int>(K::Keypad0) + key - Qt::Key_0);
    switch (key) {
      case Qt::Key_Asterisk: return K::KeypadMultiply;
      case Qt::Key_Plus: return K::KeypadAdd;
      case Qt::Key_Comma: return K::KeypadSeparator;
      case Qt::Key_Minus: return K::KeypadSubtract;
      case Qt::Key_Period: return K::KeypadDecimal;
      case Qt::Key_Slash: return K::KeypadDivide;
      default: break;
    }
  }
  if (key >= Qt::Key_F1 && key <= Qt::Key_F12) return static_cast<K>(static_cast<int>(K::F1) + key - Qt::Key_F1);
  switch (key) {
    case Qt::Key_Escape: return K::Escape;
    case Qt::Key_Tab: return K::Tab;
    case Qt::Key_Backspace: return K::Backspace;
    case Qt::Key_Return: return K::Return;
    case Qt::Key_Enter: return K::Enter;
    case Qt::Key_Insert: return K::Insert;
    case Qt::Key_Delete: return K::Delete;
    case Qt::Key_Pause: return K::Pause;
    case Qt::Key_Print: return K::Print;
    case Qt::Key_Clear: return K::Clear;
    case Qt::Key_Home: return K::Home;
    case Qt::Key_End: return K::End;
    case Qt::Key_Left: return K::Left;
    case Qt::Key_Up: return K::Up;
    case Qt::Key_Right: return K::Right;
    case Qt::Key_Down: return K::Down;
    case Qt::Key_PageUp: return K::PageUp;
    case Qt::Key_PageDown: return K::PageDown;
    case Qt::Key_Shift: return K::Shift;
    case Qt::Key_Control: return K::Control;
    case Qt::Key_Alt: return K::Alt;
    case Qt::Key_NumLock: return K::NumLock;
    case Qt::Key_ScrollLock: return K::ScrollLock;
    case Qt::Key_Menu: return K::Menu;
    case Qt::Key_Help: return K::Help;
    case Qt::Key_VolumeDown: return K::VolumeDown;
    case Qt::Key_VolumeUp: return K::VolumeUp;
    case Qt::Key_MediaPlay: return K::MediaPlay;
    case Qt::Key_MediaStop: return K::MediaStop;
    case Qt::Key_MediaPrevious: return K::MediaPrevious;
    case Qt::Key_MediaNext: return K::MediaNext;
    case Qt::Key_MediaTogglePlayPause: return K::MediaTogglePlayPause;
    case Qt::Key_Select: return K::Select;
    case Qt::Key_Printer: return K::Printer;
    case Qt::Key_Space: return K::Space;
    default: return K::Other;
  }
}

void TQtNativeWindow::Key(QKeyEvent* event, bool down) {
  if (!OnKey) return;
  TNativeKeyEvent key;
  const Qt::KeyboardModifiers mods = event->modifiers();
  key.key = NativeKey(event->key(), mods & Qt::KeypadModifier);
  if (mods & Qt::ShiftModifier) key.modifiers |= kNativeShift;
  if (mods & Qt::ControlModifier) key.modifiers |= kNativeControl;
  if (mods & Qt::AltModifier) key.modifiers |= kNativeAlt;
  key.text = event->text().toStdU16String();
  key.down = down;
  OnKey(key);
}

// Keys and the wheel are forwarded and then left to Qt: the plug-in does not consume them.
void TQtNativeWindow::keyPressEvent(QKeyEvent* event) {
  Key(event, true);
  QWidget::keyPressEvent(event);
}

void TQtNativeWindow::keyReleaseEvent(QKeyEvent* event) {
  Key(event, false);
  QWidget::keyReleaseEvent(event);
}

void TQtNativeWindow::wheelEvent(QWheelEvent* event) {
  if (OnWheel) OnWheel(event->angleDelta().y());
  QWidget::wheelEvent(event);
}

void TQtNativeWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (FSizing || !OnCanResize) return;
  // The user's resize: the plug-in's view may correct the size it accepts.
  int w = width(), h = height();
  OnCanResize(w, h);
  if (w != width() || h != height()) SetClientSize(w, h);
}

TQtNativeWindowFactory::TQtNativeWindowFactory() { SetNativeWindowFactory(this); }

TQtNativeWindowFactory::~TQtNativeWindowFactory() {
  if (NativeWindowFactory() == this) SetNativeWindowFactory(nullptr);
}

std::unique_ptr<INativeWindow> TQtNativeWindowFactory::CreateWindow(const TNativeWindowSpec& request) {
  return std::make_unique<TQtNativeWindow>(request, FAnchor.data(), FPlaces);
}

QString QtFileFilter(const std::string& filter) {
  const QStringList parts = QString::fromStdString(filter).split('|', Qt::SkipEmptyParts);
  QStringList out;
  for (int i = 0; i + 1 < parts.size(); i += 2) out << parts[i];
  return out.join(";;");
}

std::vector<std::string> TQtNativeWindowFactory::RunFileDialog(const TFileDialogSpec& request) {
  const QString title = QString::fromStdString(request.title);
  const QString start = QString::fromStdString(request.initialPath);
  const QString filter = QtFileFilter(request.filter);
  QStringList chosen;
  switch (request.kind) {
    case TFileDialogSpec::Kind::Open:
      chosen << QFileDialog::getOpenFileName(nullptr, title, start, filter);
      break;
    case TFileDialogSpec::Kind::OpenMany:
      chosen = QFileDialog::getOpenFileNames(nullptr, title, start, filter);
      break;
    case TFileDialogSpec::Kind::Save:
      chosen << QFileDialog::getSaveFileName(nullptr, title, start, filter);
      break;
    case TFileDialogSpec::Kind::Folder:
      chosen << QFileDialog::getExistingDirectory(nullptr, title, start);
      break;
  }
  std::vector<std::string> paths;
  for (const QString& p : chosen) {
    if (!p.isEmpty()) paths.push_back(p.toStdString());
  }
  return paths;
}

}  // namespace qx
