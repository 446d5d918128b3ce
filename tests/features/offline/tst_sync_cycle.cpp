// The sync cycle over real HTTP: one cycle at a time with one extra round,
// the pull and its version, the timer and its back-off, failures of the
// server (refusals, garbage, a hang) and recovery, and creating a list.

#include "sync_rig.h"

#include <QPointer>
#include <QSignalSpy>
#include <QTimer>

using namespace kg;
using namespace kg::test;
using namespace std::chrono;

namespace {

// Awaits a task that may throw, keeping either outcome.
template <class T>
QCoro::Task<bool> capture(QCoro::Task<T> task, std::optional<T>* value, std::exception_ptr* error)
{
    try {
        value->emplace(co_await std::move(task));
    } catch (...) {
        *error = std::current_exception();
    }
    co_return true;
}

// The engine's pending sync timers (replaced ones are stopped, and deleted
// later).
QList<QTimer*> activeTimers(const OfflineSync& engine)
{
    QList<QTimer*> out;
    for (QTimer* timer : engine.findChildren<QTimer*>("syncTimer"))
        if (timer->isActive())
            out << timer;
    return out;
}

QStringList listNames(const OfflineSync& engine)
{
    QStringList out;
    for (const auto& l : engine.lists())
        out << l.name();
    return out;
}

} // namespace

class TestSyncCycle : public QObject {
    Q_OBJECT

private slots:
    // Requests during a cycle share it and cause exactly one extra round.
    void oneCycleAtATime()
    {
        SyncRig rig;
        rig.engine->applyState(loadedState());
        // Held open a moment so that every request below meets the cycle running.
        ScriptedAnswer slow = ScriptedAnswer::json(200, feed(51, false));
        slow.delay = milliseconds(100);
        rig.server->enqueue("GET", "/api/v1/sync", slow);

        QSignalSpy changed(rig.engine.get(), &OfflineSync::changed);
        auto first = rig.engine->sync();
        auto second = rig.engine->sync();
        auto third = rig.engine->sync();
        QVERIFY(rig.engine->syncAgain());
        QCoro::waitFor(std::move(third));
        // All three were served by the one cycle, which went round twice.
        QVERIFY(first.isReady());
        QVERIFY(second.isReady());
        QCOMPARE(rig.feedRequests(), 2);
        QVERIFY(!rig.engine->syncAgain());
        // Notified when the cycle began and when it ended.
        QCOMPARE(changed.count(), 2);

        // The next request starts a new cycle.
        rig.sync();
        QCOMPARE(rig.feedRequests(), 3);
    }

    // An edit while the push waits is sent by the same cycle's push or by
    // its extra round, before the pull.
    void anEditDuringACycleIsSentBeforeThePull()
    {
        SyncRig rig;
        rig.engine->applyState(loadedState());
        ScriptedAnswer slow = ScriptedAnswer::json(200, ShoppingList("2", "Picnic", "owner", 2).toJson());
        slow.delay = milliseconds(100);
        rig.server->on("PATCH", "/api/v1/lists/2", slow);
        rig.server->on("PATCH", "/api/v1/lists/1",
                       ScriptedAnswer::json(200, ShoppingList("1", "Month", "owner", 4).toJson()));

        rig.engine->renameList(rig.engine->lists()[1], "Picnic"); // starts a cycle
        rig.engine->renameList(rig.engine->lists()[0], "Month");  // queued while it waits
        rig.sync();
        QCOMPARE(rig.calls(true),
                 QStringList({"PATCH /v1/lists/2", "PATCH /v1/lists/1", "GET /v1/sync", "GET /v1/sync?version=50"}));
        QCOMPARE(listNames(*rig.engine), QStringList({"Month", "Picnic"}));
        QCOMPARE(rig.engine->pendingCount(), 0);
    }

