// Merging the change feed into the server rows: the order of rows, which row
// wins, removals, and what a full answer drops.

#include "sync_rig.h"

using namespace kg;
using namespace kg::test;

namespace {

ListItem item(const QString& id, const QString& listId, bool checked = false, const QString& name = QString())
{
    return ListItem(id, listId, name.isEmpty() ? "item " + id : name, std::nullopt, checked, 1);
}

template <class T>
QStringList ids(const std::vector<T>& rows)
{
    QStringList out;
    for (const auto& r : rows)
        out << r.id();
    return out;
}

QStringList ids(const std::vector<ListItem>& rows)
{
    QStringList out;
    for (const auto& r : rows)
        out << r.id() + (r.checked() ? QStringLiteral("✓") : QString());
    return out;
}

// An engine (no server) holding the given rows.
std::shared_ptr<OfflineSync> holding(const CacheSnapshot& state)
{
    auto engine = std::make_shared<OfflineSync>(nullptr, std::make_shared<SharedPrefsCacheStore>(Preferences::inMemory()),
                                                std::chrono::seconds(20), QStringLiteral("u1"));
    engine->applyState(state);
    return engine;
}

RemovedEntity removal(const QString& kind, const QString& id, std::optional<QString> listId = std::nullopt)
{
    return RemovedEntity{kind, id, std::move(listId)};
}

} // namespace

class TestMerge : public QObject {
    Q_OBJECT

private slots:
    void idOrder_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<qint64>("order");
        QTest::newRow("integer") << "345" << qint64(345);
        QTest::newRow("beyond 32 bits") << "9000000000" << qint64(9'000'000'000);
        QTest::newRow("local id") << "local-0123456789abcdef0123456789abcdef" << qint64(0);
        QTest::newRow("text") << "abc" << qint64(0);
        QTest::newRow("empty") << "" << qint64(0);
        QTest::newRow("decimal point") << "1.5" << qint64(0);
    }
    void idOrder()
    {
        QFETCH(QString, id);
        QFETCH(qint64, order);
        QCOMPARE(kg::idOrder(id), order);
    }

