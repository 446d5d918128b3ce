#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kg::server {

// Instants are microseconds since the Unix epoch, UTC.
using Micros = std::int64_t;

inline constexpr const char *kRoleOwner = "owner";
inline constexpr const char *kRoleEditor = "editor";

struct UserRow {
    std::int64_t id = 0;
    std::string email;
    std::optional<std::string> displayName;
    // Absent for an account created by sharing a list with its address;
    // the first registration with that address sets it.
    std::optional<std::string> passwordHash;
};

struct ListRow {
    std::int64_t id = 0;
    std::string name;
    std::int64_t ownerId = 0;
    std::int64_t version = 0;
    std::int64_t changeSeq = 0;
};

// A list as one user sees it.
struct ListView {
    ListRow list;
    std::string role;
};

struct MemberRow {
    std::int64_t userId = 0;
    std::string email;
    std::optional<std::string> displayName;
    std::string role;
    std::int64_t addedSeq = 0;
};

struct ItemRow {
    std::int64_t id = 0;
    std::int64_t listId = 0;
    std::string name;
    std::optional<std::string> notes;
    bool checked = false;
    std::int64_t version = 0;
    std::optional<Micros> checkedAt;
    Micros updatedAt = 0;
    std::optional<std::int64_t> storeId;
    std::optional<std::int64_t> sectionId;
    std::int64_t changeSeq = 0;
    // Idempotency key of the creation: (list it was created in, client id).
    std::optional<std::string> clientId;
    std::int64_t createdIn = 0;
};

struct StoreRow {
    std::int64_t id = 0;
    std::int64_t listId = 0;
    std::string name;
    std::int64_t version = 0;
    std::int64_t changeSeq = 0;
    std::optional<std::string> clientId;
};

struct SectionRow {
    std::int64_t id = 0;
    std::int64_t listId = 0;
    std::int64_t storeId = 0;
    std::string name;
    std::int64_t version = 0;
    std::int64_t changeSeq = 0;
    std::optional<std::string> clientId;
};

// A kept removal ("tombstone") for the change feed.
struct Removal {
    std::string kind; // "list", "item", "store" or "section"
    std::int64_t id = 0;
    std::optional<std::int64_t> listId; // absent for lists
    std::int64_t seq = 0;
};

struct Changes {
    std::int64_t version = 0;
    bool full = true;
    std::vector<ListView> lists;
    std::vector<ItemRow> items;
    std::vector<StoreRow> stores;
    std::vector<SectionRow> sections;
    std::vector<Removal> removed;
};

} // namespace kg::server
