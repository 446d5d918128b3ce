// Start-up composition: which stores the container hands out, with and
// without the start-up overrides, and the window the entry point fills.
#include "accounts/user_cache.h"
#include "app/app.h"
#include "app/core/section_order.h"
#include "app/main.h"
#include "app/features/offline/offline_providers.h"
#include "platform/preferences_provider.h"
#include "platform/preferences.h"
#include "platform/secure_storage.h"
#include "shared_core/api_config.h"
#include "shared_core/collapsed_groups.h"
#include "shared_core/last_location.h"
#include "shared_core/provider_scope.h"
#include "shared_core/theme_mode_store.h"
#include "shared_core/token_store.h"

#include <QApplication>
#include <QTemporaryDir>
#include <QTest>
#include <qcoro/qcorotask.h>

using namespace kg;

namespace {

// Reads the provider once and returns the exception's message, or an empty string when the read
// succeeds, so tests can compare the exact failure text.
template <typename T>
QString failureOf(ProviderContainer& container, const Provider<T>& provider)
{
    try {
        container.read(provider);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
    return {};
}

} // namespace

class TestStartup : public QObject {
    Q_OBJECT
private slots:
    void withoutOverridesStoresAreMemoryOnly()
    {
        // No overrides: the token store and base URL providers throw, while the preference stores
        // fall back to their memory-only defaults.
        ProviderContainer container;
        QCOMPARE(failureOf(container, tokenStoreProvider), QStringLiteral("The app must override tokenStoreProvider."));
        QCOMPARE(failureOf(container, apiBaseUrlProvider), QStringLiteral("The app must override apiBaseUrlProvider."));

        // Memory-only stores still remember what they were told, for the run.
        auto last = container.read(lastLocationProvider);
        QVERIFY(!last->read(QStringLiteral("guest")));
        last->write(QStringLiteral("guest"), QStringLiteral("/lists/7"));
        // The write made through the first read is visible through a second read of the provider.
        QCOMPARE(container.read(lastLocationProvider)->read(QStringLiteral("guest")).value(), QStringLiteral("/lists/7"));

        QCOMPARE(container.read(themeModeStoreProvider)->read(), ThemeMode::system);
        QVERIFY(container.read(collapsedGroupsStoreProvider)->read().isEmpty());
        QVERIFY(container.read(sectionOrderStoreProvider)->read().empty());
        QVERIFY(!container.read(userCacheProvider)->read());
    }

    void startupBindsEachStoreOnceOnThePreferences()
    {
        auto prefs = Preferences::inMemory();
        // startupOverrides binds the preference stores to these preferences and the token store to
        // the given secure storage.
        ProviderContainer container(startupOverrides(prefs, SecureStorage::inMemory()));

        auto token = container.read(tokenStoreProvider);
        QVERIFY(token);
        // Repeated reads return the same pointer, which shows the container builds each provider
        // once.
        QCOMPARE(token.get(), container.read(tokenStoreProvider).get());
        auto* secure = dynamic_cast<SecureTokenStore*>(token.get());
        QVERIFY(secure);
        // The token is kept under this fixed secure-storage key.
        QCOMPARE(secure->key(), QStringLiteral("grocerly.auth_token"));
        QCOMPARE(*container.read(apiBaseUrlProvider), apiBaseUrl());

        QCOMPARE(container.read(lastLocationProvider).get(), container.read(lastLocationProvider).get());
        QCOMPARE(container.read(userCacheProvider).get(), container.read(userCacheProvider).get());
        QCOMPARE(container.read(themeModeStoreProvider).get(), container.read(themeModeStoreProvider).get());
        QCOMPARE(container.read(sectionOrderStoreProvider).get(), container.read(sectionOrderStoreProvider).get());
        QCOMPARE(container.read(collapsedGroupsStoreProvider).get(), container.read(collapsedGroupsStoreProvider).get());

        // They all write through to the one preferences store.
        container.read(lastLocationProvider)->write(QStringLiteral("u1"), QStringLiteral("/"));
        container.read(themeModeStoreProvider)->write(ThemeMode::dark);
        container.read(userCacheProvider)->write(User(QStringLiteral("1"), QStringLiteral("a@b.c")));
        container.read(collapsedGroupsStoreProvider)->write({QStringLiteral("s1")});
        container.read(sectionOrderStoreProvider)->write({{QStringLiteral("list:1"), {QStringLiteral("a")}}});
        // The expected keys are in alphabetical order, not write order. Each store wrote only its
        // own key, and nothing else appears.
        QCOMPARE(prefs->keys(), (QStringList{QStringLiteral("collapsed_groups"), QStringLiteral("last_location.u1"),
                                             QStringLiteral("section_order"), QStringLiteral("signed_in_user"),
                                             QStringLiteral("theme_mode")}));
        // The controller is built only now, from the watched store, so it starts from the dark
        // value just written.
        QCOMPARE(container.read(themeModeProvider)->mode(), ThemeMode::dark);
    }

