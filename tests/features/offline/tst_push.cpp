// The push step over real HTTP: every kind of operation, what the server's
// answer does to the server rows and the queued operations, passing failures,
// and the repair of each kind of refusal with the notice the user sees.

#include "sync_rig.h"

#include <QSignalSpy>

using namespace kg;
using namespace kg::test;

namespace {

// The server's rows of list 1 after changes made elsewhere, written as
// "item 100 checked; store 10 name=Corner Shop; section 20 gone; list 1 name=Month".
// A changed record's version goes up by one; a removed store takes its
// sections with it and leaves its items without store and section.
struct ServerRows {
    // Copies of the rig's fixture rows, which the constructor edits; serveRows then hands them to
    // the fake server.
    std::vector<ShoppingList> lists = serverLists();
    std::vector<ListItem> items = serverItems();
    std::vector<Store> stores = serverStores();
    std::vector<Section> sections = serverSections();

    explicit ServerRows(const QString& changes)
    {
        // Changes are separated by ';'. An empty string, as several refusal rows pass, leaves the
        // fixtures as they are.
        for (const QString& change : changes.split(u';', Qt::SkipEmptyParts)) {
            const QString c = change.trimmed();
            const QStringList words = c.split(u' ');
            const QString kind = words.value(0), id = words.value(1);
            // section(' ', 2) keeps everything after the second word, so names with spaces such as
            // "Corner Shop" stay whole.
            const QString what = c.section(u' ', 2);
            const bool gone = what == "gone";
            // Only a "name=" change yields a name; for "gone" or "checked" the name stays empty.
            const QString name = what.startsWith("name=") ? what.mid(5) : QString();
            if (kind == "list") {
                // A list change takes its name from the change and adds one to the version; for
                // "gone" the edited row is erased right after.
                for (auto& l : lists)
                    if (l.id() == id)
                        l = ShoppingList(l.id(), name, l.role(), l.version() + 1);
                if (gone)
                    std::erase_if(lists, [&](const ShoppingList& l) { return l.id() == id; });
            } else if (kind == "item") {
                for (auto& i : items) {
                    if (i.id() != id)
                        continue;
                    // Only the word "checked" sets the flag; any other change keeps the row's
                    // value.
                    const bool checked = what == "checked" ? true : i.checked();
                    // An empty name keeps the old one. So "item 100 checked" changes only the flag
                    // and the version, which goes from the fixture's 4 to 5.
                    i = ListItem(i.id(), i.listId(), name.isEmpty() ? i.name() : name, i.notes(), checked,
                                 i.version() + 1, i.checkedAt(), i.updatedAt(), i.storeId(), i.sectionId());
                }
                if (gone)
                    std::erase_if(items, [&](const ListItem& i) { return i.id() == id; });
            } else if (kind == "store") {
                for (auto& s : stores)
                    if (s.id() == id)
                        s = Store(s.id(), name, s.version() + 1, s.listId());
                // For example, "store 10 gone" drops sections Dairy and Fruit and leaves Milk
                // unplaced, shown as "Milk@-/-".
                if (gone) {
                    std::erase_if(stores, [&](const Store& s) { return s.id() == id; });
                    std::erase_if(sections, [&](const Section& s) { return s.storeId() == id; });
                    for (auto& i : items)
                        if (i.storeId() == id)
                            i = i.withPlacement(std::nullopt, std::nullopt);
                }
            } else if (kind == "section") {
                for (auto& s : sections)
                    if (s.id() == id)
                        s = Section(s.id(), s.storeId(), name, s.version() + 1, s.listId());
                if (gone)
                    std::erase_if(sections, [&](const Section& s) { return s.id() == id; });
            } else {
                // An unknown kind aborts the run, so a mistyped change cannot pass silently as no
                // change.
                qFatal("unknown change %s", qPrintable(c));
            }
        }
    }
};

// The view of the loaded fixtures: list names; items as name, ✓ when checked and @store/section
// ids with - for none; then stores and sections. whatNamesARefusedStoreIsDropped expects it
// unchanged.
const QString kShown = QStringLiteral(
    "lists Week,Party | items Milk@10/20,Apples@11/-,Rolls✓@11/22 | stores Market,Bakery | sections Dairy,Fruit,Bread");
// The three reads of list 1 that follow a store deletion and repair most item, store and section
// refusals. Calls are listed without the "/api" prefix that the server paths carry.
const QStringList kRefresh = {"GET /v1/lists/1/items", "GET /v1/lists/1/stores", "GET /v1/lists/1/sections"};

// The test JSON is written as QString literals; this converts it for Json::parse.
Json parse(const QString& text) { return Json::parse(text.toStdString()); }

} // namespace

