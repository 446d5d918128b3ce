#pragma once

#include <QString>

namespace kg {

// The application's private data folder (QStandardPaths::AppDataLocation,
// which follows the organisation and application names set on the
// QCoreApplication). Created when missing; empty if it cannot be created.
QString appDataDir();

// The preferences database file inside appDataDir().
QString preferencesPath();

} // namespace kg
