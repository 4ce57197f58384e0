// Builds the quick-start guide PDF from its HTML source and pictures (docs/), at build time.
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QTextDocument>
#include <QUrl>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_guide SOURCE.html OUTPUT.pdf\n");
    return 2;
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  QFile source(QString::fromLocal8Bit(argv[1]));
  if (!source.open(QIODevice::ReadOnly)) {
    std::fprintf(stderr, "make_guide: cannot read %s\n", argv[1]);
    return 1;
  }
  QTextDocument doc;
  doc.setBaseUrl(QUrl::fromLocalFile(QFileInfo(source).absolutePath() + "/"));
  doc.setHtml(QString::fromUtf8(source.readAll()));
  QPdfWriter pdf(QString::fromLocal8Bit(argv[2]));
  pdf.setTitle("Quillmox quick start");
  // Screen resolution, so that pictures keep the size the source gives them.
  pdf.setResolution(96);
  pdf.setPageSize(QPageSize(QPageSize::A4));
  pdf.setPageMargins(QMarginsF(18, 18, 18, 18), QPageLayout::Millimeter);
  QPainter painter(&pdf);
  const QSizeF page(pdf.width(), pdf.height());
  doc.setPageSize(page);
  for (int i = 0; i < doc.pageCount(); ++i) {
    if (i > 0) pdf.newPage();
    painter.save();
    painter.translate(0, -page.height() * i);
    doc.drawContents(&painter, QRectF(QPointF(0, page.height() * i), page));
    painter.restore();
  }
  painter.end();
  return 0;
}
