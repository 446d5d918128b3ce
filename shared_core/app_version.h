#pragma once

#include <QString>

namespace kg {

// The build's version, name and build number: "1.0.0+1".
inline constexpr const char* appVersionConstant = "1.0.0+1";

// "1.0.0+1" reads "1.0.0 (1)"; anything without exactly one "+" stays as it is.
QString formatVersion(const QString& version);

} // namespace kg
