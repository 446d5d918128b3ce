// Sync end to end: client engines on their own preferences files talk to the
// reference server over loopback HTTP, as two people on two machines would.

#include "e2e/e2e_devices.h"

#include "app/features/offline/pending_op.h"
#include "shared_core/api_exception.h"

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTest>
#include <qcoro/qcorotimer.h>

#include <cstdio>
#include <functional>
#include <map>

using namespace kg;
using namespace kg::e2e;

namespace {

const char kPushChildFlag[] = "--e2e-push-child";
const char kTokenVariable[] = "KG_E2E_TOKEN";

// An item of the engine's projection by name; throws when there is none, so
// that a missing item fails the test instead of being skipped.
ListItem itemNamed(const OfflineSync& engine, const QString& listId, const QString& name)
{
    if (auto item = findByName(engine.itemsFor(listId), name))
        return *item;
    throw std::runtime_error("no item named " + name.toStdString());
}
Store storeNamed(const OfflineSync& engine, const QString& listId, const QString& name)
{
    if (auto store = findByName(engine.storesFor(listId), name))
        return *store;
    throw std::runtime_error("no store named " + name.toStdString());
}
Section sectionNamed(const OfflineSync& engine, const QString& listId, const QString& name)
{
    if (auto section = findByName(engine.sectionsFor(listId), name))
        return *section;
    throw std::runtime_error("no section named " + name.toStdString());
}

// Runs a test body; an exception (an unexpected refusal of the server, an
// item that is not there) fails the test instead of ending the program.
template <class Body>
void guarded(Body&& body)
{
    try {
        body();
    } catch (const std::exception& e) {
        QFAIL(e.what());
    }
}

// Optional texts in comparisons, so that a failure shows the value.
QString text(const std::optional<QString>& value)
{
    return value.value_or(QStringLiteral("(none)"));
}
const QString kNone = QStringLiteral("(none)");

QStringList sorted(QStringList lines)
{
    lines.sort();
    return lines;
}

template <typename T>
std::optional<ApiException> refusalOf(QCoro::Task<T> task)
{
    try {
        await(std::move(task));
    } catch (const ApiException& e) {
        return e;
    }
    return std::nullopt;
}

QStringList storeNames(const std::vector<Store>& stores)
{
    QStringList names;
    for (const Store& s : stores)
        names << s.name();
    return names;
}

// --- The shopping trip that the killed device pushes ------------------------

const QStringList kCategories{QStringLiteral("Dairy"), QStringLiteral("Produce"), QStringLiteral("Bakery")};

QString tripName(int i)
{
    return QStringLiteral("%1 %2").arg(i % 3 == 0 ? QStringLiteral("Renamed") : QStringLiteral("Item"))
        .arg(i, 3, 10, QLatin1Char('0'));
}
bool tripChecked(int i) { return i % 4 == 0; }
std::optional<QString> tripNotes(int i)
{
    return i % 5 == 0 ? std::optional<QString>(QStringLiteral("note %1").arg(i)) : std::nullopt;
}

// Adds `count` items with a category each, then renames, checks and annotates
// some of them, all before the first answer of the server arrives.
void queueTrip(OfflineSync& engine, const QString& listId, int count)
{
    for (int i = 1; i <= count; ++i) {
        const QString plain = QStringLiteral("Item %1").arg(i, 3, 10, QLatin1Char('0'));
        const std::optional<QString> id = engine.addItem(listId, plain, kCategories[i % 3]);
        if (!id)
            throw std::runtime_error("adding an item was refused");
        auto current = [&] {
            for (const ListItem& item : engine.itemsFor(listId))
                if (item.id() == *id)
                    return item;
            throw std::runtime_error("the added item is not shown");
        };
        if (tripName(i) != plain)
            engine.renameItem(listId, current(), tripName(i));
        if (tripChecked(i))
            engine.setChecked(listId, current(), true);
        if (tripNotes(i))
            engine.setNotes(listId, current(), tripNotes(i));
    }
}

QStringList expectedTrip(int count)
{
    QStringList lines{QStringLiteral("store Grocery")};
    for (const QString& c : kCategories)
        lines << QStringLiteral("section Grocery / %1").arg(c);
    for (int i = 1; i <= count; ++i)
        lines << QStringLiteral("item %1 | %2 | %3 | Grocery / %4")
                     .arg(tripName(i), tripChecked(i) ? QStringLiteral("checked") : QStringLiteral("open"),
                          tripNotes(i).value_or(QStringLiteral("-")), kCategories[i % 3]);
    return sorted(lines);
}

// The transport of the device that gets killed: after the chosen request has
// reached the server and its answer has arrived, the answer is never handed
// on. The process reports it and waits to be killed, so the kill lands
// exactly between the server's change and the client's record of it.
class HoldingHttpClient final : public HttpClient {
public:
    HoldingHttpClient(std::shared_ptr<HttpClient> inner, QByteArray method, QRegularExpression path, int ordinal)
        : inner_(std::move(inner)), method_(std::move(method)), path_(std::move(path)), ordinal_(ordinal)
    {
    }

