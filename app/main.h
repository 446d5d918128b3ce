#pragma once

#include "platform/providers.h"

#include <QStringList>
#include <qcoro/qcorotask.h>

#include <memory>
#include <vector>

class QWidget;

namespace kg {

class Preferences;
class SecureStorage;
class ProviderScope;

// The application's entry point: composes the long-lived stores and shows
// the root inside the runner's window, which it shows once the root is in
// place. False when it cannot start.
bool appMain(QWidget* window, const QStringList& args);

// The overrides that bind the long-lived stores, in the order they are
// built: token store, base URL, last location, collapsed groups, user cache,
// theme mode, section order. Each store is created here, once.
std::vector<ProviderOverride> startupOverrides(std::shared_ptr<Preferences> prefs,
                                               std::shared_ptr<SecureStorage> secureStorage);

// Opens the preferences store at `preferencesFile`, builds the container and
// puts the root into `window`. Shows the window when done.
QCoro::Task<ProviderScope*> startApplication(QWidget* window, QString preferencesFile,
                                             std::shared_ptr<SecureStorage> secureStorage);

// The secure-storage key of the bearer token.
inline constexpr const char* authTokenKey = "grocerly.auth_token";

} // namespace kg
