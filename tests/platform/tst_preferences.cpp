/*
 * Tests kg::Preferences, a key-value store saved in an SQLite file. open() and every write return
 * futures, and the helpers openAt and await block on them with QCoro::waitFor so that each test
 * reads top to bottom. The tests show that a plain write is visible to reads at once, that a
 * computed write is produced on another thread and lands only later, and that write futures
 * complete in the order the writes were issued. When saving fails (throwing producer, corrupt
 * file, locked database, read-only location, folder that cannot be made), the future yields false
 * while the in-memory value still serves. Destroying the store applies the writes still queued.
 */
#include "platform/preferences.h"

#include <QCoroFuture>
#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <map>

using kg::Preferences;

namespace {

std::shared_ptr<Preferences> openAt(const QString& path)
{
    // Blocks until the store is open. Open failures are expected to yield an in-memory store, not
    // a null pointer.
    return QCoro::waitFor(Preferences::open(path));
}

bool await(QFuture<bool> future)
{
    // Wraps the future in a Task so that waitFor can run the event loop until it finishes. The
    // bool tells whether the write was saved.
    auto task = [](QFuture<bool> f) -> QCoro::Task<bool> { co_return co_await f; };
    return QCoro::waitFor(task(std::move(future)));
}

QByteArray readAll(const QString& path)
{
    QFile f(path);
    // Returns an empty array when the file cannot be opened.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The same text is used as a key and as a value. It mixes umlauts, a check mark, an emoji, both
// kinds of quotes, SQL-like text, newline, tab and a NUL.
const QString awkwardText = QStringLiteral("Grüße ✓ 🥕 \"quoted\" 'x'); DROP TABLE preferences; --\n\ttab\u0000nul");

} // namespace

class TestPreferences : public QObject {
    Q_OBJECT
private slots:
    void valuesSurviveReopen()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("sub/folder/preferences.sqlite"); // folders are created
        const QString big = QString("snapshot-").repeated(600'000);          // ~5 MB
        {
            auto prefs = openAt(path);
            QVERIFY(prefs->isPersistent());
            QVERIFY(prefs->keys().isEmpty());
            prefs->setString("theme_mode", "dark");
            prefs->setString(awkwardText, awkwardText);
            // The list holds an empty string and text that looks like JSON, and each element must
            // read back unchanged.
            prefs->setStringList("section_order", {"Dairy", "", "Obst & Gemüse", "[\"not\", \"json\"]"});
            // An empty list is stored as a value, so it reads back as an empty list rather than
            // nullopt (see the check on "empty" below).
            prefs->setStringList("empty", {});
            prefs->setString("grocerly.cache.v1.guest", big);
            prefs->setString("gone", "soon");
            QVERIFY(await(prefs->remove("gone")));
        }
        auto prefs = openAt(path);
        QVERIFY(prefs->isPersistent());
        // The expected order is code-point order, and awkwardText comes first because uppercase
        // 'G' sorts before lowercase letters. "gone" is absent because its removal was awaited.
        QCOMPARE(prefs->keys(),
                 (QStringList{awkwardText, "empty", "grocerly.cache.v1.guest", "section_order", "theme_mode"}));
        QCOMPARE(prefs->getString("theme_mode"), std::optional<QString>("dark"));
        QCOMPARE(prefs->getString(awkwardText), std::optional<QString>(awkwardText));
        QCOMPARE(prefs->getStringList("section_order"),
                 std::optional<QStringList>({"Dairy", "", "Obst & Gemüse", "[\"not\", \"json\"]"}));
        QCOMPARE(prefs->getStringList("empty"), std::optional<QStringList>(QStringList{}));
        // The sizes are compared with QCOMPARE and the contents with QVERIFY, so a failure reports
        // two sizes instead of printing megabytes.
        QCOMPARE(prefs->getString("grocerly.cache.v1.guest")->size(), big.size());
        QVERIFY(prefs->getString("grocerly.cache.v1.guest") == big);
        QVERIFY(!prefs->containsKey("gone"));
        // A key holds one kind of value.
        QCOMPARE(prefs->getString("section_order"), std::nullopt);
        QCOMPARE(prefs->getStringList("theme_mode"), std::nullopt);
    }