    // Completes once the state to be found after the kill is on disk.
    std::function<std::shared_ptr<Completion>()> beforeHolding;

    QCoro::Task<HttpResponse> send(HttpRequest request) override
    {
        const bool hold =
            !method_.isEmpty() && request.method == method_ && path_.match(request.url.path()).hasMatch()
            && ++seen_ == ordinal_;
        const bool write = request.method != "GET";
        const std::shared_ptr<HttpClient> inner = inner_;
        const auto before = beforeHolding;
        const std::shared_ptr<int> answered = answered_;
        auto sending = inner->send(std::move(request));
        HttpResponse response = co_await sending;
        if (!hold) {
            if (write) {
                // Progress of the push, for a kill at some moment of it.
                std::printf("answered %d\n", ++*answered);
                std::fflush(stdout);
            }
            co_return response;
        }
        if (before) {
            auto writing = awaitCompletion(before());
            co_await writing;
        }
        QByteArray body = response.body;
        body.replace('\n', ' ');
        std::printf("held %d %s\n", response.status, body.constData());
        std::fflush(stdout);
        for (;;) {
            auto waiting = QCoro::sleepFor(std::chrono::hours(1));
            co_await waiting;
        }
    }

private:
    std::shared_ptr<HttpClient> inner_;
    QByteArray method_;
    QRegularExpression path_;
    int ordinal_;
    int seen_ = 0;
    std::shared_ptr<int> answered_ = std::make_shared<int>(0);
};

// The child process: one device that queues the trip and pushes it.
// Arguments after the flag: base URL, user id, preferences file, list id,
// item count, method to hold ("-" for none), path pattern, ordinal.
int runPushChild(const QStringList& args)
{
    if (args.size() != 10) {
        std::fprintf(stderr, "push child: wrong arguments\n");
        return 2;
    }
    const QString baseUrl = args[2];
    const QString userId = args[3];
    const QString preferencesPath = args[4];
    const QString listId = args[5];
    const int count = args[6].toInt();
    const QByteArray method = args[7] == QLatin1String("-") ? QByteArray() : args[7].toLatin1();
    const QRegularExpression path(args[8]);
    const int ordinal = args[9].toInt();
    const QString token = qEnvironmentVariable(kTokenVariable);

    try {
        auto preferences = await(Preferences::open(preferencesPath));
        auto cacheStore = std::make_shared<SharedPrefsCacheStore>(preferences);
        auto http = std::make_shared<HoldingHttpClient>(std::make_shared<QNetworkHttpClient>(), method, path,
                                                        ordinal);
        auto api = std::make_shared<ApiClient>(baseUrl, http, std::make_shared<MemoryTokenStore>(token));
        auto repo = std::make_shared<ListRepository>(api);
        OfflineSync engine(repo, cacheStore, Micros(0), userId);
        http->beforeHolding = [&engine] { return engine.persistChain()->tail(); };

        await(engine.start());
        if (!engine.isLoaded() || !findList(engine, listId)) {
            std::fprintf(stderr, "push child: the list did not load\n");
            return 3;
        }
        queueTrip(engine, listId, count);
        std::printf("ready %d\n", engine.pendingCount());
        std::fflush(stdout);
        await(engine.sync());
        settle(engine);
        std::printf("done %d\n", engine.pendingCount());
        std::fflush(stdout);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "push child: %s\n", e.what());
        return 4;
    }
    return 0;
}

} // namespace

