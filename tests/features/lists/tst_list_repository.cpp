/*
 * Drives ListRepository against a ScriptedServer over real HTTP and checks, endpoint by endpoint,
 * the exact method, target, body and headers sent and how each JSON answer is decoded into
 * records. Before each test slot, init builds a fresh server, a secure token store holding "tok"
 * and a repository wired through an ApiClient, and cleanup releases them. The await helpers block
 * on a coroutine and rethrow its exception, so tests can use plain try/catch and
 * QVERIFY_THROWS_EXCEPTION. The brief helpers flatten decoded records into one-line strings, so
 * each table row compares a whole result with a single QCOMPARE. Further slots cover change-feed
 * decoding, malformed answers that must raise DecodeError, server failures that must pass through
 * as ApiException, provider wiring, and a double that overrides only fetchChanges.
 */
#include "app/features/lists/list_repository.h"
#include "platform/http.h"
#include "platform/providers.h"
#include "platform/secure_storage.h"
#include "shared_core/api_client.h"
#include "shared_core/api_config.h"
#include "shared_core/token_store.h"
#include "support/scripted_server.h"

#include <QCoroTask>
#include <QStringList>
#include <QTest>

#include <memory>

using kg::ApiClient;
using kg::ApiException;
using kg::DecodeError;
using kg::ItemPlacement;
using kg::Json;
using kg::ListRepository;
using kg::test::RecordedRequest;
using kg::test::ScriptedAnswer;
using kg::test::ScriptedServer;

