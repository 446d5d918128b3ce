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
    return answer ? answer->type_name() : "an empty answer";
}

template <typename Record>
Record readOne(const std::optional<Json>& answer, const char* what)
{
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
    if (!answer || !answer->is_array())
        throw DecodeError(std::string(what) + ": expected a JSON array, got " + typeName(answer));
    return readArray<Record>(*answer);
}

const Json& requiredArray(const Json& j, const char* key, const char* what)
{
    const auto it = j.find(key);
    if (it == j.end())
        throw DecodeError(std::string(what) + ": missing member \"" + key + "\"");
    if (!it->is_array())
        throw DecodeError(std::string(what) + ": member \"" + key + "\" must be an array, got " + it->type_name());
    return *it;
}

RemovedEntity removedFromJson(const Json& j)
{
    constexpr const char* what = "RemovedEntity";
    requireObject(j, what);
    return RemovedEntity{requiredString(j, "kind", what), requiredString(j, "id", what),
                         optionalString(j, "listId", what)};
}

} // namespace

SyncChanges SyncChanges::fromJson(const Json& j)
{
    constexpr const char* what = "SyncChanges";
    requireObject(j, what);
    SyncChanges changes;
    changes.version = requiredInt(j, "version", what);
    changes.full = requiredBool(j, "full", what);
    changes.lists = readArray<ShoppingList>(requiredArray(j, "lists", what));
    changes.items = readArray<ListItem>(requiredArray(j, "items", what));
    changes.stores = readArray<Store>(requiredArray(j, "stores", what));
    changes.sections = readArray<Section>(requiredArray(j, "sections", what));
    const Json& removed = requiredArray(j, "removed", what);
    changes.removed.reserve(removed.size());
    for (const Json& element : removed)
        changes.removed.push_back(removedFromJson(element));
    return changes;
}

ListRepository::ListRepository(std::shared_ptr<ApiClient> api) : api_(std::move(api))
{
    if (!api_)
        throw std::invalid_argument("ListRepository needs an ApiClient");
}

ListRepository::~ListRepository() = default;

std::shared_ptr<ApiClient> ListRepository::client() const
{
    if (!api_)
        throw std::logic_error("This ListRepository has no ApiClient; the call is not overridden");
    return api_;
}

// Each call takes the client before its first wait, so the repository may go
// while the call runs.

QCoro::Task<std::vector<ShoppingList>> ListRepository::fetchLists()
{
    auto api = client();
    co_return readArray<ShoppingList>(co_await api->get(QStringLiteral("/v1/lists")), "lists");
}

QCoro::Task<std::vector<ListItem>> ListRepository::fetchItems(QString listId)
{
    auto api = client();
    co_return readArray<ListItem>(co_await api->get(listPath(listId) + QStringLiteral("/items")), "items");
}

QCoro::Task<std::vector<Store>> ListRepository::fetchStores(QString listId)
{
    auto api = client();
    co_return readArray<Store>(co_await api->get(listPath(listId) + QStringLiteral("/stores")), "stores");
}

QCoro::Task<std::vector<Section>> ListRepository::fetchSections(QString listId)
{
    auto api = client();
    co_return readArray<Section>(co_await api->get(listPath(listId) + QStringLiteral("/sections")), "sections");
}

QCoro::Task<SyncChanges> ListRepository::fetchChanges(std::optional<std::int64_t> version)
{
    auto api = client();
    QString path = QStringLiteral("/v1/sync");
    if (version)
        path += versionQuery(*version);
    const std::optional<Json> answer = co_await api->get(path);
    if (!answer)
        throw DecodeError("SyncChanges: expected a JSON object, got an empty answer");
    co_return SyncChanges::fromJson(*answer);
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
    body["version"] = version;
    co_return readOne<ShoppingList>(co_await api->patch(listPath(listId), std::move(body)), "ShoppingList");
}

QCoro::Task<void> ListRepository::deleteList(QString listId, std::int64_t version)
{
    auto api = client();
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
    co_await api->del(listPath(listId) + QStringLiteral("/members/") + segment(userId));
}

const Provider<ListRepository> listRepositoryProvider{
    QStringLiteral("listRepositoryProvider"),
    [](Ref& ref) { return std::make_shared<ListRepository>(ref.watch(apiClientProvider)); }};

} // namespace kg