class TestE2eSync : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void devicesHaveTheirOwnAccounts();
    void offlineEditsReachTheOtherDevice();
    void concurrentEditsOfOneItem_data();
    void concurrentEditsOfOneItem();
    void storeOverTheLimitIsRefused();
    void storeOverTheLimitDropsTheItemMove();
    void sharedListAppearsOnTheOtherDevice_data();
    void sharedListAppearsOnTheOtherDevice();
    void killDuringPushLeavesEveryOperationOnce_data();
    void killDuringPushLeavesEveryOperationOnce();

private:
    QString baseUrl() const { return QString::fromStdString(server_->baseUrl()); }
    // A list of the owner's, shared with the member, known to both engines.
    QString sharedList(Device& owner, Device& member, const QString& name);
    // Creates stores named "Store 001", ... on the server until the list has `count`.
    void fillStores(Device& device, const QString& listId, int count);

    std::unique_ptr<QTemporaryDir> serverDir_;
    std::unique_ptr<server::TestServer> server_;
};

void TestE2eSync::init()
{
    serverDir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(serverDir_->isValid());
    server_ = std::make_unique<server::TestServer>();
    guarded([&] { server_->start(serverDir_->filePath(QStringLiteral("server.sqlite")).toStdString()); });
}

void TestE2eSync::cleanup()
{
    server_->stop();
    server_.reset();
    serverDir_.reset();
}

QString TestE2eSync::sharedList(Device& owner, Device& member, const QString& name)
{
    const ShoppingList list = await(owner.engine->createList(name));
    await(owner.repo->shareList(list.id(), member.email));
    owner.sync();
    member.sync();
    if (!findList(*member.engine, list.id()))
        throw std::runtime_error("the shared list did not reach the member");
    return list.id();
}

void TestE2eSync::fillStores(Device& device, const QString& listId, int count)
{
    const int existing = static_cast<int>(await(device.repo->fetchStores(listId)).size());
    for (int n = existing + 1; n <= count; ++n)
        await(device.repo->addStore(listId, QStringLiteral("Store %1").arg(n, 3, 10, QLatin1Char('0')),
                                    QStringLiteral("fill-%1").arg(n)));
}

// The fixture itself: two registrations through the client give two accounts
// whose tokens reach only their own lists.
void TestE2eSync::devicesHaveTheirOwnAccounts()
{
    guarded([&] {
        Device a(baseUrl());
        Device b(baseUrl());
        a.signUp(QStringLiteral("alice@example.com"), false);
        b.signUp(QStringLiteral("bob@example.com"), false);
        QVERIFY(!a.userId.isEmpty());
        QVERIFY(a.userId != b.userId);
        const ShoppingList list = await(a.repo->createList(QStringLiteral("Groceries")));
        QCOMPARE(list.role(), QStringLiteral("owner"));
        QCOMPARE(await(a.repo->fetchLists()).size(), std::size_t(1));
        QVERIFY(await(b.repo->fetchLists()).empty());
        const auto refusal = refusalOf(b.repo->fetchItems(list.id()));
        QVERIFY(refusal);
        QCOMPARE(refusal->statusCode(), 404);
    });
}

