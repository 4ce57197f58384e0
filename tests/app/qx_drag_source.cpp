// A drag source in a process of its own, as a file manager is: a small window at the given
// place which, when pressed, drags one file (text/uri-list) through the X server's drag and
// drop protocol. Prints "ready" once it is on the screen; exits 0 when the drop was taken
// as a copy, 1 when it was refused (two seconds after the drop).
//   qx_drag_source FILE X Y
#include <QApplication>
#include <QDrag>
#include <QMimeData>
#include <QPainter>
#include <QTimer>
#include <QUrl>
#include <QWidget>
#include <QWindow>
#include <cstdio>

namespace {

class TSource : public QWidget {
 public:
  explicit TSource(QString path) : FPath(std::move(path)) {}

 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), Qt::darkCyan); }
  void mousePressEvent(QMouseEvent*) override {
    auto* data = new QMimeData;
    data->setUrls({QUrl::fromLocalFile(FPath)});
    // On the heap, as Qt wants it: the X11 drop is finished after exec() returns, and Qt
    // deletes the drag (and its data) once the target has fetched what it needs.
    auto* drag = new QDrag(this);
    drag->setMimeData(data);
    const Qt::DropAction action = drag->exec(Qt::CopyAction);
    std::printf("dropped %d\n", static_cast<int>(action));
    std::fflush(stdout);
    // The drop returns before the target has fetched the data (it asks the source for it
    // afterwards), so the source stays a moment, as a file manager would.
    QTimer::singleShot(2000, [action] { QApplication::exit(action == Qt::CopyAction ? 0 : 1); });
  }

 private:
  QString FPath;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc != 4) {
    std::fprintf(stderr, "usage: qx_drag_source FILE X Y\n");
    return 2;
  }
  TSource source(QString::fromLocal8Bit(argv[1]));
  source.setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
  source.setGeometry(std::atoi(argv[2]), std::atoi(argv[3]), 80, 80);
  source.show();
  QTimer ready;
  QObject::connect(&ready, &QTimer::timeout, [&] {
    if (!source.windowHandle() || !source.windowHandle()->isExposed()) return;
    ready.stop();
    std::printf("ready\n");
    std::fflush(stdout);
  });
  ready.start(20);
  return app.exec();
}
