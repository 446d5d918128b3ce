/*
 * Finds the application's writable data folder, creating it when it is missing, and builds the
 * preferences database path inside it; each returns an empty string when the folder is
 * unavailable.
 */
#include "platform/app_paths.h"

#include <QDir>
#include <QStandardPaths>

namespace kg {

QString appDataDir()
{
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (dir.isEmpty() || !QDir().mkpath(dir))
        return {};
    return dir;
}

QString preferencesPath()
{
    const QString dir = appDataDir();
    if (dir.isEmpty())
        return {};
    return QDir(dir).filePath(QStringLiteral("preferences.sqlite"));
}

} // namespace kg
