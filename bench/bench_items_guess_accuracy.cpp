// How well the guesser places names it has not seen: every catalog entry is
// left out in turn and guessed from the rest (no history, no sections).
// A figure to watch when the catalog changes, not a speed test.
// KG_LOO_VERBOSE=1 prints every miss.

#include "app/features/items/category_guess.h"
#include "app/features/items/suggestions.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

using namespace kg;

namespace {

void BM_LeaveOneOutAccuracy(benchmark::State& state)
{
    const Catalog catalog = loadBundledCatalog();
    const bool verbose = std::getenv("KG_LOO_VERBOSE") != nullptr;
    int right = 0;
    int none = 0;
    int wrong = 0;
    for (auto _ : state) {
        right = none = wrong = 0;
        for (std::size_t i = 0; i < catalog.size(); ++i) {
            Catalog rest;
            rest.reserve(catalog.size() - 1);
            for (std::size_t j = 0; j < catalog.size(); ++j) {
                if (j != i)
                    rest.push_back(catalog[j]);
            }
            const CategoryGuesser g(std::move(rest));
            const auto guess = g.guess(catalog[i].name(), {}, {}, {});
            if (!guess) {
                ++none;
                if (verbose)
                    std::fprintf(stderr, "none  %s [%s]\n", qPrintable(catalog[i].name()),
                                 qPrintable(catalog[i].category()));
            } else if (guess->compare(catalog[i].category(), Qt::CaseInsensitive) == 0) {
                ++right;
            } else {
                ++wrong;
                if (verbose)
                    std::fprintf(stderr, "wrong %s [%s] -> %s\n", qPrintable(catalog[i].name()),
                                 qPrintable(catalog[i].category()), qPrintable(*guess));
            }
        }
    }
    const double n = double(catalog.size());
    state.counters["entries"] = n;
    state.counters["correct_pct"] = 100.0 * right / n;
    state.counters["none_pct"] = 100.0 * none / n;
    state.counters["wrong_pct"] = 100.0 * wrong / n;
    state.counters["correct_of_answered_pct"] = right + wrong > 0 ? 100.0 * right / (right + wrong) : 0.0;
}
BENCHMARK(BM_LeaveOneOutAccuracy)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