// Each slot builds a fresh SyncRig. rig.engine is the OfflineSync under test, rig.server answers
// scripted calls, and rig.sync() runs one cycle: the push, then the pull if the push got through.
// rig.calls() lists requests without the pull's "GET /v1/sync", which calls(true) adds.
class TestPush : public QObject {
    Q_OBJECT

private slots:
    // Creations first: the server's ids replace the local ids in what is
    // still queued, so the item is created in the new store and section.
    void createdIdsReachTheQueuedOperations()
    {
        SyncRig rig;
        // loadedState() with no argument queues nothing; the changes come from addItem below.
        rig.engine->applyState(loadedState());
        // onCall builds each answer from the request itself, echoing the sent name under server
        // ids 500 for the store, 600 for the section and 700 for the item.
        rig.server->onCall("POST", "/api/v1/lists/2/stores", [](const RecordedRequest& r) {
            return ScriptedAnswer::json(201, Store("500", QString::fromStdString(r.json()["name"].get<std::string>()), 1, "2").toJson());
        });
        rig.server->onCall("POST", "/api/v1/lists/2/sections", [](const RecordedRequest& r) {
            const Json b = r.json();
            return ScriptedAnswer::json(201, Section("600", QString::fromStdString(b["storeId"].get<std::string>()),
                                                     QString::fromStdString(b["name"].get<std::string>()), 1, "2")
                                                 .toJson());
        });
        rig.server->onCall("POST", "/api/v1/lists/2/items", [](const RecordedRequest& r) {
            return ScriptedAnswer::json(
                201, ListItem("700", "2", QString::fromStdString(r.json()["name"].get<std::string>()), std::nullopt, false, 1).toJson());
        });
        // The placement patch is answered with version 2, the creation's version 1 plus one.
        rig.server->on("PATCH", "/api/v1/lists/2/items/700",
                       ScriptedAnswer::json(200, ListItem("700", "2", "Eggs", std::nullopt, false, 2, std::nullopt,
                                                          kT0, QString("500"), QString("600"))
                                                     .toJson()));

        // List 2 has no stores: the default store and the section are created too.
        const auto localId = rig.engine->addItem("2", "Eggs", QString("Dairy"));
        // addItem returns the item's local id; an empty result would mean nothing was queued.
        QVERIFY(localId);
        rig.sync();

        // The store must exist before the section that names it, and both before the placement.
        // The placement follows as a separate patch of item 700.
        QCOMPARE(rig.calls(), QStringList({"POST /v1/lists/2/stores", "POST /v1/lists/2/sections",
                                           "POST /v1/lists/2/items", "PATCH /v1/lists/2/items/700"}));
        const auto requests = rig.server->requests();
        // requests() also holds the pull's GET, so the writes are filtered out to keep their
        // indices aligned with the calls above.
        std::vector<RecordedRequest> writes;
        for (const auto& r : requests)
            if (r.method != "GET")
                writes.push_back(r);
        // The store made for a list without stores is named "Grocery", and its clientId has the 32
        // characters newClientId produces.
        QVERIFY(writes[0].json()["name"] == "Grocery");
        QVERIFY(writes[0].json()["clientId"].get<std::string>().size() == 32);
        // The section is sent with the server's store id 500, not the local id, so the store's id
        // reached the queued section between the calls. Its clientId is random, so it is read back
        // from the body.
        QCOMPARE(writes[1].body, QByteArray(R"({"storeId":"500","name":"Dairy","clientId":")")
                                     + QByteArray::fromStdString(writes[1].json()["clientId"].get<std::string>()) + "\"}");
        // The patch sends the placement with server ids and the item's version 1 from the creation
        // answer.
        QCOMPARE(writes[3].body, QByteArray(R"({"placement":{"storeId":"500","sectionId":"600"},"version":1})"));

        QCOMPARE(rig.engine->pendingCount(), 0);
        const auto items = rig.engine->itemsFor("2");
        QCOMPARE(items.size(), 1u);
        QCOMPARE(items[0].id(), QString("700"));
        // The item ends at version 2, taken from the patch answer.
        QCOMPARE(items[0].version(), std::int64_t(2));
        QCOMPARE(items[0].sectionId(), std::optional<QString>("600"));
        QCOMPARE(rig.engine->storesFor("2")[0].id(), QString("500"));
        // Stored after the push: server rows, nothing queued.
        const auto stored = rig.stored();
        QVERIFY(stored.ops.empty());
        QCOMPARE(stored.items.rowsOf("2").size(), 1u);
    }

