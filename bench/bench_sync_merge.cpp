// The UI-thread share of a pull: merging a decoded change feed into the
// server rows. A full feed of 10 lists x 1,000 items (10 stores and 40
// sections each) replaces everything; a small incremental feed merges into
// that state.

#include "app/features/lists/list_repository.h"
#include "app/features/offline/cache_store.h"
#include "app/features/offline/offline_sync.h"
#include "platform/preferences.h"

#include <QCoreApplication>
#include <benchmark/benchmark.h>

using namespace kg;
using namespace std::chrono;

namespace {

const Instant kT0 = Instant(sys_days(year(2024) / 5 / 1)) + hours(9);

// As the server sends it: grouped by list, not in display order (every
// third item checked, ids interleaved).
SyncChanges fullFeed(int lists, int perList)
{
    SyncChanges c;
    c.version = 5000;
    c.full = true;
    for (int l = 0; l < lists; ++l) {
        const QString listId = QString::number(l + 1);
        c.lists.emplace_back(listId, QStringLiteral("List %1").arg(l + 1), QStringLiteral("owner"), 3);
        for (int s = 0; s < 10; ++s)
            c.stores.emplace_back(QString::number(100 * (l + 1) + (9 - s)), QStringLiteral("Store %1").arg(s), 1,
                                  listId);
        for (int s = 0; s < 40; ++s)
            c.sections.emplace_back(QString::number(1000 * (l + 1) + s), QString::number(100 * (l + 1) + s % 10),
                                    QStringLiteral("Section %1").arg(s), 1, listId);
        for (int i = 0; i < perList; ++i) {
            const bool checked = i % 3 == 0;
            c.items.emplace_back(QString::number(100000 * (l + 1) + (i * 7919) % perList), listId,
                                 QStringLiteral("Item number %1").arg(i),
                                 i % 4 == 0 ? std::optional<QString>(QStringLiteral("two of them")) : std::nullopt,
                                 checked, i % 7 + 1, checked ? std::optional<Instant>(kT0) : std::nullopt, kT0,
                                 QString::number(100 * (l + 1) + i % 10), QString::number(1000 * (l + 1) + i % 40));
        }
    }
    return c;
}

std::shared_ptr<OfflineSync> emptyEngine()
{
    auto engine = std::make_shared<OfflineSync>(nullptr, std::make_shared<SharedPrefsCacheStore>(Preferences::inMemory()),
                                                seconds(20), QStringLiteral("u1"));
    return engine;
}

void BM_MergeFullFeed(benchmark::State& state)
{
    const SyncChanges feed = fullFeed(10, 1000);
    auto engine = emptyEngine();
    for (auto _ : state) {
        state.PauseTiming();
        engine->applyState(CacheSnapshot{}); // a full answer starts from nothing
        state.ResumeTiming();
        engine->merge(feed);
    }
    if (engine->itemsByList().size() != 10 || engine->itemsByList().rowsOf("1").size() != 1000)
        state.SkipWithError("merge lost rows");
    state.counters["items"] = double(feed.items.size());
}
BENCHMARK(BM_MergeFullFeed)->Unit(benchmark::kMillisecond);

// The common case: a few changed items arrive for a loaded account.
void BM_MergeIncremental(benchmark::State& state)
{
    const SyncChanges feed = fullFeed(10, 1000);
    SyncChanges small;
    small.version = 5001;
    for (int i = 0; i < 10; ++i)
        small.items.push_back(feed.items[std::size_t(i * 997)]);
    small.removed.push_back(RemovedEntity{QStringLiteral("item"), feed.items[5].id(), feed.items[5].listId()});
    auto engine = emptyEngine();
    engine->merge(feed);
    for (auto _ : state)
        engine->merge(small);
}
BENCHMARK(BM_MergeIncremental)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
