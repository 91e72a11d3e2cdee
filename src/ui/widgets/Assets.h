#pragma once
// The panel's pictures, drawn from the SVG files under resources/images.
#include <QIcon>
#include <QPixmap>
#include <QString>

namespace k5::ui {

// The picture `name` (e.g. "hardware") rendered at `size` logical pixels; a null pixmap
// when there is no such picture.
QPixmap asset(const QString& name, QSize size);
QIcon assetIcon(const QString& name);

}  // namespace k5::ui