    void compareItems_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<bool>("aChecked");
        QTest::addColumn<QString>("b");
        QTest::addColumn<bool>("bChecked");
        QTest::addColumn<bool>("before");
        QTest::newRow("unchecked before checked") << "9" << false << "2" << true << true;
        QTest::newRow("checked after unchecked") << "2" << true << "9" << false << false;
        QTest::newRow("by id, numerically") << "9" << false << "10" << false << true;
        QTest::newRow("by id among checked") << "10" << true << "9" << true << false;
        QTest::newRow("not an integer sorts as 0") << "x" << false << "1" << false << true;
        QTest::newRow("equal") << "5" << false << "5" << false << false;
    }
    void compareItems()
    {
        QFETCH(QString, a);
        QFETCH(bool, aChecked);
        QFETCH(QString, b);
        QFETCH(bool, bChecked);
        QFETCH(bool, before);
        QCOMPARE(kg::compareItems(item(a, "1", aChecked), item(b, "1", bChecked)), before);
        // The merge sorts by the same order.
        QCOMPARE(rowOrderKey(item(a, "1", aChecked)) < rowOrderKey(item(b, "1", bChecked)), before);
    }

    void sortedLists()
    {
        const auto sorted = kg::sortedLists({ShoppingList("10", "c", "owner"), ShoppingList("9", "b", "owner"),
                                             ShoppingList("local", "a", "owner")});
        QCOMPARE(ids(sorted), QStringList({"local", "9", "10"}));
    }

    // Existing rows keep their places; an incoming row replaces the row with
    // its id in place (the server wins, whatever the versions) or is appended.
    void upserted()
    {
        const std::vector<Store> existing = {Store("3", "C", 5), Store("1", "A", 5), Store("2", "B", 5)};
        const std::vector<Store> incoming = {Store("7", "G", 1), Store("1", "A2", 2), Store("8", "H", 1),
                                             Store("7", "G2", 2)};
        const auto merged = kg::upserted(existing, incoming);
        QCOMPARE(ids(merged), QStringList({"3", "1", "2", "7", "8"}));
        QCOMPARE(merged[1].name(), QString("A2"));
        QCOMPARE(merged[1].version(), std::int64_t(2));
        QCOMPARE(merged[3].name(), QString("G2"));
        QCOMPARE(ids(kg::upserted(existing, {})), QStringList({"3", "1", "2"}));
        QCOMPARE(ids(kg::upserted(std::vector<Store>{}, incoming)), QStringList({"7", "1", "8"}));
    }

    // An incremental answer merges into what is held: rows of every list are
    // re-sorted (a checked item moves behind the unchecked ones), new lists'
    // rows are added, and other lists' rows stay.
    void incrementalMerge()
    {
        auto engine = holding(loadedState());
        SyncChanges changes;
        changes.version = 51;
        changes.lists = {ShoppingList("3", "Trip", "member", 1), ShoppingList("1", "Week!", "owner", 4)};
        changes.items = {item("100", "1", true, "Milk"), item("5", "3"), item("99", "1"), item("4", "3", true),
                         item("2", "3")};
        changes.stores = {Store("12", "Deli", 1, QString("1")), Store("9", "Kiosk", 1, QString("1")),
                          Store("30", "Loose", 1)};
        changes.sections = {Section("40", "30", "Loose", 1)};
        engine->merge(changes);

        QCOMPARE(ids(*engine->serverLists()), QStringList({"1", "2", "3"}));
        QCOMPARE(engine->serverLists()->at(0).name(), QString("Week!"));
        QCOMPARE(ids(engine->itemsByList().rowsOf("1")), QStringList({"99", "101", "100✓", "102✓"}));
        QCOMPARE(ids(engine->itemsByList().rowsOf("3")), QStringList({"2", "5", "4✓"}));
        QCOMPARE(ids(engine->storesByList().rowsOf("1")), QStringList({"9", "10", "11", "12"}));
        // Rows without a list id are kept under the empty text.
        QCOMPARE(ids(engine->storesByList().rowsOf("")), QStringList({"30"}));
        QCOMPARE(ids(engine->sectionsByList().rowsOf("")), QStringList({"40"}));
        QCOMPARE(ids(engine->sectionsByList().rowsOf("1")), QStringList({"20", "21", "22"}));
        // New list ids follow the held ones, in order of first appearance.
        QStringList order;
        for (const auto& [listId, rows] : engine->itemsByList())
            order << listId;
        QCOMPARE(order, QStringList({"1", "3"}));
    }

    // Every held list is re-sorted even when nothing arrived for it.
    void heldRowsAreResorted()
    {
        CacheSnapshot state = loadedState();
        state.items.set("2", std::vector<ListItem>{item("7", "2", true), item("30", "2"), item("x", "2"), item("4", "2")});
        state.stores.set("2", std::vector<Store>{Store("8", "B", 1), Store("6", "A", 1)});
        auto engine = holding(state);
        SyncChanges nothing;
        engine->merge(nothing);
        QCOMPARE(ids(engine->itemsByList().rowsOf("2")), QStringList({"x", "4", "30", "7✓"}));
        QCOMPARE(ids(engine->storesByList().rowsOf("2")), QStringList({"6", "8"}));
        QCOMPARE(ids(engine->itemsByList().rowsOf("1")), QStringList({"100", "101", "102✓"}));
    }

    // A removed list goes with all of its rows, and rows arriving for it in
    // the same answer are ignored. A removed row needs its list id to match.
    void removals()
    {
        CacheSnapshot state = loadedState();
        state.items.set("2", std::vector<ListItem>{item("200", "2")});
        auto engine = holding(state);
        SyncChanges changes;
        changes.lists = {ShoppingList("1", "Week", "owner", 9)};
        changes.items = {item("103", "1"), item("201", "2")};
        changes.stores = {Store("13", "Late", 1, QString("1"))};
        changes.removed = {removal("list", "1"),
                           removal("item", "200", QString("2")),
                           removal("item", "999", QString("2")),
                           removal("store", "10", QString("9")),
                           removal("section", "22")};
        engine->merge(changes);
        QCOMPARE(ids(*engine->serverLists()), QStringList({"2"}));
        QVERIFY(!engine->itemsByList().find("1"));
        QVERIFY(!engine->storesByList().find("1"));
        QVERIFY(!engine->sectionsByList().find("1"));
        QCOMPARE(ids(engine->itemsByList().rowsOf("2")), QStringList({"201"}));

        // Rows of a list that stays: only the named ones go.
        engine = holding(loadedState());
        SyncChanges rows;
        rows.removed = {removal("item", "101", QString("1")), removal("store", "11", QString("1")),
                        removal("section", "22", QString("1")), removal("section", "20", std::nullopt),
                        removal("item", "100", QString("2"))};
        engine->merge(rows);
        QCOMPARE(ids(engine->itemsByList().rowsOf("1")), QStringList({"100", "102✓"}));
        QCOMPARE(ids(engine->storesByList().rowsOf("1")), QStringList({"10"}));
        QCOMPARE(ids(engine->sectionsByList().rowsOf("1")), QStringList({"20", "21"}));
    }

    // Rows are never changed in place: a snapshot taken before a merge keeps
    // what it held.
    void rowListsAreReplacedNotChanged()
    {
        auto engine = holding(loadedState());
        const Rows<ListItem> before = *engine->itemsByList().find("1");
        const Rows<ShoppingList> listsBefore = engine->serverLists();
        SyncChanges changes;
        changes.lists = {ShoppingList("1", "Renamed", "owner", 4)};
        changes.items = {item("100", "1", true, "Oat milk")};
        engine->merge(changes);
        QCOMPARE(before->at(0).name(), QString("Milk"));
        QCOMPARE(listsBefore->at(0).name(), QString("Week"));
        QCOMPARE(engine->find("1", "100")->name(), QString("Oat milk"));
        QCOMPARE(engine->serverLists()->at(0).name(), QString("Renamed"));
    }

    // Pending operations are replayed on top of whatever the merge brought.
    void pendingChangesStillShow()
    {
        auto engine = holding(loadedState(
            {op(Json::parse(R"({"type":"update","listId":"1","itemId":"100","baseVersion":4,"name":"Whole milk"})"))}));
        SyncChanges changes;
        changes.items = {ListItem("100", "1", "Skimmed milk", std::nullopt, false, 9)};
        engine->merge(changes);
        QCOMPARE(engine->find("1", "100")->name(), QString("Skimmed milk"));
        QCOMPARE(engine->itemsFor("1")[0].name(), QString("Whole milk"));
    }
};

QTEST_GUILESS_MAIN(TestMerge)
#include "tst_merge.moc"
