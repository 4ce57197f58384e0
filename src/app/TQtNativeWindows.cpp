#include "TQtNativeWindows.h"

#include <QCloseEvent>
#include <QFileDialog>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QWheelEvent>
#include <QWindow>

namespace qx {

TQtNativeWindow::TQtNativeWindow(const TNativeWindowSpec& request) : FCentred(request.centred) {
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

TQtNativeWindow::~TQtNativeWindow() { FClosing = true; }

uintptr_t TQtNativeWindow::Handle() const { return static_cast<uintptr_t>(winId()); }

void TQtNativeWindow::SetClientSize(int width, int height) {
  FSizing = true;
  resize(std::max(width, 1), std::max(height, 1));
  FSizing = false;
}

void TQtNativeWindow::Show() {
  if (FCentred) {
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      const QRect area = screen->availableGeometry();
      move(area.center() - QPoint(width() / 2, height() / 2));
    }
  }
  show();
  raise();
}

void TQtNativeWindow::closeEvent(QCloseEvent* event) {
  event->accept();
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

void TQtNativeWindow::Key(QKeyEvent* event, bool down) {
  if (!OnKey) return;
  TNativeKeyEvent key;
  key.key = event->key();
  key.modifiers = static_cast<uint32_t>(event->modifiers().toInt());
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
  return std::make_unique<TQtNativeWindow>(request);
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
