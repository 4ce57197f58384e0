#pragma once

#include <QEventLoop>
#include <QPointer>
#include <QWidget>
#include <map>
#include <memory>
#include <string>

#include "INativeWindows.h"

namespace qx {

// Where the person last had each editor (by its caption): a window that opens again, after
// the reload of a Stop or a Show, goes back there.
using TEditorPlaces = std::map<std::string, QRect>;

// A plug-in window on Qt: a QWidget with a native X11 window (the xcb platform), a tool
// window, a borderless child of another X11 window, or an ordinary top-level window. Its
// events reach the effect hosts through INativeWindow's callbacks.
class TQtNativeWindow : public QWidget, public INativeWindow {
 public:
  // `anchor`: the program's main window, beside which a window asked to be centred opens
  // and above which it stays (null: centred on the screen, on its own).
  TQtNativeWindow(const TNativeWindowSpec& request, QWidget* anchor,
                  std::shared_ptr<TEditorPlaces> places = nullptr);
  ~TQtNativeWindow() override;

  uintptr_t Handle() const override;
  void SetClientSize(int width, int height) override;
  void Show() override;
  void ShowModal() override;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void Key(QKeyEvent* event, bool down);
  // Right of the anchor when it fits on its screen, else below it, else centred.
  void PlaceBesideAnchor();
  // Back where the person had it; false when it never was shown.
  bool PlaceAsBefore();
  void KeepPlace();
  // Moves the frame so that all of it, the title bar first, is on its screen.
  void KeepOnScreen();
  // The window manager's frame around this window: its own once it was framed, else the
  // anchor's (the frame it will get), else none.
  QMargins Frame() const;
  // Places the window by its client area (`at`: where the client's top left goes). A window
  // whose native window exists before it is mapped is placed by its client area whatever
  // move() is told, while pos() reads the frame: kept and placed as client areas, a place
  // comes back exactly.
  void PlaceClientAt(QPoint at);
  bool FCentred;
  QPointer<QWidget> FAnchor;
  std::string FCaption;
  std::shared_ptr<TEditorPlaces> FPlaces;  // null for windows that are not top level
  bool FSizing = false;  // our own resize, not the user's
  bool FShown = false;   // by Show, until hidden
  bool FClosing = false;
  QEventLoop* FModalLoop = nullptr;  // set while ShowModal waits
};

// Qt's key code as ours (`keypad`: the key is on the numeric keypad); the one place where Qt's
// codes meet the hosts'.
TNativeKey NativeKey(int qtKey, bool keypad);

class TQtNativeWindowFactory : public INativeWindowFactory {
 public:
  // [ui-thread] Installs itself as the process-wide factory while it lives.
  TQtNativeWindowFactory();
  ~TQtNativeWindowFactory() override;
  std::unique_ptr<INativeWindow> CreateWindow(const TNativeWindowSpec& request) override;
  std::vector<std::string> RunFileDialog(const TFileDialogSpec& request) override;
  // [ui-thread] The main window: plug-in editors open beside it.
  void SetAnchor(QWidget* main) { FAnchor = main; }

 private:
  QPointer<QWidget> FAnchor;
  std::shared_ptr<TEditorPlaces> FPlaces = std::make_shared<TEditorPlaces>();
};

// "Name (*.ext)|*.ext|..." as a Qt filter ("Name (*.ext);;...").
QString QtFileFilter(const std::string& filter);

}  // namespace qx
