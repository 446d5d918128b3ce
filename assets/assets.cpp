/*
 * Reads a bundled file through Qt's resource system by prefixing ":/".
 */
#include "assets/assets.h"

#include <QFile>

namespace kg {

QByteArray readAsset(const QString& path)
{
    QFile file(QStringLiteral(":/") + path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

} // namespace kg