    // The first pull of an engine asks for everything; later ones pass the
    // version back. A full answer replaces everything; an incremental one
    // merges into what is held.
    void pullAsksWithTheLastVersion()
    {
        SyncRig rig;
        QVERIFY(!rig.engine->isLoaded());
        rig.server->enqueue("GET", "/api/v1/sync",
                            ScriptedAnswer::json(200, feed(40, true, serverLists(), serverItems(), serverStores(),
                                                           serverSections())));
        rig.server->enqueue("GET", "/api/v1/sync",
                            ScriptedAnswer::json(200, feed(42, false, {ShoppingList("3", "Trip", "member", 1)})));
        rig.server->enqueue("GET", "/api/v1/sync",
                            ScriptedAnswer::json(200, feed(45, true, {ShoppingList("2", "Party", "owner", 1)})));
        rig.sync();
        QVERIFY(rig.engine->isLoaded());
        QCOMPARE(rig.engine->syncVersion(), std::optional<std::int64_t>(40));
        QCOMPARE(kg::test::shown(*rig.engine),
                 QString("lists Week,Party | items Milk@10/20,Apples@11/-,Rolls✓@11/22 | stores Market,Bakery | "
                         "sections Dairy,Fruit,Bread"));
        // The snapshot is written once the lists are known.
        QCOMPARE(rig.stored().lists->size(), 2u);
        rig.sync();
        QCOMPARE(listNames(*rig.engine), QStringList({"Week", "Party", "Trip"}));
        rig.sync();
        QCOMPARE(listNames(*rig.engine), QStringList({"Party"}));
        QVERIFY(rig.engine->itemsFor("1").empty());
        QVERIFY(rig.engine->storesFor("1").empty());

        const auto requests = rig.server->requests();
        QCOMPARE(requests.size(), 3u);
        QVERIFY(!requests[0].hasQuery);
        QCOMPARE(requests[1].query, QByteArray("version=40"));
        QCOMPARE(requests[2].query, QByteArray("version=42"));
        QCOMPARE(rig.stored().lists->size(), 1u);
    }

    // A cycle that brings nothing lengthens the delay by half, up to an
    // hour; one that brings something sets it back to the interval. The
    // timer is set for the delay.
    void backOff()
    {
        SyncRig rig;
        rig.engine->applyState(loadedState());
        QCOMPARE(rig.engine->delay(), Micros(seconds(20)));
        const std::vector<Micros> expected = {seconds(30), seconds(45), milliseconds(67500), milliseconds(101250),
                                              microseconds(151875000)};
        for (const Micros& delay : expected) {
            rig.sync();
            QCOMPARE(rig.engine->delay(), delay);
            QCOMPARE(rig.engine->timerDuration(), std::optional<Micros>(delay));
            const auto timers = activeTimers(*rig.engine);
            QCOMPARE(timers.size(), 1);
            QVERIFY(timers[0]->isSingleShot());
            QCOMPARE(Micros(milliseconds(timers[0]->interval())), delay);
        }
        for (int i = 0; i < 10; ++i)
            rig.sync();
        QCOMPARE(rig.engine->delay(), Micros(seconds(3600)));
        rig.sync();
        QCOMPARE(rig.engine->delay(), Micros(seconds(3600)));
        // Each cycle replaced the timer: one is pending.
        QCOMPARE(activeTimers(*rig.engine).size(), 1);

        // Something new: back to the interval.
        rig.server->enqueue("GET", "/api/v1/sync",
                            ScriptedAnswer::json(200, feed(60, false, {ShoppingList("3", "Trip", "owner", 1)})));
        rig.sync();
        QCOMPARE(rig.engine->delay(), Micros(seconds(20)));
        // An edit starts the back-off over too.
        rig.sync();
        QCOMPARE(rig.engine->delay(), Micros(seconds(30)));
        rig.engine->renameList(rig.engine->lists()[0], "Month");
        QCOMPARE(rig.engine->delay(), Micros(seconds(20)));
        rig.sync();
    }

    void backedOffArithmetic_data()
    {
        QTest::addColumn<qint64>("delay");
        QTest::addColumn<qint64>("next");
        QTest::newRow("20 s") << qint64(20'000'000) << qint64(30'000'000);
        QTest::newRow("67.5 s") << qint64(67'500'000) << qint64(101'250'000);
        QTest::newRow("rounds half up") << qint64(1) << qint64(2);
        QTest::newRow("rounds to nearest") << qint64(33) << qint64(50);
        QTest::newRow("just below the hour") << qint64(2'400'000'000) << qint64(3'600'000'000);
        QTest::newRow("over the hour") << qint64(2'400'000'001) << qint64(3'600'000'000);
        QTest::newRow("at the hour") << qint64(3'600'000'000) << qint64(3'600'000'000);
        QTest::newRow("zero") << qint64(0) << qint64(0);
    }
    void backedOffArithmetic()
    {
        QFETCH(qint64, delay);
        QFETCH(qint64, next);
        QCOMPARE(OfflineSync::backedOff(Micros(delay)).count(), next);
    }

    // The timer fires a cycle, which sets the next timer.
    void theTimerSyncs()
    {
        SyncRig rig(milliseconds(20));
        rig.engine->applyState(loadedState());
        rig.sync();
        QCOMPARE(rig.feedRequests(), 1);
        QVERIFY(rig.engine->hasTimer());
        QTRY_VERIFY(rig.feedRequests() >= 2);
        QVERIFY(rig.engine->lastSyncAt());
    }