    void writesCompleteInIssueOrderAndTheLastOneStays()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("p.sqlite");
        {
            auto prefs = openAt(path);
            QList<int> completed;
            QObject context;
            for (int i = 0; i < 201; ++i) {
                // Every i with i % 7 == 3 (3, 10, 17, ...) removes the key and all other steps set
                // it. The last step, i = 200, gives 200 % 7 == 4, so it sets "200".
                auto f = (i % 7 == 3) ? prefs->remove("k") : prefs->setString("k", QString::number(i));
                // The continuation runs on context's thread, which is this one, so the order
                // recorded in completed is the order in which the futures finished.
                f.then(&context, [&completed, i](bool ok) {
                    QVERIFY(ok);
                    completed << i;
                });
            }
            // flush() resolves once the queued writes are done. processEvents and QTRY_COMPARE
            // then let the pending continuations reach completed.
            QVERIFY(await(prefs->flush()));
            QCoreApplication::processEvents(); // deliver the last continuations
            QTRY_COMPARE(completed.size(), 201);
            for (int i = 0; i < 201; ++i)
                QCOMPARE(completed[i], i);
            QCOMPARE(prefs->getString("k"), std::optional<QString>("200"));
        }
        // Reopening the file shows that the last write reached the disk, not only memory.
        QCOMPARE(openAt(path)->getString("k"), std::optional<QString>("200"));
    }

