#pragma once

// The REST vocabulary of the shopping data: one asynchronous call per
// endpoint for lists, items, stores, sections, members and the change feed.
// Each builds the path, query and JSON body, sends them through the ApiClient
// and turns the answer into records.
//
// Failures, thrown through co_await:
// - ApiException from the client, passed on unchanged (the repository
//   catches nothing);
// - DecodeError (not an ApiException) when an answer has the wrong shape: not
//   an object or array where one is expected, a required member missing or
//   of the wrong type. The bulk reads (fetchLists, fetchItems, fetchStores,
//   fetchSections, fetchChanges) decode the answer's text in a streamed way,
//   so for them an answer that is not JSON at all is a DecodeError too;
// - ResponseFormatError (not an ApiException either) when the success answer
//   of any other call is not JSON.
//
// Every call is virtual, so the sync engine can be tested with a double that
// derives from this class (protected default constructor) and overrides the
// calls it needs; a call it does not override fails with std::logic_error.
//
// Identifiers go into paths as they are; characters that would change the
// path or start a query ('/', '?', '#', '%', spaces, ...) are percent-encoded,
// which leaves server ids (decimal) and client ids ("local-" + hex) unchanged.

#include "app/features/lists/json_codec.h"
#include "app/features/lists/models.h"
#include "platform/providers.h"

#include <QString>
#include <qcoro/qcorotask.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace kg {

class ApiClient;

// A record that the change feed reports as removed.
struct RemovedEntity {
    QString kind; // "list", "item", "store" or "section"
    QString id;
    std::optional<QString> listId; // the list an item, store or section belonged to

    bool operator==(const RemovedEntity&) const = default;
};

// The answer of the change feed.
struct SyncChanges {
    std::int64_t version = 0; // pass it back with the next request
    bool full = false;        // a complete snapshot that replaces everything held
    std::vector<ShoppingList> lists;
    std::vector<ListItem> items;
    std::vector<Store> stores;
    std::vector<Section> sections;
    std::vector<RemovedEntity> removed;

    // The feed's JSON form: all seven members are required; others are
    // skipped. Read in a streamed way, since a full feed can hold thousands
    // of records. Throws DecodeError.
    static SyncChanges readJson(JsonReader& r);
    // One whole document of that form.
    static SyncChanges fromJsonText(std::string_view text);
};

class ListRepository {
public:
    explicit ListRepository(std::shared_ptr<ApiClient> api);
    virtual ~ListRepository();
    ListRepository(const ListRepository&) = delete;
    ListRepository& operator=(const ListRepository&) = delete;

    const std::shared_ptr<ApiClient>& api() const { return api_; }

    // GET /v1/lists
    virtual QCoro::Task<std::vector<ShoppingList>> fetchLists();
    // GET /v1/lists/{listId}/items
    virtual QCoro::Task<std::vector<ListItem>> fetchItems(QString listId);
    // GET /v1/lists/{listId}/stores
    virtual QCoro::Task<std::vector<Store>> fetchStores(QString listId);
    // GET /v1/lists/{listId}/sections
    virtual QCoro::Task<std::vector<Section>> fetchSections(QString listId);
    // GET /v1/sync, or /v1/sync?version={v} when a version is given (0 too).
    virtual QCoro::Task<SyncChanges> fetchChanges(std::optional<std::int64_t> version);

    // POST /v1/lists {name}
    virtual QCoro::Task<ShoppingList> createList(QString name);
    // PATCH /v1/lists/{listId} {name, version}
    virtual QCoro::Task<ShoppingList> renameList(QString listId, QString name, std::int64_t version);
    // DELETE /v1/lists/{listId}?version={v}; the answer is not read.
    virtual QCoro::Task<void> deleteList(QString listId, std::int64_t version);

    // POST /v1/lists/{listId}/items {name, clientId}
    virtual QCoro::Task<ListItem> addItem(QString listId, QString name, QString clientId);
    // PATCH /v1/lists/{listId}/items/{itemId} with "name", "notes", "checked",
    // "placement" (each only when given) and "version", in that order.
    virtual QCoro::Task<ListItem> updateItem(QString listId, QString itemId, std::optional<bool> checked,
                                             std::optional<QString> name, std::optional<QString> notes,
                                             std::optional<ItemPlacement> placement, std::int64_t version);
    // POST /v1/lists/{listId}/items/{itemId}/move {targetListId, version}; the
    // answer is not read.
    virtual QCoro::Task<void> moveItem(QString listId, QString itemId, QString targetListId, std::int64_t version);
    // DELETE /v1/lists/{listId}/items/{itemId}?version={v}; the answer is not read.
    virtual QCoro::Task<void> deleteItem(QString listId, QString itemId, std::int64_t version);

    // POST /v1/lists/{listId}/stores {name, clientId}
    virtual QCoro::Task<Store> addStore(QString listId, QString name, QString clientId);
    // PATCH /v1/lists/{listId}/stores/{storeId} {name, version}
    virtual QCoro::Task<Store> renameStore(QString listId, QString storeId, QString name, std::int64_t version);
    // DELETE /v1/lists/{listId}/stores/{storeId}?version={v}; the answer is not read.
    virtual QCoro::Task<void> deleteStore(QString listId, QString storeId, std::int64_t version);

    // POST /v1/lists/{listId}/sections {storeId, name, clientId}
    virtual QCoro::Task<Section> addSection(QString listId, QString clientId, QString name, QString storeId);
    // PATCH /v1/lists/{listId}/sections/{sectionId} {name, version}
    virtual QCoro::Task<Section> renameSection(QString listId, QString sectionId, QString name,
                                               std::int64_t version);

    // GET /v1/lists/{listId}/members
    virtual QCoro::Task<std::vector<ListMember>> fetchMembers(QString listId);
    // POST /v1/lists/{listId}/members {email}
    virtual QCoro::Task<ListMember> shareList(QString listId, QString email);
    // DELETE /v1/lists/{listId}/members/{userId}; the answer is not read.
    virtual QCoro::Task<void> revokeMember(QString listId, QString userId);

protected:
    // For test doubles: no client; every call not overridden throws.
    ListRepository() = default;

private:
    // The client, or std::logic_error for a double without one.
    std::shared_ptr<ApiClient> client() const;

    std::shared_ptr<ApiClient> api_;
};

// One repository per ApiClient; recomputed when apiClientProvider changes.
extern const Provider<ListRepository> listRepositoryProvider;

} // namespace kg
