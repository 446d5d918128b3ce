/*
 * Turns a "name+build" version into display text.
 */
#include "shared_core/app_version.h"

#include <QStringList>

namespace kg {

QString formatVersion(const QString& version)
{
    const QStringList parts = version.split(QLatin1Char('+'));
    // For example, "1.0.0" and "1+2+3" come back unchanged.
    if (parts.size() != 2)
        return version;
    return parts[0] + QStringLiteral(" (") + parts[1] + QLatin1Char(')');
}

} // namespace kg
