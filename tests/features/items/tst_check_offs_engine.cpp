// The check-off history derived from a real engine's projections (the guest's
// engine: no server), as the engine's properties derive it.

#include "app/features/items/purchase_likelihood.h"
#include "app/features/offline/offline_sync.h"

#include <QTest>
#include <qcoro/qcorotask.h>

using namespace kg;
using namespace std::chrono;

namespace {

class MemoryCache final : public CacheStore {
public:
    QCoro::Task<std::optional<CacheSnapshot>> read(QString) override { co_return std::nullopt; }
    QCoro::Task<bool> write(QString, std::shared_ptr<const CacheSnapshot>) override { co_return true; }
    QCoro::Task<bool> clear() override { co_return true; }
};

const Instant kT0 = sys_days(year(2024) / 3 / 4) + hours(18);

CheckOffs checkOffsOfEngine(const OfflineSync& engine)
{
    // The three properties must agree with the one-pass read.
    CheckOffs all = engine.checkOffs();
    if (!(engine.checkOffCounts() == all.counts) || !(engine.checkHistory() == all.times)
        || !(engine.checkedPlaces() == all.places))
        qFatal("check-off properties disagree with checkOffs()");
    return all;
}

std::optional<ListItem> itemNamed(const OfflineSync& engine, const QString& listId, const QString& id)
{
    for (const ListItem& item : engine.itemsFor(listId)) {
        if (item.id() == id)
            return item;
    }
    return std::nullopt;
}

} // namespace

class TestCheckOffsEngine : public QObject {
    Q_OBJECT
private slots:
    void derivesFromTheProjectedItems()
    {
        auto clock = std::make_shared<ManualClock>(kT0);
        OfflineSync engine(nullptr, std::make_shared<MemoryCache>(), seconds(20), "guest", clock);
        QCoro::waitFor(engine.start());
        QVERIFY(!engine.lists().empty());
        const QString listId = engine.lists().front().id();

        QVERIFY(checkOffsOfEngine(engine).counts.empty());

        const auto milk = engine.addItem(listId, "Milk", QString("Dairy"));
        const auto bread = engine.addItem(listId, "Bread", QString("Bakery"));
        QVERIFY(milk && bread);
        engine.setChecked(listId, *itemNamed(engine, listId, *milk), true);
        // Unchecked items are no check-offs.
        CheckOffs c = checkOffsOfEngine(engine);
        QCOMPARE(c.counts, (CheckOffCounts{{"milk", 1}}));
        QCOMPARE(c.times.value("milk"), (std::vector<Instant>{kT0}));
        QCOMPARE(*c.places.find("milk"), (CheckedPlace{"Milk", itemNamed(engine, listId, *milk)->storeId(), QString("Dairy")}));

        // A week later the same name, spelled otherwise and without a section:
        // one history, whose place is the latest check-off.
        clock->advance(days(7));
        const auto again = engine.addItem(listId, " MILK ");
        QVERIFY(again);
        engine.setChecked(listId, *itemNamed(engine, listId, *again), true);
        c = checkOffsOfEngine(engine);
        QCOMPARE(c.counts.value("milk"), 2);
        QCOMPARE(c.times.value("milk"), (std::vector<Instant>{kT0, kT0 + days(7)}));
        QCOMPARE(c.places.find("milk")->sectionName, std::optional<QString>());

        // Deleting a checked item removes its check-off.
        engine.deleteItem(listId, *itemNamed(engine, listId, *again));
        QCOMPARE(checkOffsOfEngine(engine).counts.value("milk"), 1);
    }
};

QTEST_GUILESS_MAIN(TestCheckOffsEngine)
#include "tst_check_offs_engine.moc"