    // Each kind on its own: the request, and what the accepted answer does to
    // the server rows (the projection then shows the same without the op).
    void acceptedOperations_data()
    {
        // The columns are the queued operation as JSON, the expected call, its exact body, the
        // server's JSON answer, any reads after it and the expected view.
        QTest::addColumn<QString>("op");
        QTest::addColumn<QString>("request");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("answer"); // empty: 204
        QTest::addColumn<QStringList>("repairs");
        QTest::addColumn<QString>("shown");

        // The body carries only the set members, plus the base as "version". The answer's version
        // 5 replaces the row, and the checked Milk now comes after the unchecked Apples.
        QTest::newRow("update")
            << R"({"type":"update","listId":"1","itemId":"100","baseVersion":4,"name":null,"notes":"2 l","checked":true})"
            << "PATCH /v1/lists/1/items/100" << QByteArray(R"({"notes":"2 l","checked":true,"version":4})")
            << R"({"id":"100","listId":"1","name":"Milk","notes":"2 l","checked":true,"version":5,"checkedAt":"2024-05-01T09:00:00.000Z","updatedAt":"2024-05-01T09:00:00.000Z","storeId":"10","sectionId":"20"})"
            << QStringList()
            << "lists Week,Party | items Apples@11/-,Milk✓@10/20,Rolls✓@11/22 | stores Market,Bakery | sections Dairy,Fruit,Bread";
        // A move sends only the target and the base; after the 204, item 101 (Apples) leaves list
        // 1's view.
        QTest::newRow("move to list")
            << R"({"type":"moveToList","listId":"1","itemId":"101","baseVersion":2,"targetListId":"2","name":"Apples","notes":"red"})"
            << "POST /v1/lists/1/items/101/move" << QByteArray(R"({"targetListId":"2","version":2})") << ""
            << QStringList()
            << "lists Week,Party | items Milk@10/20,Rolls✓@11/22 | stores Market,Bakery | sections Dairy,Fruit,Bread";
        // Deletes put the base in the query string and send no body.
        QTest::newRow("delete item")
            << R"({"type":"delete","listId":"1","itemId":"102","baseVersion":7})"
            << "DELETE /v1/lists/1/items/102?version=7" << QByteArray() << "" << QStringList()
            << "lists Week,Party | items Milk@10/20,Apples@11/- | stores Market,Bakery | sections Dairy,Fruit,Bread";
        // Renaming list 2 goes to its own path, and the answer's name replaces Party in the view.
        QTest::newRow("rename list")
            << R"({"type":"renameList","listId":"2","baseVersion":1,"name":"Picnic"})"
            << "PATCH /v1/lists/2" << QByteArray(R"({"name":"Picnic","version":1})")
            << R"({"id":"2","name":"Picnic","role":"owner","version":2})" << QStringList()
            << "lists Week,Picnic | items Milk@10/20,Apples@11/-,Rolls✓@11/22 | stores Market,Bakery | sections Dairy,Fruit,Bread";
        // After deleting list 1, the view's item, store and section parts are empty.
        QTest::newRow("delete list")
            << R"({"type":"deleteList","listId":"1","baseVersion":3})"
            << "DELETE /v1/lists/1?version=3" << QByteArray() << "" << QStringList()
            << "lists Party | items  | stores  | sections ";
        // Store 11 is Bakery, so the answer's name Baker takes its place.
        QTest::newRow("rename store")
            << R"({"type":"renameStore","listId":"1","storeId":"11","baseVersion":1,"name":"Baker"})"
            << "PATCH /v1/lists/1/stores/11" << QByteArray(R"({"name":"Baker","version":1})")
            << R"({"id":"11","name":"Baker","version":2,"listId":"1"})" << QStringList()
            << "lists Week,Party | items Milk@10/20,Apples@11/-,Rolls✓@11/22 | stores Market,Baker | sections Dairy,Fruit,Bread";
        // The server takes the store's items out of it; the list is re-read.
        QTest::newRow("delete store")
            << R"({"type":"deleteStore","listId":"1","storeId":"11","baseVersion":1})"
            << "DELETE /v1/lists/1/stores/11?version=1" << QByteArray() << "" << kRefresh
            << "lists Week,Party | items Milk@10/20,Apples@-/-,Rolls✓@-/- | stores Market | sections Dairy,Fruit";
        // The answer adds section 23 to store 11, shown after Bread.
        QTest::newRow("add section")
            << R"({"type":"addSection","listId":"1","clientId":"c1","storeId":"11","name":"Cakes"})"
            << "POST /v1/lists/1/sections" << QByteArray(R"({"storeId":"11","name":"Cakes","clientId":"c1"})")
            << R"({"id":"23","storeId":"11","name":"Cakes","version":1,"listId":"1"})" << QStringList()
            << "lists Week,Party | items Milk@10/20,Apples@11/-,Rolls✓@11/22 | stores Market,Bakery | sections Dairy,Fruit,Bread,Cakes";
        // Section 21 is Fruit, so Produce takes its place in the view.
        QTest::newRow("rename section")
            << R"({"type":"renameSection","listId":"1","sectionId":"21","baseVersion":1,"name":"Produce"})"
            << "PATCH /v1/lists/1/sections/21" << QByteArray(R"({"name":"Produce","version":1})")
            << R"({"id":"21","storeId":"10","name":"Produce","version":2,"listId":"1"})" << QStringList()
            << "lists Week,Party | items Milk@10/20,Apples@11/-,Rolls✓@11/22 | stores Market,Bakery | sections Dairy,Produce,Bread";
    }
    void acceptedOperations()
    {
        QFETCH(QString, op);
        QFETCH(QString, request);
        QFETCH(QByteArray, body);
        QFETCH(QString, answer);
        QFETCH(QStringList, repairs);
        QFETCH(QString, shown);

        // Only the delete-store row reads these rows. They are served for every row so that the
        // fixture need not vary.
        SyncRig rig;
        // What the server holds after deleting store 11 (for the re-read).
        rig.serveRows(serverLists(), ServerRows("store 11 gone").items, ServerRows("store 11 gone").stores,
                      ServerRows("store 11 gone").sections);
        // "PATCH /v1/lists/1/items/100" yields method PATCH and path "/api/v1/lists/1/items/100".
        // A query such as "?version=7" is cut off, since handlers are registered by path alone.
        const QByteArray method = request.section(u' ', 0, 0).toUtf8();
        const QByteArray path = "/api" + request.section(u' ', 1, 1).section(u'?', 0, 0).toUtf8();
        // An empty answer column means a 204 without a body.
        rig.server->on(method, path,
                       answer.isEmpty() ? ScriptedAnswer::empty(204) : ScriptedAnswer::json(200, parse(answer)));
        // kg::test::op decodes the row's JSON into the single queued operation.
        rig.engine->applyState(loadedState({kg::test::op(parse(op))}));
        rig.sync();

        // An accepted operation raises no notice.
        QCOMPARE(rig.engine->notice().value_or(QString()), QString());
        // The operation's own call comes first, then any reads it triggered.
        QCOMPARE(rig.calls(), QStringList{request} + repairs);
        // front() is the operation's own request, since no read comes before it.
        QCOMPARE(rig.server->requests().front().body, body);
        // Once accepted, the operation leaves both the engine's queue and the stored state.
        QCOMPARE(rig.engine->pendingCount(), 0);
        QCOMPARE(kg::test::shown(*rig.engine), shown);
        QVERIFY(rig.stored().ops.empty());
    }

    // A version that moved by exactly one is carried into what is still
    // queued for the record; one that jumped is left for the conflict.
    void versionsAdvanceOnlyByOne_data()
    {
        // "answered" is the version in the first update's answer; "nextBase" is the base the
        // second update must send.
        QTest::addColumn<int>("answered");
        QTest::addColumn<int>("nextBase");
        // The row was at 4. An answer of 5 means only this change happened, so the queued update
        // is rebased to 5; an answer of 7 means others intervened, so it keeps 4 and meets a
        // conflict.
        QTest::newRow("base + 1") << 5 << 5;
        QTest::newRow("changed elsewhere too") << 7 << 4;
    }
    void versionsAdvanceOnlyByOne()
    {
        QFETCH(int, answered);
        QFETCH(int, nextBase);
        SyncRig rig;
        // enqueue answers the next matching call once, in order: first the JSON row, then the 503.
        rig.server->enqueue("PATCH", "/api/v1/lists/1/items/100",
                            ScriptedAnswer::json(200, ListItem("100", "1", "Milk", std::nullopt, true, answered, kT0,
                                                               kT0, QString("10"), QString("20"))
                                                          .toJson()));
        // Then the second update is refused, so it stays to be looked at.
        rig.server->enqueue("PATCH", "/api/v1/lists/1/items/100", ScriptedAnswer::error(503, "busy", "Busy"));
        // Two updates of item 100 at base 4, as they were stored. applyState keeps them apart,
        // since two PATCH requests follow.
        rig.engine->applyState(loadedState(
            {op(parse(R"({"type":"update","listId":"1","itemId":"100","baseVersion":4,"checked":true})")),
             op(parse(R"({"type":"update","listId":"1","itemId":"100","baseVersion":4,"name":"Oat milk"})"))}));
        rig.sync();
        // The 503 stops the cycle before the pull, so exactly the two patches were sent.
        QCOMPARE(rig.server->requests().size(), 2u);
        // The second body shows which base the engine carried over from the first answer.
        QVERIFY(rig.server->requests()[1].json()["version"] == nextBase);
        // The refused second update is kept.
        QCOMPARE(rig.engine->pendingCount(), 1);
    }

