// The engine's hot paths: projections, an edit with its share of persisting,
// a burst of edits against the serial write chain, and start-up from a large
// stored snapshot. Snapshots go to a real preferences file.

#include "app/features/offline/cache_store.h"
#include "app/features/offline/offline_sync.h"
#include "platform/preferences.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

using namespace kg;
using namespace std::chrono;

namespace {

// A fixed base instant keeps every generated timestamp the same from run to run; item i is stamped
// kT0 plus i seconds, and checked items also get kT0 as their check time.
const Instant kT0 = Instant(sys_days(year(2024) / 5 / 1)) + hours(9);

// One temporary directory serves all benchmarks in the process. As a function-local static it is
// created on first use and lives until exit, so each benchmark only picks its own file name inside
// it.
QTemporaryDir& tempDir()
{
    static QTemporaryDir dir;
    return dir;
}

std::shared_ptr<Preferences> openPrefs(const QString& name)
{
    // Blocks until the asynchronous open finishes, so each benchmark starts with a ready,
    // file-backed store.
    return QCoro::waitFor(Preferences::open(tempDir().filePath(name)));
}

void settle(const OfflineSync& engine)
{
    // Waits for the last write queued on the engine's persist chain. Callers use it before
    // stopping a timer or disposing an engine, so no snapshot write is still running at that
    // point.
    QCoro::waitFor(awaitCompletion(engine.persistChain()->tail()));
}

// `lists` lists of `perList` items in 10 stores with 5 sections each.
CacheSnapshot bigState(int lists, int perList, int checkedEvery = 10)
{
    CacheSnapshot s;
    std::vector<ShoppingList> rows;
    // Ids come from the list number, so lists never collide: list 1 has stores 1000..1009 and
    // sections 100000 + store index * 10 + section index (100000..100094).
    for (int l = 0; l < lists; ++l) {
        const QString listId = QString::number(l + 1);
        rows.emplace_back(listId, QStringLiteral("List %1").arg(l + 1), QStringLiteral("owner"), 3);
        std::vector<Store> stores;
        std::vector<Section> sections;
        for (int st = 0; st < 10; ++st) {
            stores.emplace_back(QString::number(1000 * (l + 1) + st), QStringLiteral("Store %1").arg(st), 1, listId);
            for (int se = 0; se < 5; ++se)
                sections.emplace_back(QString::number(100000 * (l + 1) + st * 10 + se),
                                      QString::number(1000 * (l + 1) + st), QStringLiteral("Section %1").arg(se), 1,
                                      listId);
        }
        std::vector<ListItem> items;
        for (int i = 0; i < perList; ++i) {
            // checkedEvery 0 leaves every item unchecked, and the > 0 test keeps the modulo from
            // dividing by zero. With 2, every even index is checked, so 500 of 1,000 stay
            // unchecked.
            const bool checked = checkedEvery > 0 && i % checkedEvery == 0;
            const int st = i % 10;
            // Item ids are 10000000 * list + index. Item i goes to store i % 10 and section i % 5
            // of that store, so item 23 of list 1 lands in store 1003, section 100033. Every fifth
            // item has a note, and the fifth argument cycles 1..4.
            items.emplace_back(QString::number(10000000 * (l + 1) + i), listId, QStringLiteral("Item %1").arg(i),
                               i % 5 == 0 ? std::optional<QString>(QStringLiteral("a note")) : std::nullopt, checked,
                               1 + i % 4, checked ? std::optional<Instant>(kT0) : std::nullopt, kT0 + seconds(i),
                               QString::number(1000 * (l + 1) + st),
                               QString::number(100000 * (l + 1) + st * 10 + i % 5));
        }
        s.items.set(listId, std::move(items));
        s.stores.set(listId, std::move(stores));
        s.sections.set(listId, std::move(sections));
    }
    // The list rows are stored as one immutable shared vector, while items, stores and sections
    // are keyed by list id.
    s.lists = std::make_shared<const std::vector<ShoppingList>>(std::move(rows));
    return s;
}

// Times the projection of list "1" (1,000 stored items) while 100 operations sit in the outbox, so
// every timed call runs against a filled queue.
void BM_ItemsFor(benchmark::State& state)
{
    auto prefs = Preferences::inMemory();
    // An in-memory preferences store keeps file writes out of this measurement.
    OfflineSync engine(nullptr, std::make_shared<SharedPrefsCacheStore>(prefs), seconds(20), "guest");
    engine.applyState(bigState(1, 1000));
    // 100 queued operations: updates of 60 items, 10 items added (with their
    // placement), 10 deletions, a store deletion.
    Outbox& box = engine.outbox();
    const auto items = engine.itemsFor("1");
    // Updates items 0, 15, ..., 885, and every third of them also gets a new name.
    for (int i = 0; i < 60; ++i)
        box.updateItem(items[static_cast<std::size_t>(i * 15)].id(), "1", 1, i % 2 == 0,
                       i % 3 == 0 ? std::optional<QString>(QStringLiteral("Renamed")) : std::nullopt);
    // Each added item is updated right away through the local id derived from its client id, which
    // places it in store 1000 with no section.
    for (int i = 0; i < 14; ++i) {
        const QString clientId = newClientId();
        box.addItem(clientId, "1", QStringLiteral("New %1").arg(i));
        box.updateItem(localIdFor(clientId), "1", 0, std::nullopt, std::nullopt, std::nullopt,
                       ItemPlacement(QStringLiteral("1000"), std::nullopt));
    }
    // Deletes items 3, 20, 37, ..., 173 (index i * 17 + 3).
    for (int i = 0; i < 11; ++i)
        box.deleteItem(items[static_cast<std::size_t>(i * 17 + 3)].id(), "1", 1);
    box.deleteStore("1", "1003", 1);
    // Tops the queue up with updates of items 901 onward and stops as soon as the pending count
    // reaches 100.
    for (std::size_t i = 901; engine.pendingCount() < 100; ++i)
        box.updateItem(items[i].id(), "1", 1, std::nullopt, QStringLiteral("More"));
    // If setup did not end at exactly 100 queued operations, the timing would not be comparable,
    // so the run is marked as failed.
    if (engine.pendingCount() != 100)
        state.SkipWithError("expected 100 queued operations");
    for (auto _ : state) {
        auto projected = engine.itemsFor("1");
        benchmark::DoNotOptimize(projected.data());
    }
}
BENCHMARK(BM_ItemsFor)->Unit(benchmark::kMicrosecond);

// addItem on a list of 1,000 items: the edit, the capture of the snapshot
// and queueing its write (encoding and writing run on the store's worker).
// With "events", the completions of earlier writes are handled in the timed
// part too, as the UI thread would.
void BM_AddItem(benchmark::State& state)
{
    // Argument 0 or 1 selects whether queued events are handled inside the timed loop.
    const bool events = state.range(0) != 0;
    // A real file-backed store, so the queued snapshot writes actually reach disk.
    auto prefs = openPrefs(QStringLiteral("additem.sqlite"));
    std::shared_ptr<OfflineSync> engine;
    int added = 0;
    for (auto _ : state) {
        // Every 90 adds the engine is replaced outside the timed part. This keeps the list near
        // 1,000 items however many iterations the framework chooses.
        if (!engine || added == 90) {
            state.PauseTiming();
            if (engine) {
                // Drains the old engine's writes before disposing it, so they do not run during
                // the next timed adds.
                settle(*engine);
                engine->dispose();
            }
            engine = std::make_shared<OfflineSync>(nullptr, std::make_shared<SharedPrefsCacheStore>(prefs),
                                                   seconds(20), "guest");
            engine->applyState(bigState(1, 1000, 2)); // 500 unchecked, room to add
            added = 0;
            state.ResumeTiming();
        }
        auto id = engine->addItem("1", QStringLiteral("Added %1").arg(added), QStringLiteral("Section 2"));
        ++added;
        if (events)
            QCoreApplication::processEvents();
        benchmark::DoNotOptimize(id);
    }
    // Waits for the last queued write before the function returns and releases its preferences
    // handle.
    if (engine)
        settle(*engine);
}
BENCHMARK(BM_AddItem)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Stored state equals the engine's: the items, stores and sections of every
// list and the whole outbox.
bool storedEqualsFinal(const Preferences& prefs, const OfflineSync& engine)
{
    const auto text = prefs.getString(SharedPrefsCacheStore::keyFor(engine.userId()));
    // Missing stored text for this user counts as not equal.
    if (!text)
        return false;
    const QByteArray utf8 = text->toUtf8();
    // The view borrows the bytes of utf8, which stays alive for the whole decoding call.
    const auto stored = CacheSnapshot::fromJsonText(std::string_view(utf8.constData(), utf8.size()), *engine.clock());
    // The reloaded engine uses an in-memory store, so loading it never writes into the file under
    // test.
    OfflineSync reloaded(nullptr, std::make_shared<SharedPrefsCacheStore>(Preferences::inMemory()), seconds(20),
                         engine.userId());
    reloaded.applyState(stored);
    // Emits lists in engine order, each followed by its items, stores and sections, then every
    // outbox operation. Any difference in content or order makes the two strings differ.
    const auto dump = [](const OfflineSync& e) {
        std::string out;
        JsonWriter w(out);
        w.beginArray();
        for (const auto& list : e.lists()) {
            list.writeJson(w);
            for (const auto& item : e.itemsFor(list.id()))
                item.writeJson(w);
            for (const auto& store : e.storesFor(list.id()))
                store.writeJson(w);
            for (const auto& section : e.sectionsFor(list.id()))
                section.writeJson(w);
        }
        for (const auto& op : e.outbox().all())
            w.raw(op->toJson().dump());
        w.endArray();
        return out;
    };
    return dump(reloaded) == dump(engine);
}

// 1,000 edits in a burst: how many snapshot writes, how long until the last
// one has finished, and whether the stored state is the final one. With
// "events", the event loop runs between edits (edits spread over time).
void BM_EditBurst(benchmark::State& state)
{
    const bool events = state.range(0) != 0;
    auto prefs = openPrefs(QStringLiteral("burst.sqlite"));
    int writes = 0;
    bool equal = true;
    for (auto _ : state) {
        auto engine = std::make_shared<OfflineSync>(nullptr, std::make_shared<SharedPrefsCacheStore>(prefs),
                                                    seconds(20), "guest");
        engine->applyState(bigState(1, 1000, 2));
        QElapsedTimer timer;
        timer.start();
        // writesStarted counts up over the chain's lifetime, so subtracting the starting value
        // gives this burst's writes.
        const int writesBefore = engine->persistChain()->writesStarted();
        // The edit kind follows e % 4: add, toggle check, rename, set notes. The target is item e
        // * 7 % 400, so edit 61 toggles the check of item 27.
        for (int e = 0; e < 1000; ++e) {
            // The projection is taken again before every edit, so each edit works on the item as
            // it stands after the earlier ones.
            const auto items = engine->itemsFor("1");
            const auto& item = items[static_cast<std::size_t>(e * 7 % 400)];
            switch (e % 4) {
            case 0: engine->addItem("1", QStringLiteral("Burst %1").arg(e)); break;
            case 1: engine->setChecked("1", item, !item.checked()); break;
            case 2: engine->renameItem("1", item, QStringLiteral("Renamed %1").arg(e)); break;
            default: engine->setNotes("1", item, QStringLiteral("note %1").arg(e));
            }
            if (events)
                QCoreApplication::processEvents();
        }
        // The timer stops only after the last write has finished, so the time covers the edits and
        // the whole write chain.
        settle(*engine);
        // Nanoseconds / 1e9 gives seconds, the unit SetIterationTime expects under manual timing.
        state.SetIterationTime(static_cast<double>(timer.nsecsElapsed()) / 1e9);
        // Only the last iteration's write count survives into the counter.
        writes = engine->persistChain()->writesStarted() - writesBefore;
        // Once a mismatch is seen, the && short-circuit skips the costly comparison in later
        // iterations and equal stays false.
        equal = equal && storedEqualsFinal(*prefs, *engine);
        engine->dispose();
    }
    state.counters["writes"] = writes;
    if (!equal)
        state.SkipWithError("the stored state is not the final state");
}
BENCHMARK(BM_EditBurst)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// start() from a stored snapshot of 10 lists x 1,000 items, until the lists
// are loaded.
void BM_StartFromSnapshot(benchmark::State& state)
{
    auto prefs = openPrefs(QStringLiteral("start.sqlite"));
    // Encoded once before timing. Written under the guest key and awaited, so every engine created
    // in the loop starts from the same stored snapshot.
    const std::string text = bigState(10, 1000).toJsonText();
    QCoro::waitFor([](std::shared_ptr<Preferences> p, QString t) -> QCoro::Task<bool> {
        auto writing = p->setString(SharedPrefsCacheStore::keyFor("guest"), t);
        co_return co_await writing;
    }(prefs, QString::fromStdString(text)));
    for (auto _ : state) {
        auto engine = std::make_shared<OfflineSync>(nullptr, std::make_shared<SharedPrefsCacheStore>(prefs),
                                                    seconds(20), "guest");
        QCoro::waitFor(engine->start());
        // List "7" is one of the ten generated lists. A wrong count means start() did not load the
        // stored snapshot.
        if (!engine->isLoaded() || engine->lists().size() != 10 || engine->itemsFor("7").size() != 1000)
            state.SkipWithError("the snapshot was not loaded");
        // Settling and disposal are kept out of the measured start-up time.
        state.PauseTiming();
        settle(*engine);
        engine->dispose();
        state.ResumeTiming();
    }
    state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_StartFromSnapshot)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    // The benchmarks process Qt events and block on Qt futures, so the application object must
    // exist for the whole run.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    // Unknown command-line flags end the run with exit code 1 instead of being ignored.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