void TestE2eSync::offlineEditsReachTheOtherDevice()
{
    guarded([&] {
        Device a(baseUrl());
        Device b(baseUrl());
        a.signUp(QStringLiteral("alice@example.com"));
        b.signUp(QStringLiteral("bob@example.com"));
        const QString id = sharedList(a, b, QStringLiteral("Groceries"));

        // Online: the first items and their store and sections.
        QVERIFY(a.engine->addItem(id, QStringLiteral("Milk"), QStringLiteral("Dairy")));
        QVERIFY(a.engine->addItem(id, QStringLiteral("Bread"), QStringLiteral("Bakery")));
        QVERIFY(a.engine->addItem(id, QStringLiteral("Eggs")));
        QVERIFY(a.engine->addItem(id, QStringLiteral("Apples"), QStringLiteral("Produce")));
        a.sync();
        QCOMPARE(a.engine->pendingCount(), 0);
        b.sync();
        const QStringList first = sorted({
            QStringLiteral("store Grocery"),
            QStringLiteral("section Grocery / Dairy"),
            QStringLiteral("section Grocery / Bakery"),
            QStringLiteral("section Grocery / Produce"),
            QStringLiteral("item Milk | open | - | Grocery / Dairy"),
            QStringLiteral("item Bread | open | - | Grocery / Bakery"),
            QStringLiteral("item Eggs | open | - | Grocery / -"),
            QStringLiteral("item Apples | open | - | Grocery / Produce"),
        });
        QCOMPARE(describe(*a.engine, id), first);
        QCOMPARE(describe(*b.engine, id), first);

        // Offline on the first device: every kind of change to the records the
        // server already has, plus new ones.
        a.setOffline(true);
        a.engine->setChecked(id, itemNamed(*a.engine, id, QStringLiteral("Bread")), true);
        a.engine->renameItem(id, itemNamed(*a.engine, id, QStringLiteral("Eggs")), QStringLiteral("Free-range eggs"));
        a.engine->setNotes(id, itemNamed(*a.engine, id, QStringLiteral("Milk")), QStringLiteral("2 litres"));
        QVERIFY(a.engine->createStore(id, QStringLiteral("Market")));
        const QString market = storeNamed(*a.engine, id, QStringLiteral("Market")).id();
        // Into the new store, keeping a section of the same name there.
        a.engine->moveItem(id, itemNamed(*a.engine, id, QStringLiteral("Apples")), market, std::nullopt);
        a.engine->renameStore(id, storeNamed(*a.engine, id, QStringLiteral("Grocery")), QStringLiteral("Supermarket"));
        a.engine->renameSection(id, sectionNamed(*a.engine, id, QStringLiteral("Dairy")), QStringLiteral("Chilled"));
        QVERIFY(a.engine->addItem(id, QStringLiteral("Coffee"), QStringLiteral("Drinks"), market));
        a.sync();
        QVERIFY(a.engine->offline());
        QVERIFY(a.engine->pendingCount() > 0);

        const QStringList edited = sorted({
            QStringLiteral("store Supermarket"),
            QStringLiteral("store Market"),
            QStringLiteral("section Supermarket / Chilled"),
            QStringLiteral("section Supermarket / Bakery"),
            QStringLiteral("section Supermarket / Produce"),
            QStringLiteral("section Market / Produce"),
            QStringLiteral("section Market / Drinks"),
            QStringLiteral("item Milk | open | 2 litres | Supermarket / Chilled"),
            QStringLiteral("item Bread | checked | - | Supermarket / Bakery"),
            QStringLiteral("item Free-range eggs | open | - | Supermarket / -"),
            QStringLiteral("item Apples | open | - | Market / Produce"),
            QStringLiteral("item Coffee | open | - | Market / Drinks"),
        });
        QCOMPARE(describe(*a.engine, id), edited);
        // Nothing left the device yet.
        b.sync();
        QCOMPARE(describe(*b.engine, id), first);
        QCOMPARE(describeOnServer(*b.repo, id), first);

        // Back online: the queue goes through and the other device pulls it.
        a.setOffline(false);
        a.sync();
        QCOMPARE(a.engine->pendingCount(), 0);
        QVERIFY(!a.engine->offline());
        QCOMPARE(text(a.engine->notice()), kNone);
        QCOMPARE(text(a.engine->error()), kNone);
        QCOMPARE(describeOnServer(*a.repo, id), edited);
        QCOMPARE(describe(*a.engine, id), edited);
        b.sync();
        QCOMPARE(describe(*b.engine, id), edited);

        // And the other way round, with a removal.
        b.setOffline(true);
        b.engine->setChecked(id, itemNamed(*b.engine, id, QStringLiteral("Bread")), false);
        b.engine->setNotes(id, itemNamed(*b.engine, id, QStringLiteral("Coffee")), QStringLiteral("decaf"));
        b.engine->deleteItem(id, itemNamed(*b.engine, id, QStringLiteral("Free-range eggs")));
        b.sync();
        QVERIFY(b.engine->offline());
        b.setOffline(false);
        b.sync();
        QCOMPARE(b.engine->pendingCount(), 0);
        QCOMPARE(text(b.engine->notice()), kNone);
        a.sync();

        QStringList last = edited;
        last.removeOne(QStringLiteral("item Free-range eggs | open | - | Supermarket / -"));
        last.replaceInStrings(QStringLiteral("item Bread | checked"), QStringLiteral("item Bread | open"));
        last.replaceInStrings(QStringLiteral("item Coffee | open | -"), QStringLiteral("item Coffee | open | decaf"));
        last = sorted(last);
        QCOMPARE(describe(*a.engine, id), last);
        QCOMPARE(describe(*b.engine, id), last);
        QCOMPARE(describeOnServer(*a.repo, id), last);
    });
}

