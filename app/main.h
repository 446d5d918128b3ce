#pragma once

#include <QStringList>

class QWidget;

namespace kg {

// The application's entry point: composes the long-lived stores and shows
// the root inside the runner's window. False when it cannot start.
bool appMain(QWidget* window, const QStringList& args);

} // namespace kg