    // No answer, a server error and an expired session keep the operation
    // first and stop the push (and the cycle: no pull). Only no answer at
    // all means offline.
    void passingFailuresKeepTheOperation_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("offline");
        QTest::newRow("no answer") << 0 << true;
        QTest::newRow("503") << 503 << false;
        QTest::newRow("500") << 500 << false;
        QTest::newRow("401") << 401 << false;
    }
    void passingFailuresKeepTheOperation()
    {
        QFETCH(int, status);
        QFETCH(bool, offline);
        SyncRig rig;
        // With status 0 an answer is still built, but dropConnection makes the server close the
        // connection without replying, so its 200 is never seen.
        ScriptedAnswer failure = ScriptedAnswer::error(status == 0 ? 200 : status, "down", "Down for maintenance");
        failure.dropConnection = status == 0;
        rig.server->enqueue("PATCH", "/api/v1/lists/1/items/100", failure);
        // The list rename goes first and succeeds, the update then fails, and the delete behind it
        // is never tried.
        rig.engine->applyState(loadedState(
            {op(parse(R"({"type":"renameList","listId":"2","baseVersion":1,"name":"Picnic"})")),
             op(parse(R"({"type":"update","listId":"1","itemId":"100","baseVersion":4,"checked":true})")),
             op(parse(R"({"type":"delete","listId":"1","itemId":"101","baseVersion":2})"))}));
        rig.server->on("PATCH", "/api/v1/lists/2",
                       ScriptedAnswer::json(200, ShoppingList("2", "Picnic", "owner", 2).toJson()));
        rig.sync();

        // calls(true) shows no delete and no "GET /v1/sync": the failure ended the cycle.
        QCOMPARE(rig.calls(true), QStringList({"PATCH /v1/lists/2", "PATCH /v1/lists/1/items/100"}));
        // The failed update stays first and nothing is left in flight, so the next cycle sends it
        // again.
        QCOMPARE(opTypes(rig.engine->outbox().all()), QStringList({"update", "delete"}));
        QVERIFY(!rig.engine->outbox().inFlight());
        // Only the dropped connection counts as offline; a 500, 503 or 401 sets an error without
        // it.
        QCOMPARE(rig.engine->offline(), offline);
        QVERIFY(rig.engine->error());
        QVERIFY(!rig.engine->notice());
        // The rename accepted before the failure is kept, both in the engine and in the stored
        // state.
        QCOMPARE(rig.engine->lists()[1].name(), QString("Picnic"));
        // Stored as it is now: the failed operation first.
        QCOMPARE(opTypes(rig.stored().ops), QStringList({"update", "delete"}));
        QCOMPARE(rig.stored().lists->at(1).name(), QString("Picnic"));

        // Next time it goes through, and the cycle pulls.
        rig.server->clearRequests();
        // In the second cycle the update and the delete are both answered with success.
        rig.server->on("PATCH", "/api/v1/lists/1/items/100",
                       ScriptedAnswer::json(200, ListItem("100", "1", "Milk", std::nullopt, true, 5).toJson()));
        rig.server->on("DELETE", "/api/v1/lists/1/items/101", ScriptedAnswer::empty(204));
        rig.sync();
        // With the push done the cycle pulls, and offline and error are cleared.
        QCOMPARE(rig.calls(true), QStringList({"PATCH /v1/lists/1/items/100", "DELETE /v1/lists/1/items/101?version=2",
                                               "GET /v1/sync"}));
        QCOMPARE(rig.engine->pendingCount(), 0);
        QVERIFY(!rig.engine->offline());
        QVERIFY(!rig.engine->error());
    }

    // A long push that stops stores exactly what is left, however its
    // writes were coalesced on the way.
    void aLongPushStoresWhatIsLeft()
    {
        SyncRig rig;
        CacheSnapshot state = loadedState();
        std::vector<ListItem> items;
        std::vector<ConstPendingOpPtr> ops;
        // 70 items, ids 300 to 369, each with one queued check at base 1, each answered with
        // version 2.
        for (int i = 0; i < 70; ++i) {
            const QString id = QString::number(300 + i);
            items.emplace_back(id, "2", "Item " + id, std::nullopt, false, 1);
            ops.push_back(std::make_shared<UpdateItemOp>("2", kT0, id, 1, std::nullopt, std::nullopt, true));
            rig.server->on("PATCH", "/api/v1/lists/2/items/" + id.toUtf8(),
                           ScriptedAnswer::json(200, ListItem(id, "2", "Item " + id, std::nullopt, true, 2).toJson()));
        }
        state.items.set("2", std::move(items));
        state.ops = std::move(ops);
        // Item 360, the 61st, is refused with a 503. It is registered after the loop, and this
        // answer is the one the server uses for that path.
        rig.server->on("PATCH", "/api/v1/lists/2/items/360", ScriptedAnswer::error(503, "busy", "Busy"));
        rig.engine->applyState(state);
        rig.sync();
        // 60 updates went through; the failed one and the 9 behind it, 10 in all, are left.
        QCOMPARE(rig.engine->pendingCount(), 10);
        const auto stored = rig.stored();
        QCOMPARE(stored.ops.size(), 10u);
        QCOMPARE(static_cast<const UpdateItemOp&>(*stored.ops[0]).itemId, QString("360"));
        // Row 59 (item 359) carries the accepted version 2 and row 60 (item 360) still has 1, so
        // the stored rows agree with the stored queue.
        QCOMPARE(stored.items.rowsOf("2")[59].version(), std::int64_t(2));
        QCOMPARE(stored.items.rowsOf("2")[60].version(), std::int64_t(1));
    }

    // Nothing of a list whose deletion is queued is sent.
    void operationsOfADeletedListAreNotSent()
    {
        SyncRig rig;
        rig.server->on("DELETE", "/api/v1/lists/1", ScriptedAnswer::empty(204));
        // The update and the store creation belong to list 1, whose deletion is queued behind
        // them.
        rig.engine->applyState(loadedState(
            {op(parse(R"({"type":"update","listId":"1","itemId":"100","baseVersion":4,"checked":true})")),
             op(parse(R"({"type":"addStore","listId":"1","clientId":"c1","name":"Deli"})")),
             op(parse(R"({"type":"deleteList","listId":"1","baseVersion":3})"))}));
        rig.sync();
        // Only the list deletion is sent; the earlier operations are dropped without being tried.
        QCOMPARE(rig.calls(), QStringList({"DELETE /v1/lists/1?version=3"}));
        QCOMPARE(rig.engine->pendingCount(), 0);
        QCOMPARE(kg::test::shown(*rig.engine), QString("lists Party | items  | stores  | sections "));
    }

    // Each refusal is repaired from the server's state, the operation is
    // dropped, and the user is told when the change was lost.
    void refusalsAreRepaired_data()
    {
        // The columns are the queued operation, the refusal's status and code, the server's rows
        // as ServerRows changes, the reads expected after the refused call, the notice (empty for
        // none) and the view.
        QTest::addColumn<QString>("op");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("elsewhere"); // the server's rows, changed elsewhere
        QTest::addColumn<QStringList>("repairs");
        QTest::addColumn<QString>("notice");
        QTest::addColumn<QString>("shown");

        const QString renameList = R"({"type":"renameList","listId":"1","baseVersion":3,"name":"Month"})";
        const QString deleteList = R"({"type":"deleteList","listId":"1","baseVersion":3})";
        const QString check = R"({"type":"update","listId":"1","itemId":"100","baseVersion":4,"checked":true})";
        const QString deleteItem = R"({"type":"delete","listId":"1","itemId":"100","baseVersion":4})";
        const QString deleteStore = R"({"type":"deleteStore","listId":"1","storeId":"10","baseVersion":1})";
        const QString renameStore =
            R"({"type":"renameStore","listId":"1","storeId":"10","baseVersion":1,"name":"Corner Shop"})";
        const QString renameSection =
            R"({"type":"renameSection","listId":"1","sectionId":"20","baseVersion":1,"name":"Milk products"})";
        const QString move =
            R"({"type":"moveToList","listId":"1","itemId":"100","baseVersion":4,"targetListId":"2","name":"Milk","notes":null})";
        // List refusals are repaired with one read of all lists; item, store and section refusals
        // mostly use kRefresh.
        const QStringList lists = {"GET /v1/lists"};
        const QString items = "Milk@10/20,Apples@11/-,Rolls✓@11/22";
        const QString rest = " | stores Market,Bakery | sections Dairy,Fruit,Bread";
        // view() fills in the unchanged item part and the store and section tail when they are not
        // given. The rows where list 1 is gone spell out their views in full, since an empty item
        // part cannot be passed.
        const auto view = [&](const QString& listNames, const QString& itemList = QString(),
                              const QString& tail = QString()) {
            return "lists " + listNames + " | items " + (itemList.isEmpty() ? items : itemList)
                   + (tail.isEmpty() ? rest : tail);
        };

        // The server already holds the new name, so the rename is dropped silently.
        QTest::newRow("rename list already done")
            << renameList << 409 << "conflict" << "list 1 name=Month" << lists << "" << view("Month,Party");
        // A different name on the server means the rename lost, and the notice quotes the server's
        // name.
        QTest::newRow("rename list changed elsewhere")
            << renameList << 409 << "conflict" << "list 1 name=Weekly" << lists
            << "\"Weekly\" was changed on another device, so your rename was not saved." << view("Weekly,Party");
        QTest::newRow("rename list removed elsewhere")
            << renameList << 404 << "not_found" << "list 1 gone" << lists
            << "A list was removed on another device, so your rename was not saved." << view("Party");
        QTest::newRow("delete list changed elsewhere")
            << deleteList << 409 << "conflict" << "list 1 name=Weekly" << lists
            << "\"Weekly\" was changed on another device, so it was not deleted." << view("Weekly,Party");
        // A 404 on a deletion means the list is already gone, which needs no notice.
        QTest::newRow("delete list already gone")
            << deleteList << 404 << "not_found" << "list 1 gone" << lists << "" << "lists Party | items  | stores  | sections ";
        // Even when the read still lists list 1, a 404 on its deletion removes it locally, with no
        // notice.
        QTest::newRow("delete list 404 though listed")
            << deleteList << 404 << "not_found" << "" << lists << "" << "lists Party | items  | stores  | sections ";
        // No read follows these creation refusals. The store-limit code puts the store's name
        // before the server's message, while the other code shows the message alone.
        QTest::newRow("store limit")
            << R"({"type":"addStore","listId":"1","clientId":"c1","name":"Deli"})" << 422 << "store_count_limit"
            << "" << QStringList() << "Could not add \"Deli\": The server says no." << view("Week,Party");
        QTest::newRow("add store refused otherwise")
            << R"({"type":"addStore","listId":"1","clientId":"c1","name":"Deli"})" << 422 << "invalid" << ""
            << QStringList() << "The server says no." << view("Week,Party");
        // A 404 on an item deletion removes the item without any read or notice.
        QTest::newRow("delete item already gone")
            << deleteItem << 404 << "not_found" << "item 100 gone" << QStringList() << ""
            << view("Week,Party", "Apples@11/-,Rolls✓@11/22");
        // A 409 re-reads the list. The item survives under the server's name, and the notice says
        // the change was lost without naming the item.
        QTest::newRow("delete item changed elsewhere")
            << deleteItem << 409 << "conflict" << "item 100 name=Oat milk" << kRefresh
            << "An item was changed on another device, so your change was not saved."
            << view("Week,Party", "Oat milk@10/20,Apples@11/-,Rolls✓@11/22");
        // If the read shows the item already gone, the deletion is settled silently.
        QTest::newRow("delete item 409 but gone")
            << deleteItem << 409 << "conflict" << "item 100 gone" << kRefresh << ""
            << view("Week,Party", "Apples@11/-,Rolls✓@11/22");
        QTest::newRow("delete store changed elsewhere")
            << deleteStore << 409 << "conflict" << "store 10 name=Corner Shop" << kRefresh
            << "A store was changed on another device, so it was not deleted."
            << view("Week,Party", items, " | stores Corner Shop,Bakery | sections Dairy,Fruit,Bread");
        // With store 10 gone on the server, Milk loses its placement, and sections Dairy and Fruit
        // go with the store.
        QTest::newRow("delete store already gone")
            << deleteStore << 404 << "not_found" << "store 10 gone" << kRefresh << ""
            << view("Week,Party", "Milk@-/-,Apples@11/-,Rolls✓@11/22", " | stores Bakery | sections Bread");
        // A 403 also re-reads the list and reports the store as changed elsewhere, though the rows
        // are unchanged.
        QTest::newRow("delete store refused otherwise")
            << deleteStore << 403 << "forbidden" << "" << kRefresh
            << "A store was changed on another device, so it was not deleted." << view("Week,Party");
        // The row read back already has the check, so there is no notice, and Milk moves among the
        // checked items.
        QTest::newRow("update already on the server")
            << check << 409 << "conflict" << "item 100 checked" << kRefresh << ""
            << view("Week,Party", "Apples@11/-,Milk✓@10/20,Rolls✓@11/22");
        // The notice for a lost update quotes the item's name as the server now has it.
        QTest::newRow("update changed elsewhere")
            << check << 409 << "conflict" << "item 100 name=Oat milk" << kRefresh
            << "\"Oat milk\" was changed on another device, so your change was not saved."
            << view("Week,Party", "Oat milk@10/20,Apples@11/-,Rolls✓@11/22");
        QTest::newRow("update removed elsewhere")
            << check << 404 << "not_found" << "item 100 gone" << kRefresh
            << "An item was removed on another device, so your change was not saved."
            << view("Week,Party", "Apples@11/-,Rolls✓@11/22");
        // A 422 on an update skips the read and shows the server's own message.
        QTest::newRow("update refused otherwise")
            << check << 422 << "invalid" << "" << QStringList() << "The server says no." << view("Week,Party");
        // Store renames follow the list renames: the same name means silence, another name is
        // quoted, and a removal gets a general notice.
        QTest::newRow("rename store already done")
            << renameStore << 409 << "conflict" << "store 10 name=Corner Shop" << kRefresh << ""
            << view("Week,Party", items, " | stores Corner Shop,Bakery | sections Dairy,Fruit,Bread");
        QTest::newRow("rename store changed elsewhere")
            << renameStore << 409 << "conflict" << "store 10 name=Farm Shop" << kRefresh
            << "\"Farm Shop\" was changed on another device, so your rename was not saved."
            << view("Week,Party", items, " | stores Farm Shop,Bakery | sections Dairy,Fruit,Bread");
        QTest::newRow("rename store removed elsewhere")
            << renameStore << 404 << "not_found" << "store 10 gone" << kRefresh
            << "A store was removed on another device, so your rename was not saved."
            << view("Week,Party", "Milk@-/-,Apples@11/-,Rolls✓@11/22", " | stores Bakery | sections Bread");
        QTest::newRow("rename section already done")
            << renameSection << 409 << "conflict" << "section 20 name=Milk products" << kRefresh << ""
            << view("Week,Party", items, " | stores Market,Bakery | sections Milk products,Fruit,Bread");
        QTest::newRow("rename section changed elsewhere")
            << renameSection << 409 << "conflict" << "section 20 name=Chilled" << kRefresh
            << "\"Chilled\" was changed on another device, so your rename was not saved."
            << view("Week,Party", items, " | stores Market,Bakery | sections Chilled,Fruit,Bread");
        QTest::newRow("rename section removed elsewhere")
            << renameSection << 404 << "not_found" << "section 20 gone" << kRefresh
            << "A section was removed on another device, so your rename was not saved."
            << view("Week,Party", items, " | stores Market,Bakery | sections Fruit,Bread");
        // A refused move re-reads the list but shows the server's own message, not the "changed on
        // another device" text.
        QTest::newRow("move refused")
            << move << 409 << "conflict" << "item 100 name=Oat milk" << kRefresh << "The server says no."
            << view("Week,Party", "Oat milk@10/20,Apples@11/-,Rolls✓@11/22");
        QTest::newRow("move refused otherwise")
            << move << 400 << "invalid" << "" << QStringList() << "The server says no." << view("Week,Party");
        QTest::newRow("add item refused")
            << R"({"type":"add","listId":"1","clientId":"c2","name":"Eggs"})" << 400 << "invalid" << ""
            << QStringList() << "The server says no." << view("Week,Party");
        // Even a 409 on a section creation skips the read and shows the server's message.
        QTest::newRow("add section refused")
            << R"({"type":"addSection","listId":"1","clientId":"c3","storeId":"10","name":"Cheese"})" << 409
            << "conflict" << "" << QStringList() << "The server says no." << view("Week,Party");
    }
    void refusalsAreRepaired()
    {
        QFETCH(QString, op);
        QFETCH(int, status);
        QFETCH(QString, code);
        QFETCH(QString, elsewhere);
        QFETCH(QStringList, repairs);
        QFETCH(QString, notice);
        QFETCH(QString, shown);

        SyncRig rig;
        // ServerRows turns the row's changes into what the server serves for the repair reads.
        const ServerRows rows(elsewhere);
        rig.serveRows(rows.lists, rows.items, rows.stores, rows.sections);
        // Whatever the operation's call is, it is refused.
        const ConstPendingOpPtr pending = kg::test::op(parse(op));
        // Every write method on every path these operations could use answers with the same
        // refusal, so a row need not name its call; reads are answered by serveRows.
        for (const QByteArray method : {"POST", "PATCH", "DELETE"})
            for (const QByteArray path :
                 {"/api/v1/lists/1", "/api/v1/lists/1/items", "/api/v1/lists/1/items/100",
                  "/api/v1/lists/1/items/100/move", "/api/v1/lists/1/stores", "/api/v1/lists/1/stores/10",
                  "/api/v1/lists/1/sections", "/api/v1/lists/1/sections/20"})
                rig.server->on(method, path, ScriptedAnswer::error(status, code, "The server says no."));
        rig.engine->applyState(loadedState({pending}));
        rig.sync();

        const QStringList calls = rig.calls();
        // The first call is the refused operation itself; everything after it must be the expected
        // repair reads.
        QCOMPARE(calls.mid(1), repairs);
        QCOMPARE(rig.engine->notice().value_or(QString()), notice);
        // Whether or not it was repaired, the operation is dropped.
        QCOMPARE(rig.engine->pendingCount(), 0);
        QCOMPARE(kg::test::shown(*rig.engine), shown);
        // The cycle went on to pull, and the outcome was stored.
        QCOMPARE(rig.feedRequests(), 1);
        QVERIFY(rig.stored().ops.empty());
    }

    // A rejection silently accepted carries the server's version into a
    // queued update of the same item, which then goes through.
    void anUpdateAlreadyOnTheServerRebasesTheNextOne()
    {
        SyncRig rig;
        // The server row already has the check, at version 5, the fixture's 4 plus one.
        const ServerRows rows("item 100 checked");
        rig.serveRows(rows.lists, rows.items, rows.stores, rows.sections);
        // The first patch gets the one-off 409, and later patches get the standing answer below.
        rig.server->enqueue("PATCH", "/api/v1/lists/1/items/100", ScriptedAnswer::error(409, "conflict", "Stale"));
        rig.server->on("PATCH", "/api/v1/lists/1/items/100",
                       ScriptedAnswer::json(200, ListItem("100", "1", "Whole milk", std::nullopt, true, 6).toJson()));
        rig.engine->applyState(loadedState(
            {op(parse(R"({"type":"update","listId":"1","itemId":"100","baseVersion":4,"checked":true})")),
             op(parse(R"({"type":"update","listId":"1","itemId":"100","baseVersion":4,"name":"Whole milk"})"))}));
        rig.sync();
        const auto requests = rig.server->requests();
        // The refused patch, the three repair reads, then the second update.
        QCOMPARE(rig.calls(), QStringList{"PATCH /v1/lists/1/items/100"} + kRefresh
                                  + QStringList{"PATCH /v1/lists/1/items/100"});
        // The last request is the pull, which calls() leaves out.
        QCOMPARE(requests.back().method, QByteArray("GET")); // the pull
        // requests[4] is the second patch, coming after the first patch and three reads. Its base
        // moved from 4 to the server's 5, and it carries only the name.
        QCOMPARE(requests[4].body, QByteArray(R"({"name":"Whole milk","version":5})"));
        QVERIFY(!rig.engine->notice());
        QCOMPARE(rig.engine->pendingCount(), 0);
    }

    // A refusal whose repair cannot reach the server keeps the operation.
    void aRepairThatFailsKeepsTheOperation_data()
    {
        QTest::addColumn<bool>("noAnswer");
        QTest::newRow("no answer") << true;
        QTest::newRow("503") << false;
    }
    void aRepairThatFailsKeepsTheOperation()
    {
        QFETCH(bool, noAnswer);
        SyncRig rig;
        // Every patch of item 100 is refused, so the push must repair from the server.
        rig.server->on("PATCH", "/api/v1/lists/1/items/100", ScriptedAnswer::error(409, "conflict", "Stale"));
        ScriptedAnswer down = ScriptedAnswer::error(noAnswer ? 200 : 503, "busy", "Busy");
        down.dropConnection = noAnswer;
        // The repair reads fail for both item and list refusals, either with a dropped connection
        // or with a 503.
        rig.server->on("GET", "/api/v1/lists/1/items", down);
        rig.server->on("GET", "/api/v1/lists", down);
        rig.engine->applyState(loadedState(
            {op(parse(R"({"type":"update","listId":"1","itemId":"100","baseVersion":4,"checked":true})")),
             op(parse(R"({"type":"renameList","listId":"1","baseVersion":3,"name":"Month"})"))}));
        rig.sync();
        // The item read fails, so no store or section read and no pull follow.
        QCOMPARE(rig.calls(true), QStringList({"PATCH /v1/lists/1/items/100", "GET /v1/lists/1/items"}));
        // Both operations stay, in their order, for the next cycle.
        QCOMPARE(opTypes(rig.engine->outbox().all()), QStringList({"update", "renameList"}));
        QCOMPARE(rig.engine->offline(), noAnswer);
        // A dropped connection gives the fixed connection message; a 503 shows the server's own
        // message.
        QCOMPARE(rig.engine->error(),
                 std::optional<QString>(noAnswer ? "Could not reach the server. Check your connection." : "Busy"));
        QVERIFY(!rig.engine->notice());
        QCOMPARE(opTypes(rig.stored().ops), QStringList({"update", "renameList"}));

        // The list repair meets the same.
        rig.server->on("PATCH", "/api/v1/lists/1/items/100",
                       ScriptedAnswer::json(200, ListItem("100", "1", "Milk", std::nullopt, true, 5).toJson()));
        rig.server->on("PATCH", "/api/v1/lists/1", ScriptedAnswer::error(409, "conflict", "Stale"));
        rig.server->clearRequests();
        rig.sync();
        QCOMPARE(rig.calls(true), QStringList({"PATCH /v1/lists/1/items/100", "PATCH /v1/lists/1", "GET /v1/lists"}));
        // The accepted update is gone, and the rename stays for the next cycle.
        QCOMPARE(opTypes(rig.engine->outbox().all()), QStringList({"renameList"}));

        // Once the server answers, the refusal is repaired.
        rig.serveRows(ServerRows("list 1 name=Month").lists, serverItems(), serverStores(), serverSections());
        rig.sync();
        QCOMPARE(rig.engine->pendingCount(), 0);
        QVERIFY(!rig.engine->notice());
        QVERIFY(!rig.engine->error());
        QVERIFY(!rig.engine->offline());
        // lists()[0] is list 1, now carrying the server's name.
        QCOMPARE(rig.engine->lists()[0].name(), QString("Month"));
    }

    // After a store was refused for the store limit, what was queued for it
    // is dropped when its turn comes, each with its notice.
    void whatNamesARefusedStoreIsDropped_data()
    {
        QTest::addColumn<QString>("next");
        QTest::addColumn<QString>("notice");
        // "local-c1" is localIdFor("c1"), the store whose creation is refused.
        QTest::newRow("a section in it")
            << R"({"type":"addSection","listId":"1","clientId":"s1","storeId":"local-c1","name":"Cheese"})"
            << "A store could not be saved, so a section was dropped.";
        QTest::newRow("an item moved into it")
            << R"({"type":"update","listId":"1","itemId":"100","baseVersion":4,"placement":{"storeId":"local-c1","sectionId":null}})"
            << "A store or section could not be saved, so an item move was dropped.";
    }
    void whatNamesARefusedStoreIsDropped()
    {
        QFETCH(QString, next);
        QFETCH(QString, notice);
        SyncRig rig;
        // Only the store creation gets an answer; the follow-on operation must never reach the
        // server.
        rig.server->on("POST", "/api/v1/lists/1/stores",
                       ScriptedAnswer::error(422, "store_count_limit", "A list holds at most 100 stores."));
        rig.engine->applyState(
            loadedState({op(parse(R"({"type":"addStore","listId":"1","clientId":"c1","name":"Deli"})")),
                         op(parse(next))}));
        // QSignalSpy records each changed() emission during the cycle.
        QSignalSpy changed(rig.engine.get(), &OfflineSync::changed);
        rig.sync();
        // The follow-on operation is dropped without a call of its own.
        QCOMPARE(rig.calls(), QStringList({"POST /v1/lists/1/stores"}));
        // The notice shown is the follow-on's, not the store limit's, so a later notice replaces
        // an earlier one.
        QCOMPARE(rig.engine->notice(), std::optional<QString>(notice));
        QCOMPARE(rig.engine->pendingCount(), 0);
        // With both operations dropped, the view is the loaded one.
        QCOMPARE(kg::test::shown(*rig.engine), kShown);
        QVERIFY(changed.count() >= 1);
        // dismissNotice clears the notice.
        rig.engine->dismissNotice();
        QVERIFY(!rig.engine->notice());
    }

    // Is an update already reflected by the server's row? Only the fields it
    // sets count; notes are compared normalised.
    void matches_data()
    {
        QTest::addColumn<QString>("update");
        QTest::addColumn<bool>("matches");
        // The row: Apples, notes "red", unchecked, store 11, no section.
        QTest::newRow("nothing set") << R"({})" << true;
        QTest::newRow("same name") << R"({"name":"Apples"})" << true;
        QTest::newRow("other name") << R"({"name":"Pears"})" << false;
        QTest::newRow("same notes") << R"({"notes":"red"})" << true;
        // Empty notes mean removing them, which does not match a row whose notes are "red".
        QTest::newRow("notes removed, row has notes") << R"({"notes":""})" << false;
        QTest::newRow("other notes") << R"({"notes":"green"})" << false;
        QTest::newRow("same checked") << R"({"checked":false})" << true;
        QTest::newRow("other checked") << R"({"checked":true})" << false;
        // A placement matches only when both store and section equal the row's, an absent section
        // included.
        QTest::newRow("same placement") << R"({"placement":{"storeId":"11","sectionId":null}})" << true;
        QTest::newRow("other section") << R"({"placement":{"storeId":"11","sectionId":"22"}})" << false;
        QTest::newRow("other store") << R"({"placement":{"storeId":"10","sectionId":null}})" << false;
        // Every set member must match, so a single mismatch fails the whole update.
        QTest::newRow("name matches, checked not") << R"({"name":"Apples","checked":true})" << false;
    }
    void matches()
    {
        QFETCH(QString, update);
        QFETCH(bool, matches);
        // The row supplies only the members under test; type, list, item and base are added so the
        // JSON decodes as an update.
        Json j = parse(update);
        j["type"] = "update";
        j["listId"] = "1";
        j["itemId"] = "101";
        j["baseVersion"] = 2;
        const auto pending = kg::test::op(j);
        // matches is static: it compares one update with one row and uses no engine state.
        QCOMPARE(OfflineSync::matches(static_cast<const UpdateItemOp&>(*pending), serverItems()[1]), matches);
        // Blank notes count as none.
        const ListItem plain("101", "1", "Apples", std::nullopt, false, 2);
        // Two spaces normalise to nothing, so they match a row whose notes are unset.
        QVERIFY(OfflineSync::matches(UpdateItemOp("1", kT0, "101", 2, std::nullopt, QString("  ")), plain));
    }

    void hasLocalRef_data()
    {
        QTest::addColumn<QString>("store");
        QTest::addColumn<QString>("section");
        QTest::addColumn<bool>("local");
        // Rows use empty strings for an absent id; opt below turns them into nullopt.
        QTest::newRow("server ids") << "10" << "20" << false;
        QTest::newRow("none") << "" << "" << false;
        QTest::newRow("local store") << "local-ab" << "" << true;
        QTest::newRow("local section") << "10" << "local-cd" << true;
    }
    void hasLocalRef()
    {
        QFETCH(QString, store);
        QFETCH(QString, section);
        QFETCH(bool, local);
        const auto opt = [](const QString& s) { return s.isEmpty() ? std::nullopt : std::optional<QString>(s); };
        // The result is true when either the store or the section is a local id; an empty
        // placement has neither.
        QCOMPARE(OfflineSync::hasLocalRef(ItemPlacement(opt(store), opt(section))), local);
    }

    // Placements and renames of records that were never created are
    // settled without a call.
    void operationsOnRecordsNeverCreatedAreSettled()
    {
        SyncRig rig;
        // Operations on the local ids of item "local-aa", store "local-bb" and section "local-cc".
        rig.engine->applyState(loadedState(
            {op(parse(R"({"type":"update","listId":"1","itemId":"local-aa","baseVersion":0,"checked":true})")),
             op(parse(R"({"type":"moveToList","listId":"1","itemId":"local-aa","baseVersion":0,"targetListId":"2","name":"X","notes":null})")),
             op(parse(R"({"type":"delete","listId":"1","itemId":"local-aa","baseVersion":0})")),
             op(parse(R"({"type":"renameStore","listId":"1","storeId":"local-bb","baseVersion":0,"name":"Y"})")),
             op(parse(R"({"type":"deleteStore","listId":"1","storeId":"local-bb","baseVersion":0})")),
             op(parse(R"({"type":"renameSection","listId":"1","sectionId":"local-cc","baseVersion":0,"name":"Z"})"))}));
        rig.sync();
        // None of them reaches the server. The queue empties without a notice, and the cycle still
        // pulls once.
        QCOMPARE(rig.calls(), QStringList());
        QCOMPARE(rig.engine->pendingCount(), 0);
        QVERIFY(!rig.engine->notice());
        QCOMPARE(rig.feedRequests(), 1);
    }
};

// The same GUI-less main and moc include as in the outbox tests.
QTEST_GUILESS_MAIN(TestPush)
#include "tst_push.moc"