void TestE2eSync::concurrentEditsOfOneItem_data()
{
    QTest::addColumn<QString>("bName");   // the second device's rename; empty: none
    QTest::addColumn<bool>("bChecks");    // the second device checks the item
    QTest::addColumn<QString>("bNotice"); // empty: none

    const QString lost = QStringLiteral("\"Oat milk\" was changed on another device, so your change was not saved.");
    QTest::newRow("different names") << QStringLiteral("Whole milk") << false << lost;
    // The server already holds what the loser wanted: nothing to tell.
    QTest::newRow("same name") << QStringLiteral("Oat milk") << false << QString();
    QTest::newRow("check against rename") << QString() << true << lost;
}

// Both rename the same item while offline; the first to push wins, the other
// is told and takes the server's state.
void TestE2eSync::concurrentEditsOfOneItem()
{
    guarded([&] {
        QFETCH(QString, bName);
        QFETCH(bool, bChecks);
        QFETCH(QString, bNotice);

        Device a(baseUrl());
        Device b(baseUrl());
        a.signUp(QStringLiteral("alice@example.com"));
        b.signUp(QStringLiteral("bob@example.com"));
        const QString id = sharedList(a, b, QStringLiteral("Groceries"));
        QVERIFY(a.engine->addItem(id, QStringLiteral("Milk"), QStringLiteral("Dairy")));
        a.sync();
        b.sync();

        a.setOffline(true);
        b.setOffline(true);
        a.engine->renameItem(id, itemNamed(*a.engine, id, QStringLiteral("Milk")), QStringLiteral("Oat milk"));
        if (!bName.isEmpty())
            b.engine->renameItem(id, itemNamed(*b.engine, id, QStringLiteral("Milk")), bName);
        if (bChecks)
            b.engine->setChecked(id, itemNamed(*b.engine, id, QStringLiteral("Milk")), true);
        a.sync();
        b.sync();

        a.setOffline(false);
        a.sync();
        QCOMPARE(text(a.engine->notice()), kNone);
        QCOMPARE(a.engine->pendingCount(), 0);

        b.setOffline(false);
        b.sync();
        QCOMPARE(text(b.engine->notice()), bNotice.isEmpty() ? kNone : bNotice);
        QCOMPARE(b.engine->pendingCount(), 0);
        a.sync();
        QCOMPARE(text(a.engine->notice()), kNone);

        const QStringList expected = sorted({
            QStringLiteral("store Grocery"),
            QStringLiteral("section Grocery / Dairy"),
            QStringLiteral("item Oat milk | open | - | Grocery / Dairy"),
        });
        QCOMPARE(describe(*a.engine, id), expected);
        QCOMPARE(describe(*b.engine, id), expected);
        QCOMPARE(describeOnServer(*a.repo, id), expected);

        // The loser's engine goes on from the server's version: its next change is accepted.
        b.engine->setNotes(id, itemNamed(*b.engine, id, QStringLiteral("Oat milk")), QStringLiteral("barista"));
        b.sync();
        QCOMPARE(b.engine->pendingCount(), 0);
        a.sync();
        QCOMPARE(text(itemNamed(*a.engine, id, QStringLiteral("Oat milk")).notes()), QStringLiteral("barista"));
    });
}

