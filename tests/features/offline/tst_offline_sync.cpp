// The engine driven as the screens drive it: edits through its public
// operations, checked through its projections and the stored snapshot.

#include "app/features/offline/cache_store.h"
#include "app/features/offline/offline_providers.h"
#include "app/features/offline/offline_sync.h"
#include "platform/preferences.h"
#include "platform/providers.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

#include <map>

using namespace kg;
using namespace std::chrono;

namespace {

// Drives the offline engine (OfflineSync) through its public edit operations and checks the
// results through its projections, the outbox operation types and the stored snapshot text. Each
// test builds an engine in one of two ways: on a real preferences file through
// SharedPrefsCacheStore, which lets a reopened file stand for a restart, or on the in-memory
// TestCacheStore, which can hold writes at a gate or make them fail. A ManualClock is recreated at
// kT0 for every test, so checkedAt, updatedAt and operation times can be compared exactly. settle
// blocks on the tail of the engine's persist chain, so checks of stored text run only after the
// queued writes have finished. serverState supplies the rows a pull would leave: two lists, and
// stores, sections and items on list "1" only.
const Instant kT0 = Instant(sys_days(year(2024) / 5 / 1)) + hours(9);
// Owner key of the guest. TestCacheStore::clear erases only this entry, and the guest-copy tests
// look for snapshots under it.
const QString kGuest = QStringLiteral("guest");

// A cache store in memory that can hold writes back and make them fail.
class TestCacheStore final : public CacheStore {
public:
    // Snapshot JSON text per owner. read parses from here; write fills an entry only after any
    // gate has opened and failWrites is false.
    std::map<QString, std::string> texts;
    // Each write call is recorded here before the gate and failure checks. Tests can therefore
    // count a write that is still running and inspect the exact snapshot it was handed.
    std::vector<std::pair<QString, std::shared_ptr<const CacheSnapshot>>> writes;
    // While true, write returns false and leaves texts unchanged, which the engine is expected to
    // report through notice().
    bool failWrites = false;
    std::shared_ptr<Completion> gate; // writes wait for it while set
    // Counts clear() calls; the user-start test expects exactly one after the guest copy has been
    // moved to the user's key.
    int clears = 0;
    // Handed to fromJsonText when reading. This clock is separate from the fixture's clock, so
    // advancing one does not move the other.
    ManualClock clock{kT0};

    // Yields nullopt when no text is held for the owner. Otherwise it yields the parsed snapshot,
    // with this store's clock supplying times the text leaves out.
    QCoro::Task<std::optional<CacheSnapshot>> read(QString owner) override
    {
        const auto it = texts.find(owner);
        if (it == texts.end())
            co_return std::nullopt;
        co_return CacheSnapshot::fromJsonText(it->second, clock);
    }
    QCoro::Task<bool> write(QString owner, std::shared_ptr<const CacheSnapshot> snapshot) override
    {
        writes.emplace_back(owner, snapshot);
        // Copying the pointer keeps the completion alive across the await, even though tests reset
        // gate before finishing it.
        if (auto g = gate)
            co_await *g;
        if (failWrites)
            co_return false;
        texts[owner] = snapshot->toJsonText();
        co_return true;
    }
    // Counts the call and removes only the guest entry; the texts of other owners stay.
    QCoro::Task<bool> clear() override
    {
        ++clears;
        texts.erase(kGuest);
        co_return true;
    }
};

// Wraps a QFuture in a task so QCoro::waitFor can block on it; the tests use it for
// Preferences::setString.
QCoro::Task<bool> awaitFuture(QFuture<bool> future)
{
    co_return co_await future;
}

// Reads the chain's tail at call time and waits for it. Writes queued by earlier edits have
// finished when this returns; a write queued afterwards is not awaited.
void settle(const OfflineSync& engine)
{
    QCoro::waitFor(awaitCompletion(engine.persistChain()->tail()));
}

// Item names in projection order, so comparisons check the ordering as well as the content.
QStringList names(const std::vector<ListItem>& items)
{
    QStringList out;
    for (const auto& i : items)
        out << i.name();
    return out;
}

// Type tags of outbox.all() in queue order, so tests can check both which operations were queued
// and which were folded away.
QStringList types(const Outbox& outbox)
{
    QStringList out;
    for (const auto& op : outbox.all())
        out << QString::fromLatin1(op->type());
    return out;
}

// Returns the first item with exactly this name (case-sensitive). If none exists, qFatal aborts
// the whole run instead of failing one test.
ListItem itemNamed(const std::vector<ListItem>& items, const QString& name)
{
    for (const auto& i : items)
        if (i.name() == name)
            return i;
    qFatal("no item %s", qPrintable(name));
}

// A state with server rows, as a pull would have left it.
CacheSnapshot serverState()
{
    CacheSnapshot s;
    // Only list "1" receives stores, sections and items here, so list "2" serves as a list without
    // any stores.
    s.lists = std::make_shared<const std::vector<ShoppingList>>(
        std::vector<ShoppingList>{ShoppingList("1", "Week", "owner", 3), ShoppingList("2", "Party", "owner", 1)});
    s.stores.set("1", std::vector<Store>{Store("10", "Market", 1, QString("1")), Store("11", "Bakery", 1, QString("1"))});
    // Market (10) holds Dairy (20) and Fruit (21), and Bakery (11) holds Bread (22). The move and
    // rename tests depend on which store owns which section name.
    s.sections.set("1", std::vector<Section>{Section("20", "10", "Dairy", 1, QString("1")),
                                             Section("21", "10", "Fruit", 1, QString("1")),
                                             Section("22", "11", "Bread", 1, QString("1"))});
    // Milk sits in 10/20 and Apples in store 11 with no section; Rolls is checked, in 11/22. By
    // updatedAt the newest is Apples (kT0-1h), then Milk (kT0-2h), then Rolls (kT0-5h).
    s.items.set("1", std::vector<ListItem>{
                         ListItem("100", "1", "Milk", std::nullopt, false, 4, std::nullopt, kT0 - hours(2), QString("10"),
                                  QString("20")),
                         ListItem("101", "1", "Apples", QString("red"), false, 2, std::nullopt, kT0 - hours(1),
                                  QString("11"), std::nullopt),
                         ListItem("102", "1", "Rolls", std::nullopt, true, 7, kT0 - hours(5), kT0 - hours(5),
                                  QString("11"), QString("22")),
                     });
    return s;
}

} // namespace

