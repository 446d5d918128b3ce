/*
 * Starts the application in two stages. appMain registers the platform services one at a time, and
 * a failure in any of them is only printed. It then reports a bad API base URL and launches
 * startApplication without awaiting it. startApplication opens the preferences and builds a
 * ProviderContainer from startupOverrides, which shares one Preferences instance and one
 * SecureStorage across all the stores. It then places the root app, wrapped in a ProviderScope,
 * into the window's layout and shows the window on the next event-loop turn.
 */
#include "app/main.h"

#include "accounts/user_cache.h"
#include "app/app.h"
#include "app/core/section_order.h"
#include "platform/app_paths.h"
#include "platform/preferences.h"
#include "platform/preferences_provider.h"
#include "platform/secure_storage.h"
#include "shared_core/api_config.h"
#include "shared_core/app_version.h"
#include "shared_core/collapsed_groups.h"
#include "shared_core/last_location.h"
#include "shared_core/provider_scope.h"
#include "shared_core/theme_mode_store.h"
#include "shared_core/token_store.h"

#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>
#include <exception>
#include <functional>

namespace kg {

namespace {

// A platform service that cannot be set up is reported and the start goes
// on; features that need it fail when they first use it.
template <typename F>
void registerService(const char* name, F&& registration)
{
    // The registration runs synchronously, and every exception is caught, including non-standard
    // ones, so no single service can abort appMain.
    try {
        registration();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Could not register the platform service %s: %s\n", name, e.what());
    } catch (...) {
        std::fprintf(stderr, "Could not register the platform service %s: unknown error\n", name);
    }
}

} // namespace

std::vector<ProviderOverride> startupOverrides(std::shared_ptr<Preferences> prefs,
                                               std::shared_ptr<SecureStorage> secureStorage)
{
    // The token store keeps the bearer token under authTokenKey in the given secure storage, and
    // the storage pointer is moved into it.
    auto tokenStore = std::make_shared<SecureTokenStore>(QString::fromLatin1(authTokenKey), std::move(secureStorage));
    std::vector<ProviderOverride> overrides;
    overrides.push_back(tokenStoreProvider.overrideWithValue(tokenStore));
    // apiBaseUrl() is evaluated once here, and the provider hands out that copied string.
    overrides.push_back(apiBaseUrlProvider.overrideWithValue(std::make_shared<QString>(apiBaseUrl())));
    // Each of these stores is built on the same prefs instance, so they share one backing store,
    // whether it is a file or in memory.
    overrides.push_back(lastLocationProvider.overrideWithValue(LastLocation::preferences(prefs)));
    overrides.push_back(collapsedGroupsStoreProvider.overrideWithValue(CollapsedGroupsStore::preferences(prefs)));
    overrides.push_back(userCacheProvider.overrideWithValue(UserCache::preferences(prefs)));
    overrides.push_back(themeModeStoreProvider.overrideWithValue(ThemeModeStore::preferences(prefs)));
    overrides.push_back(sectionOrderStoreProvider.overrideWithValue(SectionOrderStore::preferences(prefs)));
    // The store itself, for what asks for it on every use (the engine's snapshots).
    overrides.push_back(preferencesProvider.overrideWithValue(prefs));
    return overrides;
}

QCoro::Task<ProviderScope*> startApplication(QWidget* window, QString preferencesFile,
                                             std::shared_ptr<SecureStorage> secureStorage)
{
    // The QPointer becomes null if the window is destroyed while the coroutine waits on
    // Preferences::open, where a raw pointer would dangle.
    QPointer<QWidget> guard(window);
    // (No co_await inside a conditional expression: GCC 12 mishandles the
    // temporaries there.)
    std::shared_ptr<Preferences> prefs;
    // An empty path, which appMain leaves when no preferences location exists, selects an
    // in-memory store that is lost at exit.
    if (preferencesFile.isEmpty())
        prefs = Preferences::inMemory();
    else
        prefs = co_await Preferences::open(preferencesFile);
    // When the window is gone after the await, nothing is built and the task yields nullptr.
    if (!guard)
        co_return nullptr;
    // The storage is null when SecureStorage::system() threw in appMain, so this falls back to
    // memory and the token does not outlive the run.
    if (!secureStorage)
        secureStorage = SecureStorage::inMemory();

    auto container = std::make_shared<ProviderContainer>(startupOverrides(prefs, secureStorage));
    // The scope is parented to the window, so Qt deletes it with the window, and the app root is
    // the scope's child.
    auto* scope = new ProviderScope(container, window);
    scope->setChild(new KestovaGrocerlyApp(scope));
    // An existing layout is reused; only a window without one gets a margin-free vertical layout,
    // so the scope fills the window.
    if (!window->layout()) {
        auto* layout = new QVBoxLayout(window);
        layout->setContentsMargins(0, 0, 0, 0);
    }
    window->layout()->addWidget(scope);
    // The window appears once the root is in it, never empty.
    QTimer::singleShot(0, window, [guard] {
        if (guard)
            guard->show();
    });
    co_return scope;
}

// Returns false only for a null window; every other problem is printed and the start continues.
bool appMain(QWidget* window, const QStringList& args)
{
    Q_UNUSED(args);
    if (!window)
        return false;

    // Both stay empty if their registration throws, which makes startApplication use its in-memory
    // fallbacks.
    std::shared_ptr<SecureStorage> secureStorage;
    QString preferencesFile;
    // Capturing by reference is sound because registerService runs each lambda before it returns.
    registerService("secure storage", [&] { secureStorage = SecureStorage::system(); });
    registerService("application version", [] {
        if (formatVersion(QString::fromLatin1(appVersionConstant)).isEmpty())
            throw std::runtime_error("no version");
    });
    registerService("standard directories", [] {
        if (appDataDir().isEmpty())
            throw std::runtime_error("the application data folder cannot be created");
    });
    // The path is assigned before the check, so when it is empty it stays empty and selects
    // in-memory preferences.
    registerService("preferences", [&] {
        preferencesFile = preferencesPath();
        if (preferencesFile.isEmpty())
            throw std::runtime_error("no place for the preferences file; they are kept for this run only");
    });

    // A base URL problem is printed but does not stop the start.
    if (const auto problem = apiBaseUrlProblem(apiBaseUrl()))
        std::fprintf(stderr, "Configuration error: %s\n", qUtf8Printable(*problem));

    // Fire and forget: the task owns itself and stops if the window goes.
    startApplication(window, preferencesFile, secureStorage);
    // True is returned while the start is still pending, so later failures never reach the caller.
    return true;
}

} // namespace kg