// The list reaches the limit on another device while this one adds a store.
void TestE2eSync::storeOverTheLimitIsRefused()
{
    guarded([&] {
        Device a(baseUrl());
        Device b(baseUrl());
        a.signUp(QStringLiteral("alice@example.com"));
        b.signUp(QStringLiteral("bob@example.com"));
        const QString id = sharedList(a, b, QStringLiteral("Groceries"));
        fillStores(a, id, OfflineSync::kMaxStores - 1);
        a.sync();
        b.sync();
        QCOMPARE(a.engine->storesFor(id).size(), std::size_t(OfflineSync::kMaxStores - 1));

        a.setOffline(true);
        QVERIFY(a.engine->createStore(id, QStringLiteral("Bakery")));
        a.sync();
        QVERIFY(b.engine->createStore(id, QStringLiteral("Deli")));
        b.sync();
        QCOMPARE(b.engine->pendingCount(), 0);

        // What the server says at the limit, to compare the notice with.
        const auto limit = refusalOf(b.repo->addStore(id, QStringLiteral("Probe"), QStringLiteral("probe")));
        QVERIFY(limit);
        QCOMPARE(limit->code(), QStringLiteral("store_count_limit"));
        QVERIFY(!limit->message().isEmpty());

        a.setOffline(false);
        a.sync();
        QCOMPARE(text(a.engine->notice()), QStringLiteral("Could not add \"Bakery\": ") + limit->message());
        QCOMPARE(a.engine->pendingCount(), 0);
        const QStringList names = storeNames(a.engine->storesFor(id));
        QCOMPARE(names.size(), OfflineSync::kMaxStores);
        QVERIFY(names.contains(QStringLiteral("Deli")));
        QVERIFY(!names.contains(QStringLiteral("Bakery")));
        QCOMPARE(storeNames(await(a.repo->fetchStores(id))), names);
        b.sync();
        QCOMPARE(text(b.engine->notice()), kNone);
        QCOMPARE(storeNames(b.engine->storesFor(id)), names);
    });
}

// Moving an item to a new store does not check the limit on the device; the
// server refuses the store, and the section and placement that named it are
// dropped with their own notices.
void TestE2eSync::storeOverTheLimitDropsTheItemMove()
{
    guarded([&] {
        Device a(baseUrl());
        a.signUp(QStringLiteral("alice@example.com"));
        const ShoppingList list = await(a.engine->createList(QStringLiteral("Groceries")));
        const QString id = list.id();
        fillStores(a, id, OfflineSync::kMaxStores);
        a.sync();
        QCOMPARE(a.engine->storesFor(id).size(), std::size_t(OfflineSync::kMaxStores));
        QVERIFY(a.engine->addItem(id, QStringLiteral("Flour"), QStringLiteral("Baking"),
                                  storeNamed(*a.engine, id, QStringLiteral("Store 001")).id()));
        a.sync();
        QCOMPARE(a.engine->pendingCount(), 0);
        const QStringList before = describe(*a.engine, id);
        QVERIFY(before.contains(QStringLiteral("item Flour | open | - | Store 001 / Baking")));
        QVERIFY(!a.engine->createStore(id, QStringLiteral("Bakery")));

        // The server is at its limit, so the new store cannot be made there.
        const auto limit = refusalOf(a.repo->addStore(id, QStringLiteral("Probe"), QStringLiteral("probe")));
        QVERIFY(limit);
        QCOMPARE(limit->code(), QStringLiteral("store_count_limit"));

        a.engine->moveItemToNewStore(id, itemNamed(*a.engine, id, QStringLiteral("Flour")));
        QVERIFY(describe(*a.engine, id).contains(QStringLiteral("item Flour | open | - | New Store 1 / Baking")));
        a.sync();
        // The refusal of the store comes first; the section and the placement
        // that named it are dropped after it, and the last word stays.
        QCOMPARE(text(a.engine->notice()),
                 QStringLiteral("A store or section could not be saved, so an item move was dropped."));
        QCOMPARE(a.engine->pendingCount(), 0);
        QCOMPARE(describe(*a.engine, id), before);
        QCOMPARE(describeOnServer(*a.repo, id), before);
    });
}

void TestE2eSync::sharedListAppearsOnTheOtherDevice_data()
{
    QTest::addColumn<bool>("registeredFirst");
    QTest::newRow("existing account") << true;
    // Sharing creates the account; the first registration claims it.
    QTest::newRow("address without an account") << false;
}