namespace {

// QCoro 0.8's waitFor never returns when the task throws, and needs a default
// constructible result: the call is awaited inside a coroutine that keeps
// either.
template <typename T>
QCoro::Task<bool> capture(QCoro::Task<T> task, std::optional<T>* value, std::exception_ptr* error)
{
    // Any exception from the awaited task is caught here rather than escaping the wrapper, so
    // waitFor always sees a task that finished normally.
    try {
        // When the task throws, value stays empty; callers read it only after checking error.
        value->emplace(co_await std::move(task));
    } catch (...) {
        *error = std::current_exception();
    }
    // The bool result only gives the wrapper a default-constructible type; its value is never
    // read.
    co_return true;
}

// Same as capture, for tasks without a result: only the exception is kept.
QCoro::Task<bool> captureVoid(QCoro::Task<void> task, std::exception_ptr* error)
{
    try {
        co_await std::move(task);
    } catch (...) {
        *error = std::current_exception();
    }
    co_return true;
}

// Blocks until the task finishes, then either rethrows the task's exception or moves out its
// result, so test code reads like synchronous code.
template <typename T>
T await(QCoro::Task<T> task)
{
    std::optional<T> value;
    std::exception_ptr error;
    // waitFor runs an event loop until the wrapper completes; because the wrapper never throws,
    // this returns in both the success and the failure case.
    QCoro::waitFor(capture(std::move(task), &value, &error));
    // rethrow_exception keeps the dynamic type, so callers can catch ApiException, DecodeError or
    // ResponseFormatError separately.
    if (error)
        std::rethrow_exception(error);
    // Reached only when no exception was stored, in which case capture has emplaced the value.
    return std::move(*value);
}

// Void counterpart, used for delete, move and revoke calls whose success carries no result.
void await(QCoro::Task<void> task)
{
    // No value slot is needed; success is simply the absence of a stored exception.
    std::exception_ptr error;
    QCoro::waitFor(captureVoid(std::move(task), &error));
    if (error)
        std::rethrow_exception(error);
}

// Short forms of decoded records, to compare in tables.
QString flag(bool b)
{
    // Spelled out so that table rows read true or false rather than 1 or 0.
    return b ? QStringLiteral("true") : QStringLiteral("false");
}
QString opt(const std::optional<QString>& s)
{
    // A dash marks an absent optional, so an absent field and an empty string give different text.
    return s.value_or(QStringLiteral("-"));
}
QString brief(const kg::ShoppingList& l)
{
    // The version goes through a separate arg because it is numeric. For example, listJson gives
    // "list 1 Groceries owner v3".
    return QStringLiteral("list %1 %2 %3 v%4").arg(l.id(), l.name(), l.role()).arg(l.version());
}
QString brief(const kg::ListItem& i)
{
    // Each arg call fills the lowest-numbered markers still left, so the chained calls must follow
    // the field order. For itemJson, the null sectionId prints as section=-, which matches
    // itemBrief.
    return QStringLiteral("item %1 in %2 %3 notes=%4 checked=%5 v%6 at=%7 store=%8 section=%9")
        .arg(i.id(), i.listId(), i.name(), opt(i.notes()))
        .arg(flag(i.checked()))
        .arg(i.version())
        .arg(i.updatedAt() ? kg::formatDateTime(*i.updatedAt()) : QStringLiteral("-"), opt(i.storeId()),
             opt(i.sectionId()));
}
QString brief(const kg::Store& s)
{
    // A store without a listId prints "in -".
    return QStringLiteral("store %1 %2 v%3 in %4").arg(s.id(), s.name()).arg(s.version()).arg(opt(s.listId()));
}
QString brief(const kg::Section& s)
{
    return QStringLiteral("section %1 of %2 %3 v%4").arg(s.id(), s.storeId(), s.name()).arg(s.version());
}
QString brief(const kg::ListMember& m)
{
    // A member without displayName ends in a dash, as the second fetchMembers row expects.
    return QStringLiteral("member %1 %2 %3 %4").arg(m.userId(), m.email(), m.role(), opt(m.displayName()));
}
template <typename Record>
QString brief(const std::vector<Record>& records)
{
    // Records are joined with " | ". An empty vector gives an empty string, which is what the
    // "fetchItems, odd id" row expects for its "[]" answer.
    QStringList parts;
    for (const Record& r : records)
        parts << brief(r);
    return parts.join(QStringLiteral(" | "));
}
QString brief(const kg::SyncChanges& c)
{
    // Each removed entry prints as kind, id and owning list, with a dash when the list is absent.
    QStringList removed;
    for (const auto& r : c.removed)
        removed << QStringLiteral("%1 %2 in %3").arg(r.kind, r.id, opt(r.listId));
    // For example, emptyFeed(7) prints "v7 full=false [] [] [] [] removed []".
    return QStringLiteral("v%1 full=%2 [%3] [%4] [%5] [%6] removed [%7]")
        .arg(c.version)
        .arg(flag(c.full))
        .arg(brief(c.lists), brief(c.items), brief(c.stores), brief(c.sections), removed.join(QStringLiteral(", ")));
}

// JSON fixtures in the server's wire form, used both as scripted answers and inside the change
// feed.
const Json listJson = {{"id", "1"}, {"name", "Groceries"}, {"role", "owner"}, {"version", 3}};
const Json list2Json = {{"id", "2"}, {"name", "Hardware"}, {"role", "member"}, {"version", 1}};
// Null checkedAt and null sectionId check that JSON null decodes to an absent optional.
const Json itemJson = {{"id", "11"},        {"listId", "1"},       {"name", "Milk"},
                       {"notes", "2 l"},    {"checked", false},    {"version", 2},
                       {"checkedAt", nullptr}, {"updatedAt", "2024-05-01T09:30:00.000Z"},
                       {"storeId", "5"},    {"sectionId", nullptr}};
const Json storeJson = {{"id", "5"}, {"name", "Aldi"}, {"version", 1}, {"listId", "1"}};
const Json sectionJson = {{"id", "8"}, {"storeId", "5"}, {"name", "Dairy"}, {"version", 4}, {"listId", "1"}};
// Has a displayName, unlike the second member built inline in the fetchMembers row.
const Json memberJson = {{"userId", "u2"}, {"email", "bea@example.com"}, {"role", "member"}, {"displayName", "Bea"}};

// The expected brief of itemJson, shared by every row that answers with itemJson.
const QString itemBrief = QStringLiteral("item 11 in 1 Milk notes=2 l checked=false v2 at=2024-05-01T09:30:00.000Z "
                                         "store=5 section=-");

// The smallest well-formed change feed, with every collection present and empty. wrongShapes edits
// one key of it at a time.
Json emptyFeed(int version)
{
    return {{"version", version}, {"full", false},         {"lists", Json::array()}, {"items", Json::array()},
            {"stores", Json::array()}, {"sections", Json::array()}, {"removed", Json::array()}};
}

// Client-generated id sent as clientId by the add calls; the endpoint rows splice its Latin-1
// bytes into the expected body.
const QString localId = QStringLiteral("local-0123456789abcdef0123456789abcdef");

// Runs one repository call by name and describes its result.
QString call(ListRepository& repo, const QString& name)
{
    if (name == "fetchLists")
        return brief(await(repo.fetchLists()));
    if (name == "fetchItems")
        return brief(await(repo.fetchItems(QStringLiteral("1"))));
    // The id is made of characters that are reserved in URLs; the expected target shows each one
    // percent-encoded inside a single path segment.
    if (name == "fetchItems, odd id")
        return brief(await(repo.fetchItems(QStringLiteral("a/b?c d#%"))));
    if (name == "fetchStores")
        return brief(await(repo.fetchStores(QStringLiteral("1"))));
    if (name == "fetchSections")
        return brief(await(repo.fetchSections(QStringLiteral("1"))));
    // No version leaves the query out entirely, while version 0 is still sent as version=0, so an
    // absent version and zero are kept apart.
    if (name == "fetchChanges, no version")
        return brief(await(repo.fetchChanges(std::nullopt)));
    if (name == "fetchChanges, version 0")
        return brief(await(repo.fetchChanges(0)));
    if (name == "fetchChanges, version 42")
        return brief(await(repo.fetchChanges(42)));
    if (name == "createList")
        return brief(await(repo.createList(QStringLiteral("Weekly ☕"))));
    if (name == "renameList")
        return brief(await(repo.renameList(QStringLiteral("1"), QStringLiteral("Groceries"), 2)));
    // Calls without a result report "done", so they share the result column with the others.
    if (name == "deleteList") {
        await(repo.deleteList(QStringLiteral("1"), 4));
        return QStringLiteral("done");
    }
    if (name == "addItem")
        return brief(await(repo.addItem(QStringLiteral("1"), QStringLiteral("Milk"), localId)));
    // Absent optionals are left out of the body: here only checked and version are sent.
    if (name == "updateItem, checked only")
        return brief(await(repo.updateItem(QStringLiteral("1"), QStringLiteral("11"), true, std::nullopt,
                                           std::nullopt, std::nullopt, 1)));
    if (name == "updateItem, everything")
        return brief(await(repo.updateItem(QStringLiteral("1"), QStringLiteral("11"), false, QStringLiteral("Milk"),
                                           QStringLiteral("2 l"), ItemPlacement(QStringLiteral("5"), QStringLiteral("8")),
                                           1)));
    // A store without a section sends placement with sectionId null, so the section is cleared
    // while the store is set.
    if (name == "updateItem, placement without section")
        return brief(await(repo.updateItem(QStringLiteral("1"), QStringLiteral("11"), std::nullopt, std::nullopt,
                                           std::nullopt, ItemPlacement(QStringLiteral("5"), std::nullopt), 1)));
    // A default ItemPlacement sends both ids as null. This differs from passing no placement,
    // which omits the key.
    if (name == "updateItem, no placement")
        return brief(await(repo.updateItem(QStringLiteral("1"), QStringLiteral("11"), std::nullopt, std::nullopt,
                                           std::nullopt, ItemPlacement(), 1)));
    if (name == "moveItem") {
        await(repo.moveItem(QStringLiteral("1"), QStringLiteral("11"), QStringLiteral("2"), 5));
        return QStringLiteral("done");
    }
    if (name == "deleteItem") {
        await(repo.deleteItem(QStringLiteral("1"), QStringLiteral("11"), 2));
        return QStringLiteral("done");
    }
    if (name == "addStore")
        return brief(await(repo.addStore(QStringLiteral("1"), QStringLiteral("Aldi"), localId)));
    if (name == "renameStore")
        return brief(await(repo.renameStore(QStringLiteral("1"), QStringLiteral("5"), QStringLiteral("Aldi"), 0)));
    if (name == "deleteStore") {
        await(repo.deleteStore(QStringLiteral("1"), QStringLiteral("5"), 1));
        return QStringLiteral("done");
    }
    // Argument order differs from addStore: the client id comes before the name, and the store id
    // comes last.
    if (name == "addSection")
        return brief(await(repo.addSection(QStringLiteral("1"), localId, QStringLiteral("Dairy"), QStringLiteral("5"))));
    if (name == "renameSection")
        return brief(await(repo.renameSection(QStringLiteral("1"), QStringLiteral("8"), QStringLiteral("Dairy"), 3)));
    if (name == "fetchMembers")
        return brief(await(repo.fetchMembers(QStringLiteral("1"))));
    if (name == "shareList")
        return brief(await(repo.shareList(QStringLiteral("1"), QStringLiteral("bea@example.com"))));
    if (name == "revokeMember") {
        await(repo.revokeMember(QStringLiteral("1"), QStringLiteral("u2")));
        return QStringLiteral("done");
    }
    // qFatal aborts the process, so no value needs to be returned after it.
    qFatal("unknown call %s", qPrintable(name));
}

// A double for engine tests: only the change feed is answered.
class FeedOnly : public ListRepository {
public:
    // Answers without any network call. The returned version is one past the given one and every
    // collection stays empty. All other methods are inherited unchanged.
    QCoro::Task<kg::SyncChanges> fetchChanges(std::optional<std::int64_t> version) override
    {
        kg::SyncChanges changes;
        // For example, 4 gives 5 and nullopt gives 1.
        changes.version = version.value_or(0) + 1;
        co_return changes;
    }
};

} // namespace

