#pragma once

#include <QByteArray>
#include <QString>

namespace kg {

// Reads a bundled asset by its path under the bundle ("assets/suggestions.tsv");
// empty when it is not there.
QByteArray readAsset(const QString& path);

} // namespace kg
