#pragma once
// What the DSP window's widgets share: text sizes, label colours, the width of a titled
// column and the pause after which a user change is sent.
#include <QColor>
#include <QFont>
#include <QLabel>

namespace k5::ui::dsplook {

// A knob or slider sends its value once the user has paused this long.
inline constexpr double kSettleSeconds = 0.2;
inline const QColor kText(220, 222, 228);
inline const QColor kDim(140, 144, 152);

// A font of `pt` points, raised to the desktop's smallest readable size.
QFont smallFont(double pt);
QLabel* makeLabel(const QString& text, QColor color, double pt, QWidget* parent);
// A column's width: `base`, or more where its title's widest line needs it, so that a long
// title ("EQ OUT GAIN", "CurrentGain") is not cut at the edges.
int columnWidth(int base, const QLabel* title);

}  // namespace k5::ui::dsplook