// init rebuilds the fields before each test function and cleanup releases them, so scripted routes
// and recorded requests do not carry over between slots.
class TestListRepository : public QObject {
    Q_OBJECT

    std::unique_ptr<ScriptedServer> server;
    // Kept as a member because providerFollowsTheApiClient injects this same store into a provider
    // container.
    std::shared_ptr<kg::TokenStore> tokens;
    std::shared_ptr<ListRepository> repo;

private slots:
    void init()
    {
        server = std::make_unique<ScriptedServer>();
        // Backed by in-memory storage, so each slot starts from a store that holds only what is
        // written next.
        tokens = std::make_shared<kg::SecureTokenStore>(QStringLiteral("grocerly.auth_token"),
                                                        kg::SecureStorage::inMemory());
        // The token is written before any request; every recorded request is then expected to
        // carry "Bearer tok".
        QCoro::waitFor(tokens->write(QStringLiteral("tok")));
        // A real network client points at the scripted server's base URL, so requests go through
        // actual HTTP encoding.
        repo = std::make_shared<ListRepository>(
            std::make_shared<ApiClient>(server->baseUrl(), std::make_shared<kg::QNetworkHttpClient>(), tokens));
    }
    void cleanup()
    {
        // Released in the reverse order of construction in init: the repository first, then the
        // server it talks to.
        repo.reset();
        server.reset();
    }

