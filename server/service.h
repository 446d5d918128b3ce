#pragma once

#include "server/credentials.h"
#include "server/records.h"
#include "server/storage.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kg::server {

// The current time, in microseconds since the epoch; tests hand in their own.
using Clock = std::function<Micros()>;
Micros systemNow();

inline constexpr int kMaxOwnedLists = 100;
inline constexpr int kMaxStoresPerList = 100;
inline constexpr int kMaxMembersBesidesOwner = 10;
inline constexpr int kMaxLoginFailures = 10;
inline constexpr std::chrono::minutes kLoginFailureWindow{15};

struct ServiceOptions {
    PasswordCost passwordCost = PasswordCost::interactive();
    Clock clock = systemNow;
    // Removals are kept this long for the change feed; a client that last
    // synced before that gets a full answer.
    std::chrono::seconds removalRetention = std::chrono::hours(24 * 30);
};

struct AuthResult {
    std::string token;
    UserRow user;
};

// Changes of an item; absent members stay as they are.
struct ItemChanges {
    std::optional<std::string> name;
    // Present: set to these notes; an empty text removes them.
    std::optional<std::string> notes;
    std::optional<bool> checked;
    // Present: the new store and section; both absent takes the item out.
    struct Placement {
        std::optional<std::int64_t> storeId;
        std::optional<std::int64_t> sectionId;
    };
    std::optional<Placement> placement;
};

template <typename Row>
struct Created {
    Row row;
    bool isNew = true; // false when an earlier request with the same client id made it
};

// The service's rules on top of a Storage: accounts and tokens, membership,
// versions, limits and the change feed. Every method is safe to call from
// several threads. Refusals are thrown as ApiError.
class Service {
public:
    Service(Storage &storage, ServiceOptions options = {});

    // Accounts.
    AuthResult registerAccount(const std::string &email, const std::string &password);
    AuthResult login(const std::string &email, const std::string &password);
    void logout(const std::string &token);
    // The user of a bearer token; ApiError 401 "invalid_token" otherwise.
    std::int64_t authenticate(const std::string &token);
    UserRow user(std::int64_t userId);

    // Lists.
    std::vector<ListView> lists(std::int64_t userId);
    ListView createList(std::int64_t userId, const std::string &name);
    ListView renameList(std::int64_t userId, std::int64_t listId, const std::string &name,
                        std::int64_t version);
    void deleteList(std::int64_t userId, std::int64_t listId, std::int64_t version);

    // Items.
    std::vector<ItemRow> items(std::int64_t userId, std::int64_t listId);
    Created<ItemRow> addItem(std::int64_t userId, std::int64_t listId, const std::string &name,
                             const std::optional<std::string> &clientId);
    ItemRow updateItem(std::int64_t userId, std::int64_t listId, std::int64_t itemId,
                       const ItemChanges &changes, std::int64_t version);
    ItemRow moveItem(std::int64_t userId, std::int64_t listId, std::int64_t itemId,
                     std::int64_t targetListId, std::int64_t version);
    void deleteItem(std::int64_t userId, std::int64_t listId, std::int64_t itemId,
                    std::int64_t version);

    // Stores and sections.
    std::vector<StoreRow> stores(std::int64_t userId, std::int64_t listId);
    Created<StoreRow> addStore(std::int64_t userId, std::int64_t listId, const std::string &name,
                               const std::optional<std::string> &clientId);
    StoreRow renameStore(std::int64_t userId, std::int64_t listId, std::int64_t storeId,
                         const std::string &name, std::int64_t version);
    void deleteStore(std::int64_t userId, std::int64_t listId, std::int64_t storeId,
                     std::int64_t version);
    std::vector<SectionRow> sections(std::int64_t userId, std::int64_t listId);
    Created<SectionRow> addSection(std::int64_t userId, std::int64_t listId,
                                   std::int64_t storeId, const std::string &name,
                                   const std::optional<std::string> &clientId);
    SectionRow renameSection(std::int64_t userId, std::int64_t listId, std::int64_t sectionId,
                             const std::string &name, std::int64_t version);

    // Members.
    std::vector<MemberRow> members(std::int64_t userId, std::int64_t listId);
    Created<MemberRow> addMember(std::int64_t userId, std::int64_t listId,
                                 const std::string &email);
    void removeMember(std::int64_t userId, std::int64_t listId, std::int64_t memberId);

    // The change feed after `version`, or everything when none is given or
    // the version cannot be served incrementally.
    Changes changes(std::int64_t userId, std::optional<std::int64_t> version);

    // Forgets removals older than the retention and old failed sign-ins.
    // Runs by itself at most once an hour after a write.
    void prune();

    Micros now() const { return m_options.clock(); }

private:
    void pruneNowAndThen();

    Storage &m_storage;
    ServiceOptions m_options;
    PasswordHasher m_hasher;
    std::atomic<Micros> m_lastPrune{0};
};

} // namespace kg::server
