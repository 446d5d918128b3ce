// Pushing a long outbox: 1,000 queued operations sent one after another to a
// loopback server that answers at once, each answer merged into the server
// rows and the state persisted (snapshot writes to a real preferences file,
// coalesced by the write chain). The time includes the last write landing.

#include "app/features/lists/list_repository.h"
#include "app/features/offline/cache_store.h"
#include "app/features/offline/offline_sync.h"
#include "platform/http.h"
#include "platform/preferences.h"
#include "platform/secure_storage.h"
#include "shared_core/api_client.h"
#include "shared_core/token_store.h"

#include <QCoreApplication>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <benchmark/benchmark.h>
#include <qcoro/qcorotask.h>

#include <memory>

using namespace kg;
using namespace std::chrono;

namespace {

// A fixed instant used as every seeded record's timestamp, so each run starts from identical data.
const Instant kT0 = Instant(sys_days(year(2024) / 5 / 1)) + hours(9);
// Serves as the item count, the check-off count and the reported "ops" counter; addsAndDeletes
// queues kItems / 2 adds plus kItems / 2 deletes, so it also queues kItems operations.
constexpr int kItems = 1000;

// A keep-alive HTTP/1.1 responder on its own thread. PATCH of an item answers
// the item checked at version 2, POST of an item a new item, DELETE nothing,
// the change feed an empty incremental answer.
class LoopbackServer : public QObject {
public:
    // The object moves to thread_ before the thread starts, so listen() and every socket slot run
    // there. The blocking invoke returns only after listen() has run, which makes port() valid as
    // soon as the constructor returns.
    LoopbackServer()
    {
        moveToThread(&thread_);
        thread_.start();
        QMetaObject::invokeMethod(this, [this] { listen(); }, Qt::BlockingQueuedConnection);
    }
    // The QTcpServer is destroyed on the thread that created it, and only then is the thread
    // stopped and joined.
    ~LoopbackServer() override
    {
        QMetaObject::invokeMethod(this, [this] { tcp_.reset(); }, Qt::BlockingQueuedConnection);
        thread_.quit();
        thread_.wait();
    }
    quint16 port() const { return port_; }

private:
    // Routes on the target first, so a sync request gets the empty feed whatever its method.
    // Splitting "/api/v1/lists/1/items/10003" on '/' gives "", "api", "v1", "lists", "1", "items",
    // "10003", so index 4 is the list and index 6 the item. A POST has no item segment and gets a
    // fresh id (900001, 900002, ...). The counter is static, so it keeps rising across iterations
    // and both benchmarks, and only the server thread touches it.
    static QByteArray answer(const QByteArray& method, const QByteArray& target, int* status)
    {
        *status = 200;
        if (target.startsWith("/api/v1/sync"))
            return R"({"version":9,"full":false,"lists":[],"items":[],"stores":[],"sections":[],"removed":[]})";
        if (method == "DELETE") {
            *status = 204;
            return {};
        }
        // /api/v1/lists/{list}/items[/{item}]
        const QList<QByteArray> parts = target.split('?').front().split('/');
        const QByteArray listId = parts.value(4);
        static int created = 0;
        const QByteArray itemId = method == "POST" ? QByteArray::number(900000 + ++created) : parts.value(6);
        return R"({"id":")" + itemId + R"(","listId":")" + listId
               + R"(","name":"Item","notes":null,"checked":true,"version":2,"checkedAt":"2024-05-01T09:00:00.000Z",)"
                 R"("updatedAt":"2024-05-01T09:00:00.000Z","storeId":"1001","sectionId":"100011"})";
    }

    void listen()
    {
        tcp_ = std::make_unique<QTcpServer>();
        tcp_->listen(QHostAddress::LocalHost);
        port_ = tcp_->serverPort();
        // The receiver is tcp_, so this handler runs on the server thread and goes away with the
        // server.
        connect(tcp_.get(), &QTcpServer::newConnection, tcp_.get(), [this] {
            while (QTcpSocket* s = tcp_->nextPendingConnection()) {
                // One buffer per connection, shared with its readyRead handler, because keep-alive
                // carries many requests and any of them may arrive split across reads.
                auto buffer = std::make_shared<QByteArray>();
                connect(s, &QTcpSocket::readyRead, s, [s, buffer] {
                    *buffer += s->readAll();
                    // Answers every complete request in the buffer and returns as soon as a header
                    // or body is still incomplete.
                    for (;;) {
                        const qsizetype end = buffer->indexOf("\r\n\r\n");
                        if (end < 0)
                            return;
                        const QByteArray head = buffer->left(end);
                        const QByteArray lower = head.toLower();
                        qsizetype length = 0;
                        const qsizetype cl = lower.indexOf("content-length:");
                        if (cl >= 0)
                            length = lower.mid(cl + 15, lower.indexOf("\r\n", cl) - cl - 15).trimmed().toLongLong();
                        // The +4 covers the blank line that ends the header, so this waits until
                        // the whole body has arrived.
                        if (buffer->size() < end + 4 + length)
                            return;
                        const QList<QByteArray> requestLine = head.left(head.indexOf("\r\n")).split(' ');
                        // The body is dropped unread; only the method and target shape the answer.
                        buffer->remove(0, end + 4 + length);
                        int status = 200;
                        const QByteArray body = answer(requestLine.value(0), requestLine.value(1), &status);
                        // A 204 is sent with neither Content-Length nor body; every other answer
                        // states its JSON length so the keep-alive client knows where it ends.
                        QByteArray reply = status == 204 ? QByteArray("HTTP/1.1 204 No Content\r\n\r\n")
                                                         : "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                                           "Content-Length: "
                                                               + QByteArray::number(body.size()) + "\r\n\r\n" + body;
                        s->write(reply);
                    }
                });
                // The socket is deleted once the client closes the connection.
                connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
    }

    QThread thread_;
    std::unique_ptr<QTcpServer> tcp_;
    quint16 port_ = 0;
};

// One list of 1,000 unchecked items in 10 stores, and `ops` queued.
CacheSnapshot stateWith(std::vector<ConstPendingOpPtr> ops)
{
    // One list "1" with items 10000 to 10999; item i goes to store 1000 + i % 10, so item 10023
    // lands in store 1003. Ten stores 1000 to 1009 are seeded, and the owner "u1" matches the
    // engine's user.
    CacheSnapshot s;
    s.lists = std::make_shared<const std::vector<ShoppingList>>(
        std::vector<ShoppingList>{ShoppingList("1", "Week", "owner", 3)});
    std::vector<ListItem> items;
    for (int i = 0; i < kItems; ++i)
        items.emplace_back(QString::number(10000 + i), "1", QStringLiteral("Item %1").arg(i), std::nullopt, false, 1,
                           std::nullopt, kT0, QString::number(1000 + i % 10), std::nullopt);
    s.items.set("1", std::move(items));
    std::vector<Store> stores;
    for (int i = 0; i < 10; ++i)
        stores.emplace_back(QString::number(1000 + i), QStringLiteral("Store %1").arg(i), 1, QString("1"));
    s.stores.set("1", std::move(stores));
    s.ops = std::move(ops);
    s.owner = QString("u1");
    return s;
}

// Every item checked off while offline.
std::vector<ConstPendingOpPtr> checkOffs()
{
    // One UpdateItemOp per seeded item id, each asking for the item to be checked.
    std::vector<ConstPendingOpPtr> ops;
    for (int i = 0; i < kItems; ++i)
        ops.push_back(std::make_shared<UpdateItemOp>("1", kT0, QString::number(10000 + i), 1, std::nullopt,
                                                     std::nullopt, true));
    return ops;
}

// Half new items, half deletions of existing ones.
std::vector<ConstPendingOpPtr> addsAndDeletes()
{
    std::vector<ConstPendingOpPtr> ops;
    for (int i = 0; i < kItems / 2; ++i) {
        // The new item's id is i in hex, zero-padded to 32 characters; i = 26 gives thirty zeros
        // followed by "1a". Each add is followed by a delete of the seeded item 10000 + i, so the
        // two kinds alternate in the outbox.
        ops.push_back(std::make_shared<AddItemOp>("1", kT0, QStringLiteral("%1").arg(i, 32, 16, QChar('0')),
                                                  QStringLiteral("New %1").arg(i)));
        ops.push_back(std::make_shared<DeleteItemOp>("1", kT0, QString::number(10000 + i), 1));
    }
    return ops;
}

// The server, preferences file, token, API client and repository are built once and reused by
// every iteration. Only a fresh engine is set up per iteration, with timing paused, so the timed
// part is the sync plus the final persisted write.
void push(benchmark::State& state, std::vector<ConstPendingOpPtr> (*make)())
{
    LoopbackServer server;
    QTemporaryDir dir;
    // waitFor spins the event loop until the file is opened, which needs the QCoreApplication that
    // main creates.
    auto prefs = QCoro::waitFor(Preferences::open(dir.filePath("prefs.sqlite")));
    auto tokens = std::make_shared<SecureTokenStore>(QStringLiteral("grocerly.auth_token"), SecureStorage::inMemory());
    QCoro::waitFor(tokens->write(QStringLiteral("bench-token")));
    auto api = std::make_shared<ApiClient>(QStringLiteral("http://127.0.0.1:%1/api").arg(server.port()),
                                           std::make_shared<QNetworkHttpClient>(), tokens);
    auto repository = std::make_shared<ListRepository>(api);
    // Built once, so every iteration starts from the same queued operations.
    const CacheSnapshot initial = stateWith(make());
    int writes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto engine = std::make_shared<OfflineSync>(repository, std::make_shared<SharedPrefsCacheStore>(prefs),
                                                    seconds(20), QStringLiteral("u1"));
        engine->applyState(initial);
        state.ResumeTiming();

        QCoro::waitFor(engine->sync());
        // Waits for the last queued snapshot write, so the measured time includes it landing in
        // the file.
        QCoro::waitFor(awaitCompletion(engine->persistChain()->tail()));

        state.PauseTiming();
        // These checks run with timing paused, so they add nothing to the result.
        if (engine->pendingCount() != 0 || engine->error())
            state.SkipWithError("the outbox did not go through");
        // Only the last iteration's count survives to be reported.
        writes = engine->persistChain()->writesStarted();
        // The stored snapshot is the final state.
        const auto stored = prefs->getString(SharedPrefsCacheStore::keyFor("u1"));
        // A stored snapshot whose ops array still opens with an object means the outbox was not
        // empty when it was written.
        if (!stored || stored->contains(QStringLiteral("\"ops\":[{")))
            state.SkipWithError("the final state was not stored");
        // The engine is disposed before the last reference is dropped, and both happen untimed.
        engine->dispose();
        engine.reset();
        state.ResumeTiming();
    }
    state.counters["ops"] = kItems;
    state.counters["writes"] = writes;
}

void BM_PushCheckOffs(benchmark::State& state) { push(state, checkOffs); }
// Real time is used because the work runs in the event loop and on other threads. There are 5
// iterations per run and 3 repetitions.
BENCHMARK(BM_PushCheckOffs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5)->Repetitions(3);

void BM_PushAddsAndDeletes(benchmark::State& state) { push(state, addsAndDeletes); }
BENCHMARK(BM_PushAddsAndDeletes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5)->Repetitions(3);

} // namespace

int main(int argc, char** argv)
{
    // Created before any benchmark runs, since QCoro::waitFor and the Qt networking need an
    // application event loop.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