class TestOfflineSync : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir;
    // Shared with every engine a test builds. Advancing it gives later edits distinct, predictable
    // timestamps.
    std::shared_ptr<ManualClock> clock;

    QString prefsPath() const { return dir->filePath("prefs.sqlite"); }
    // Opens the preferences file in the per-test directory. A later call on the same path sees
    // what earlier instances wrote, which is how restarts are simulated.
    std::shared_ptr<Preferences> openPrefs() { return QCoro::waitFor(Preferences::open(prefsPath())); }

    // An engine on a real preferences file, started.
    std::shared_ptr<OfflineSync> startEngine(std::shared_ptr<Preferences> prefs, const QString& userId = kGuest)
    {
        // Passes a null first argument and the same 20-second value that
        // theGuestProviderStartsAnEngine expects from syncIntervalProvider.
        auto engine = std::make_shared<OfflineSync>(nullptr, std::make_shared<SharedPrefsCacheStore>(prefs, clock),
                                                    seconds(20), userId, clock);
        // start is awaited and then settled, so any write that start queues (such as storing the
        // default guest list) is on disk before the test reads it.
        QCoro::waitFor(engine->start());
        settle(*engine);
        return engine;
    }

    // An engine on a test store, loaded with `state`.
    std::shared_ptr<OfflineSync> loadedEngine(std::shared_ptr<TestCacheStore> store,
                                              const CacheSnapshot& state = serverState())
    {
        // applyState loads the snapshot directly without start, so nothing is read from the store
        // first; the engine always belongs to kGuest.
        auto engine = std::make_shared<OfflineSync>(nullptr, store, seconds(20), kGuest, clock);
        engine->applyState(state);
        return engine;
    }

