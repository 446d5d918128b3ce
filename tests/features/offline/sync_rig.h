#pragma once

// A signed-in user's engine wired to a scripted loopback server over real
// HTTP, with its snapshots in a real preferences file. Shared by the sync
// cycle, push and merge suites.

#include "app/features/lists/list_repository.h"
#include "app/features/offline/cache_store.h"
#include "app/features/offline/offline_sync.h"
#include "platform/http.h"
#include "platform/preferences.h"
#include "platform/secure_storage.h"
#include "shared_core/api_client.h"
#include "shared_core/token_store.h"
#include "support/scripted_server.h"

#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <qcoro/qcorotask.h>

#include <memory>

namespace kg::test {

using namespace std::chrono;

inline const Instant kT0 = Instant(sys_days(year(2024) / 5 / 1)) + hours(9);

// The server's rows of list 1 ("Week") and list 2 ("Party").
inline std::vector<ShoppingList> serverLists()
{
    return {ShoppingList("1", "Week", "owner", 3), ShoppingList("2", "Party", "owner", 1)};
}
inline std::vector<ListItem> serverItems()
{
    return {ListItem("100", "1", "Milk", std::nullopt, false, 4, std::nullopt, kT0 - hours(2), QString("10"),
                     QString("20")),
            ListItem("101", "1", "Apples", QString("red"), false, 2, std::nullopt, kT0 - hours(1), QString("11"),
                     std::nullopt),
            ListItem("102", "1", "Rolls", std::nullopt, true, 7, kT0 - hours(5), kT0 - hours(5), QString("11"),
                     QString("22"))};
}
inline std::vector<Store> serverStores()
{
    return {Store("10", "Market", 1, QString("1")), Store("11", "Bakery", 1, QString("1"))};
}
inline std::vector<Section> serverSections()
{
    return {Section("20", "10", "Dairy", 1, QString("1")), Section("21", "10", "Fruit", 1, QString("1")),
            Section("22", "11", "Bread", 1, QString("1"))};
}

// The state a first pull of those rows leaves, with `ops` queued.
inline CacheSnapshot loadedState(std::vector<ConstPendingOpPtr> ops = {})
{
    CacheSnapshot s;
    s.lists = std::make_shared<const std::vector<ShoppingList>>(serverLists());
    s.items.set("1", serverItems());
    s.stores.set("1", serverStores());
    s.sections.set("1", serverSections());
    s.ops = std::move(ops);
    s.owner = QString("u1");
    return s;
}

template <class T>
Json jsonArray(const std::vector<T>& rows)
{
    Json a = Json::array();
    for (const auto& r : rows)
        a.push_back(r.toJson());
    return a;
}

// A change feed answer.
inline Json feed(std::int64_t version, bool full, const std::vector<ShoppingList>& lists = {},
                 const std::vector<ListItem>& items = {}, const std::vector<Store>& stores = {},
                 const std::vector<Section>& sections = {}, Json removed = Json::array())
{
    return Json{{"version", version},       {"full", full},
                {"lists", jsonArray(lists)}, {"items", jsonArray(items)},
                {"stores", jsonArray(stores)}, {"sections", jsonArray(sections)},
                {"removed", std::move(removed)}};
}

// Operations as they would be queued, from their stored JSON form.
inline ConstPendingOpPtr op(const Json& j)
{
    static const ManualClock clock{kT0};
    return PendingOp::decode(j, clock);
}

struct SyncRig {
    QTemporaryDir dir;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kT0);
    std::unique_ptr<ScriptedServer> server = std::make_unique<ScriptedServer>();
    std::shared_ptr<Preferences> prefs;
    std::shared_ptr<ApiClient> api;
    std::shared_ptr<ListRepository> repository;
    std::shared_ptr<OfflineSync> engine;