void TestE2eSync::sharedListAppearsOnTheOtherDevice()
{
    guarded([&] {
        QFETCH(bool, registeredFirst);
        const QString bob = QStringLiteral("bob@example.com");

        Device a(baseUrl());
        Device b(baseUrl());
        a.signUp(QStringLiteral("alice@example.com"));
        const QString id = await(a.engine->createList(QStringLiteral("Party"))).id();
        QVERIFY(a.engine->addItem(id, QStringLiteral("Cake")));
        QVERIFY(a.engine->addItem(id, QStringLiteral("Candles")));
        a.sync();
        QCOMPARE(a.engine->pendingCount(), 0);

        if (registeredFirst) {
            b.signUp(bob);
            QVERIFY(!findList(*b.engine, id));
        }
        const ListMember member = await(a.repo->shareList(id, bob));
        QCOMPARE(member.email(), bob);
        if (registeredFirst)
            b.sync();
        else
            b.signUp(bob);

        const std::optional<ShoppingList> shared = findList(*b.engine, id);
        QVERIFY(shared);
        QCOMPARE(shared->name(), QStringLiteral("Party"));
        QCOMPARE(shared->role(), QStringLiteral("editor"));
        QCOMPARE(describe(*b.engine, id), describe(*a.engine, id));
        QCOMPARE(b.engine->itemsFor(id).size(), std::size_t(2));

        // Everybody on the list edits it.
        b.engine->setChecked(id, itemNamed(*b.engine, id, QStringLiteral("Cake")), true);
        b.sync();
        QCOMPARE(b.engine->pendingCount(), 0);
        a.sync();
        QVERIFY(itemNamed(*a.engine, id, QStringLiteral("Cake")).checked());

        // Taking access away takes the list off the other device.
        await(a.repo->revokeMember(id, b.userId));
        b.sync();
        QVERIFY(!findList(*b.engine, id));
        QVERIFY(b.engine->itemsFor(id).empty());
        QVERIFY(findList(*a.engine, id));
    });
}

void TestE2eSync::killDuringPushLeavesEveryOperationOnce_data()
{
    QTest::addColumn<QString>("method");  // the request whose answer is held; "-": none
    QTest::addColumn<QString>("path");    // pattern of its path
    QTest::addColumn<int>("ordinal");     // the how-manieth such request
    QTest::addColumn<int>("firstKind");   // kind of the first stored operation; -1: any

    QTest::newRow("answer to a store creation lost")
        << QStringLiteral("POST") << QStringLiteral("/stores$") << 1 << int(OpKind::AddStore);
    QTest::newRow("answer to an item creation lost")
        << QStringLiteral("POST") << QStringLiteral("/items$") << 40 << int(OpKind::AddItem);
    QTest::newRow("answer to an item update lost")
        << QStringLiteral("PATCH") << QStringLiteral("/items/\\d+$") << 40 << int(OpKind::UpdateItem);
    // Killed wherever the push happens to be, perhaps during a snapshot write.
    QTest::newRow("killed at any moment") << QStringLiteral("-") << QString() << 0 << -1;
}

