// The preferences-backed small stores: what they write, what they read back
// after a restart, and how they cope with damaged or missing values.
#include "accounts/user_cache.h"
#include "app/core/section_order.h"
#include "platform/preferences.h"
#include "shared_core/app_version.h"
#include "shared_core/collapsed_groups.h"
#include "shared_core/last_location.h"
#include "shared_core/theme_mode_store.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

using namespace kg;

namespace {

std::shared_ptr<Preferences> openPrefs(const QString& path)
{
    // Blocks until the asynchronous open finishes. A file that cannot be opened still yields a
    // store, one that is not persistent, as failedSavesKeepTheRunsValue shows.
    return QCoro::waitFor(Preferences::open(path));
}

// Lets queued writes reach the file before the store is closed.
void settle(const std::shared_ptr<Preferences>& prefs)
{
    // The QFuture is awaited inside a coroutine so that waitFor can drive it, and the flush must
    // report true.
    auto task = [](QFuture<bool> f) -> QCoro::Task<bool> { co_return co_await f; };
    QVERIFY(QCoro::waitFor(task(prefs->flush())));
}

} // namespace

class TestSmallStores : public QObject {
    Q_OBJECT
private:
    // One temporary folder serves the whole test object, so init must remove the file to keep
    // tests apart.
    QTemporaryDir dir_;
    QString path() const { return dir_.filePath(QStringLiteral("prefs.sqlite")); }

private slots:
    // Runs before each test, so every test opens a preferences file that does not exist yet.
    void init() { QFile::remove(path()); }

    // The inner block drops its handle only after settle, so the second open sees only what
    // actually reached the file.
    void everyStoreSurvivesARestart()
    {
        {
            auto prefs = openPrefs(path());
            QVERIFY(prefs->isPersistent());
            LastLocation::preferences(prefs)->write(QStringLiteral("guest"), QStringLiteral("/lists/local-1"));
            // Two users keep separate locations, while user 7 was never written, so its read below
            // is empty.
            LastLocation::preferences(prefs)->write(QStringLiteral("42"), QStringLiteral("/"));
            ThemeModeStore::preferences(prefs)->write(ThemeMode::dark);
            UserCache::preferences(prefs)->write(User(QStringLiteral("42"), QStringLiteral("ann@example.com"),
                                                      QStringLiteral("Ann")));
            CollapsedGroupsStore::preferences(prefs)->write({QStringLiteral("s1"), QStringLiteral("checked:9")});
            // The second key is checked only through order.size() below.
            SectionOrderStore::preferences(prefs)->write(
                {{QStringLiteral("list:9"), {QStringLiteral("s2"), QStringLiteral("s1")}},
                 {QStringLiteral("items:-:"), {QStringLiteral("i3")}}});
            settle(prefs);
        }
        auto prefs = openPrefs(path());
        QCOMPARE(LastLocation::preferences(prefs)->read(QStringLiteral("guest")).value(), QStringLiteral("/lists/local-1"));
        QCOMPARE(LastLocation::preferences(prefs)->read(QStringLiteral("42")).value(), QStringLiteral("/"));
        QVERIFY(!LastLocation::preferences(prefs)->read(QStringLiteral("7")));
        QCOMPARE(ThemeModeStore::preferences(prefs)->read(), ThemeMode::dark);
        const auto user = UserCache::preferences(prefs)->read();
        QVERIFY(user);
        QCOMPARE(user->id(), QStringLiteral("42"));
        QCOMPARE(user->email(), QStringLiteral("ann@example.com"));
        QCOMPARE(user->displayName().value(), QStringLiteral("Ann"));
        QCOMPARE(CollapsedGroupsStore::preferences(prefs)->read(),
                 (QSet<QString>{QStringLiteral("s1"), QStringLiteral("checked:9")}));
        const SavedOrder order = SectionOrderStore::preferences(prefs)->read();
        QCOMPARE(order.size(), size_t(2));
        QCOMPARE(order.at(QStringLiteral("list:9")), (QStringList{QStringLiteral("s2"), QStringLiteral("s1")}));
        // The stored forms are the documented ones.
        QCOMPARE(prefs->getString(QStringLiteral("theme_mode")).value(), QStringLiteral("dark"));
        // Locations sit under "last_location." plus the user id, the user as compact JSON in this
        // key order, and collapsed groups as a string list rather than a string.
        QCOMPARE(prefs->getString(QStringLiteral("last_location.guest")).value(), QStringLiteral("/lists/local-1"));
        QCOMPARE(prefs->getString(QStringLiteral("signed_in_user")).value(),
                 QStringLiteral(R"({"id":"42","email":"ann@example.com","displayName":"Ann"})"));
        QVERIFY(prefs->getStringList(QStringLiteral("collapsed_groups")));
    }