    explicit SyncRig(Micros interval = seconds(20))
    {
        prefs = QCoro::waitFor(Preferences::open(dir.filePath("prefs.sqlite")));
        auto tokens = std::make_shared<SecureTokenStore>(QStringLiteral("grocerly.auth_token"),
                                                         SecureStorage::inMemory());
        QCoro::waitFor(tokens->write(QStringLiteral("tok")));
        api = std::make_shared<ApiClient>(server->baseUrl(), std::make_shared<QNetworkHttpClient>(), tokens);
        repository = std::make_shared<ListRepository>(api);
        engine = std::make_shared<OfflineSync>(repository, std::make_shared<SharedPrefsCacheStore>(prefs, clock),
                                               interval, QStringLiteral("u1"), clock);
        // The server's rows, for repairs; an incremental feed with nothing new.
        serveRows(serverLists(), serverItems(), serverStores(), serverSections());
        server->on("GET", "/api/v1/sync", ScriptedAnswer::json(200, feed(50, false)));
    }

    // A cycle still running is let finish (it stops at its next check), so
    // nothing of this rig is touched later.
    ~SyncRig()
    {
        if (!engine)
            return;
        engine->dispose();
        if (!QTest::qWaitFor([this] { return !engine->syncing(); }, 10000))
            qWarning("A sync cycle was still running at the end of the test.");
        settle();
    }
    SyncRig(const SyncRig&) = delete;
    SyncRig& operator=(const SyncRig&) = delete;

    // What the repair reads (list 1) answer.
    void serveRows(const std::vector<ShoppingList>& lists, const std::vector<ListItem>& items,
                   const std::vector<Store>& stores, const std::vector<Section>& sections)
    {
        server->on("GET", "/api/v1/lists", ScriptedAnswer::json(200, jsonArray(lists)));
        server->on("GET", "/api/v1/lists/1/items", ScriptedAnswer::json(200, jsonArray(items)));
        server->on("GET", "/api/v1/lists/1/stores", ScriptedAnswer::json(200, jsonArray(stores)));
        server->on("GET", "/api/v1/lists/1/sections", ScriptedAnswer::json(200, jsonArray(sections)));
    }

    // Runs a cycle to its end and lets its snapshot writes land.
    void sync()
    {
        QCoro::waitFor(engine->sync());
        settle();
    }
    void settle() { QCoro::waitFor(awaitCompletion(engine->persistChain()->tail())); }

    // The requests as "METHOD target" below /api, without the change feed's.
    QStringList calls(bool withFeed = false) const
    {
        QStringList out;
        for (const auto& r : server->requests()) {
            if (!withFeed && r.path == "/api/v1/sync")
                continue;
            out << QString::fromUtf8(r.method + ' ' + r.target.mid(4));
        }
        return out;
    }
    int feedRequests() const
    {
        int n = 0;
        for (const auto& r : server->requests())
            n += r.path == "/api/v1/sync" ? 1 : 0;
        return n;
    }

    // The stored snapshot of the user.
    CacheSnapshot stored() const
    {
        const auto text = prefs->getString(SharedPrefsCacheStore::keyFor("u1"));
        if (!text)
            qFatal("no snapshot stored");
        const QByteArray utf8 = text->toUtf8();
        return CacheSnapshot::fromJsonText(std::string_view(utf8.constData(), std::size_t(utf8.size())), *clock);
    }
};

inline QStringList opTypes(const std::vector<PendingOpPtr>& ops)
{
    QStringList out;
    for (const auto& o : ops)
        out << QString::fromLatin1(o->type());
    return out;
}
inline QStringList opTypes(const std::vector<ConstPendingOpPtr>& ops)
{
    QStringList out;
    for (const auto& o : ops)
        out << QString::fromLatin1(o->type());
    return out;
}

// What a screen shows, in one line: the lists, then list 1's items (a check
// mark for checked ones, store/section ids), stores and sections.
inline QString shown(const OfflineSync& engine)
{
    QStringList lists, items, stores, sections;
    for (const auto& l : engine.lists())
        lists << l.name();
    for (const auto& i : engine.itemsFor("1"))
        items << i.name() + (i.checked() ? QStringLiteral("✓") : QString()) + u'@'
                     + i.storeId().value_or(QStringLiteral("-")) + u'/' + i.sectionId().value_or(QStringLiteral("-"));
    for (const auto& s : engine.storesFor("1"))
        stores << s.name();
    for (const auto& s : engine.sectionsFor("1"))
        sections << s.name();
    return QStringLiteral("lists %1 | items %2 | stores %3 | sections %4")
        .arg(lists.join(','), items.join(','), stores.join(','), sections.join(','));
}

} // namespace kg::test
