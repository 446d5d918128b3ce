// What the client side of a sync costs: decoding a full change feed, a full
// pull over loopback HTTP, and one small write round trip.

#include "app/features/lists/list_repository.h"
#include "platform/http.h"
#include "platform/secure_storage.h"
#include "shared_core/api_client.h"
#include "shared_core/token_store.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

using namespace kg;

namespace {

// A full feed: `lists` lists of `itemsPerList` items, 10 stores and 40
// sections each.
std::string makeFeed(int lists, int itemsPerList)
{
    // Marks the feed as a complete snapshot with version 5000, and the removed list is left empty.
    Json feed = {{"version", 5000}, {"full", true}};
    Json ls = Json::array(), items = Json::array(), stores = Json::array(), sections = Json::array();
    for (int l = 0; l < lists; ++l) {
        // List l gets the id l+1, so the ids run 1 to lists, all as strings.
        const std::string listId = std::to_string(l + 1);
        ls.push_back({{"id", listId}, {"name", "List " + listId}, {"role", "owner"}, {"version", 3}});
        // Store ids are 100*(l+1)+s, so list 2 gets stores 200 to 209.
        for (int s = 0; s < 10; ++s)
            stores.push_back({{"id", std::to_string(100 * (l + 1) + s)}, {"name", "Store " + std::to_string(s)},
                              {"version", 1}, {"listId", listId}});
        // Section s belongs to store s%10, so each store has four sections; for example, section
        // 1013 of list 1 goes to store 103.
        for (int s = 0; s < 40; ++s)
            sections.push_back({{"id", std::to_string(1000 * (l + 1) + s)},
                                {"storeId", std::to_string(100 * (l + 1) + s % 10)},
                                {"name", "Section " + std::to_string(s)},
                                {"version", 1},
                                {"listId", listId}});
        // Every third item is checked and has a checkedAt, and every fourth has notes. Versions
        // cycle through 1 to 7, and item i goes to store i%10 and section i%40; item 5 of list 1
        // is 100005.
        for (int i = 0; i < itemsPerList; ++i) {
            const bool checked = i % 3 == 0;
            items.push_back({{"id", std::to_string(100000 * (l + 1) + i)},
                             {"listId", listId},
                             {"name", "Item number " + std::to_string(i)},
                             {"notes", i % 4 == 0 ? Json("two of them") : Json(nullptr)},
                             {"checked", checked},
                             {"version", i % 7 + 1},
                             {"checkedAt", checked ? Json("2024-05-01T09:30:00.123Z") : Json(nullptr)},
                             {"updatedAt", "2024-05-01T09:30:00.000Z"},
                             {"storeId", std::to_string(100 * (l + 1) + i % 10)},
                             {"sectionId", std::to_string(1000 * (l + 1) + i % 40)}});
        }
    }
    feed["lists"] = ls;
    feed["items"] = items;
    feed["stores"] = stores;
    feed["sections"] = sections;
    feed["removed"] = Json::array();
    return feed.dump();
}

const std::string& fullFeed()
{
    // Built on the first call and shared by the decoder benchmark and the server thread: 10,000
    // items, 100 stores and 400 sections.
    static const std::string text = makeFeed(10, 1000);
    return text;
}

// The answer to every request other than a sync, an item at version 3.
const std::string itemAnswer = R"({"id":"11","listId":"1","name":"Milk","notes":null,"checked":true,"version":3,)"
                               R"("checkedAt":"2024-05-01T09:30:00.000Z","updatedAt":"2024-05-01T09:30:00.000Z",)"
                               R"("storeId":null,"sectionId":null})";

// A minimal keep-alive HTTP/1.1 responder on its own thread: the change feed
// for /v1/sync, an item for anything else.
class LoopbackServer : public QObject {
public:
    // The object moves to its own thread before that thread starts, so listen() and the socket
    // handlers run there. The blocking call returns only after listen() has run, so port() is
    // valid when the constructor finishes.
    LoopbackServer()
    {
        moveToThread(&thread_);
        thread_.start();
        QMetaObject::invokeMethod(this, [this] { listen(); }, Qt::BlockingQueuedConnection);
    }
    ~LoopbackServer() override
    {
        // The QTcpServer is destroyed on the thread that owns it, and only then is that thread
        // stopped and joined.
        QMetaObject::invokeMethod(this, [this] { tcp_.reset(); }, Qt::BlockingQueuedConnection);
        thread_.quit();
        thread_.wait();
    }
    quint16 port() const { return port_; }

private:
    void listen()
    {
        tcp_ = std::make_unique<QTcpServer>();
        tcp_->listen(QHostAddress::LocalHost);
        port_ = tcp_->serverPort();
        connect(tcp_.get(), &QTcpServer::newConnection, tcp_.get(), [this] {
            while (QTcpSocket* s = tcp_->nextPendingConnection()) {
                // Each connection gets its own buffer, which keeps bytes not yet answered between
                // readyRead calls.
                auto buffer = std::make_shared<QByteArray>();
                connect(s, &QTcpSocket::readyRead, s, [s, buffer] {
                    *buffer += s->readAll();
                    // The loop answers every complete request in the buffer, so pipelined requests
                    // on one keep-alive connection each get a response.
                    for (;;) {
                        const qsizetype end = buffer->indexOf("\r\n\r\n");
                        if (end < 0)
                            return;
                        qsizetype length = 0;
                        // The header is lowercased so the match ignores case; 15 is the length of
                        // "content-length:", and a header of "Content-Length: 42" yields 42.
                        const QByteArray head = buffer->left(end).toLower();
                        const qsizetype cl = head.indexOf("content-length:");
                        if (cl >= 0)
                            length = head.mid(cl + 15, head.indexOf("\r\n", cl) - cl - 15).trimmed().toLongLong();
                        // Waits until the whole body has arrived; end+4 steps over the blank line.
                        if (buffer->size() < end + 4 + length)
                            return;
                        const bool sync = head.startsWith("get ") && head.contains("/v1/sync");
                        // The request is dropped from the buffer before the reply is sent, and its
                        // body is never read.
                        buffer->remove(0, end + 4 + length);
                        const std::string& body = sync ? fullFeed() : itemAnswer;
                        // The reply states its Content-Length, so the client can reuse the
                        // connection.
                        s->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                                 + QByteArray::number(qsizetype(body.size())) + "\r\n\r\n");
                        s->write(body.data(), qint64(body.size()));
                    }
                });
                connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
    }

    QThread thread_;
    std::unique_ptr<QTcpServer> tcp_;
    quint16 port_ = 0;
};

std::shared_ptr<ListRepository> repositoryFor(const LoopbackServer& server)
{
    // The token is written into in-memory storage ahead of time, so every request carries a bearer
    // token; waitFor runs the write to completion.
    auto tokens = std::make_shared<SecureTokenStore>(QStringLiteral("grocerly.auth_token"), SecureStorage::inMemory());
    QCoro::waitFor(tokens->write(QStringLiteral("bench-token")));
    auto api = std::make_shared<ApiClient>(QStringLiteral("http://127.0.0.1:%1/api").arg(server.port()),
                                           std::make_shared<QNetworkHttpClient>(), tokens);
    return std::make_shared<ListRepository>(api);
}

// The CPU part of a full pull on the UI thread: the streamed decoding.
void BM_DecodeFullFeed(benchmark::State& state)
{
    const std::string& text = fullFeed();
    // Only the decoding is timed, with no network involved, and DoNotOptimize keeps the result
    // from being discarded.
    for (auto _ : state) {
        const SyncChanges changes = SyncChanges::fromJsonText(text);
        benchmark::DoNotOptimize(changes.items.data());
    }
    state.counters["bytes"] = double(text.size());
}
BENCHMARK(BM_DecodeFullFeed)->Unit(benchmark::kMillisecond);

// fetchChanges(none) end to end over loopback HTTP.
void BM_FetchFullFeed(benchmark::State& state)
{
    // The server and repository are built before the timed loop, so only the requests are
    // measured.
    LoopbackServer server;
    auto repo = repositoryFor(server);
    std::size_t items = 0;
    for (auto _ : state) {
        // The server ignores the query and always sends the full feed, so every iteration decodes
        // 10,000 items.
        const SyncChanges changes = QCoro::waitFor(repo->fetchChanges(std::nullopt));
        items = changes.items.size();
    }
    state.counters["items"] = double(items);
}
// Real time is used because the work is spread across the server thread and event-loop waits,
// which the main thread's CPU time would undercount.
BENCHMARK(BM_FetchFullFeed)->Unit(benchmark::kMillisecond)->UseRealTime();

// One small write (check an item off) and its decoded answer, as the push
// sends them one after another.
void BM_UpdateItemRoundTrip(benchmark::State& state)
{
    LoopbackServer server;
    auto repo = repositoryFor(server);
    // waitFor needs a default-constructible result.
    auto checkOff = [](std::shared_ptr<ListRepository> r) -> QCoro::Task<std::int64_t> {
        // The server ignores the request body and always answers with itemAnswer, so the version
        // is 3 in every iteration.
        const ListItem item = co_await r->updateItem(QStringLiteral("1"), QStringLiteral("11"), true, std::nullopt,
                                                     std::nullopt, std::nullopt, 2);
        co_return item.version();
    };
    for (auto _ : state)
        benchmark::DoNotOptimize(QCoro::waitFor(checkOff(repo)));
}
BENCHMARK(BM_UpdateItemRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    // waitFor's event loop and the network client both need a QCoreApplication to exist before any
    // benchmark runs.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