    void computedWritesRunOffTheUiThread()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("p.sqlite");
        auto prefs = openAt(path);
        prefs->setString("snap", "old");
        QThread* producerThread = nullptr;
        // The producer records the thread it runs on, so the test can check afterwards that it was
        // not the test thread.
        auto f = prefs->setStringComputed("snap", [&producerThread] {
            producerThread = QThread::currentThread();
            return QStringLiteral("{\"lists\":[]}");
        });
        QCOMPARE(prefs->getString("snap"), std::optional<QString>("old")); // not yet
        QVERIFY(await(f));
        QVERIFY(producerThread && producerThread != QThread::currentThread());
        QCOMPARE(prefs->getString("snap"), std::optional<QString>("{\"lists\":[]}"));
        // Closes this store before the file is opened again below.
        prefs.reset();
        QCOMPARE(openAt(path)->getString("snap"), std::optional<QString>("{\"lists\":[]}"));
    }

    void aLaterWriteWinsOverAComputedOne_data()
    {
        QTest::addColumn<bool>("removeLater");
        QTest::newRow("later set") << false;
        QTest::newRow("later remove") << true;
    }

    void aLaterWriteWinsOverAComputedOne()
    {
        QFETCH(bool, removeLater);
        QTemporaryDir dir;
        const QString path = dir.filePath("p.sqlite");
        {
            auto prefs = openAt(path);
            std::atomic<bool> release{false};
            // The producer spins until release is set, so the later write is issued while the
            // computed value is still unknown. The computed write comes first in issue order, and
            // its result must not replace the later write.
            auto computed = prefs->setStringComputed("snap", [&release] {
                while (!release)
                    QThread::msleep(1);
                return QStringLiteral("computed");
            });
            auto later = removeLater ? prefs->remove("snap") : prefs->setString("snap", "plain");
            release = true;
            QVERIFY(await(computed));
            const auto expected = removeLater ? std::nullopt : std::optional<QString>("plain");
            QCOMPARE(prefs->getString("snap"), expected); // not overwritten by the computed value
            QVERIFY(await(later));
            QCOMPARE(prefs->getString("snap"), expected);
        }
        const auto expected = removeLater ? std::nullopt : std::optional<QString>("plain");
        QCOMPARE(openAt(path)->getString("snap"), expected);
    }

    void aThrowingProducerStoresNothing()
    {
        QTemporaryDir dir;
        auto prefs = openAt(dir.filePath("p.sqlite"));
        prefs->setString("snap", "kept");
        // Registers the warning the test expects, naming the key and the exception text, so that
        // it does not count as a failure.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("could not save \"snap\".*encoding failed"));
        // A producer that throws turns into a future that yields false. The previous value stays
        // and later writes still work.
        auto f = prefs->setStringComputed("snap", []() -> QString { throw std::runtime_error("encoding failed"); });
        QVERIFY(!await(f));
        QCOMPARE(prefs->getString("snap"), std::optional<QString>("kept"));
        QVERIFY(await(prefs->setString("after", "fine"))); // the store carries on
    }

    void aCorruptFileIsLeftAloneAndTheStoreRunsInMemory()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("p.sqlite");
        QByteArray garbage;
        // 8192 random bytes, so the file does not read as a valid database.
        for (int i = 0; i < 8192; ++i)
            garbage.append(char(QRandomGenerator::global()->bounded(256)));
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(garbage);
        }
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("cannot open .*p\\.sqlite"));
        {
            auto prefs = openAt(path);
            QVERIFY(!prefs->isPersistent());
            QVERIFY(prefs->keys().isEmpty());
            // Not saved, so the caller hears about it; the value still serves.
            QVERIFY(!await(prefs->setString("theme_mode", "dark")));
            QCOMPARE(prefs->getString("theme_mode"), std::optional<QString>("dark"));
            QVERIFY(!await(prefs->setStringComputed("snap", [] { return QStringLiteral("x"); })));
            QCOMPARE(prefs->getString("snap"), std::optional<QString>("x"));
        }
        // The store opened in memory and never touched the file, so the bytes are identical.
        QCOMPARE(readAll(path), garbage);
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"p.sqlite"}); // no journal left beside it
    }

    void aLockedDatabaseFailsTheWriteAndMemoryServes()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("p.sqlite");
        auto prefs = openAt(path);
        QVERIFY(await(prefs->setString("k", "saved")));

        sqlite3* other = nullptr;
        // A second connection takes the write lock with BEGIN IMMEDIATE, so the store's write
        // fails while the value is still served from memory. After ROLLBACK, writes succeed again,
        // and a reopen shows that "unsaved" never reached the disk.
        QCOMPARE(sqlite3_open(path.toUtf8().constData(), &other), SQLITE_OK);
        QCOMPARE(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("could not save \"k\""));
        QVERIFY(!await(prefs->setString("k", "unsaved")));
        QCOMPARE(prefs->getString("k"), std::optional<QString>("unsaved"));
        sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(other);

        QVERIFY(await(prefs->setString("k2", "works again")));
        prefs.reset();
        auto reopened = openAt(path);
        QCOMPARE(reopened->getString("k"), std::optional<QString>("saved"));
        QCOMPARE(reopened->getString("k2"), std::optional<QString>("works again"));
    }

    void aReadOnlyLocationRefusesWritesAndMemoryServes_data()
    {
        QTest::addColumn<bool>("folderReadOnly");
        QTest::newRow("read-only file") << false;
        QTest::newRow("read-only folder") << true;
    }

    void aReadOnlyLocationRefusesWritesAndMemoryServes()
    {
        QFETCH(bool, folderReadOnly);
        if (geteuid() == 0)
            QSKIP("file permissions do not bind root");
        QTemporaryDir dir;
        const QString path = dir.filePath("p.sqlite");
        {
            auto prefs = openAt(path);
            QVERIFY(await(prefs->setString("k", "saved")));
        }
        // Read bits only. In the folder case the owner keeps execute permission, so the file
        // inside can still be reached.
        const auto readOnly = QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther;
        const auto target = folderReadOnly ? dir.path() : path;
        const auto before = QFile::permissions(target);
        QVERIFY(QFile::setPermissions(target, readOnly | (folderReadOnly ? QFile::ExeOwner : QFile::Permissions())));
        const QByteArray content = readAll(path);
        // With a read-only folder, failure can come when opening or when saving, so either warning
        // is accepted.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(folderReadOnly ? "cannot open|could not save" : "could not save \"k\""));
        {
            auto prefs = openAt(path);
            if (!folderReadOnly) { // still readable
                QVERIFY(prefs->isPersistent());
                QCOMPARE(prefs->getString("k"), std::optional<QString>("saved"));
            }
            QVERIFY(!await(prefs->setString("k", "new")));
            QCOMPARE(prefs->getString("k"), std::optional<QString>("new"));
        }
        // The failed write left the file unchanged.
        QCOMPARE(readAll(path), content);
        // Restores the permissions so that QTemporaryDir can delete the directory.
        QFile::setPermissions(target, before);
    }

    void aFolderThatCannotBeMadeFallsBackToMemory()
    {
        QTemporaryDir dir;
        // A plain file named blocker stands where the folder "blocker/" would have to be created,
        // so the store cannot open there.
        QFile blocker(dir.filePath("blocker"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("cannot open"));
        auto prefs = openAt(dir.filePath("blocker/p.sqlite"));
        QVERIFY(!prefs->isPersistent());
        QVERIFY(!await(prefs->setString("k", "v")));
        QCOMPARE(prefs->getString("k"), std::optional<QString>("v"));
    }

    void manyWritesThenReopenGiveTheLastValues()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("p.sqlite");
        // Records the last value written to each key, and nullopt for a removed key, as the value
        // a reopen must show.
        std::map<QString, std::optional<QString>> expected;
        {
            auto prefs = openAt(path);
            auto* rng = QRandomGenerator::global();
            // 3000 random operations on 40 keys: a quarter are removals, a quarter computed
            // writes, and half plain writes (cases 2 and 3 fall to default).
            for (int i = 0; i < 3000; ++i) {
                const QString key = "key." + QString::number(rng->bounded(40));
                switch (rng->bounded(4)) {
                case 0:
                    prefs->remove(key);
                    expected[key] = std::nullopt;
                    break;
                case 1: {
                    const QString v = "computed " + QString::number(i);
                    prefs->setStringComputed(key, [v] { return v; });
                    expected[key] = v;
                    break;
                }
                default: {
                    // The number is repeated between 1 and 49 times, because the upper bound of
                    // bounded() is excluded.
                    const QString v = QString::number(i).repeated(rng->bounded(1, 50));
                    prefs->setString(key, v);
                    expected[key] = v;
                }
                }
            }
            // Dropped futures; destroying the store applies what is queued.
        }
        auto prefs = openAt(path);
        // Every key that was touched is checked, including removed ones, which must read as
        // nullopt.
        for (const auto& [key, value] : expected)
            QCOMPARE(prefs->getString(key), value);
    }

    void inMemoryStoreAcceptsWrites()
    {
        auto prefs = Preferences::inMemory();
        // A store created in memory on purpose reports successful writes, unlike the fallback
        // stores above, which report false.
        QVERIFY(!prefs->isPersistent());
        QVERIFY(await(prefs->setStringList("l", {"a", "b"})));
        QVERIFY(await(prefs->setStringComputed("c", [] { return QStringLiteral("v"); })));
        QCOMPARE(prefs->getStringList("l"), std::optional<QStringList>({"a", "b"}));
        QCOMPARE(prefs->getString("c"), std::optional<QString>("v"));
        QCOMPARE(prefs->keys(), (QStringList{"c", "l"}));
    }
};

QTEST_GUILESS_MAIN(TestPreferences)
#include "tst_preferences.moc"