    // Each row plants one damaged value under one key, and every store is then read, so each row
    // also shows that the stores owning other keys still answer empty.
    void damagedValuesFallBackToMemory_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("text");
        QTest::newRow("order not json") << QStringLiteral("section_order") << QStringLiteral("{not json");
        QTest::newRow("order not an object") << QStringLiteral("section_order") << QStringLiteral("[1,2]");
        QTest::newRow("order member not array") << QStringLiteral("section_order")
                                                << QStringLiteral(R"({"list:1":["a"],"s1":"b"})");
        QTest::newRow("order id not text") << QStringLiteral("section_order") << QStringLiteral(R"({"list:1":["a",2]})");
        QTest::newRow("user not json") << QStringLiteral("signed_in_user") << QStringLiteral("garbage");
        QTest::newRow("user without email") << QStringLiteral("signed_in_user") << QStringLiteral(R"({"id":"1"})");
        QTest::newRow("theme unknown") << QStringLiteral("theme_mode") << QStringLiteral("purple");
        QTest::newRow("collapsed as text") << QStringLiteral("collapsed_groups") << QStringLiteral("s1");
    }

    void damagedValuesFallBackToMemory()
    {
        QFETCH(QString, key);
        QFETCH(QString, text);
        auto prefs = Preferences::inMemory();
        prefs->setString(key, text);
        // Whatever key is damaged, every store gives its empty or default answer: no order, no
        // user, the system theme and no collapsed groups.
        QVERIFY(SectionOrderStore::preferences(prefs)->read().empty());
        QVERIFY(!UserCache::preferences(prefs)->read());
        QCOMPARE(ThemeModeStore::preferences(prefs)->read(), ThemeMode::system);
        QVERIFY(CollapsedGroupsStore::preferences(prefs)->read().isEmpty());
        // A store that wrote in this run still answers from memory.
        auto cache = UserCache::preferences(prefs);
        // Only the user rows go on, because setString rewrites exactly the key the cache just
        // wrote; the read must still return id 5.
        if (key == QLatin1String("signed_in_user")) {
            cache->write(User(QStringLiteral("5"), QStringLiteral("x@y.z")));
            prefs->setString(key, text); // damaged again behind its back
            QCOMPARE(cache->read()->id(), QStringLiteral("5"));
        }
    }

    void failedSavesKeepTheRunsValue()
    {
        // A database that cannot be opened: the store runs in memory, the
        // small stores keep working and nothing is lost for the run.
        const QString bad = dir_.filePath(QStringLiteral("garbage.sqlite"));
        {
            QFile f(bad);
            QVERIFY(f.open(QIODevice::WriteOnly));
            // 8192 bytes of one letter make a file that exists but cannot be read as a database,
            // yet the open still returns a store, with isPersistent false.
            f.write(QByteArray(8192, 'x'));
        }
        auto prefs = openPrefs(bad);
        QVERIFY(!prefs->isPersistent());
        auto theme = ThemeModeStore::preferences(prefs);
        // The write and the read go through the same instance, which keeps the value for the run.
        theme->write(ThemeMode::light);
        QCOMPARE(theme->read(), ThemeMode::light);
        auto last = LastLocation::preferences(prefs);
        last->write(QStringLiteral("guest"), QStringLiteral("/lists/3"));
        QCOMPARE(last->read(QStringLiteral("guest")).value(), QStringLiteral("/lists/3"));
    }

    void userCacheClearForgetsEverywhere()
    {
        auto prefs = Preferences::inMemory();
        auto cache = UserCache::preferences(prefs);
        cache->write(User(QStringLiteral("1"), QStringLiteral("a@b.c")));
        cache->clear();
        QVERIFY(!cache->read());
        // clear must remove the key from the preferences as well as forget the cached user.
        QVERIFY(!prefs->containsKey(QStringLiteral("signed_in_user")));
    }

    void sectionOrderMove_data()
    {
        QTest::addColumn<QStringList>("current");
        QTest::addColumn<QString>("moved");
        QTest::addColumn<QString>("target");
        QTest::addColumn<bool>("before");
        QTest::addColumn<QStringList>("expected"); // empty: nothing changes
        const QStringList abc{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")};
        // With a, b, c, moving c before a gives c, a, b, and moving a after c gives b, c, a.
        QTest::newRow("c before a") << abc << "c" << "a" << true << QStringList{"c", "a", "b"};
        QTest::newRow("a after c") << abc << "a" << "c" << false << QStringList{"b", "c", "a"};
        QTest::newRow("a after b") << abc << "a" << "b" << false << QStringList{"b", "a", "c"};
        // b already sits before c, so the order stays a, b, c, but the row is non-empty and is
        // therefore still expected to count as one change.
        QTest::newRow("b before b's neighbour") << abc << "b" << "c" << true << abc;
        // A target that is not in the list makes the move a no-op, which the empty expected list
        // stands for.
        QTest::newRow("target absent") << abc << "a" << "zz" << true << QStringList{};
        // An id missing from current is inserted at the target's place, growing the list to four:
        // a, n, b, c.
        QTest::newRow("new id joins") << abc << "n" << "b" << true << QStringList{"a", "n", "b", "c"};
    }

    void sectionOrderMove()
    {
        QFETCH(QStringList, current);
        QFETCH(QString, moved);
        QFETCH(QString, target);
        QFETCH(bool, before);
        QFETCH(QStringList, expected);
        auto prefs = Preferences::inMemory();
        auto store = SectionOrderStore::preferences(prefs);
        // Another list's order is saved first, so every row can check that a move leaves other
        // keys untouched.
        store->write({{QStringLiteral("other"), {QStringLiteral("x")}}});
        SectionOrder order(store);
        QSignalSpy changed(&order, &SectionOrder::changed);
        // list:1 has no saved order, so move works from the current list it is given.
        order.move(QStringLiteral("list:1"), current, moved, target, before);
        // On a no-op no signal fires, list:1 stays out of the value, and the stored JSON still
        // holds only the other entry.
        if (expected.isEmpty()) {
            QCOMPARE(changed.count(), 0);
            QVERIFY(!order.value().count(QStringLiteral("list:1")));
            QCOMPARE(prefs->getString(QStringLiteral("section_order")).value(), QStringLiteral(R"({"other":["x"]})"));
            return;
        }
        QCOMPARE(changed.count(), 1);
        QCOMPARE(order.value().at(QStringLiteral("list:1")), expected);
        QCOMPARE(order.value().at(QStringLiteral("other")), QStringList{QStringLiteral("x")});
        // Decoding the stored text must give back exactly the in-memory value, so the save
        // round-trips.
        QCOMPARE(SectionOrderStore::decode(prefs->getString(QStringLiteral("section_order")).value()).value(),
                 order.value());
    }

    void collapsedToggleTwiceRestores()
    {
        auto prefs = Preferences::inMemory();
        auto store = CollapsedGroupsStore::preferences(prefs);
        store->write({QStringLiteral("a")});
        // The object starts from the stored set {a}. Each toggle flips one id and writes the whole
        // set through at once.
        CollapsedGroups groups(store);
        groups.toggle(QStringLiteral("b"));
        QCOMPARE(groups.value(), (QSet<QString>{QStringLiteral("a"), QStringLiteral("b")}));
        QCOMPARE(prefs->getStringList(QStringLiteral("collapsed_groups")).value(),
                 (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
        // A second toggle of the same id restores both the set and the stored list to a alone.
        groups.toggle(QStringLiteral("b"));
        QCOMPARE(groups.value(), QSet<QString>{QStringLiteral("a")});
        QCOMPARE(prefs->getStringList(QStringLiteral("collapsed_groups")).value(), QStringList{QStringLiteral("a")});
    }

    void themeControllerStartsFromTheStore()
    {
        auto prefs = Preferences::inMemory();
        // The name is stored directly, so the controller's mode can only come from the store's
        // read at construction.
        prefs->setString(QStringLiteral("theme_mode"), QStringLiteral("light"));
        ThemeModeController controller(ThemeModeStore::preferences(prefs));
        QCOMPARE(controller.mode(), ThemeMode::light);
        QSignalSpy changed(&controller, &ThemeModeController::changed);
        // Choosing system writes the name "system" rather than removing the key, and emits changed
        // once.
        controller.choose(ThemeMode::system);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(prefs->getString(QStringLiteral("theme_mode")).value(), QStringLiteral("system"));
    }

    void restorableLocations_data()
    {
        QTest::addColumn<QString>("location");
        QTest::addColumn<bool>("restorable");
        // Only the lists screen and a list with a non-empty id, even one character long, are
        // restorable. Bare /lists/, splash, login, register and the empty location are not.
        QTest::newRow("lists screen") << "/" << true;
        QTest::newRow("a list") << "/lists/12" << true;
        QTest::newRow("one character id") << "/lists/x" << true;
        QTest::newRow("bare lists") << "/lists/" << false;
        QTest::newRow("splash") << "/splash" << false;
        QTest::newRow("login") << "/login" << false;
        QTest::newRow("register") << "/register" << false;
        QTest::newRow("empty") << "" << false;
    }

    void restorableLocations()
    {
        QFETCH(QString, location);
        QFETCH(bool, restorable);
        QCOMPARE(isRestorable(location), restorable);
    }

    void versionText_data()
    {
        QTest::addColumn<QString>("constant");
        QTest::addColumn<QString>("shown");
        // A single plus splits the name from the build, which is shown as "name (build)". With no
        // plus, or with more than one, the constant is shown unchanged.
        QTest::newRow("name and build") << "1.0.0+1" << "1.0.0 (1)";
        QTest::newRow("no build") << "1.0.0" << "1.0.0";
        QTest::newRow("two plus signs") << "1.0+2+3" << "1.0+2+3";
    }

    void versionText()
    {
        QFETCH(QString, constant);
        QFETCH(QString, shown);
        QCOMPARE(formatVersion(constant), shown);
    }
};

// Runs without a GUI application, since these tests create no widgets.
QTEST_GUILESS_MAIN(TestSmallStores)
#include "tst_small_stores.moc"
