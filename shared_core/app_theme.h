#pragma once

#include <QColor>
#include <QPalette>

namespace kg {

// The product's seed colour.
inline constexpr QRgb seedColor = 0xFF4CAF50;

enum class Brightness { light, dark };

// A whole palette derived from the seed green for one brightness.
QPalette buildAppTheme(Brightness brightness = Brightness::light);

// The accent drawn on controls (progress, selection) for a brightness.
QColor primaryColor(Brightness brightness);

} // namespace kg
