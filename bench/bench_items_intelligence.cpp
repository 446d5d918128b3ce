// The add field's work per keystroke and per blank field, the check-off
// history derivation, and loading the catalog, on the shipped catalog.
// Run with --benchmark_repetitions=N to get medians.

#include "app/features/items/category_guess.h"
#include "app/features/items/purchase_likelihood.h"
#include "app/features/items/suggestions.h"
#include "assets/assets.h"

#include <benchmark/benchmark.h>

#include <QHash>

#include <random>

using namespace kg;
using namespace std::chrono;

namespace {

// A fixed "now" keeps the history timestamps and likelihoods identical from run to run.
const Instant kNow = sys_days(year(2024) / 6 / 1) + hours(12);

const Catalog& catalog()
{
    static const Catalog c = loadBundledCatalog();
    return c;
}

const CategoryGuesser& guesser()
{
    // Built once from the cached catalog, so the guesser's build cost is measured only in
    // BM_LoadCatalogAndGuesser.
    static const CategoryGuesser g(catalog());
    return g;
}

// A user's history of 1,000 names: most are catalog names, some the user's
// own spellings; each checked off 1 to 11 times, the latest in a section.
struct History {
    CheckOffCounts counts;
    CheckedPlaces places;
    CheckHistory times;
    QSet<QString> excluded;
    QStringList sections;
};

const History& history()
{
    static const History h = [] {
        History h;
        // The fixed seed makes the history identical between runs.
        std::mt19937 rng(42);
        const Catalog& c = catalog();
        const QStringList prefixes{"Organic ", "Big ", "Fresh ", "Value ", "Mum's "};
        // Steps through the catalog with a stride of 7, wrapping around, until there are 1,000
        // distinct keys; repeated keys are skipped, so i can pass 1,000.
        for (int i = 0; h.counts.size() < 1000; ++i) {
            const Suggestion& s = c[std::size_t(i * 7) % c.size()];
            QString name = s.name();
            // Every fourth name gets a prefix chosen by i%5; for example, i=3 gives "Value "
            // followed by the lowercased name.
            if (i % 4 == 3)
                name = prefixes[i % prefixes.size()] + name.toLower();
            const QString key = historyKeyOf(name);
            if (h.counts.contains(key))
                continue;
            const int n = 1 + int(rng() % 11);
            h.counts[key] = n;
            // The place records the name as written, a store id from "0" to "4", and the catalog
            // category.
            h.places[key] = CheckedPlace{name, QString::number(rng() % 5), s.category()};
            std::vector<Instant> times;
            // Check-offs are spaced 2 to 31 days apart, each shifted back by up to 47 hours, and
            // stored oldest first.
            const auto every = hours(24 * (2 + int(rng() % 30)));
            for (int k = n; k >= 1; --k)
                times.push_back(kNow - k * every - hours(int(rng() % 48)));
            h.times[key] = times;
            if (i % 20 == 0)
                h.excluded.insert(key);
        }
        // Thirty section names are taken from catalog categories with a stride of 61, so they can
        // repeat.
        for (int i = 0; i < 30; ++i)
            h.sections << c[std::size_t(i * 61) % c.size()].category();
        return h;
    }();
    return h;
}

const char* const kTyped[] = {"m", "mi", "mil", "milk", "chicken b", "organic ban", "toilet paper", "zzq"};

// One keystroke: the suggestion list (limit 100) and the guessed row.
void BM_Keystroke(benchmark::State& state)
{
    const History& h = history();
    const QString text = QString::fromLatin1(kTyped[state.range(0)]);
    state.SetLabel(kTyped[state.range(0)]);
    for (auto _ : state) {
        auto list = buildSuggestions(catalog(), h.counts, text, h.excluded, 100, h.places);
        auto guess = guesser().guess(text, h.counts, h.places, h.sections);
        benchmark::DoNotOptimize(list);
        benchmark::DoNotOptimize(guess);
    }
}
// DenseRange(0, 7) runs one instance for each kTyped entry, labelled with its text.
BENCHMARK(BM_Keystroke)->DenseRange(0, 7)->Unit(benchmark::kMicrosecond);

void BM_BuildSuggestions(benchmark::State& state)
{
    const History& h = history();
    const QString text = QString::fromLatin1(kTyped[state.range(0)]);
    state.SetLabel(kTyped[state.range(0)]);
    for (auto _ : state)
        benchmark::DoNotOptimize(buildSuggestions(catalog(), h.counts, text, h.excluded, 100, h.places));
}
BENCHMARK(BM_BuildSuggestions)->DenseRange(0, 7)->Unit(benchmark::kMicrosecond);

void BM_Guess(benchmark::State& state)
{
    const History& h = history();
    const QString text = QString::fromLatin1(kTyped[state.range(0)]);
    state.SetLabel(kTyped[state.range(0)]);
    for (auto _ : state)
        benchmark::DoNotOptimize(guesser().guess(text, h.counts, h.places, h.sections));
}
BENCHMARK(BM_Guess)->DenseRange(0, 7)->Unit(benchmark::kMicrosecond);

// The blank field: 1,000 names with 11 check-offs each.
void BM_LikelySuggestions(benchmark::State& state)
{
    const History& h = history();
    // Every history key gets 11 weekly check-offs, the latest a week before now, shifted by the
    // key's length in hours so that keys differ.
    CheckHistory full;
    for (const auto& [key, times] : h.times) {
        std::vector<Instant> eleven;
        for (int k = 11; k >= 1; --k)
            eleven.push_back(kNow - k * hours(24 * 7) + hours(int(key.size())));
        full[key] = eleven;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(likelySuggestions(catalog(), full, kNow, h.excluded, 100, h.places));
}
BENCHMARK(BM_LikelySuggestions)->Unit(benchmark::kMicrosecond);

// 10 lists of 1,000 items, 60% of them checked, 100 sections per list; the
// items and sections are handed out by value, as the engine's projections are.
struct Lists {
    std::vector<ShoppingList> lists;
    QHash<QString, std::vector<ListItem>> items;
    QHash<QString, std::vector<Section>> sections;
};

const Lists& lists()
{
    static const Lists l = [] {
        Lists l;
        std::mt19937 rng(7);
        const Catalog& c = catalog();
        for (int li = 0; li < 10; ++li) {
            const QString listId = QString::number(100 + li);
            l.lists.emplace_back(listId, "List " + listId, "owner", 1);
            std::vector<Section>& sections = l.sections[listId];
            for (int s = 0; s < 100; ++s)
                sections.emplace_back(QString::number(li * 1000 + s), "st" + QString::number(s % 5),
                                      "Section " + QString::number(s), 1, listId);
            std::vector<ListItem>& items = l.items[listId];
            for (int i = 0; i < 1000; ++i) {
                // About six in ten items are checked, with a time within the last year that is
                // passed twice; unchecked items have neither.
                const bool checked = rng() % 10 < 6;
                std::optional<Instant> at;
                if (checked)
                    at = kNow - hours(int(rng() % (24 * 365)));
                // Each name is a random catalog name, the store is "st0" to "st4" by i%5, and the
                // section is one of the list's 100 ids.
                items.emplace_back(QString::number(li * 100000 + i), listId, c[std::size_t(rng()) % c.size()].name(),
                                   std::nullopt, checked, 1, at, at, "st" + QString::number(i % 5),
                                   QString::number(li * 1000 + int(rng() % 100)));
            }
        }
        return l;
    }();
    return l;
}

void BM_CheckOffs(benchmark::State& state)
{
    const Lists& l = lists();
    // QHash::value returns copies, so the copying is part of the timing, as it is with the
    // engine's projections.
    const auto itemsFor = [&l](const QString& id) { return l.items.value(id); };
    const auto sectionsFor = [&l](const QString& id) { return l.sections.value(id); };
    for (auto _ : state)
        benchmark::DoNotOptimize(checkOffsOf(l.lists, itemsFor, sectionsFor, kNow));
}
BENCHMARK(BM_CheckOffs)->Unit(benchmark::kMicrosecond);

// The derivation alone, over items already at hand (no projection copies).
void BM_DeriveCheckOffs(benchmark::State& state)
{
    const Lists& l = lists();
    std::vector<const ListItem*> items;
    for (const auto& list : l.lists) {
        // The pointers stay valid because the static Lists is never changed, and every list id has
        // an entry since both were built together.
        for (const ListItem& item : *l.items.constFind(list.id()))
            items.push_back(&item);
    }
    const auto sectionsFor = [&l](const QString& id) { return l.sections.value(id); };
    for (auto _ : state)
        benchmark::DoNotOptimize(deriveCheckOffs(items, sectionsFor, kNow));
    state.counters["items"] = double(items.size());
}
BENCHMARK(BM_DeriveCheckOffs)->Unit(benchmark::kMicrosecond);

// What the list screen reads per rebuild: the three properties, each derived afresh.
void BM_CheckOffPropertiesAllThree(benchmark::State& state)
{
    const Lists& l = lists();
    const auto itemsFor = [&l](const QString& id) { return l.items.value(id); };
    const auto sectionsFor = [&l](const QString& id) { return l.sections.value(id); };
    for (auto _ : state) {
        // Each property is derived in full again; comparing with BM_CheckOffs shows the cost of
        // deriving three times.
        benchmark::DoNotOptimize(checkOffCountsOf(l.lists, itemsFor, sectionsFor, kNow));
        benchmark::DoNotOptimize(checkedPlacesOf(l.lists, itemsFor, sectionsFor, kNow));
        benchmark::DoNotOptimize(checkHistoryOf(l.lists, itemsFor, sectionsFor, kNow));
    }
}
BENCHMARK(BM_CheckOffPropertiesAllThree)->Unit(benchmark::kMicrosecond);

// Start-up: read the asset, parse it and build the guesser.
void BM_LoadCatalogAndGuesser(benchmark::State& state)
{
    for (auto _ : state) {
        // Each iteration includes the file read, the UTF-8 decoding, the parse and the guesser
        // build.
        Catalog c = parseSuggestions(QString::fromUtf8(readAsset(QStringLiteral("assets/suggestions.tsv"))));
        CategoryGuesser g(std::move(c));
        benchmark::DoNotOptimize(g);
    }
    state.counters["entries"] = double(catalog().size());
}
BENCHMARK(BM_LoadCatalogAndGuesser)->Unit(benchmark::kMillisecond);

void BM_ParseCatalog(benchmark::State& state)
{
    // The text is read and decoded once outside the loop, so only the parsing is timed.
    const QString text = QString::fromUtf8(readAsset(QStringLiteral("assets/suggestions.tsv")));
    for (auto _ : state)
        benchmark::DoNotOptimize(parseSuggestions(text));
}
BENCHMARK(BM_ParseCatalog)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
