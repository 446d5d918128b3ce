// Preferences store: a burst of writes until the last one completes, and the
// time one write call takes on the calling (UI) thread.

#include "platform/preferences.h"

#include <QCoreApplication>
#include <QCoroFuture>
#include <QCoroTask>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Wraps the future in a coroutine so QCoro::waitFor can block on it, then returns the write's
// success flag.
bool await(QFuture<bool> future)
{
    auto task = [](QFuture<bool> f) -> QCoro::Task<bool> { co_return co_await f; };
    return QCoro::waitFor(task(std::move(future)));
}

std::shared_ptr<kg::Preferences> openIn(const QTemporaryDir& dir)
{
    return QCoro::waitFor(kg::Preferences::open(dir.filePath("bench.sqlite")));
}

// 16 characters repeated 64 times gives a 1,024-character value.
const QString kilobyte = QString("0123456789abcdef").repeated(64);

// 1,000 writes of 1 KB issued back to back; time until the last completes.
void BM_BurstOf1000Writes(benchmark::State& state)
{
    // A fresh directory and database for each benchmark run. Both are removed when the function
    // returns.
    QTemporaryDir dir;
    auto prefs = openIn(dir);
    int round = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        QFuture<bool> last;
        // Each round rewrites the same 1,000 keys with values ending in the round number, so every
        // write changes the stored text. Only the last future is kept and awaited.
        for (int i = 0; i < 1000; ++i)
            last = prefs->setString("key." + QString::number(i), kilobyte + QString::number(round));
        const bool ok = await(last);
        const auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        if (!ok)
            state.SkipWithError("a write failed");
        state.SetIterationTime(elapsed);
        ++round;
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_BurstOf1000Writes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(5)
    ->ReportAggregatesOnly(true);

// What one write call costs the calling thread (the worker does the rest).
void BM_WriteCallOnUiThread(benchmark::State& state)
{
    QTemporaryDir dir;
    auto prefs = openIn(dir);
    std::vector<double> micros;
    // Reserved up front so that growing the vector does not add to the measured call times.
    micros.reserve(1'000'000);
    for (auto _ : state) {
        QFuture<bool> last;
        for (int i = 0; i < 1000; ++i) {
            // Times only the setString call on this thread; the rest of the write is done by the
            // worker.
            const auto start = Clock::now();
            last = prefs->setString("key." + QString::number(i), kilobyte);
            micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
        state.PauseTiming();
        // Waiting for the writes to finish is kept out of the timing.
        await(last);
        state.ResumeTiming();
    }
    std::sort(micros.begin(), micros.end());
    // Percentiles are read by index into the sorted samples. With 20 iterations (20,000 samples)
    // the median is element 10,000 and p99 is element 19,800.
    state.counters["call_median_us"] = micros[micros.size() / 2];
    state.counters["call_p99_us"] = micros[micros.size() * 99 / 100];
    state.counters["call_max_us"] = micros.back();
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_WriteCallOnUiThread)->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