// A device is killed in the middle of its push; the restarted engine sends
// the rest, repeating the operation whose answer it never saw, and the server
// ends with every item exactly once.
void TestE2eSync::killDuringPushLeavesEveryOperationOnce()
{
    guarded([&] {
        QFETCH(QString, method);
        QFETCH(QString, path);
        QFETCH(int, ordinal);
        QFETCH(int, firstKind);
        const int count = 80;

        Device phone(baseUrl());
        phone.signUp(QStringLiteral("carol@example.com"), false);
        const QString id = await(phone.repo->createList(QStringLiteral("Pantry"))).id();

        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(kTokenVariable), phone.token);
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);

        int ready = -1;
        bool done = false;
        std::optional<QByteArray> held;
        QByteArray pendingText;
        connect(&child, &QProcess::readyReadStandardOutput, this, [&] {
            pendingText += child.readAllStandardOutput();
            for (int nl; (nl = pendingText.indexOf('\n')) >= 0;) {
                const QByteArray line = pendingText.left(nl);
                pendingText.remove(0, nl + 1);
                if (line.startsWith("ready "))
                    ready = line.mid(6).toInt();
                else if (line.startsWith("answered ")) {
                    // A third of the way, well before the end of the queue,
                    // so that the kill lands while the push is still going.
                    if (method == QLatin1String("-") && ready > 0 && line.mid(9).toInt() >= ready / 3
                        && child.state() == QProcess::Running)
                        child.kill();
                } else if (line.startsWith("held ")) {
                    held = line.mid(5);
                    child.kill();
                } else if (line.startsWith("done"))
                    done = true;
            }
        });
        child.start(QCoreApplication::applicationFilePath(),
                    {QString::fromLatin1(kPushChildFlag), baseUrl(), phone.userId, phone.preferencesPath(), id,
                     QString::number(count), method, path.isEmpty() ? QStringLiteral(".") : path,
                     QString::number(ordinal)});
        QVERIFY(child.waitForStarted(10000));
        QTRY_VERIFY_WITH_TIMEOUT(child.state() == QProcess::NotRunning, 60000);
        QVERIFY2(!done, "the push ended before the kill");
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);
        QVERIFY(ready > count); // every item and its placement, plus the store and sections
        QVERIFY(method == QLatin1String("-") || held);

        // What the server already has of the request whose answer was lost.
        std::optional<Json> heldAnswer;
        if (held) {
            const qsizetype space = held->indexOf(' ');
            const int status = held->left(space).toInt();
            QVERIFY2(status == 200 || status == 201, held->constData());
            heldAnswer = Json::parse(held->mid(space + 1).toStdString());
            const QString heldId = QString::fromStdString(heldAnswer->at("id").get<std::string>());
            const std::int64_t heldVersion = heldAnswer->at("version").get<std::int64_t>();
            std::optional<std::int64_t> onServer;
            if (firstKind == int(OpKind::AddStore)) {
                for (const Store& s : await(phone.repo->fetchStores(id)))
                    if (s.id() == heldId)
                        onServer = s.version();
            } else {
                for (const ListItem& i : await(phone.repo->fetchItems(id)))
                    if (i.id() == heldId)
                        onServer = i.version();
            }
            QVERIFY2(onServer, "the server does not have the record of the lost answer");
            QCOMPARE(*onServer, heldVersion);
        }

        // The stored state: the rest of the outbox, the unanswered operation first.
        phone.preferences = await(Preferences::open(phone.preferencesPath()));
        SharedPrefsCacheStore storedState(phone.preferences);
        const std::optional<CacheSnapshot> stored = await(storedState.read(phone.userId));
        QVERIFY(stored);
        QVERIFY(!stored->ops.empty());
        if (firstKind == int(OpKind::AddStore))
            QCOMPARE(int(stored->ops.size()), ready); // held at the very first operation
        else
            QVERIFY(int(stored->ops.size()) < ready);
        const PendingOp& first = *stored->ops.front();
        if (firstKind >= 0)
            QCOMPARE(int(first.kind()), firstKind);
        if (heldAnswer) {
            const QString heldName = QString::fromStdString(heldAnswer->at("name").get<std::string>());
            const QString heldId = QString::fromStdString(heldAnswer->at("id").get<std::string>());
            if (const auto* add = opAs<AddStoreOp>(&first))
                QCOMPARE(add->name, heldName);
            if (const auto* add = opAs<AddItemOp>(&first))
                QCOMPARE(add->name, heldName);
            if (const auto* update = opAs<UpdateItemOp>(&first)) {
                QCOMPARE(update->itemId, heldId);
                QCOMPARE(update->baseVersion, heldAnswer->at("version").get<std::int64_t>() - 1);
            }
        }

        // Restart on the same preferences file.
        phone.startEngine();
        phone.sync();
        QCOMPARE(phone.engine->pendingCount(), 0);
        QCOMPARE(text(phone.engine->notice()), kNone);
        QCOMPARE(text(phone.engine->error()), kNone);

        // Exactly once: one item per name, one store, one section per category,
        // and every item at version 2 (created, then one update with all its
        // changes), so no update was applied twice.
        const std::vector<ListItem> items = await(phone.repo->fetchItems(id));
        QCOMPARE(int(items.size()), count);
        std::map<QString, int> seen;
        for (const ListItem& item : items) {
            ++seen[item.name()];
            QVERIFY2(item.version() == 2, qPrintable(item.name() + QStringLiteral(" at version ")
                                                     + QString::number(item.version())));
        }
        QCOMPARE(int(seen.size()), count);
        QCOMPARE(storeNames(await(phone.repo->fetchStores(id))), QStringList{QStringLiteral("Grocery")});
        QCOMPARE(await(phone.repo->fetchSections(id)).size(), std::size_t(kCategories.size()));
        QCOMPARE(describeOnServer(*phone.repo, id), expectedTrip(count));
        QCOMPARE(describe(*phone.engine, id), expectedTrip(count));
    });
}

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    // The same program plays the device that gets killed.
    if (argc > 1 && qstrcmp(argv[1], kPushChildFlag) == 0)
        return runPushChild(app.arguments());
    TestE2eSync test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_e2e_sync.moc"
