// Decoding and encoding a large list of items as JSON text.

#include "app/features/lists/models.h"

#include <benchmark/benchmark.h>

#include <vector>

using namespace kg;
using namespace std::chrono;

namespace {

std::vector<ListItem> makeItems(int n)
{
    // A fixed base instant makes the encoded text identical from run to run.
    const Instant t0 = Instant(sys_days(year(2024) / 5 / 1)) + hours(9);
    std::vector<ListItem> items;
    items.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        // Every third item is checked, with a check time of t0 + i * 1001 µs (item 3 gets t0 +
        // 3003 µs), so the timestamps carry sub-second parts.
        const bool checked = i % 3 == 0;
        // Every fourth item has notes, the fifth argument cycles 1..7, and the last two ids cycle
        // through 100 and 1,000 values.
        items.emplace_back(QString::number(1000 + i), QStringLiteral("12"), QStringLiteral("Item number %1").arg(i),
                           i % 4 == 0 ? std::optional<QString>(QStringLiteral("two of them")) : std::nullopt, checked,
                           i % 7 + 1, checked ? std::optional<Instant>(t0 + microseconds(i * 1001)) : std::nullopt,
                           t0 + seconds(i), QString::number(i % 100), QString::number(i % 1000));
    }
    return items;
}

// Writes all items as one JSON array with the streaming writer. Its output is the input of both
// decoding benchmarks.
std::string encode(const std::vector<ListItem>& items)
{
    std::string text;
    JsonWriter w(text);
    w.beginArray();
    for (const auto& item : items)
        item.writeJson(w);
    w.endArray();
    return text;
}

// The streamed form, as cache snapshots use it.
void BM_DecodeItems(benchmark::State& state)
{
    // The text is built once outside the timed loop, so only decoding is measured.
    const std::string text = encode(makeItems(static_cast<int>(state.range(0))));
    for (auto _ : state) {
        JsonReader r(text);
        std::vector<ListItem> items;
        items.reserve(static_cast<std::size_t>(state.range(0)));
        // Reads the array one element at a time and builds each item straight from the stream,
        // with no intermediate document.
        r.beginArray("items");
        while (r.nextElement())
            items.push_back(ListItem::readJson(r));
        r.finish();
        benchmark::DoNotOptimize(items.data());
    }
    // Reports the size of the decoded text, so time per byte can be derived.
    state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_DecodeItems)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_EncodeItems(benchmark::State& state)
{
    const auto items = makeItems(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::string text = encode(items);
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_EncodeItems)->Arg(10000)->Unit(benchmark::kMillisecond);

// Through a JSON document (the form used for server answers).
void BM_DecodeItemsViaDocument(benchmark::State& state)
{
    const std::string text = encode(makeItems(static_cast<int>(state.range(0))));
    for (auto _ : state) {
        // Parses the whole text into a document tree first, then converts each element. The
        // benchmark is timed against the streamed form above.
        const Json array = Json::parse(text);
        std::vector<ListItem> items;
        items.reserve(array.size());
        for (const auto& j : array)
            items.push_back(ListItem::fromJson(j));
        benchmark::DoNotOptimize(items.data());
    }
}
BENCHMARK(BM_DecodeItemsViaDocument)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_EncodeItemsViaDocument(benchmark::State& state)
{
    const auto items = makeItems(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // Builds a full document from every item's JSON before dumping it to text.
        Json array = Json::array();
        for (const auto& item : items)
            array.push_back(item.toJson());
        std::string text = array.dump();
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_EncodeItemsViaDocument)->Arg(10000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
