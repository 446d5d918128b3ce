// Throughput of the reference server over loopback HTTP: item updates on
// one keep-alive connection, eight clients pushing at once, and a full
// change feed of 10 lists with 1,000 items each.

#include "server/test_server.h"

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;
using kg::server::TestServer;

// CPU time of the whole process (server and client threads), in
// microseconds: on a busy machine the wall-clock rates say little, this
// says what each operation costs.
double processCpuMicros()
{
    // Covers the whole process. Seconds and microseconds are summed separately: 2 s user + 1 s
    // system with 500,000 + 250,000 µs gives 3,750,000 µs.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6
        + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// A fresh database folder that is removed afterwards.
class TempFolder {
public:
    TempFolder()
    {
        // mkdtemp replaces the trailing XXXXXX in place, which is why the pattern is a mutable
        // string whose buffer is passed.
        std::string pattern = (std::filesystem::temp_directory_path() / "kg-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    ~TempFolder()
    {
        // Removal errors are ignored, so the destructor never throws.
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    std::string file(const std::string &name) const { return (m_path / name).string(); }

private:
    std::filesystem::path m_path;
};

// Members are built in declaration order, so the folder exists before the server starts on a
// database inside it. They are destroyed in reverse order, so the server is gone before the folder
// is removed.
struct Env {
    TempFolder folder;
    TestServer server;

    Env() { server.start(folder.file("bench.sqlite")); }

    std::unique_ptr<httplib::Client> client() const
    {
        // Connects to the local server's port. Keep-alive lets repeated requests reuse one
        // connection, no-delay sends small requests at once, and reads wait up to 60 s.
        auto c = std::make_unique<httplib::Client>("127.0.0.1", server.port());
        c->set_keep_alive(true);
        c->set_tcp_nodelay(true);
        c->set_read_timeout(60, 0);
        return c;
    }

    // Prefixes "/api" to the path. Any method other than POST or PATCH is sent as a GET with no
    // body. A missing answer or an unexpected status throws with the response body, and an empty
    // body yields a null json.
    static json call(httplib::Client &c, const std::string &method, const std::string &path,
                     const json &body, const std::string &token, int expected)
    {
        httplib::Headers headers;
        // An empty token sends no Authorization header, as the sign-up call needs.
        if (!token.empty())
            headers.emplace("Authorization", "Bearer " + token);
        httplib::Result r{nullptr, httplib::Error::Unknown};
        if (method == "POST")
            r = c.Post("/api" + path, headers, body.dump(), "application/json");
        else if (method == "PATCH")
            r = c.Patch("/api" + path, headers, body.dump(), "application/json");
        else
            r = c.Get("/api" + path, headers);
        if (!r || r->status != expected)
            throw std::runtime_error(method + " " + path + " failed: " + (r ? r->body : "no answer"));
        return r->body.empty() ? json() : json::parse(r->body);
    }

    std::string signUp(httplib::Client &c, const std::string &email) const
    {
        // Registration must answer 201, and the token is taken from its body.
        return call(c, "POST", "/v1/auth/register", {{"email", email}, {"password", "password1"}}, {}, 201)
            .at("token")
            .get<std::string>();
    }
};

void BM_ItemUpdatesOneConnection(benchmark::State &state)
{
    Env env;
    auto c = env.client();
    const std::string token = env.signUp(*c, "bench@example.org");
    const std::string list = Env::call(*c, "POST", "/v1/lists", {{"name", "Bench"}}, token, 201).at("id");
    const std::string item =
        Env::call(*c, "POST", "/v1/lists/" + list + "/items", {{"name", "Milk"}}, token, 201).at("id");
    // The path and headers are built once, so the timed loop only formats the body and sends it.
    const std::string path = "/api/v1/lists/" + list + "/items/" + item;
    const httplib::Headers headers{{"Authorization", "Bearer " + token}};

    // The item starts at version 1. Each request carries the current count, which rises by one
    // after each successful update.
    std::int64_t version = 1;
    bool checked = false;
    const double cpuBefore = processCpuMicros();
    for (auto _ : state) {
        // Toggling checked makes every request change the item.
        checked = !checked;
        const std::string body = json{{"checked", checked}, {"version", version}}.dump();
        auto r = c->Patch(path, headers, body, "application/json");
        if (!r || r->status != 200) {
            state.SkipWithError("an update failed");
            break;
        }
        ++version;
    }
    // kIsRate divides the iteration count by the elapsed time, giving updates per second.
    state.counters["updates/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
    // Covers both server and client threads across all iterations, divided per update.
    state.counters["cpu_us/update"] = (processCpuMicros() - cpuBefore) / static_cast<double>(state.iterations());
}
// Wall-clock time is used because the server's work runs on threads other than the benchmark's
// own.
BENCHMARK(BM_ItemUpdatesOneConnection)->UseRealTime()->MinTime(2.0)->Repetitions(5)->ReportAggregatesOnly(true);

// Eight clients (eight users on one shared list), each pushing 1,000
// updates of its own ten items over its own connection.
void BM_EightClientsPushing(benchmark::State &state)
{
    constexpr int clients = 8;
    constexpr int updatesEach = 1000;
    constexpr int itemsEach = 10;
    Env env;
    auto setup = env.client();
    std::vector<std::string> tokens;
    for (int i = 0; i < clients; ++i)
        tokens.push_back(env.signUp(*setup, "user" + std::to_string(i) + "@example.org"));
    const std::string list = Env::call(*setup, "POST", "/v1/lists", {{"name", "Shared"}}, tokens[0], 201).at("id");
    // The first user creates the list and adds the other seven as members, so all eight work on
    // one list.
    for (int i = 1; i < clients; ++i)
        Env::call(*setup, "POST", "/v1/lists/" + list + "/members",
                  {{"email", "user" + std::to_string(i) + "@example.org"}}, tokens[0], 201);
    std::vector<std::vector<std::string>> items(clients);
    // Each user creates its own ten items, so no two clients ever update the same item.
    for (int i = 0; i < clients; ++i) {
        for (int k = 0; k < itemsEach; ++k) {
            items[i].push_back(Env::call(*setup, "POST", "/v1/lists/" + list + "/items",
                                         {{"name", "Item " + std::to_string(i) + "-" + std::to_string(k)}},
                                         tokens[i], 201)
                                   .at("id"));
        }
    }

    // One version per item, starting at 1. Each thread writes only its own row, so the vector
    // needs no lock.
    std::vector<std::vector<std::int64_t>> versions(clients, std::vector<std::int64_t>(itemsEach, 1));
    std::int64_t pushed = 0;
    // The atomic counter is shared by all threads. Only the thread that moves it from 0 writes
    // firstError, and it does so under the mutex.
    std::atomic<int> errors{0};
    std::mutex firstErrorMutex;
    std::string firstError;
    const double cpuBefore = processCpuMicros();
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (int i = 0; i < clients; ++i) {
            // Each thread opens its own connection inside the timed part and cycles over its ten
            // items, so update 23 goes to item 3.
            threads.emplace_back([&, i] {
                auto c = env.client();
                const httplib::Headers headers{{"Authorization", "Bearer " + tokens[i]}};
                for (int n = 0; n < updatesEach; ++n) {
                    const int k = n % itemsEach;
                    const std::string body =
                        json{{"name", "Update " + std::to_string(i) + "-" + std::to_string(n)},
                             {"version", versions[i][k]}}
                            .dump();
                    auto r = c->Patch("/api/v1/lists/" + list + "/items/" + items[i][k], headers, body,
                                      "application/json");
                    if (!r || r->status != 200) {
                        if (errors++ == 0) {
                            std::lock_guard lock(firstErrorMutex);
                            firstError = r ? std::to_string(r->status) + " " + r->body
                                           : "no answer: " + httplib::to_string(r.error());
                        }
                        // A failing thread stops its own pushes; the others run to completion
                        // before join.
                        return;
                    }
                    ++versions[i][k];
                }
            });
        }
        for (auto &t : threads)
            t.join();
        // Counts every planned update; after the first round with a failure, the loop stops and
        // the error is reported.
        pushed += clients * updatesEach;
        if (errors)
            break;
    }
    if (errors) {
        state.SkipWithError(("some updates failed, the first with " + firstError).c_str());
        return;
    }
    // No update may be lost: every item went up by exactly one per update.
    const json all = Env::call(*setup, "GET", "/v1/lists/" + list + "/items", json(), tokens[0], 200);
    // Each successful update raises an item's version by one from 1, so the sum of version - 1
    // must equal pushed. For 3 iterations that is 3 x 8 x 1,000 = 24,000.
    std::int64_t steps = 0;
    for (const json &item : all)
        steps += item.at("version").get<std::int64_t>() - 1;
    if (steps != pushed) {
        state.SkipWithError("updates were lost");
        return;
    }
    state.counters["cpu_us/update"] = (processCpuMicros() - cpuBefore) / static_cast<double>(pushed);
    state.counters["updates/s"] = benchmark::Counter(static_cast<double>(pushed), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EightClientsPushing)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5)->ReportAggregatesOnly(true);

// One account with 10 lists of 1,000 items, 10 stores and 30 sections
// each; the items are placed and some have notes or are checked.
struct BigAccount {
    Env env;
    std::string token;

    // Signs up once over HTTP for a token, then builds all rows through the server's service
    // object directly.
    BigAccount()
    {
        auto c = env.client();
        token = env.signUp(*c, "big@example.org");
        kg::server::Service &service = env.server.service();
        const std::int64_t user = service.authenticate(token);
        for (int l = 0; l < 10; ++l) {
            const auto list = service.createList(user, "List " + std::to_string(l)).list.id;
            // 10 stores x 3 sections gives 30 places per list, and item i takes place i % 30.
            std::vector<std::pair<std::int64_t, std::int64_t>> places;
            for (int s = 0; s < 10; ++s) {
                const auto store = service.addStore(user, list, "Store " + std::to_string(s), std::nullopt).row.id;
                for (int x = 0; x < 3; ++x) {
                    places.emplace_back(
                        store,
                        service.addSection(user, list, store, "Section " + std::to_string(x), std::nullopt).row.id);
                }
            }
            for (int i = 0; i < 1000; ++i) {
                const auto item = service.addItem(user, list, "Item number " + std::to_string(i),
                                                  "local-" + std::to_string(l) + "-" + std::to_string(i))
                                      .row;
                kg::server::ItemChanges changes;
                const auto &place = places[static_cast<std::size_t>(i) % places.size()];
                changes.placement = kg::server::ItemChanges::Placement{place.first, place.second};
                if (i % 3 == 0)
                    changes.notes = "Some notes for item " + std::to_string(i);
                if (i % 4 == 0)
                    changes.checked = true;
                // One update per item sets its placement, notes on every third item and checked on
                // every fourth, using the version addItem returned.
                service.updateItem(user, list, item.id, changes, item.version);
            }
        }
    }
};

// A function-local static, so both sync benchmarks share one account that is built on first use
// and kept until exit.
BigAccount &bigAccount()
{
    static BigAccount account;
    return account;
}

void BM_FullSync10Lists1000Items(benchmark::State &state)
{
    BigAccount &account = bigAccount();
    auto c = account.env.client();
    const httplib::Headers headers{{"Authorization", "Bearer " + account.token}};
    std::size_t bytes = 0;
    const double cpuBefore = processCpuMicros();
    for (auto _ : state) {
        auto r = c->Get("/api/v1/sync", headers);
        if (!r || r->status != 200) {
            state.SkipWithError("the sync failed");
            break;
        }
        bytes = r->body.size();
        benchmark::DoNotOptimize(r->body.data());
    }
    // Process CPU microseconds / 1000 gives milliseconds, averaged over the iterations.
    state.counters["cpu_ms/sync"] = (processCpuMicros() - cpuBefore) / 1000.0 / static_cast<double>(state.iterations());
    state.counters["bytes"] = static_cast<double>(bytes);
    // Check once that the answer really holds all of it.
    const json feed = json::parse(c->Get("/api/v1/sync", headers)->body);
    if (feed.at("items").size() != 10000 || feed.at("lists").size() != 10 || feed.at("sections").size() != 300)
        state.SkipWithError("the answer is incomplete");
}
BENCHMARK(BM_FullSync10Lists1000Items)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(5)->ReportAggregatesOnly(true);

// What a client that is up to date pays for each poll of the same account.
void BM_IncrementalSyncNothingNew(benchmark::State &state)
{
    BigAccount &account = bigAccount();
    auto c = account.env.client();
    const httplib::Headers headers{{"Authorization", "Bearer " + account.token}};
    // A full sync supplies the current version, and nothing changes afterwards, so every poll with
    // it should return no items.
    const json full = json::parse(c->Get("/api/v1/sync", headers)->body);
    const std::string path = "/api/v1/sync?version=" + std::to_string(full.at("version").get<std::int64_t>());
    for (auto _ : state) {
        auto r = c->Get(path, headers);
        if (!r || r->status != 200) {
            state.SkipWithError("the sync failed");
            break;
        }
    }
    // An extra request after timing confirms that the polled answer held no items.
    if (!json::parse(c->Get(path, headers)->body).at("items").empty())
        state.SkipWithError("the answer was not empty");
}
BENCHMARK(BM_IncrementalSyncNothingNew)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0)->Repetitions(5)->ReportAggregatesOnly(true);

} // namespace

BENCHMARK_MAIN();
