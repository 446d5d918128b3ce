// Folding a burst of edits of many items into the outbox.

#include "app/features/offline/outbox.h"

#include <benchmark/benchmark.h>

using namespace kg;

namespace {

// Each item is edited edits / itemCount times, and the edit kind changes with each pass over all
// ids. With 1,000 edits over 100 items, edits 0..99 set checked, 100..199 rename, 200..299 set
// notes, and 300..399 set checked with a placement.
void BM_FoldEdits(benchmark::State& state)
{
    const int edits = static_cast<int>(state.range(0));
    const int itemCount = static_cast<int>(state.range(1));
    auto clock = systemClock();
    std::vector<QString> ids;
    for (int i = 0; i < itemCount; ++i)
        ids.push_back(QString::number(5000 + i));
    const QString listId = QStringLiteral("12");
    for (auto _ : state) {
        Outbox box(clock);
        for (int e = 0; e < edits; ++e) {
            const QString& id = ids[static_cast<std::size_t>(e % itemCount)];
            switch (e / itemCount % 4) {
            case 0: box.updateItem(id, listId, 3, true); break;
            case 1: box.updateItem(id, listId, 3, std::nullopt, QStringLiteral("Renamed")); break;
            case 2: box.updateItem(id, listId, 3, std::nullopt, std::nullopt, QStringLiteral("notes")); break;
            default:
                box.updateItem(id, listId, 3, false, std::nullopt, std::nullopt,
                               ItemPlacement(QStringLiteral("7"), QStringLiteral("8")));
            }
        }
        // Every edit of one item must fold into a single queued operation, so exactly one pending
        // entry per item is expected.
        if (box.pendingCount() != itemCount)
            state.SkipWithError("edits did not fold");
        benchmark::DoNotOptimize(box.queue().data());
    }
}
BENCHMARK(BM_FoldEdits)->Args({1000, 100})->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