    // Every endpoint: what goes on the wire and what comes back.
    void endpoints_data()
    {
        QTest::addColumn<QString>("method");
        // The target is what the server records, including any query string.
        QTest::addColumn<QByteArray>("target"); // as sent, below /api
        QTest::addColumn<QByteArray>("body");   // exact bytes; empty: none
        // An empty answer makes the server reply 204 with no body.
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QString>("result");

        // Serialises a fixture into the raw bytes of a scripted answer.
        const auto text = [](const Json& j) { return QByteArray::fromStdString(j.dump()); };
        const QString list = QStringLiteral("list 1 Groceries owner v3");
        const QString store = QStringLiteral("store 5 Aldi v1 in 1");
        const QString section = QStringLiteral("section 8 of 5 Dairy v4");
        const QString member = QStringLiteral("member u2 bea@example.com member Bea");
        // Latin-1 is enough because localId is plain ASCII.
        const QByteArray local = localId.toLatin1();

        // Two lists check both the element order and the " | " join in the result.
        QTest::newRow("fetchLists") << "GET" << QByteArray("/v1/lists") << QByteArray()
                                    << text(Json::array({listJson, list2Json}))
                                    << list + " | list 2 Hardware member v1";
        QTest::newRow("fetchItems") << "GET" << QByteArray("/v1/lists/1/items") << QByteArray()
                                    << text(Json::array({itemJson})) << itemBrief;
        // An empty array answer gives an empty brief, so this row checks only the encoded target.
        QTest::newRow("fetchItems, odd id") << "GET" << QByteArray("/v1/lists/a%2Fb%3Fc%20d%23%25/items")
                                            << QByteArray() << QByteArray("[]") << QString();
        QTest::newRow("fetchStores") << "GET" << QByteArray("/v1/lists/1/stores") << QByteArray()
                                     << text(Json::array({storeJson})) << store;
        QTest::newRow("fetchSections") << "GET" << QByteArray("/v1/lists/1/sections") << QByteArray()
                                       << text(Json::array({sectionJson})) << section;
        // The feed version is printed back, so these rows also check that the version is decoded
        // from the answer and not taken from the request.
        QTest::newRow("fetchChanges, no version") << "GET" << QByteArray("/v1/sync") << QByteArray()
                                                  << text(emptyFeed(7)) << "v7 full=false [] [] [] [] removed []";
        QTest::newRow("fetchChanges, version 0") << "GET" << QByteArray("/v1/sync?version=0") << QByteArray()
                                                 << text(emptyFeed(1)) << "v1 full=false [] [] [] [] removed []";
        QTest::newRow("fetchChanges, version 42") << "GET" << QByteArray("/v1/sync?version=42") << QByteArray()
                                                  << text(emptyFeed(42)) << "v42 full=false [] [] [] [] removed []";
        // The non-ASCII name must go out as raw UTF-8 and not as a JSON escape, so the expected
        // body is built with toUtf8.
        QTest::newRow("createList") << "POST" << QByteArray("/v1/lists")
                                    << QStringLiteral(R"({"name":"Weekly ☕"})").toUtf8() << text(listJson) << list;
        QTest::newRow("renameList") << "PATCH" << QByteArray("/v1/lists/1")
                                    << QByteArray(R"({"name":"Groceries","version":2})") << text(listJson) << list;
        // Deletes carry the version in the query and send no body. The empty answer becomes a 204.
        QTest::newRow("deleteList") << "DELETE" << QByteArray("/v1/lists/1?version=4") << QByteArray()
                                    << QByteArray() << "done";
        // Create calls send the local id as clientId next to the name.
        QTest::newRow("addItem") << "POST" << QByteArray("/v1/lists/1/items")
                                 << QByteArray(R"({"name":"Milk","clientId":")" + local + R"("})") << text(itemJson)
                                 << itemBrief;
        QTest::newRow("updateItem, checked only") << "PATCH" << QByteArray("/v1/lists/1/items/11")
                                                  << QByteArray(R"({"checked":true,"version":1})") << text(itemJson)
                                                  << itemBrief;
        // Bodies are compared byte for byte, so the key order name, notes, checked, placement,
        // version is part of the contract.
        QTest::newRow("updateItem, everything")
            << "PATCH" << QByteArray("/v1/lists/1/items/11")
            << QByteArray(R"({"name":"Milk","notes":"2 l","checked":false,)"
                          R"("placement":{"storeId":"5","sectionId":"8"},"version":1})")
            << text(itemJson) << itemBrief;
        QTest::newRow("updateItem, placement without section")
            << "PATCH" << QByteArray("/v1/lists/1/items/11")
            << QByteArray(R"({"placement":{"storeId":"5","sectionId":null},"version":1})") << text(itemJson)
            << itemBrief;
        QTest::newRow("updateItem, no placement")
            << "PATCH" << QByteArray("/v1/lists/1/items/11")
            << QByteArray(R"({"placement":{"storeId":null,"sectionId":null},"version":1})") << text(itemJson)
            << itemBrief;
        // The answer of a move is not read, whatever it is.
        QTest::newRow("moveItem") << "POST" << QByteArray("/v1/lists/1/items/11/move")
                                  << QByteArray(R"({"targetListId":"2","version":5})") << QByteArray(R"(["odd"])")
                                  << "done";
        // A JSON body on a delete is ignored; the call still reports "done".
        QTest::newRow("deleteItem") << "DELETE" << QByteArray("/v1/lists/1/items/11?version=2") << QByteArray()
                                    << QByteArray(R"({"deleted":true})") << "done";
        QTest::newRow("addStore") << "POST" << QByteArray("/v1/lists/1/stores")
                                  << QByteArray(R"({"name":"Aldi","clientId":")" + local + R"("})")
                                  << text(storeJson) << store;
        QTest::newRow("renameStore") << "PATCH" << QByteArray("/v1/lists/1/stores/5")
                                     << QByteArray(R"({"name":"Aldi","version":0})") << text(storeJson) << store;
        QTest::newRow("deleteStore") << "DELETE" << QByteArray("/v1/lists/1/stores/5?version=1") << QByteArray()
                                     << QByteArray() << "done";
        // The section body puts storeId first, before name and clientId.
        QTest::newRow("addSection") << "POST" << QByteArray("/v1/lists/1/sections")
                                    << QByteArray(R"({"storeId":"5","name":"Dairy","clientId":")" + local + R"("})")
                                    << text(sectionJson) << section;
        QTest::newRow("renameSection") << "PATCH" << QByteArray("/v1/lists/1/sections/8")
                                       << QByteArray(R"({"name":"Dairy","version":3})") << text(sectionJson)
                                       << section;
        // The second member has no displayName, which checks that the field is optional.
        QTest::newRow("fetchMembers") << "GET" << QByteArray("/v1/lists/1/members") << QByteArray()
                                      << text(Json::array({memberJson, {{"userId", "u1"},
                                                                        {"email", "al@example.com"},
                                                                        {"role", "owner"}}}))
                                      << member + " | member u1 al@example.com owner -";
        QTest::newRow("shareList") << "POST" << QByteArray("/v1/lists/1/members")
                                   << QByteArray(R"({"email":"bea@example.com"})") << text(memberJson) << member;
        QTest::newRow("revokeMember") << "DELETE" << QByteArray("/v1/lists/1/members/u2") << QByteArray()
                                      << QByteArray() << "done";
    }
    // Registers one route for the row, runs the call named by the row tag, then checks both the
    // decoded result and the single recorded request.
    void endpoints()
    {
        QFETCH(QString, method);
        QFETCH(QByteArray, target);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, answer);
        QFETCH(QString, result);