    // No timer without a positive interval, without a repository, or after
    // dispose; disposing cancels the pending one.
    void noTimerWhenItCannotSync()
    {
        {
            SyncRig rig(Micros(0));
            rig.engine->applyState(loadedState());
            rig.sync();
            QCOMPARE(rig.feedRequests(), 1);
            QVERIFY(!rig.engine->hasTimer());
        }
        {
            SyncRig rig;
            rig.engine->applyState(loadedState());
            rig.sync();
            QVERIFY(rig.engine->hasTimer());
            rig.engine->dispose();
            QVERIFY(!rig.engine->hasTimer());
            QCoro::waitFor(rig.engine->sync());
            QCOMPARE(rig.feedRequests(), 1);
            QVERIFY(!rig.engine->hasTimer());
        }
        {
            SyncRig rig;
            auto guest = std::make_shared<OfflineSync>(nullptr, std::make_shared<SharedPrefsCacheStore>(rig.prefs),
                                                       seconds(20), "u2", rig.clock);
            guest->applyState(loadedState());
            QCoro::waitFor(guest->sync());
            QVERIFY(!guest->hasTimer());
            QVERIFY(!guest->lastSyncAt());
            QCOMPARE(rig.server->requestCount(), 0);
        }
    }

    // A pull that fails leaves the rows as they are and shows the server's
    // message; no answer also means offline. The end of a failure counts as
    // a change: the delay goes back to the interval.
    void pullFailuresAndRecovery_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("offline");
        QTest::addColumn<QString>("error");
        QTest::newRow("no answer") << 0 << true << "Could not reach the server. Check your connection.";
        QTest::newRow("server error") << 500 << false << "Something broke";
        QTest::newRow("refused") << 403 << false << "Something broke";
    }
    void pullFailuresAndRecovery()
    {
        QFETCH(int, status);
        QFETCH(bool, offline);
        QFETCH(QString, error);
        SyncRig rig;
        rig.engine->applyState(loadedState());
        ScriptedAnswer failure = ScriptedAnswer::error(status == 0 ? 200 : status, "broken", "Something broke");
        failure.dropConnection = status == 0;
        rig.server->enqueue("GET", "/api/v1/sync", failure);
        rig.sync();
        QCOMPARE(rig.engine->offline(), offline);
        QCOMPARE(rig.engine->error(), std::optional<QString>(error));
        QCOMPARE(rig.engine->delay(), Micros(seconds(30)));
        QCOMPARE(kg::test::shown(*rig.engine),
                 QString("lists Week,Party | items Milk@10/20,Apples@11/-,Rolls✓@11/22 | stores Market,Bakery | "
                         "sections Dairy,Fruit,Bread"));
        // Back: nothing new in the feed, but the failure ended.
        rig.sync();
        QVERIFY(!rig.engine->offline());
        QVERIFY(!rig.engine->error());
        QCOMPARE(rig.engine->delay(), Micros(seconds(20)));
    }

    // A server that answers garbage: the cycle fails with "Sync failed: "
    // and the operation stays in flight (counted, stored first). The next
    // push puts it back at the front, with an update of the same item queued
    // meanwhile folded into it; once the server behaves it goes out once,
    // with both changes.
    void garbageFromTheServer()
    {
        SyncRig rig;
        rig.engine->applyState(loadedState(
            {op(Json::parse(R"({"type":"update","listId":"1","itemId":"100","baseVersion":4,"checked":true})")),
             op(Json::parse(R"({"type":"renameList","listId":"2","baseVersion":1,"name":"Picnic"})"))}));
        rig.server->enqueue("PATCH", "/api/v1/lists/1/items/100",
                            ScriptedAnswer::raw(200, "<html>Welcome to the hotel wifi</html>", "application/json"));
        rig.server->enqueue("PATCH", "/api/v1/lists/1/items/100", ScriptedAnswer::raw(200, "{", "application/json"));
        rig.sync();
        QVERIFY(rig.engine->error());
        QVERIFY(rig.engine->error()->startsWith("Sync failed: "));
        QVERIFY(!rig.engine->offline());
        QCOMPARE(rig.engine->pendingCount(), 2);
        QVERIFY(rig.engine->outbox().inFlight());
        QCOMPARE(rig.feedRequests(), 0);
        QCOMPARE(rig.engine->delay(), Micros(seconds(30)));
        const std::optional<QString> failed = rig.engine->error();

        // The stuck change still shows; an edit is queued and stored behind it.
        const ListItem milk = rig.engine->itemsFor("1")[1]; // Apples, Milk✓, Rolls✓
        QCOMPARE(milk.name(), QString("Milk"));
        QVERIFY(milk.checked());
        rig.engine->renameItem("1", milk, "Whole milk"); // syncs: garbage again
        rig.sync();
        QCOMPARE(rig.engine->error(), failed);
        QCOMPARE(rig.engine->pendingCount(), 2);
        const auto stored = rig.stored();
        QCOMPARE(opTypes(stored.ops), QStringList({"update", "renameList", "update"}));
        QVERIFY(stored.ops[0]->toJson()["checked"] == true);

        rig.server->clearRequests();
        rig.server->on("PATCH", "/api/v1/lists/1/items/100",
                       ScriptedAnswer::json(200, ListItem("100", "1", "Whole milk", std::nullopt, true, 5).toJson()));
        rig.server->on("PATCH", "/api/v1/lists/2",
                       ScriptedAnswer::json(200, ShoppingList("2", "Picnic", "owner", 2).toJson()));
        rig.sync();
        QCOMPARE(rig.calls(true), QStringList({"PATCH /v1/lists/1/items/100", "PATCH /v1/lists/2", "GET /v1/sync"}));
        QCOMPARE(rig.server->requests()[0].body, QByteArray(R"({"name":"Whole milk","checked":true,"version":4})"));
        QCOMPARE(rig.engine->pendingCount(), 0);
        QVERIFY(!rig.engine->error());
        QVERIFY(rig.stored().ops.empty());
        QCOMPARE(listNames(*rig.engine), QStringList({"Week", "Picnic"}));
        QCOMPARE(rig.engine->itemsFor("1")[1].name(), QString("Whole milk"));
    }

    // A change feed that cannot be read fails the cycle without touching the rows.
    void garbageFeed()
    {
        SyncRig rig;
        rig.engine->applyState(loadedState());
        rig.server->enqueue("GET", "/api/v1/sync", ScriptedAnswer::raw(200, "not json", "application/json"));
        rig.server->enqueue("GET", "/api/v1/sync", ScriptedAnswer::json(200, Json{{"version", 3}}));
        rig.sync();
        QVERIFY(rig.engine->error() && rig.engine->error()->startsWith("Sync failed: "));
        QCOMPARE(rig.engine->delay(), Micros(seconds(30)));
        QCOMPARE(rig.engine->itemsFor("1").size(), 3u);
        QCOMPARE(rig.engine->syncVersion(), std::nullopt);
        rig.sync(); // a feed without its members
        QVERIFY(rig.engine->error() && rig.engine->error()->startsWith("Sync failed: "));
        rig.sync();
        QVERIFY(!rig.engine->error());
        QCOMPARE(rig.engine->syncVersion(), std::optional<std::int64_t>(50));
    }

    // A server that hangs: the client's stall time-out ends the wait, the
    // engine is offline with the message, keeps every operation, and syncs
    // once the server answers again.
    void aHangingServer()
    {
        SyncRig rig;
        rig.api->setStallTimeout(milliseconds(200));
        rig.engine->applyState(loadedState(
            {op(Json::parse(R"({"type":"update","listId":"1","itemId":"100","baseVersion":4,"checked":true})")),
             op(Json::parse(R"({"type":"delete","listId":"1","itemId":"101","baseVersion":2})"))}));
        ScriptedAnswer hang = ScriptedAnswer::json(200, ListItem("100", "1", "Milk", std::nullopt, true, 5).toJson());
        hang.delay = seconds(30);
        rig.server->enqueue("PATCH", "/api/v1/lists/1/items/100", hang);
        rig.sync();
        QVERIFY(rig.engine->offline());
        QCOMPARE(rig.engine->error(), std::optional<QString>("Could not reach the server. Check your connection."));
        QCOMPARE(opTypes(rig.engine->outbox().all()), QStringList({"update", "delete"}));
        QVERIFY(!rig.engine->outbox().inFlight());
        QCOMPARE(opTypes(rig.stored().ops), QStringList({"update", "delete"}));

        // A hanging change feed with nothing queued is reported the same way.
        rig.server->on("PATCH", "/api/v1/lists/1/items/100",
                       ScriptedAnswer::json(200, ListItem("100", "1", "Milk", std::nullopt, true, 5).toJson()));
        rig.server->on("DELETE", "/api/v1/lists/1/items/101", ScriptedAnswer::empty(204));
        ScriptedAnswer hangingFeed = ScriptedAnswer::json(200, feed(51, false));
        hangingFeed.delay = seconds(30);
        rig.server->enqueue("GET", "/api/v1/sync", hangingFeed);
        rig.sync();
        QCOMPARE(rig.engine->pendingCount(), 0);
        QVERIFY(rig.engine->offline());
        QVERIFY(rig.engine->error());

        rig.sync();
        QVERIFY(!rig.engine->offline());
        QVERIFY(!rig.engine->error());
        QCOMPARE(rig.engine->delay(), Micros(seconds(20)));
    }

    // A cycle whose push stops does not pull.
    void noPullAfterAnIncompletePush()
    {
        SyncRig rig;
        rig.engine->applyState(loadedState(
            {op(Json::parse(R"({"type":"renameList","listId":"2","baseVersion":1,"name":"Picnic"})"))}));
        rig.server->on("PATCH", "/api/v1/lists/2", ScriptedAnswer::error(503, "busy", "Busy"));
        rig.sync();
        QCOMPARE(rig.feedRequests(), 0);
        QCOMPARE(rig.engine->pendingCount(), 1);
        QCOMPARE(rig.engine->delay(), Micros(seconds(30)));
        QVERIFY(rig.engine->lastSyncAt());
    }

    // The engine may go away while a cycle waits for the server: whoever
    // awaits the cycle is released, and nothing touches the engine.
    void theEngineGoesAwayDuringACycle()
    {
        SyncRig rig;
        rig.engine->applyState(loadedState());
        ScriptedAnswer slow = ScriptedAnswer::json(200, feed(51, false));
        slow.delay = milliseconds(100);
        rig.server->enqueue("GET", "/api/v1/sync", slow);
        auto waiting = rig.engine->sync();
        QPointer<OfflineSync> watched(rig.engine.get());
        rig.engine->dispose();
        rig.engine.reset();
        QVERIFY(!watched);
        QCoro::waitFor(std::move(waiting));
        QCOMPARE(rig.feedRequests(), 1);
    }

    // Disposed during a cycle: the current call ends, nothing further is sent.
    void disposedDuringAPush()
    {
        SyncRig rig;
        rig.engine->applyState(loadedState(
            {op(Json::parse(R"({"type":"renameList","listId":"2","baseVersion":1,"name":"Picnic"})")),
             op(Json::parse(R"({"type":"renameList","listId":"1","baseVersion":3,"name":"Month"})"))}));
        ScriptedAnswer slow = ScriptedAnswer::json(200, ShoppingList("2", "Picnic", "owner", 2).toJson());
        slow.delay = milliseconds(100);
        rig.server->on("PATCH", "/api/v1/lists/2", slow);
        auto waiting = rig.engine->sync();
        rig.engine->dispose();
        QCoro::waitFor(std::move(waiting));
        QCOMPARE(rig.calls(true), QStringList({"PATCH /v1/lists/2"}));
        QVERIFY(!rig.engine->hasTimer());
    }

    // Lists are created on the server directly; the answer joins the rows in
    // id order and is stored. A refusal reaches the caller and changes nothing.
    void createList()
    {
        SyncRig rig;
        rig.engine->applyState(loadedState());
        rig.server->enqueue("POST", "/api/v1/lists",
                            ScriptedAnswer::json(201, ShoppingList("10", " Camping ", "owner", 1).toJson()));
        rig.server->enqueue("POST", "/api/v1/lists", ScriptedAnswer::error(422, "invalid", "Too many lists."));

        std::optional<ShoppingList> created;
        std::exception_ptr error;
        QCoro::waitFor(capture(rig.engine->createList(" Camping "), &created, &error));
        QVERIFY(!error);
        QCOMPARE(created->id(), QString("10"));
        QCOMPARE(rig.server->lastRequest().body, QByteArray(R"({"name":" Camping "})"));
        QCOMPARE(listNames(*rig.engine), QStringList({"Week", "Party", " Camping "}));
        rig.settle();
        QCOMPARE(rig.stored().lists->size(), 3u);
        // No sync was started.
        QCOMPARE(rig.feedRequests(), 0);

        created.reset();
        QCoro::waitFor(capture(rig.engine->createList("Trip"), &created, &error));
        QVERIFY(error);
        try {
            std::rethrow_exception(error);
        } catch (const ApiException& e) {
            QCOMPARE(e.message(), QString("Too many lists."));
        }
        QCOMPARE(rig.engine->lists().size(), 3u);
    }
};

QTEST_GUILESS_MAIN(TestSyncCycle)
#include "tst_sync_cycle.moc"