private slots:
    void init()
    {
        // Replacing the pointer deletes the previous directory, so each test's preferences file
        // starts empty.
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(dir->isValid());
        // A fresh clock at kT0 keeps one test's advances from leaking into the next.
        clock = std::make_shared<ManualClock>(kT0);
    }

    // On an empty file a guest gets one default list with id "local", and start stores it with
    // empty maps and no operations.
    void guestStartsWithTheDefaultListAndStoresIt()
    {
        auto prefs = openPrefs();
        auto engine = startEngine(prefs);
        QVERIFY(engine->isGuest());
        const auto lists = engine->lists();
        QCOMPARE(lists.size(), 1u);
        QCOMPARE(lists[0].toJson().dump(), R"({"id":"local","name":"Shopping List","role":"owner","version":0})");
        // value_or("none") turns a missing key into a readable mismatch instead of a crash.
        QCOMPARE(prefs->getString("grocerly.cache.v1.guest").value_or("none"),
                 QString(R"({"version":1,"owner":null,"lists":[{"id":"local","name":"Shopping List","role":"owner",)"
                         R"("version":0}],"items":{},"stores":{},"sections":{},"ops":[]})"));
    }

    void editsSurviveARestart()
    {
        QString milkId;
        {
            auto prefs = openPrefs();
            auto engine = startEngine(prefs);
            // The name is trimmed (" milk " becomes "milk"). Because the list has no stores yet,
            // the "Dairy" category creates store "Grocery" and section "Dairy", as the outbox
            // check shows.
            milkId = engine->addItem("local", " milk ", QString("Dairy")).value();
            // Two five-second steps place the check at kT0+10s; this is the checkedAt that must
            // survive the restart.
            clock->advance(seconds(5));
            engine->addItem("local", "Bread");
            const auto milk = itemNamed(engine->itemsFor("local"), "milk");
            clock->advance(seconds(5));
            engine->setChecked("local", milk, true);
            // dispose and then settle, so the last write reaches the file before this block drops
            // its engine and preferences.
            engine->dispose();
            settle(*engine);
        }
        // A fresh store on the same file: what the device has after a restart.
        auto engine = startEngine(openPrefs());
        const auto items = engine->itemsFor("local");
        // Bread comes before milk because milk is checked and unchecked items come first.
        QCOMPARE(names(items), (QStringList{"Bread", "milk"}));
        const auto& milk = itemNamed(items, "milk");
        QCOMPARE(milk.id(), milkId);
        QVERIFY(milk.checked());
        QCOMPARE(milk.checkedAt(), std::optional<Instant>(kT0 + seconds(10)));
        // Store and section creation, followed by one add/update pair per item. Checking milk
        // queued no seventh operation.
        QCOMPARE(types(engine->outbox()),
                 (QStringList{"addStore", "addSection", "add", "update", "add", "update"}));
        QCOMPARE(engine->storesFor("local").front().name(), QString("Grocery"));
        QCOMPARE(engine->sectionsFor("local").front().name(), QString("Dairy"));
        QCOMPARE(milk.sectionId(), std::optional<QString>(engine->sectionsFor("local").front().id()));
    }

    // List "2" has no stores in serverState, so the first categorised item has to create one.
    void addItemToAListWithoutStores()
    {
        auto engine = loadedEngine(std::make_shared<TestCacheStore>());
        const auto id = engine->addItem("2", "Chips", QString("Snacks"));
        // A new item's id is a local id; the server has not assigned one.
        QVERIFY(id && isLocalId(*id));
        QCOMPARE(types(engine->outbox()), (QStringList{"addStore", "addSection", "add", "update"}));
        const auto stores = engine->storesFor("2");
        const auto sections = engine->sectionsFor("2");
        QCOMPARE(stores.size(), 1u);
        QCOMPARE(stores[0].name(), QString("Grocery"));
        QCOMPARE(sections[0].storeId(), stores[0].id());
        const auto items = engine->itemsFor("2");
        QCOMPARE(items.size(), 1u);
        QCOMPARE(items[0].id(), *id);
        QCOMPARE(items[0].storeId(), std::optional<QString>(stores[0].id()));
        QCOMPARE(items[0].sectionId(), std::optional<QString>(sections[0].id()));
        // The clock was not advanced, so the add is stamped at kT0.
        QCOMPARE(items[0].updatedAt(), std::optional<Instant>(kT0));
        // Without a category: no section; the store is reused.
        engine->addItem("2", "Dip");
        // The second item adds only add+update: "Grocery" is reused, and without a category no
        // section is made.
        QCOMPARE(types(engine->outbox()), (QStringList{"addStore", "addSection", "add", "update", "add", "update"}));
    }

    void addItemPicksStoreAndSection_data()
    {
        // An empty string in any column means "not given" and becomes nullopt below.
        QTest::addColumn<QString>("storeId");
        QTest::addColumn<QString>("category");
        QTest::addColumn<QString>("expectedStore");
        QTest::addColumn<QString>("expectedSection");
        // Apples (store 11) changed last among the placed items.
        QTest::newRow("store of the most recent change") << "" << "" << "11" << "";
        // An unknown store id falls back to the same choice as no id, store 11 of Apples.
        QTest::newRow("unknown store id") << "99" << "" << "11" << "";
        QTest::newRow("given store") << "10" << "" << "10" << "";
        QTest::newRow("section reused ignoring case") << "10" << "dAIRY" << "10" << "20";
        // Dairy exists only in store 10, so for store 11 a new section named after the category is
        // created.
        QTest::newRow("section of another store is not reused") << "11" << "Dairy" << "11" << "new";
        // A category of spaces only counts as none, so no section is chosen or created.
        QTest::newRow("blank category") << "10" << "   " << "10" << "";
    }
    void addItemPicksStoreAndSection()
    {
        QFETCH(QString, storeId);
        QFETCH(QString, category);
        QFETCH(QString, expectedStore);
        QFETCH(QString, expectedSection);
        auto engine = loadedEngine(std::make_shared<TestCacheStore>());
        const auto id = engine->addItem("1", "Pears", category.isEmpty() ? std::nullopt : std::optional(category),
                                        storeId.isEmpty() ? std::nullopt : std::optional(storeId));
        const auto& pears = itemNamed(engine->itemsFor("1"), "Pears");
        QCOMPARE(pears.id(), *id);
        QCOMPARE(pears.storeId().value_or(""), expectedStore);
        // "new" marks a created section: its id must be local and its name must equal the category
        // as given.
        if (expectedSection == "new") {
            QVERIFY(isLocalId(pears.sectionId().value_or("")));
            QCOMPARE(engine->sectionNameOf("1", *pears.sectionId()), std::optional<QString>(category));
        } else {
            QCOMPARE(pears.sectionId().value_or(""), expectedSection);
        }
        // A local item: after the server's unchecked items, before the checked.
        QCOMPARE(names(engine->itemsFor("1")), (QStringList{"Milk", "Apples", "Pears", "Rolls"}));
    }

    void limitsOfUncheckedItemsAndStores()
    {
        CacheSnapshot state = serverState();
        std::vector<ListItem> many;
        // 1000 unchecked items plus one checked item on list "2" reach the unchecked limit
        // exactly.
        for (int i = 0; i < 1000; ++i)
            many.emplace_back(QString::number(1000 + i), "2", QString("Item %1").arg(i), std::nullopt, false, 1);
        many.emplace_back("5000", "2", "Done", std::nullopt, true, 1, kT0);
        state.items.set("2", many);
        std::vector<Store> stores;
        // One hundred stores on list "2" reach the limit at which createStore is refused.
        for (int i = 0; i < 100; ++i)
            stores.emplace_back(QString::number(300 + i), QString("Store %1").arg(i), 1, QString("2"));
        state.stores.set("2", stores);
        auto engine = loadedEngine(std::make_shared<TestCacheStore>(), state);

        // At the limit the add is refused and returns no id.
        QVERIFY(!engine->addItem("2", "One more"));
        // Unchecking "Done" would make 1001 unchecked, so it is refused as well and nothing is
        // queued.
        engine->setChecked("2", many.back(), false);
        QVERIFY(engine->outbox().isEmpty());
        QVERIFY(!engine->createStore("2", "Another"));
        QVERIFY(engine->outbox().isEmpty());
        // Checking is allowed, and then there is room again.
        engine->setChecked("2", many.front(), true);
        // 1000 - 1 = 999 after checking the first item, which leaves room for exactly one more.
        QCOMPARE(engine->uncheckedCount("2"), 999);
        QVERIFY(engine->addItem("2", "One more"));
        // The extra add brings the count back to 1000.
        QCOMPARE(engine->uncheckedCount("2"), 1000);
    }

    void createStore_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("created");
        // Names are compared with Market and Bakery of list "1" after trimming and ignoring case;
        // a blank name is refused.
        QTest::newRow("new") << "Pharmacy" << true;
        QTest::newRow("trimmed new") << "  Pharmacy " << true;
        QTest::newRow("same name other case") << "market" << false;
        QTest::newRow("same name with spaces") << "  BAKERY  " << false;
        QTest::newRow("empty") << "   " << false;
    }
    void createStore()
    {
        QFETCH(QString, name);
        QFETCH(bool, created);
        auto engine = loadedEngine(std::make_shared<TestCacheStore>());
        // createStore returns whether a store was added; the count then goes from 2 to 3 only on
        // success.
        QCOMPARE(engine->createStore("1", name), created);
        QCOMPARE(engine->storesFor("1").size(), created ? 3u : 2u);
        // The stored name is trimmed, so "  Pharmacy " ends up as "Pharmacy".
        if (created)
            QCOMPARE(engine->storesFor("1").back().name(), QString("Pharmacy"));
    }

    void moveItemToNewStoreCountsUp()
    {
        CacheSnapshot state = serverState();
        // Existing "New Store 1" makes the first generated name "New Store 2". Each further call
        // takes the next number, even after the name it just used.
        state.stores.set("1", std::vector<Store>{Store("10", "New Store 1", 1), Store("11", "Bakery", 1)});
        auto engine = loadedEngine(std::make_shared<TestCacheStore>(), state);
        engine->moveItemToNewStore("1", itemNamed(engine->itemsFor("1"), "Apples"));
        engine->moveItemToNewStore("1", itemNamed(engine->itemsFor("1"), "Apples"));
        const auto stores = engine->storesFor("1");
        // The two original stores plus the two created by the two moves.
        QCOMPARE(stores.size(), 4u);
        QCOMPARE(stores[2].name(), QString("New Store 2"));
        QCOMPARE(stores[3].name(), QString("New Store 3"));
        // Apples ends in the store created last, since the second move takes it out of the first
        // new store.
        QCOMPARE(itemNamed(engine->itemsFor("1"), "Apples").storeId(), std::optional<QString>(stores[3].id()));
        // Milk keeps its section's name ("Dairy") in the new store.
        engine->moveItemToNewStore("1", itemNamed(engine->itemsFor("1"), "Milk"));
        const auto milk = itemNamed(engine->itemsFor("1"), "Milk");
        QCOMPARE(engine->sectionNameOf("1", milk.sectionId().value_or("")), std::optional<QString>("Dairy"));
        // The third generated store is numbered 4.
        QCOMPARE(engine->storesFor("1").back().name(), QString("New Store 4"));
    }

    void moveItem_data()
    {
        QTest::addColumn<QString>("item");
        QTest::addColumn<QString>("store");
        QTest::addColumn<QString>("section");
        QTest::addColumn<bool>("unsectioned");
        QTest::addColumn<QString>("expectedStore");
        QTest::addColumn<QString>("expectedSection"); // "new:<name>" for a created one
        QTest::addColumn<bool>("queued");
        // Rolls leaves Bakery's Bread for Market, which has no Bread section, so one is created
        // there under the same name.
        QTest::newRow("other store with a same-named section") << "Rolls" << "10" << "" << false << "10" << "new:Bread"
                                                                << true;
        QTest::newRow("other store, section created") << "Milk" << "11" << "" << false << "11" << "new:Dairy" << true;
        // Moving to the current store without a section keeps section 20 and queues nothing.
        QTest::newRow("same store keeps section") << "Milk" << "10" << "" << false << "10" << "20" << false;
        QTest::newRow("same store, other section") << "Milk" << "10" << "21" << false << "10" << "21" << true;
        // The unsectioned flag clears the section but keeps the store.
        QTest::newRow("unsectioned") << "Milk" << "10" << "" << true << "10" << "" << true;
        // With neither store nor section given, both are cleared, and the move is still queued.
        QTest::newRow("out of store and section") << "Milk" << "" << "" << false << "" << "" << true;
        // Apples has no section, so moving it to Market creates none.
        QTest::newRow("item without section") << "Apples" << "10" << "" << false << "10" << "" << true;
    }
    void moveItem()
    {
        QFETCH(QString, item);
        QFETCH(QString, store);
        QFETCH(QString, section);
        QFETCH(bool, unsectioned);
        QFETCH(QString, expectedStore);
        QFETCH(QString, expectedSection);
        QFETCH(bool, queued);
        CacheSnapshot state = serverState();
        // Bakery (11) already has a Bread section; Market (10) has none.
        auto engine = loadedEngine(std::make_shared<TestCacheStore>(), state);
        // Maps an empty column to nullopt, the same convention as the data rows.
        auto opt = [](const QString& s) { return s.isEmpty() ? std::nullopt : std::optional<QString>(s); };
        engine->moveItem("1", itemNamed(engine->itemsFor("1"), item), opt(store), opt(section), unsectioned);
        // Checks whether anything was queued at all; a move that changes nothing adds no
        // operation.
        QCOMPARE(!engine->outbox().isEmpty(), queued);
        const auto moved = itemNamed(engine->itemsFor("1"), item);
        QCOMPARE(moved.storeId().value_or(""), expectedStore);
        if (expectedSection.startsWith("new:")) {
            QVERIFY(isLocalId(moved.sectionId().value_or("")));
            QCOMPARE(engine->sectionNameOf("1", *moved.sectionId()).value_or(""), expectedSection.mid(4));
            // The created section must belong to the target store and appear last in the section
            // projection.
            QCOMPARE(engine->sectionsFor("1").back().storeId(), expectedStore);
        } else {
            QCOMPARE(moved.sectionId().value_or(""), expectedSection);
        }
    }

    void renameSectionMergesIntoASameNamedSection()
    {
        CacheSnapshot state = serverState();
        // Kiwi is an unchecked item in Fruit (21) and Figs a checked one, so a merge can be seen
        // to move only unchecked items.
        state.items.set("1", std::vector<ListItem>{
                                 ListItem("100", "1", "Milk", std::nullopt, false, 4, std::nullopt, kT0, QString("10"),
                                          QString("20")),
                                 ListItem("101", "1", "Kiwi", std::nullopt, false, 2, std::nullopt, kT0, QString("10"),
                                          QString("21")),
                                 ListItem("102", "1", "Figs", std::nullopt, true, 2, kT0, kT0, QString("10"),
                                          QString("21")),
                             });
        auto engine = loadedEngine(std::make_shared<TestCacheStore>(), state);
        // Built by hand with the server's fields, as a screen would pass the section it shows.
        const Section fruit("21", "10", "Fruit", 1, QString("1"));
        // "  dairy " trimmed and case-folded matches Dairy (20) in the same store, so a merge
        // happens instead of a rename.
        engine->renameSection("1", fruit, "  dairy ");
        // Not renamed: the unchecked item moved to Dairy, the checked one stayed.
        QCOMPARE(types(engine->outbox()), QStringList{"update"});
        QCOMPARE(engine->sectionNameOf("1", "21"), std::optional<QString>("Fruit"));
        QCOMPARE(itemNamed(engine->itemsFor("1"), "Kiwi").sectionId(), std::optional<QString>("20"));
        QCOMPARE(itemNamed(engine->itemsFor("1"), "Figs").sectionId(), std::optional<QString>("21"));
        // A name no other section of the store has: a plain rename. Bread is
        // in another store, so it does not count.
        engine->renameSection("1", fruit, "Bread");
        QCOMPARE(engine->sectionNameOf("1", "21"), std::optional<QString>("Bread"));
        // A plain rename adds a renameSection after the earlier update.
        QCOMPARE(types(engine->outbox()), (QStringList{"update", "renameSection"}));
    }

    void itemEdits()
    {
        auto engine = loadedEngine(std::make_shared<TestCacheStore>());
        QSignalSpy changed(engine.get(), &OfflineSync::changed);
        const auto items = engine->itemsFor("1");
        const auto& milk = itemNamed(items, "Milk");
        const auto& apples = itemNamed(items, "Apples");
        const auto& rolls = itemNamed(items, "Rolls");

        // Refused: no change, no notification.
        engine->renameItem("1", milk, "  Milk ");
        engine->setNotes("1", milk, QString("   "));
        engine->setChecked("1", rolls, true);
        engine->moveItemToList("1", ListItem("local-abc", "1", "X", std::nullopt, false, 0), "2");
        QVERIFY(engine->outbox().isEmpty());
        QCOMPARE(changed.count(), 0);

        // One minute later, so Milk's checkedAt differs from every server time.
        clock->advance(minutes(1));
        engine->setChecked("1", milk, true);
        engine->renameItem("1", rolls, "Buns");
        // Notes of spaces clear Apples' "red" notes. They are queued as an empty string, not left
        // out.
        engine->setNotes("1", apples, QString("  "));
        QCOMPARE(changed.count(), 3);
        const auto after = engine->itemsFor("1");
        // Apples is the only unchecked item; Milk and Buns are checked and follow it.
        QCOMPARE(names(after), (QStringList{"Apples", "Milk", "Buns"}));
        QCOMPARE(itemNamed(after, "Milk").checkedAt(), std::optional<Instant>(kT0 + minutes(1)));
        // Renaming a checked item keeps its checkedAt.
        QCOMPARE(itemNamed(after, "Buns").checkedAt(), rolls.checkedAt());
        QVERIFY(!itemNamed(after, "Apples").notes());
        const auto* update = opAs<UpdateItemOp>(engine->outbox().queue().back().get());
        QCOMPARE(update->notes, std::optional<QString>(""));
        // baseVersion 2 is the version given to Apples' server row, the item the last update
        // refers to.
        QCOMPARE(update->baseVersion, 2);

        engine->moveItemToList("1", milk, "2");
        engine->deleteItem("1", apples);
        QCOMPARE(names(engine->itemsFor("1")), QStringList{"Buns"});
        // Only Buns' update stays: moving Milk and deleting Apples replaced the updates queued for
        // them.
        QCOMPARE(types(engine->outbox()), (QStringList{"update", "moveToList", "delete"}));
        // List "2" shows nothing because the moved item is not projected onto it.
        QVERIFY(engine->itemsFor("2").empty());
    }

    void listAndStoreEdits()
    {
        auto engine = loadedEngine(std::make_shared<TestCacheStore>());
        const auto lists = engine->lists();
        engine->renameList(lists[1], "Birthday");
        QCOMPARE(engine->lists()[1].name(), QString("Birthday"));
        engine->deleteList(lists[1]);
        QCOMPARE(engine->lists().size(), 1u);
        // The rename of list "2" was folded away by its delete, so only deleteList remains.
        QCOMPARE(types(engine->outbox()), QStringList{"deleteList"});

        const auto stores = engine->storesFor("1");
        engine->renameStore("1", stores[0], "Supermarket");
        QCOMPARE(engine->storesFor("1")[0].name(), QString("Supermarket"));
        engine->deleteStore("1", stores[0]);
        // Its items lose store and section; its sections are gone.
        QCOMPARE(engine->storesFor("1").size(), 1u);
        // Market's Dairy and Fruit are gone, and Bakery's Bread remains.
        QCOMPARE(engine->sectionsFor("1").size(), 1u);
        const auto milk = itemNamed(engine->itemsFor("1"), "Milk");
        QVERIFY(!milk.storeId() && !milk.sectionId());
        // The rename of store 10 was likewise absorbed by deleteStore.
        QCOMPARE(types(engine->outbox()), (QStringList{"deleteList", "deleteStore"}));

        // Items without a known store get one by name.
        engine->nameUnknownStore("1", {milk}, "bakery");
        // "bakery" matches Bakery (11) ignoring case, so no store is created.
        QCOMPARE(itemNamed(engine->itemsFor("1"), "Milk").storeId(), std::optional<QString>("11"));
        engine->nameUnknownStore("1", {milk}, "Corner shop");
        // An unmatched name creates a store, which is appended last.
        const auto corner = engine->storesFor("1").back();
        QCOMPARE(corner.name(), QString("Corner shop"));
        QCOMPARE(itemNamed(engine->itemsFor("1"), "Milk").storeId(), std::optional<QString>(corner.id()));
        // Gives the items now in the new store a section named "Cold" in that store.
        engine->sectionUnsectionedItems("1", corner.id(), {milk}, "Cold");
        QCOMPARE(engine->sectionNameOf("1", itemNamed(engine->itemsFor("1"), "Milk").sectionId().value_or("")),
                 std::optional<QString>("Cold"));
    }

    void restoreItemPlacement()
    {
        auto engine = loadedEngine(std::make_shared<TestCacheStore>());
        const auto milk = itemNamed(engine->itemsFor("1"), "Milk");
        // Even the current placement is queued (it is an undo).
        engine->restoreItemPlacement("1", milk, QString("Dairy"), QString("10"));
        // One update, even though Milk is already in Dairy of store 10.
        QCOMPARE(types(engine->outbox()), QStringList{"update"});
        // A store that is gone is dropped, and with it the section.
        engine->restoreItemPlacement("1", milk, QString("Dairy"), QString("99"));
        const auto restored = itemNamed(engine->itemsFor("1"), "Milk");
        QVERIFY(!restored.storeId() && !restored.sectionId());
        // A section removed meanwhile is recreated by name.
        engine->restoreItemPlacement("1", milk, QString("Frozen"), QString("11"));
        const auto again = itemNamed(engine->itemsFor("1"), "Milk");
        QCOMPARE(engine->sectionNameOf("1", again.sectionId().value_or("")), std::optional<QString>("Frozen"));
    }

    void nothingBeforeTheListsAreLoaded()
    {
        auto store = std::make_shared<TestCacheStore>();
        // Neither started nor given a state, so the engine has no server lists.
        OfflineSync engine(nullptr, store, seconds(20), "u1", clock);
        QVERIFY(!engine.serverLists());
        QVERIFY(engine.lists().empty());
        QVERIFY(!engine.addItem("1", "Milk"));
        QVERIFY(!engine.createStore("1", "Shop"));
        engine.deleteList(ShoppingList("1", "A", "owner"));
        QVERIFY(engine.outbox().isEmpty());
        // Persisting with nothing loaded makes no write at all.
        QCoro::waitFor(engine.persist());
        QVERIFY(store->writes.empty());
    }

    void createListIsNotForTheGuest()
    {
        auto engine = loadedEngine(std::make_shared<TestCacheStore>());
        // (QCoro::waitFor does not pass exceptions on: catch inside.)
        const QString message = QCoro::waitFor([](std::shared_ptr<OfflineSync> e) -> QCoro::Task<QString> {
            try {
                // Both the call and the await sit inside the try, so the error is caught wherever
                // it is raised.
                auto creating = e->createList("Weekend");
                co_await creating;
            } catch (const std::logic_error& error) {
                co_return QString::fromUtf8(error.what());
            }
            co_return QString("created");
        }(engine));
        QCOMPARE(message, QString("A guest cannot create a list on the server."));
        // The refused create leaves the two loaded lists unchanged.
        QCOMPARE(engine->lists().size(), 2u);
    }

    // Writes wait in line; a waiting write is replaced by a newer one and
    // both callers learn when it is done. The snapshot of a running write is
    // not touched by later edits.
    void writesAreOrderedAndCoalesced()
    {
        auto store = std::make_shared<TestCacheStore>();
        // The gate holds the first write open, so later persists have to queue behind it.
        store->gate = std::make_shared<Completion>();
        auto engine = loadedEngine(store);
        const auto milk = itemNamed(engine->itemsFor("1"), "Milk");
        // The edit starts a write at once; it is recorded and held at the gate.
        engine->renameItem("1", milk, "Oat milk");
        QCOMPARE(store->writes.size(), 1u); // running, held at the gate
        // A second persist queues behind the running one. The following edits replace this waiting
        // write instead of adding writes.
        auto second = engine->persist();
        engine->renameItem("1", milk, "Soy milk");
        engine->setChecked("1", milk, true);
        QVERIFY(!second.isReady());
        // Still one recorded write: the waiting one has not started.
        QCOMPARE(store->writes.size(), 1u);

        auto gate = store->gate;
        // Resetting before finishing lets the coalesced write run without waiting.
        store->gate.reset();
        gate->finish(true);
        QVERIFY(QCoro::waitFor(std::move(second)));
        settle(*engine);
        // Exactly two writes: the held one and a single coalesced one covering three edits.
        QCOMPARE(store->writes.size(), 2u);
        // The first write still holds the state of its time: the update
        // folded later did not change its copy.
        const auto& first = *store->writes[0].second;
        QCOMPARE(*opAs<UpdateItemOp>(first.ops.at(0).get())->name, QString("Oat milk"));
        // The check of Milk folded into the same update later, yet this copy still has no checked
        // value.
        QVERIFY(!opAs<UpdateItemOp>(first.ops.at(0).get())->checked);
        // The stored text is the final state.
        const auto stored = CacheSnapshot::fromJsonText(store->texts.at(kGuest), *clock);
        const auto* update = opAs<UpdateItemOp>(stored.ops.at(0).get());
        QCOMPARE(*update->name, QString("Soy milk"));
        QCOMPARE(update->checked, std::optional<bool>(true));
    }

    void aFailedWriteShowsANotice()
    {
        auto store = std::make_shared<TestCacheStore>();
        store->failWrites = true;
        auto engine = loadedEngine(store);
        QSignalSpy changed(engine.get(), &OfflineSync::changed);
        engine->addItem("1", "Eggs");
        settle(*engine);
        QCOMPARE(engine->notice(), std::optional<QString>("Could not save changes on this device."));
        // At least the edit and the failure notice each emit changed.
        QVERIFY(changed.count() >= 2);
        // The state in memory stays; the next write stores everything again.
        store->failWrites = false;
        engine->dismissNotice();
        QVERIFY(QCoro::waitFor(engine->persist()));
        QVERIFY(!engine->notice());
        // The two operations of the Eggs add (add and update) are stored once writes work again.
        QCOMPARE(CacheSnapshot::fromJsonText(store->texts.at(kGuest), *clock).ops.size(), 2u);
    }

    void unreadableSnapshotsAreRemoved_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("not JSON") << "{\"lists\":[";
        QTest::newRow("not an object") << "[1,2]";
        QTest::newRow("unknown operation") << R"({"lists":[],"items":{},"ops":[{"type":"renameItem","listId":"1"}]})";
        // A snapshot missing "ops" is rejected like the malformed texts.
        QTest::newRow("no ops") << R"({"lists":[],"items":{}})";
        QTest::newRow("item without version")
            << R"({"lists":[],"items":{"1":[{"id":"1","listId":"1","name":"A","checked":false}]},"ops":[]})";
        QTest::newRow("list version as text") << R"({"lists":[{"id":"1","name":"A","role":"owner","version":"1"}],"items":{},"ops":[]})";
        QTest::newRow("bad operation time")
            << R"({"lists":[],"items":{},"ops":[{"type":"deleteList","at":"soon","listId":"1","baseVersion":1}]})";
    }
    void unreadableSnapshotsAreRemoved()
    {
        QFETCH(QString, text);
        auto prefs = openPrefs();
        // Plants the bad text under the guest key before the engine starts.
        QVERIFY(QCoro::waitFor(awaitFuture(prefs->setString("grocerly.cache.v1.guest", text))));
        auto engine = startEngine(prefs);
        // Started as if there was nothing; the default list is stored instead.
        QCOMPARE(engine->lists().size(), 1u);
        QCOMPARE(engine->lists()[0].id(), QString("local"));
        QVERIFY(!QTest::currentTestFailed());
        const auto stored = prefs->getString("grocerly.cache.v1.guest");
        QVERIFY(stored && stored->contains("Shopping List"));
        // And the bad text is gone from the file too.
        engine.reset();
        prefs.reset();
        QVERIFY(openPrefs()->getString("grocerly.cache.v1.guest")->contains("Shopping List"));
    }

    void snapshotReadingRules()
    {
        // No "stores" or "sections", any "version", an operation without "at".
        const std::string text =
            R"({"version":7,"owner":"u1","lists":[{"id":"1","name":"A","role":"owner"}],"items":{"1":[]},)"
            R"("ops":[{"type":"deleteList","listId":"1","baseVersion":1},)"
            R"({"type":"renameList","at":"2024-01-01T00:00:00+01:00","listId":"2","baseVersion":1,"name":"B"}]})";
        // Read with the fixture clock, which supplies the time of the operation without "at".
        const auto s = CacheSnapshot::fromJsonText(text, *clock);
        QVERIFY(s.stores.empty() && s.sections.empty());
        QCOMPARE(s.owner, std::optional<QString>("u1"));
        QCOMPARE(s.ops.size(), 2u);
        // The missing "at" is filled with the clock's time, kT0.
        QCOMPARE(s.ops[0]->at, kT0);
        // The offset time is written back normalised to UTC with milliseconds and a Z suffix.
        QCOMPARE(formatDateTime(s.ops[1]->at), QString("2023-12-31T23:00:00.000Z"));
        // Written back in the documented order, maps in their key order.
        CacheSnapshot w = serverState();
        w.items.set("0", std::vector<ListItem>{});
        w.items.set("odd \"id\" \u00fc\n", std::vector<ListItem>{});
        // Reuses the operations just read, so the first one carries kT0 as its time.
        w.ops = s.ops;
        const Json j = w.toJson();
        QStringList keys;
        for (const auto& [k, v] : j.items())
            keys << QString::fromStdString(k);
        // Top-level keys always come out in this fixed order.
        QCOMPARE(keys, (QStringList{"version", "owner", "lists", "items", "stores", "sections", "ops"}));
        QCOMPARE(QString::fromStdString(j["items"].begin().key()), QString("1"));
        QCOMPARE(QString::fromStdString((--j["items"].end()).key()), QString("odd \"id\" \u00fc\n"));
        // kT0 serialised in UTC with milliseconds; the keys follow type, at, listId, baseVersion.
        QCOMPARE(j["ops"][0].dump(), R"({"type":"deleteList","at":"2024-05-01T09:00:00.000Z","listId":"1","baseVersion":1})");
        // And read back to the same text.
        QCOMPARE(CacheSnapshot::fromJson(j, *clock).toJsonText(), w.toJsonText());
    }

    void userStartWithTheGuestCopyOfTheSameUser()
    {
        auto store = std::make_shared<TestCacheStore>();
        CacheSnapshot own = serverState();
        own.owner = QString("u1");
        // The user's own snapshot has no operations. The guest copy has the same owner and one
        // rename operation.
        store->texts["u1"] = own.toJsonText();
        CacheSnapshot copy = serverState();
        copy.owner = QString("u1");
        copy.ops.push_back(std::make_shared<RenameListOp>("1", kT0, 3, "Renamed as guest"));
        store->texts[kGuest] = copy.toJsonText();

        OfflineSync engine(nullptr, store, seconds(20), "u1", clock);
        QCoro::waitFor(engine.start());
        settle(engine);
        // The guest copy of the same user is taken over, with its operation applied to the
        // projection.
        QCOMPARE(engine.lists()[0].name(), QString("Renamed as guest"));
        QCOMPARE(engine.pendingCount(), 1);
        // No pending guest remains, since the copy belonged to this user.
        QVERIFY(!engine.pendingGuest());
        // Stored under the user's key, then removed from the guest's.
        QVERIFY(store->texts.at("u1").find("Renamed as guest") != std::string::npos);
        QVERIFY(!store->texts.count(kGuest));
        // The guest entry is removed through a single clear.
        QCOMPARE(store->clears, 1);
    }

    void userStartHoldsOtherGuestData_data()
    {
        QTest::addColumn<bool>("withItems");
        QTest::addColumn<bool>("pending");
        QTest::newRow("guest data") << true << true;
        // A guest who never edited leaves nothing to hold as pending.
        QTest::newRow("a guest who never edited") << false << false;
    }
    void userStartHoldsOtherGuestData()
    {
        QFETCH(bool, withItems);
        QFETCH(bool, pending);
        auto prefs = openPrefs();
        {
            auto guest = startEngine(prefs);
            if (withItems)
                guest->addItem("local", "Milk");
            guest->dispose();
            settle(*guest);
        }
        // Starting as "u2" over a snapshot whose owner is null, that is, a guest's.
        auto engine = startEngine(prefs, "u2");
        QCOMPARE(engine->pendingGuest() != nullptr, pending);
        // Nothing loaded for the user yet; the guest snapshot stays stored.
        QVERIFY(!engine->isLoaded());
        QVERIFY(prefs->getString("grocerly.cache.v1.guest").has_value());
        // Nothing is written under the user's key while the guest data waits.
        QVERIFY(!prefs->getString("grocerly.cache.v1.u2").has_value());
    }

    void disposeLeavesAGuestCopyAndNotifiesNoMore()
    {
        auto store = std::make_shared<TestCacheStore>();
        // Loaded for "u1" through applyState without start, so only the edit and dispose cause
        // writes.
        auto engine = std::make_shared<OfflineSync>(nullptr, store, seconds(20), "u1", clock);
        engine->applyState(serverState());
        engine->addItem("1", "Eggs");
        // The spy is created after the edit, so it counts only notifications after dispose.
        QSignalSpy changed(engine.get(), &OfflineSync::changed);
        engine->dispose();
        QVERIFY(engine->disposed());
        engine->dismissNotice();
        // Neither this nor dismissNotice may emit once disposed.
        engine->applyState(serverState());
        QCOMPARE(changed.count(), 0);
        settle(*engine);
        const auto copy = CacheSnapshot::fromJsonText(store->texts.at(kGuest), *clock);
        QCOMPARE(copy.owner, std::optional<QString>("u1"));
        // The copy carries the Eggs add and its update.
        QCOMPARE(copy.ops.size(), 2u);
        // The copy was the last write.
        QCOMPARE(store->writes.back().first, kGuest);
        // A guest engine leaves no copy of itself.
        auto guest = loadedEngine(store);
        // Counted here because the earlier "u1" engine already wrote to the same store.
        const auto writes = store->writes.size();
        guest->dispose();
        settle(*guest);
        QCOMPARE(store->writes.size(), writes);
    }

    void projectionsReplayTheOutbox()
    {
        auto engine = loadedEngine(std::make_shared<TestCacheStore>());
        Outbox& box = engine->outbox();
        // Queued for an item that does not exist: the projections ignore it, but it is still
        // pending.
        box.updateItem("999", "1", 1, true); // no such item
        box.renameList("1", "Renamed", 3);
        box.deleteList("2", 1);
        // An empty placement clears Milk's store in the projection.
        box.updateItem("100", "1", 4, std::nullopt, std::nullopt, std::nullopt, ItemPlacement());
        QCOMPARE(names(engine->itemsFor("1")), (QStringList{"Milk", "Apples", "Rolls"}));
        QVERIFY(!itemNamed(engine->itemsFor("1"), "Milk").storeId());
        QCOMPARE(engine->lists().size(), 1u);
        QCOMPARE(engine->lists()[0].name(), QString("Renamed"));
        QCOMPARE(engine->lists()[0].version(), 3);
        // The server rows themselves are untouched.
        QCOMPARE((*engine->serverLists())[0].name(), QString("Week"));
        // All four operations count, including the one for the missing item.
        QCOMPARE(engine->pendingCount(), 4);
        box.takeNext();
        // Taking the next operation leaves the count at 4.
        QCOMPARE(engine->pendingCount(), 4);
        // Milk and Apples; Rolls is checked.
        QCOMPARE(engine->uncheckedCount("1"), 2);
    }

    void theGuestProviderStartsAnEngine()
    {
        auto prefs = openPrefs();
        ProviderContainer container(
            {cacheStoreProvider.overrideWithValue(std::make_shared<SharedPrefsCacheStore>(prefs))});
        QCOMPARE(*container.read(syncIntervalProvider), Micros(seconds(20)));
        auto engine = container.read(offlineSyncProvider);
        QVERIFY(engine->isGuest());
        // A guest engine from the provider has no repository.
        QVERIFY(!engine->repository());
        // QTRY_VERIFY runs the event loop until the provider's start has loaded the engine.
        QTRY_VERIFY(engine->isLoaded());
        engine->addItem("local", "Tea");
        container.dispose();
        // Disposing the container disposes the engine it created.
        QVERIFY(engine->disposed());
        settle(*engine);
        // The item added just before disposal is in the stored guest text once writes settle.
        QVERIFY(prefs->getString("grocerly.cache.v1.guest")->contains("Tea"));
    }
};

// Runs the tests with a non-GUI application object.
QTEST_GUILESS_MAIN(TestOfflineSync)
#include "tst_offline_sync.moc"