        // Routes are matched without the query string, so everything from '?' onward is cut. For
        // example, "/v1/lists/1?version=4" registers "/api/v1/lists/1".
        const QByteArray path = "/api" + target.left(target.indexOf('?') < 0 ? target.size() : target.indexOf('?'));
        // An empty answer column means a 204 with no body; anything else is a 200 JSON answer.
        server->on(method.toLatin1(), path,
                   answer.isEmpty() ? ScriptedAnswer::empty(204) : ScriptedAnswer::raw(200, answer, "application/json"));

        QString got;
        try {
            got = call(*repo, QString::fromLatin1(QTest::currentDataTag()));
        } catch (const std::exception& e) {
            // An exception becomes a row failure that carries its message, instead of aborting the
            // whole data-driven test.
            QFAIL(e.what());
        }
        QCOMPARE(got, result);

        // Exactly one request: no retries and no extra round trips per call.
        QCOMPARE(server->requestCount(), 1);
        const RecordedRequest seen = server->lastRequest();
        QCOMPARE(seen.method, method.toLatin1());
        // The recorded target keeps the query, so the encoded version and id are checked here.
        QCOMPARE(seen.target, "/api" + target);
        QCOMPARE(seen.body, body);
        // Every endpoint must send the bearer token that init wrote.
        QCOMPARE(seen.header("Authorization"), std::optional<QByteArray>("Bearer tok"));
        // A request without a body must carry no Content-Type at all; one with a body must declare
        // exactly application/json.
        if (body.isEmpty())
            QCOMPARE(seen.headerCount("Content-Type"), 0);
        else
            QCOMPARE(seen.header("Content-Type"), std::optional<QByteArray>("application/json"));
    }

    void changeFeedIsDecodedInOrder()
    {
        // The unknown serverTime key must be skipped. The lists appear in reverse id order to show
        // that decoding keeps the answer's order rather than sorting.
        const Json feed = {
            {"serverTime", {{"unknown", "members are skipped"}}},
            {"version", 120},
            {"full", true},
            {"lists", Json::array({list2Json, listJson})},
            {"items", Json::array({itemJson})},
            {"stores", Json::array({storeJson})},
            {"sections", Json::array({sectionJson})},
            {"removed", Json::array({{{"kind", "item"}, {"id", "12"}, {"listId", "1"}},
                                     {{"kind", "list"}, {"id", "3"}},
                                     {{"kind", "store"}, {"id", "6"}, {"listId", nullptr}},
                                     {{"kind", "section"}, {"id", "9"}, {"listId", "1"}}})}};
        server->on("GET", "/api/v1/sync", ScriptedAnswer::json(200, feed));
        // The version passed in must appear as the query, as the final check confirms.
        const kg::SyncChanges changes = await(repo->fetchChanges(119));
        QCOMPARE(changes.version, std::int64_t(120));
        QVERIFY(changes.full);
        QCOMPARE(brief(changes.lists), QStringLiteral("list 2 Hardware member v1 | list 1 Groceries owner v3"));
        QCOMPARE(brief(changes.items), itemBrief);
        QCOMPARE(brief(changes.stores), QStringLiteral("store 5 Aldi v1 in 1"));
        QCOMPARE(brief(changes.sections), QStringLiteral("section 8 of 5 Dairy v4"));
        // A null listId and a missing listId both decode to nullopt, as the store and list entries
        // show.
        const std::vector<kg::RemovedEntity> removed = {
            {QStringLiteral("item"), QStringLiteral("12"), QStringLiteral("1")},
            {QStringLiteral("list"), QStringLiteral("3"), std::nullopt},
            {QStringLiteral("store"), QStringLiteral("6"), std::nullopt},
            {QStringLiteral("section"), QStringLiteral("9"), QStringLiteral("1")}};
        // QVERIFY is used with == on the whole vector, so a failure shows no diff.
        QVERIFY(changes.removed == removed);
        QCOMPARE(server->lastRequest().target, QByteArray("/api/v1/sync?version=119"));
    }

    // Answers of the wrong shape fail with DecodeError, never ApiException.
    void wrongShapes_data()
    {
        // Names the repository call to make; anything not matched below falls through to
        // fetchChanges.
        QTest::addColumn<QString>("call");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QByteArray>("answer"); // empty: 204 without body

        // Returns emptyFeed(3) with one key replaced, or removed when the value is discarded. For
        // example, feedWith("version", 3) is just emptyFeed(3).
        const auto feedWith = [](const char* key, const Json& value) {
            Json feed = emptyFeed(3);
            if (value.is_discarded())
                feed.erase(key);
            else
                feed[key] = value;
            return QByteArray::fromStdString(feed.dump());
        };
        // A discarded Json only marks "drop this key" for feedWith; it is never sent.
        const Json missing = Json(Json::value_t::discarded);
        const QByteArray lists = "/api/v1/lists", sync = "/api/v1/sync";

        QTest::newRow("lists: an object") << "fetchLists" << QByteArray("GET") << lists << QByteArray("{}");
        QTest::newRow("lists: null") << "fetchLists" << QByteArray("GET") << lists << QByteArray("null");
        // A 204 with no body where an array is expected must also be a decode failure.
        QTest::newRow("lists: empty answer") << "fetchLists" << QByteArray("GET") << lists << QByteArray();
        QTest::newRow("lists: element not an object") << "fetchLists" << QByteArray("GET") << lists
                                                      << QByteArray(R"([{"id":"1","name":"a","role":"owner"},7])");
        QTest::newRow("lists: element without name") << "fetchLists" << QByteArray("GET") << lists
                                                     << QByteArray(R"([{"id":"1","role":"owner"}])");
        QTest::newRow("items: checked not a flag")
            << "fetchItems" << QByteArray("GET") << QByteArray("/api/v1/lists/1/items")
            << QByteArray(R"([{"id":"11","listId":"1","name":"Milk","checked":"yes","version":1}])");
        QTest::newRow("members: email missing") << "fetchMembers" << QByteArray("GET")
                                                << QByteArray("/api/v1/lists/1/members")
                                                << QByteArray(R"([{"userId":"u","role":"owner"}])");
        QTest::newRow("created list: an array") << "createList" << QByteArray("POST") << lists << QByteArray("[]");
        QTest::newRow("created list: empty answer") << "createList" << QByteArray("POST") << lists << QByteArray();
        QTest::newRow("renamed store: id a number")
            << "renameStore" << QByteArray("PATCH") << QByteArray("/api/v1/lists/1/stores/5")
            << QByteArray(R"({"id":5,"name":"Aldi","version":1})");
        QTest::newRow("lists: not JSON") << "fetchLists" << QByteArray("GET") << lists << QByteArray("<html/>");
        // Trailing data after a complete value must be rejected, not ignored.
        QTest::newRow("lists: text after the array") << "fetchLists" << QByteArray("GET") << lists
                                                     << QByteArray("[] []");
        QTest::newRow("feed: an array") << "fetchChanges" << QByteArray("GET") << sync << QByteArray("[]");
        QTest::newRow("feed: cut off") << "fetchChanges" << QByteArray("GET") << sync
                                       << feedWith("version", 3).chopped(1);
        QTest::newRow("feed: invalid UTF-8") << "fetchChanges" << QByteArray("GET") << sync
                                             << feedWith("removed", Json::array({{{"kind", "qqq"}, {"id", "1"}}}))
                                                    .replace("qqq", "q\xE9q");
        QTest::newRow("feed: version twice") << "fetchChanges" << QByteArray("GET") << sync
                                             << QByteArray(R"({"version":1,)") + feedWith("version", 3).mid(1);
        QTest::newRow("feed: empty answer") << "fetchChanges" << QByteArray("GET") << sync << QByteArray();
        QTest::newRow("feed: version missing") << "fetchChanges" << QByteArray("GET") << sync
                                               << feedWith("version", missing);
        QTest::newRow("feed: version a text") << "fetchChanges" << QByteArray("GET") << sync
                                              << feedWith("version", "3");
        QTest::newRow("feed: full missing") << "fetchChanges" << QByteArray("GET") << sync << feedWith("full", missing);
        QTest::newRow("feed: removed missing") << "fetchChanges" << QByteArray("GET") << sync
                                               << feedWith("removed", missing);
        // A null collection is a wrong shape rather than an empty array.
        QTest::newRow("feed: sections null") << "fetchChanges" << QByteArray("GET") << sync
                                             << feedWith("sections", nullptr);
        QTest::newRow("feed: bad item") << "fetchChanges" << QByteArray("GET") << sync
                                        << feedWith("items", Json::array({{{"id", "1"}}}));
        QTest::newRow("feed: removed without id") << "fetchChanges" << QByteArray("GET") << sync
                                                  << feedWith("removed", Json::array({{{"kind", "item"}}}));
        QTest::newRow("feed: removed kind a number")
            << "fetchChanges" << QByteArray("GET") << sync
            << feedWith("removed", Json::array({{{"kind", 1}, {"id", "1"}}}));
        QTest::newRow("feed: removed listId a number")
            << "fetchChanges" << QByteArray("GET") << sync
            << feedWith("removed", Json::array({{{"kind", "item"}, {"id", "1"}, {"listId", 1}}}));
        QTest::newRow("feed: removed element a text") << "fetchChanges" << QByteArray("GET") << sync
                                                      << feedWith("removed", Json::array({"item 1"}));
    }
    // Each row must end in DecodeError after exactly one request, whatever the call.
    void wrongShapes()
    {
        QFETCH(QString, call);
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, answer);
        // The same rule as in endpoints: an empty answer means a 204 with no body.
        server->on(method, path,
                   answer.isEmpty() ? ScriptedAnswer::empty(204) : ScriptedAnswer::raw(200, answer, "application/json"));
        try {
            if (call == "fetchLists")
                await(repo->fetchLists());
            else if (call == "fetchItems")
                await(repo->fetchItems(QStringLiteral("1")));
            else if (call == "fetchMembers")
                await(repo->fetchMembers(QStringLiteral("1")));
            else if (call == "createList")
                await(repo->createList(QStringLiteral("x")));
            else if (call == "renameStore")
                await(repo->renameStore(QStringLiteral("1"), QStringLiteral("5"), QStringLiteral("Aldi"), 0));
            else
                await(repo->fetchChanges(std::nullopt));
            // Reaching this line means the malformed answer was accepted.
            QFAIL("expected a DecodeError");
        } catch (const ApiException& e) {
            // Caught before DecodeError so that an ApiException is reported with its message
            // instead of passing the row.
            QFAIL(qPrintable("ApiException: " + e.message()));
        } catch (const DecodeError& e) {
            // A decode failure must still explain itself.
            QVERIFY(!e.message().isEmpty());
        }
        // A decode failure must not trigger a retry.
        QCOMPARE(server->requestCount(), 1);
    }

    // Server failures come through unchanged; a success that is not JSON at
    // all is a format error (the streamed bulk reads report it as a
    // DecodeError), never an ApiException.
    void failuresPassThrough()
    {
        // All routes are set up front; each call below hits only its own route.
        server->on("PATCH", "/api/v1/lists/1",
                   ScriptedAnswer::error(409, QStringLiteral("version_conflict"), QStringLiteral("Changed elsewhere")));
        // A plain-text error body gives a generic message built from the status, as checked below.
        server->on("GET", "/api/v1/sync", ScriptedAnswer::raw(503, "down", "text/plain"));
        // A 200 answer whose body is HTML, not JSON.
        server->on("GET", "/api/v1/lists", ScriptedAnswer::raw(200, "<html/>", "text/html"));
        server->on("DELETE", "/api/v1/lists/1/items/11",
                   ScriptedAnswer::error(404, QStringLiteral("not_found"), QStringLiteral("Gone")));

        try {
            await(repo->renameList(QStringLiteral("1"), QStringLiteral("x"), 1));
            QFAIL("expected an ApiException");
        } catch (const ApiException& e) {
            QCOMPARE(e.statusCode(), 409);
            QCOMPARE(e.code(), QStringLiteral("version_conflict"));
            QCOMPARE(e.message(), QStringLiteral("Changed elsewhere"));
        }
        try {
            await(repo->fetchChanges(5));
            QFAIL("expected an ApiException");
        } catch (const ApiException& e) {
            QCOMPARE(e.statusCode(), 503);
            // With no JSON error body there is no code to check, only the fallback message.
            QCOMPARE(e.message(), QStringLiteral("Request failed (503)"));
        }
        try {
            await(repo->deleteItem(QStringLiteral("1"), QStringLiteral("11"), 3));
            QFAIL("expected an ApiException");
        } catch (const ApiException& e) {
            QCOMPARE(e.statusCode(), 404);
            QCOMPARE(e.code(), QStringLiteral("not_found"));
        }
        QVERIFY_THROWS_EXCEPTION(DecodeError, await(repo->fetchLists()));
        // The same HTML answer, now for a single-object call.
        server->on("POST", "/api/v1/lists", ScriptedAnswer::raw(200, "<html/>", "text/html"));
        // The test expects createList to surface ResponseFormatError here, while fetchLists above
        // raised DecodeError for the same body.
        QVERIFY_THROWS_EXCEPTION(kg::ResponseFormatError, await(repo->createList(QStringLiteral("x"))));
    }

    // The repository provider must build on the container's ApiClient and be rebuilt when that
    // client is invalidated.
    void providerFollowsTheApiClient()
    {
        server->on("GET", "/api/v1/lists", ScriptedAnswer::json(200, Json::array({listJson})));
        // Overrides the base URL and the token store, so the provider-built client reaches the
        // scripted server with the test's token.
        kg::ProviderContainer container(
            {kg::apiBaseUrlProvider.overrideWithValue(std::make_shared<QString>(server->baseUrl())),
             kg::tokenStoreProvider.overrideWithValue(tokens)});
        auto first = container.read(kg::listRepositoryProvider);
        // The repository shares the very ApiClient instance the container hands out.
        QCOMPARE(first->api(), container.read(kg::apiClientProvider));
        QCOMPARE(brief(await(first->fetchLists())), QStringLiteral("list 1 Groceries owner v3"));
        // The header proves the injected token store is the one in use.
        QCOMPARE(server->lastRequest().header("Authorization"), std::optional<QByteArray>("Bearer tok"));

        // Invalidating only the client must also invalidate the repository that depends on it.
        container.invalidate(kg::apiClientProvider);
        auto second = container.read(kg::listRepositoryProvider);
        // Both the repository and its client are new instances after invalidation.
        QVERIFY(second != first);
        QCOMPARE(second->api(), container.read(kg::apiClientProvider));
        QVERIFY(second->api() != first->api());
    }

    // A subclass that overrides only fetchChanges must work without a client.
    void doublesOverrideWhatTheyNeed()
    {
        FeedOnly fake;
        // Follows the version-plus-one rule of the double: 4 gives 5.
        QCOMPARE(await(fake.fetchChanges(4)).version, std::int64_t(5));
        // The test expects a non-overridden call on this client-less double to throw
        // std::logic_error.
        QVERIFY_THROWS_EXCEPTION(std::logic_error, await(fake.fetchLists()));
        // Neither call reached the scripted server.
        QCOMPARE(server->requestCount(), 0);
    }
};

// Runs the tests with a non-GUI application object, whose event loop the awaits and the network
// client rely on.
QTEST_GUILESS_MAIN(TestListRepository)
#include "tst_list_repository.moc"
