/*
 * Turns each list, item, store, section and member operation into one HTTP call on the shared
 * ApiClient and decodes the answer into records. Paths carry percent-encoded ids and, for deletes,
 * a version query; request bodies are ordered JSON objects built with the jsonfield writers.
 * Single records are decoded from a parsed Json document by Record::fromJson. Bulk arrays and sync
 * changes are read straight from the answer text by JsonReader and Record::readJson. An empty
 * answer where a record is expected becomes a DecodeError, and the provider at the end builds the
 * repository from apiClientProvider.
 */
#include "app/features/lists/list_repository.h"

#include "shared_core/api_client.h"

#include <QUrl>

#include <stdexcept>
#include <string>

namespace kg {

using namespace jsonfield;

namespace {

// An identifier as one path segment.
QString segment(const QString& id)
{
    // Every byte outside the unreserved set is escaped, so an id cannot add a path segment: "a
    // b/c" becomes "a%20b%2Fc". The result is pure ASCII, so fromLatin1 converts it exactly.
    return QString::fromLatin1(QUrl::toPercentEncoding(id));
}

QString listPath(const QString& listId)
{
    return QStringLiteral("/v1/lists/") + segment(listId);
}

QString versionQuery(std::int64_t version)
{
    return QStringLiteral("?version=") + QString::number(version);
}

const char* typeName(const std::optional<Json>& answer)
{
    // nlohmann's type names ("object", "string", "null" and so on) complete messages such as
    // "members: expected a JSON array, got object".
    return answer ? answer->type_name() : "an empty answer";
}

template <typename Record>
Record readOne(const std::optional<Json>& answer, const char* what)
{
    // Only an empty answer is caught here; a wrong shape is left for Record::fromJson to report.
    if (!answer)
        throw DecodeError(std::string(what) + ": expected a JSON object, got an empty answer");
    return Record::fromJson(*answer);
}

template <typename Record>
std::vector<Record> readArray(const Json& array)
{
    std::vector<Record> records;
    records.reserve(array.size());
    for (const Json& element : array)
        records.push_back(Record::fromJson(element));
    return records;
}

template <typename Record>
std::vector<Record> readArray(const std::optional<Json>& answer, const char* what)
{
    // A missing answer and a non-array answer both fail before any element is decoded.
    if (!answer || !answer->is_array())
        throw DecodeError(std::string(what) + ": expected a JSON array, got " + typeName(answer));
    return readArray<Record>(*answer);
}

std::string_view view(const QByteArray& text)
{
    return std::string_view(text.constData(), std::size_t(text.size()));
}

template <typename Record>
void readArrayInto(JsonReader& r, const char* what, std::vector<Record>& out)
{
    // Record::readJson must consume exactly one value, so that nextElement() finds the following
    // comma or ']'. Records are appended and out is never cleared, which lets SyncChanges fill its
    // own vectors.
    r.beginArray(what);
    while (r.nextElement())
        out.push_back(Record::readJson(r));
}

// A whole answer that must be an array of records, read without building a
// document first: bulk answers are decoded on the UI thread.
template <typename Record>
std::vector<Record> readArrayText(const std::optional<QByteArray>& answer, const char* what)
{
    if (!answer)
        throw DecodeError(std::string(what) + ": expected a JSON array, got an empty answer");
    JsonReader r(view(*answer));
    std::vector<Record> records;
    readArrayInto(r, what, records);
    // Trailing text is an error even after a complete array: "[]x" throws here.
    r.finish();
    return records;
}

[[noreturn]] void duplicateMember(const char* what, std::string_view key)
{
    throw DecodeError(std::string(what) + ": duplicate member \"" + std::string(key) + "\"");
}

// Reads one removal entry: kind and id are required, while listId may be missing or null. A
// repeated kind or id is caught because requiredString always fills the optional. optionalString
// can leave listId empty on null, so a separate sawListId flag catches a second "listId". Unknown
// members are skipped.
RemovedEntity readRemoved(JsonReader& r)
{
    using namespace jsontext;
    constexpr const char* what = "RemovedEntity";
    r.beginObject(what);
    std::optional<QString> kind, id, listId;
    bool sawListId = false;
    std::string_view key;
    while (r.nextKey(key)) {
        if (key == "kind") {
            if (kind)
                duplicateMember(what, key);
            kind = requiredString(r, key, what);
        } else if (key == "id") {
            if (id)
                duplicateMember(what, key);
            id = requiredString(r, key, what);
        } else if (key == "listId") {
            if (sawListId)
                duplicateMember(what, key);
            sawListId = true;
            listId = optionalString(r, key, what);
        } else {
            r.skipValue();
        }
    }
    if (!kind)
        missingMember("kind", what);
    if (!id)
        missingMember("id", what);
    return RemovedEntity{*kind, *id, listId};
}

} // namespace

SyncChanges SyncChanges::readJson(JsonReader& r)
{
    using namespace jsontext;
    constexpr const char* what = "SyncChanges";
    // Each Member value indexes names and also picks a bit in seen; the seven members fit easily
    // in an unsigned mask.
    enum Member : unsigned { Version, Full, Lists, Items, Stores, Sections, Removed, Count };
    static constexpr const char* names[Count] = {"version", "full", "lists", "items", "stores", "sections", "removed"};
    SyncChanges changes;
    unsigned seen = 0;
    r.beginObject(what);
    std::string_view key;
    while (r.nextKey(key)) {
        // Linear match over the seven names; a key that matches none stays at Count and its value
        // is skipped whole.
        unsigned member = Count;
        for (unsigned m = 0; m < Count; ++m)
            if (key == names[m])
                member = m;
        if (member == Count) {
            r.skipValue();
            continue;
        }
        // For example "items" is member 3, bit 8: the first occurrence sets the bit, and a second
        // "items" finds it set and throws.
        if (seen & (1u << member))
            duplicateMember(what, key);
        seen |= 1u << member;
        switch (member) {
        case Version: changes.version = requiredInt(r, key, what); break;
        case Full: changes.full = requiredBool(r, key, what); break;
        case Lists: readArrayInto(r, "SyncChanges.lists", changes.lists); break;
        case Items: readArrayInto(r, "SyncChanges.items", changes.items); break;
        case Stores: readArrayInto(r, "SyncChanges.stores", changes.stores); break;
        case Sections: readArrayInto(r, "SyncChanges.sections", changes.sections); break;
        case Removed:
            r.beginArray("SyncChanges.removed");
            while (r.nextElement())
                changes.removed.push_back(readRemoved(r));
            break;
        }
    }
    // All seven members are required, the arrays included even when they are empty. The first
    // missing one in names order is reported, so an object lacking both "version" and "full" names
    // "version".
    for (unsigned m = 0; m < Count; ++m)
        if (!(seen & (1u << m)))
            missingMember(names[m], what);
    return changes;
}

SyncChanges SyncChanges::fromJsonText(std::string_view text)
{
    // The whole text must be one SyncChanges object, with only white space after it.
    JsonReader r(text);
    SyncChanges changes = readJson(r);
    r.finish();
    return changes;
}

ListRepository::ListRepository(std::shared_ptr<ApiClient> api) : api_(std::move(api))
{
    // The client must be present from construction on.
    if (!api_)
        throw std::invalid_argument("ListRepository needs an ApiClient");
}

ListRepository::~ListRepository() = default;

std::shared_ptr<ApiClient> ListRepository::client() const
{
    // Returns a copy of the shared pointer, which keeps the client alive while a coroutine is
    // suspended in it.
    if (!api_)
        throw std::logic_error("This ListRepository has no ApiClient; the call is not overridden");
    return api_;
}

// Each call takes the client before its first wait, so the repository may go
// while the call runs.

QCoro::Task<std::vector<ShoppingList>> ListRepository::fetchLists()
{
    auto api = client();
    // getText hands back the raw answer bytes, so the list array is decoded without building a
    // document.
    co_return readArrayText<ShoppingList>(co_await api->getText(QStringLiteral("/v1/lists")), "lists");
}

QCoro::Task<std::vector<ListItem>> ListRepository::fetchItems(QString listId)
{
    auto api = client();
    co_return readArrayText<ListItem>(co_await api->getText(listPath(listId) + QStringLiteral("/items")), "items");
}

QCoro::Task<std::vector<Store>> ListRepository::fetchStores(QString listId)
{
    auto api = client();
    co_return readArrayText<Store>(co_await api->getText(listPath(listId) + QStringLiteral("/stores")), "stores");
}

QCoro::Task<std::vector<Section>> ListRepository::fetchSections(QString listId)
{
    auto api = client();
    co_return readArrayText<Section>(co_await api->getText(listPath(listId) + QStringLiteral("/sections")),
                                     "sections");
}

QCoro::Task<SyncChanges> ListRepository::fetchChanges(std::optional<std::int64_t> version)
{
    auto api = client();
    // Without a version the path is "/v1/sync"; with version 42 it is "/v1/sync?version=42".
    QString path = QStringLiteral("/v1/sync");
    if (version)
        path += versionQuery(*version);
    // The answer stays a local for the rest of the coroutine, so the view passed to fromJsonText
    // points into live bytes.
    const std::optional<QByteArray> answer = co_await api->getText(path);
    if (!answer)
        throw DecodeError("SyncChanges: expected a JSON object, got an empty answer");
    co_return SyncChanges::fromJsonText(view(*answer));
}

QCoro::Task<ShoppingList> ListRepository::createList(QString name)
{
    auto api = client();
    Json body = Json::object();
    body["name"] = str(name);
    co_return readOne<ShoppingList>(co_await api->post(QStringLiteral("/v1/lists"), std::move(body)), "ShoppingList");
}

QCoro::Task<ShoppingList> ListRepository::renameList(QString listId, QString name, std::int64_t version)
{
    auto api = client();
    Json body = Json::object();
    body["name"] = str(name);
    // The version goes in the body, next to the new name.
    body["version"] = version;
    co_return readOne<ShoppingList>(co_await api->patch(listPath(listId), std::move(body)), "ShoppingList");
}

QCoro::Task<void> ListRepository::deleteList(QString listId, std::int64_t version)
{
    auto api = client();
    // A delete carries its version in the query rather than in a body, and the answer is
    // discarded.
    co_await api->del(listPath(listId) + versionQuery(version));
}

QCoro::Task<ListItem> ListRepository::addItem(QString listId, QString name, QString clientId)
{
    auto api = client();
    Json body = Json::object();
    body["name"] = str(name);
    body["clientId"] = str(clientId);
    co_return readOne<ListItem>(co_await api->post(listPath(listId) + QStringLiteral("/items"), std::move(body)),
                                "ListItem");
}

QCoro::Task<ListItem> ListRepository::updateItem(QString listId, QString itemId, std::optional<bool> checked,
                                                 std::optional<QString> name, std::optional<QString> notes,
                                                 std::optional<ItemPlacement> placement, std::int64_t version)
{
    auto api = client();
    Json body = Json::object();
    // Only the fields that were given are sent; version always is. With only checked=true and
    // version 7 the body is {"checked":true,"version":7}. Because Json is ordered_json, members
    // keep the order name, notes, checked, placement, version.
    if (name)
        body["name"] = str(*name);
    if (notes)
        body["notes"] = str(*notes);
    if (checked)
        body["checked"] = *checked;
    if (placement)
        body["placement"] = placement->toJson();
    body["version"] = version;
    co_return readOne<ListItem>(
        co_await api->patch(listPath(listId) + QStringLiteral("/items/") + segment(itemId), std::move(body)),
        "ListItem");
}

QCoro::Task<void> ListRepository::moveItem(QString listId, QString itemId, QString targetListId,
                                           std::int64_t version)
{
    auto api = client();
    Json body = Json::object();
    body["targetListId"] = str(targetListId);
    body["version"] = version;
    // The item moves through a POST to its own ".../move" path, and the answer is ignored.
    co_await api->post(listPath(listId) + QStringLiteral("/items/") + segment(itemId) + QStringLiteral("/move"),
                       std::move(body));
}

QCoro::Task<void> ListRepository::deleteItem(QString listId, QString itemId, std::int64_t version)
{
    auto api = client();
    co_await api->del(listPath(listId) + QStringLiteral("/items/") + segment(itemId) + versionQuery(version));
}

QCoro::Task<Store> ListRepository::addStore(QString listId, QString name, QString clientId)
{
    auto api = client();
    Json body = Json::object();
    body["name"] = str(name);
    body["clientId"] = str(clientId);
    co_return readOne<Store>(co_await api->post(listPath(listId) + QStringLiteral("/stores"), std::move(body)),
                             "Store");
}

QCoro::Task<Store> ListRepository::renameStore(QString listId, QString storeId, QString name, std::int64_t version)
{
    auto api = client();
    Json body = Json::object();
    body["name"] = str(name);
    body["version"] = version;
    co_return readOne<Store>(
        co_await api->patch(listPath(listId) + QStringLiteral("/stores/") + segment(storeId), std::move(body)),
        "Store");
}

QCoro::Task<void> ListRepository::deleteStore(QString listId, QString storeId, std::int64_t version)
{
    auto api = client();
    co_await api->del(listPath(listId) + QStringLiteral("/stores/") + segment(storeId) + versionQuery(version));
}

QCoro::Task<Section> ListRepository::addSection(QString listId, QString clientId, QString name, QString storeId)
{
    auto api = client();
    Json body = Json::object();
    // The body lists storeId, name and clientId in this order, which differs from the order of the
    // parameters.
    body["storeId"] = str(storeId);
    body["name"] = str(name);
    body["clientId"] = str(clientId);
    co_return readOne<Section>(co_await api->post(listPath(listId) + QStringLiteral("/sections"), std::move(body)),
                               "Section");
}

QCoro::Task<Section> ListRepository::renameSection(QString listId, QString sectionId, QString name,
                                                   std::int64_t version)
{
    auto api = client();
    Json body = Json::object();
    body["name"] = str(name);
    body["version"] = version;
    co_return readOne<Section>(
        co_await api->patch(listPath(listId) + QStringLiteral("/sections/") + segment(sectionId), std::move(body)),
        "Section");
}

QCoro::Task<std::vector<ListMember>> ListRepository::fetchMembers(QString listId)
{
    auto api = client();
    // Unlike the other fetches, members come from a parsed Json answer and are decoded by fromJson
    // through readArray.
    co_return readArray<ListMember>(co_await api->get(listPath(listId) + QStringLiteral("/members")), "members");
}

QCoro::Task<ListMember> ListRepository::shareList(QString listId, QString email)
{
    auto api = client();
    Json body = Json::object();
    body["email"] = str(email);
    co_return readOne<ListMember>(co_await api->post(listPath(listId) + QStringLiteral("/members"), std::move(body)),
                                  "ListMember");
}

QCoro::Task<void> ListRepository::revokeMember(QString listId, QString userId)
{
    auto api = client();
    // Revoking a member sends no version query.
    co_await api->del(listPath(listId) + QStringLiteral("/members/") + segment(userId));
}

const Provider<ListRepository> listRepositoryProvider{
    QStringLiteral("listRepositoryProvider"),
    [](Ref& ref) { return std::make_shared<ListRepository>(ref.watch(apiClientProvider)); }};

} // namespace kg