    void guestEngineKeepsItsSnapshotInThePreferences()
    {
        auto prefs = Preferences::inMemory();
        ProviderContainer container(startupOverrides(prefs, SecureStorage::inMemory()));
        // preferencesProvider hands out the very object passed to startupOverrides.
        QCOMPARE(container.read(preferencesProvider).get(), prefs.get());
        auto engine = container.read(offlineSyncProvider);
        QVERIFY(engine->isGuest());
        // Loading finishes later, so QTRY_VERIFY keeps the event loop running until it does. A
        // fresh guest then has one starter list.
        QTRY_VERIFY(engine->isLoaded());
        QCOMPARE(engine->lists().size(), size_t(1));
        QCOMPARE(engine->lists().front().name(), QStringLiteral("Shopping List"));
        // The guest snapshot is saved asynchronously under this key of the same preferences.
        QTRY_VERIFY(prefs->containsKey(QStringLiteral("grocerly.cache.v1.guest")));
    }

    void tokenStoreKeepsTheTokenInSecureStorage()
    {
        auto storage = SecureStorage::inMemory();
        SecureTokenStore store(QStringLiteral("grocerly.auth_token"), storage);
        // Empty storage reads as no token at all, not as an empty string.
        QVERIFY(!QCoro::waitFor(store.read()));
        QCoro::waitFor(store.write(QStringLiteral("t0k")));
        // Reading the storage directly confirms that the token sits under the store's key.
        QCOMPARE(QCoro::waitFor(storage->read(QStringLiteral("grocerly.auth_token"))).value(), QStringLiteral("t0k"));
        QCOMPARE(QCoro::waitFor(store.read()).value(), QStringLiteral("t0k"));
        QCoro::waitFor(store.clear());
        QVERIFY(!QCoro::waitFor(store.read()));
    }

    void entryFillsAndShowsTheWindow()
    {
        QTemporaryDir dir;
        QWidget window;
        // startApplication opens preferences at this path, fills the window and returns the
        // provider scope it created.
        auto* scope = QCoro::waitFor(startApplication(&window, dir.filePath(QStringLiteral("prefs.sqlite")),
                                                      SecureStorage::inMemory()));
        QVERIFY(scope);
        // The window is shown later, so the check retries while the event loop runs.
        QTRY_VERIFY(window.isVisible());
        auto* app = window.findChild<KestovaGrocerlyApp*>(QStringLiteral("kestova-grocerly-app"));
        QVERIFY(app);
        QCOMPARE(app->currentPage()->objectName(), QStringLiteral("splash"));
        QVERIFY(window.findChild<QWidget*>(QStringLiteral("splash-progress")));
        // Choosing a theme reaches the root and the stored preference.
        scope->container().read(themeModeProvider)->choose(ThemeMode::dark);
        QVERIFY(app->darkThemeInEffect());
        // A window lightness below 128 for dark, and above 200 for light, shows that the choice
        // changed the application palette and not only the root's flag.
        QVERIFY(QApplication::palette().color(QPalette::Window).lightness() < 128);
        QCOMPARE(scope->container().read(themeModeStoreProvider)->read(), ThemeMode::dark);
        scope->container().read(themeModeProvider)->choose(ThemeMode::light);
        QVERIFY(!app->darkThemeInEffect());
        QVERIFY(QApplication::palette().color(QPalette::Window).lightness() > 200);
    }

    void baseUrlChecks_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("usable");
        QTest::newRow("default loopback") << QStringLiteral("http://127.0.0.1:8787/api") << true;
        QTest::newRow("localhost") << QStringLiteral("http://localhost:8787/api") << true;
        QTest::newRow("ipv6 loopback") << QStringLiteral("http://[::1]:8787/api") << true;
        QTest::newRow("https remote") << QStringLiteral("https://grocerly.example.com/api") << true;
        QTest::newRow("plain http remote") << QStringLiteral("http://grocerly.example.com/api") << false;
        QTest::newRow("plain http private address") << QStringLiteral("http://192.168.1.5/api") << false;
        QTest::newRow("path not /api") << QStringLiteral("https://grocerly.example.com/v1") << false;
        QTest::newRow("not a url") << QStringLiteral("grocerly") << false;
        QTest::newRow("ftp") << QStringLiteral("ftp://127.0.0.1/api") << false;
    }

    void baseUrlChecks()
    {
        QFETCH(QString, url);
        QFETCH(bool, usable);
        // A usable URL yields no problem, so an empty optional means usable.
        QCOMPARE(!apiBaseUrlProblem(url).has_value(), usable);
    }

    void defaultBaseUrlIsTheLocalServer()
    {
        // With nothing configured, the base URL is the local server, and that URL itself passes
        // the checks.
        QCOMPARE(resolveApiBaseUrl(), QStringLiteral("http://127.0.0.1:8787/api"));
        QVERIFY(!apiBaseUrlProblem(resolveApiBaseUrl()));
    }
};

// QTEST_MAIN creates a full application object, which the window and palette test needs.
QTEST_MAIN(TestStartup)
#include "tst_startup.moc"
