#pragma once

#include "server/records.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kg::server {

// The database could not take the transaction in time (another process
// holds the write lock). The client sees 503 and retries later.
class StorageBusy : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One transaction on the service's storage. The rules of the service (who
// may do what, versions, limits) live in Service and run inside a transaction
// of this interface, so another backend only has to provide these record
// operations with the same transactional guarantees.
class StorageTx {
public:
    virtual ~StorageTx() = default;

    // The server-wide change counter as this transaction sees it.
    virtual std::int64_t changeCounter() = 0;
    // The counter value that marks the changes of this write transaction.
    // The first call moves the counter on by one; later calls in the same
    // transaction give the same value.
    virtual std::int64_t changeSeq() = 0;

    // Accounts.
    virtual std::optional<UserRow> userById(std::int64_t id) = 0;
    virtual std::optional<UserRow> userByEmailKey(const std::string &emailKey) = 0;
    virtual std::int64_t insertUser(const std::string &email, const std::string &emailKey,
                                    const std::optional<std::string> &passwordHash,
                                    Micros createdAt) = 0;
    virtual void setPasswordHash(std::int64_t userId, const std::string &hash) = 0;

    // Tokens, by the hash of the token text.
    virtual void insertToken(const std::string &hash, std::int64_t userId, Micros createdAt) = 0;
    // The stored hash and its user.
    virtual std::optional<std::pair<std::string, std::int64_t>>
    tokenByHash(const std::string &hash) = 0;
    virtual void deleteToken(const std::string &hash) = 0;

    // Failed sign-ins per address key.
    virtual int loginFailuresSince(const std::string &emailKey, Micros since) = 0;
    virtual void addLoginFailure(const std::string &emailKey, Micros at) = 0;
    virtual void clearLoginFailures(const std::string &emailKey) = 0;
    virtual void pruneLoginFailures(Micros before) = 0;

    // Lists and their members.
    virtual std::optional<ListRow> list(std::int64_t id) = 0;
    // The user's role on the list, none when the user is not on it.
    virtual std::optional<std::string> roleOf(std::int64_t listId, std::int64_t userId) = 0;
    virtual std::vector<ListView> listsOf(std::int64_t userId) = 0;
    virtual int ownedListCount(std::int64_t userId) = 0;
    // A new list at version 1 (its owner is not yet a member).
    virtual std::int64_t insertList(const std::string &name, std::int64_t ownerId,
                                    std::int64_t seq) = 0;
    virtual void updateList(const ListRow &list) = 0;
    // Removes the list with its items, stores, sections, members and kept
    // removals of its rows.
    virtual void deleteList(std::int64_t id) = 0;
    // The owner first, then the others in the order they were added.
    virtual std::vector<MemberRow> members(std::int64_t listId) = 0;
    virtual void insertMember(std::int64_t listId, std::int64_t userId, const std::string &role,
                              std::int64_t seq) = 0;
    virtual void deleteMember(std::int64_t listId, std::int64_t userId) = 0;

    // Items.
    virtual std::optional<ItemRow> item(std::int64_t id) = 0;
    virtual std::optional<ItemRow> itemByClientId(std::int64_t createdIn,
                                                  const std::string &clientId) = 0;
    virtual std::vector<ItemRow> items(std::int64_t listId) = 0;
    virtual std::vector<ItemRow> itemsInStore(std::int64_t storeId) = 0;
    // Inserts the row (its id is ignored) and gives the new id.
    virtual std::int64_t insertItem(const ItemRow &item) = 0;
    virtual void updateItem(const ItemRow &item) = 0;
    virtual void deleteItem(std::int64_t id) = 0;

    // Stores.
    virtual std::optional<StoreRow> store(std::int64_t id) = 0;
    virtual std::optional<StoreRow> storeByClientId(std::int64_t listId,
                                                    const std::string &clientId) = 0;
    virtual std::vector<StoreRow> stores(std::int64_t listId) = 0;
    virtual int storeCount(std::int64_t listId) = 0;
    virtual std::int64_t insertStore(const StoreRow &store) = 0;
    virtual void updateStore(const StoreRow &store) = 0;
    virtual void deleteStore(std::int64_t id) = 0;

    // Sections.
    virtual std::optional<SectionRow> section(std::int64_t id) = 0;
    virtual std::optional<SectionRow> sectionByClientId(std::int64_t listId,
                                                        const std::string &clientId) = 0;
    virtual std::vector<SectionRow> sections(std::int64_t listId) = 0;
    virtual std::vector<SectionRow> sectionsOfStore(std::int64_t storeId) = 0;
    virtual std::int64_t insertSection(const SectionRow &section) = 0;
    virtual void updateSection(const SectionRow &section) = 0;
    virtual void deleteSection(std::int64_t id) = 0;

    // Kept removals for the change feed. A removal of a list names the user
    // who lost it; removals of rows name their list and reach its members.
    virtual void insertRemoval(const Removal &removal, std::optional<std::int64_t> userId,
                               Micros at) = 0;
    // Removals after `after` that concern the user, oldest first, leaving out
    // those undone since (the user is on the list again, the item is back).
    virtual std::vector<Removal> removalsFor(std::int64_t userId, std::int64_t after) = 0;
    // Every removal after this counter value is still kept.
    virtual std::int64_t removalsKeptAfter() = 0;
    // Forgets removals made before `before`, moving removalsKeptAfter on.
    virtual void pruneRemovals(Micros before) = 0;

    // The change feed: the user's rows that changed after `after`, and all
    // rows of lists the user joined after it, each ordered by id.
    virtual std::vector<ListView> listsChangedFor(std::int64_t userId, std::int64_t after) = 0;
    virtual std::vector<ItemRow> itemsChangedFor(std::int64_t userId, std::int64_t after) = 0;
    virtual std::vector<StoreRow> storesChangedFor(std::int64_t userId, std::int64_t after) = 0;
    virtual std::vector<SectionRow> sectionsChangedFor(std::int64_t userId,
                                                       std::int64_t after) = 0;
};

class Storage {
public:
    virtual ~Storage() = default;

    // Runs `work` in a transaction that sees one consistent state.
    virtual void read(const std::function<void(StorageTx &)> &work) = 0;
    // Runs `work` in a write transaction; writers take turns, one at a time.
    // An exception from `work` rolls everything back and is passed on.
    virtual void write(const std::function<void(StorageTx &)> &work) = 0;
};

} // namespace kg::server
