#pragma once

#include "platform/providers.h"

#include <QString>
#include <optional>

namespace kg {

// The REST service's base URL, fixed at build time (CMake KG_API_BASE_URL).
QString resolveApiBaseUrl();

// The base URL, computed once on first use.
const QString& apiBaseUrl();

// Why a base URL cannot be used, or none when it can: it must be an absolute
// http(s) URL whose path ends in "/api", and plain HTTP is only allowed to a
// loopback host, since the bearer token travels with every request.
std::optional<QString> apiBaseUrlProblem(const QString& url);

// The base URL as a container value; start-up binds apiBaseUrl().
extern const Provider<QString> apiBaseUrlProvider;

} // namespace kg
