/*
 * Turns a picture name into a resource path, then either renders its SVG into a transparent pixmap
 * at the application's pixel ratio or wraps it in an icon.
 */
#include "ui/widgets/Assets.h"

#include <QGuiApplication>
#include <QPainter>
#include <QSvgRenderer>

static void initResources() { Q_INIT_RESOURCE(images); }

namespace k5::ui {

namespace {
QString path(const QString& name) {
  // The static runs the resource registration once, before the first path is built.
  static const bool once = (initResources(), true);
  (void)once;
  return ":/k5/images/" + name + ".svg";
}
}  // namespace

QPixmap asset(const QString& name, QSize size) {
  QSvgRenderer renderer(path(name));
  if (!renderer.isValid()) return {};
  const qreal dpr = qApp ? qApp->devicePixelRatio() : 1.0;
  QPixmap pm(size * dpr);
  pm.setDevicePixelRatio(dpr);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  renderer.render(&p, QRectF(QPointF(0, 0), QSizeF(size)));
  return pm;
}

QIcon assetIcon(const QString& name) { return QIcon(path(name)); }

}  // namespace k5::ui
