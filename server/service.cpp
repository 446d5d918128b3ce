/*
 * Implements the service's account, list, item, store, section, member and change-feed operations
 * on top of Storage. An operation first checks its raw input outside storage, then does its access
 * checks, version checks and changes inside one m_storage.write or read callback, so the checks
 * see the same state the changes act on. Rows that change get a version one higher and the
 * transaction's changeSeq. Removals are stored as tombstones, and changes() later reads both back
 * as a feed since a client's last version. After a successful write most operations call
 * pruneNowAndThen, which prunes old data at most about once an hour.
 */
#include "server/service.h"

#include "server/api_error.h"
#include "server/text_rules.h"

namespace kg::server {

namespace {

// One hour in Micros: 3,600 seconds × 1,000,000 microseconds.
constexpr Micros kHour = 3'600'000'000LL;

const char *const kListNotFound = "This list does not exist or you do not have access to it.";
const char *const kItemNotFound = "This item is no longer on this list.";
const char *const kStoreNotFound = "This store no longer exists.";
const char *const kSectionNotFound = "This section no longer exists.";

// Returns the caller's role on the list. Every per-list operation calls it first, so non-members
// never get past it.
std::string roleOn(StorageTx &tx, std::int64_t listId, std::int64_t userId)
{
    auto role = tx.roleOf(listId, userId);
    // Lists the caller is not on answer like lists that do not exist, so
    // that ids tell nothing.
    if (!role)
        throw notFound(kListNotFound);
    return *role;
}

// Only an exact match passes: a client version that is behind or ahead both give versionConflict.
void checkVersion(std::int64_t current, std::int64_t given, const char *what)
{
    if (current != given) {
        throw versionConflict(std::string("This ") + what + " was changed on another device.");
    }
}

// An item that exists but sits on another list is reported as missing, just as storeOn and
// sectionOn do for stores and sections.
ItemRow itemOn(StorageTx &tx, std::int64_t listId, std::int64_t itemId)
{
    auto item = tx.item(itemId);
    if (!item || item->listId != listId)
        throw notFound(kItemNotFound);
    return *item;
}

StoreRow storeOn(StorageTx &tx, std::int64_t listId, std::int64_t storeId)
{
    auto store = tx.store(storeId);
    if (!store || store->listId != listId)
        throw notFound(kStoreNotFound);
    return *store;
}

SectionRow sectionOn(StorageTx &tx, std::int64_t listId, std::int64_t sectionId)
{
    auto section = tx.section(sectionId);
    if (!section || section->listId != listId)
        throw notFound(kSectionNotFound);
    return *section;
}

// An absent id stays absent. A present one must be non-empty and at most kMaxClientIdLength;
// size() counts bytes, not characters.
std::optional<std::string> checkedClientId(const std::optional<std::string> &clientId)
{
    if (clientId && (clientId->empty() || clientId->size() > kMaxClientIdLength))
        throw badRequest("\"clientId\" must be 1 to 100 characters long.");
    return clientId;
}

ApiError invalidCredentials()
{
    return ApiError(401, "invalid_credentials", "The e-mail address or password is not correct.");
}

ApiError invalidToken()
{
    return ApiError(401, "invalid_token", "Your session has ended. Please sign in again.");
}

} // namespace

// Cutting to whole milliseconds first makes stored instants survive the round trip through the
// wire: 5,001,234 µs after the epoch becomes 5,001 ms and so 5,001,000 µs.
Micros systemNow()
{
    using namespace std::chrono;
    // Milliseconds are what the records carry on the wire.
    const auto now = time_point_cast<milliseconds>(system_clock::now());
    return duration_cast<microseconds>(now.time_since_epoch()).count();
}

Service::Service(Storage &storage, ServiceOptions options)
    : m_storage(storage), m_options(std::move(options)), m_hasher(m_options.passwordCost)
{
}

// With last at 10 h, a call at 10.5 h returns and one at 11 h prunes, since a difference of
// exactly kHour is not below it. A clock that went back (current < last) also prunes.
// compare_exchange_strong lets one thread win among callers that read the same last. The stamp is
// moved before prune runs, so a prune that throws is not tried again for an hour.
void Service::pruneNowAndThen()
{
    const Micros current = now();
    Micros last = m_lastPrune.load();
    if (current - last < kHour && current >= last)
        return;
    if (!m_lastPrune.compare_exchange_strong(last, current))
        return; // another thread is on it
    prune();
}

// Both cut-offs come from one clock reading and are applied in a single write. Tombstones older
// than removalRetention are dropped, and so are login failures older than kLoginFailureWindow.
void Service::prune()
{
    const Micros current = now();
    const Micros retention =
        std::chrono::duration_cast<std::chrono::microseconds>(m_options.removalRetention).count();
    const Micros window =
        std::chrono::duration_cast<std::chrono::microseconds>(kLoginFailureWindow).count();
    m_storage.write([&](StorageTx &tx) {
        tx.pruneRemovals(current - retention);
        tx.pruneLoginFailures(current - window);
    });
}

// Accounts.

AuthResult Service::registerAccount(const std::string &rawEmail, const std::string &password)
{
    // checkedEmail gives the address as stored; emailKey derives the lookup key that account
    // uniqueness and login rate limiting use.
    const std::string email = checkedEmail(rawEmail);
    checkPassword(password);
    const std::string key = emailKey(email);
    // Hashing is slow on purpose; it happens before the write lock is taken.
    const std::string hash = m_hasher.hash(password);
    AuthResult result;
    // The token is made and hashed before the write as well, so the lock covers only the lookup
    // and the inserts.
    result.token = newToken();
    const std::string tokenKey = tokenHash(result.token);
    const Micros current = now();
    m_storage.write([&](StorageTx &tx) {
        auto existing = tx.userByEmailKey(key);
        // An existing row without a password hash is a placeholder made by addMember, and it is
        // claimed below instead of refused.
        if (existing && existing->passwordHash) {
            throw ApiError(409, "email_taken",
                           "An account with this e-mail address already exists.");
        }
        if (existing) {
            // The address was shared with before it had an account: the
            // first registration claims it, with the lists shared with it.
            tx.setPasswordHash(existing->id, hash);
            // The claimed row keeps its stored address and display name; the password hash is
            // cleared just below so it never leaves the service.
            result.user = *existing;
        } else {
            result.user.id = tx.insertUser(email, key, hash, current);
            result.user.email = email;
        }
        result.user.passwordHash.reset();
        tx.insertToken(tokenKey, result.user.id, current);
    });
    pruneNowAndThen();
    return result;
}

AuthResult Service::login(const std::string &rawEmail, const std::string &password)
{
    // Only trimmed, not checked: a malformed address still goes through the rate limit and ends as
    // invalid_credentials, not as a bad request.
    const std::string key = emailKey(trimmed(rawEmail));
    const Micros current = now();
    const Micros windowStart =
        current - std::chrono::duration_cast<std::chrono::microseconds>(kLoginFailureWindow).count();

    // The attempt is counted as a failure before the password is checked, so
    // that parallel attempts cannot slip past the limit; success clears it.
    std::optional<UserRow> user;
    m_storage.write([&](StorageTx &tx) {
        // The count includes attempts still in progress, since each adds its failure before
        // verifying. Once kMaxLoginFailures are inside the window, even the right password is
        // refused until the older entries fall out of the window.
        if (tx.loginFailuresSince(key, windowStart) >= kMaxLoginFailures) {
            throw ApiError(429, "too_many_attempts",
                           "Too many failed sign-in attempts. Wait 15 minutes and try again.");
        }
        // Unknown addresses get failures recorded too, so the limit applies per address key
        // whether or not an account exists.
        tx.addLoginFailure(key, current);
        user = tx.userByEmailKey(key);
    });

    // The slow verification runs between the two writes and holds no storage lock.
    const bool valid = user && user->passwordHash && m_hasher.verify(*user->passwordHash, password);
    if (!valid) {
        // Unknown addresses cost the same time as wrong passwords.
        if (!user || !user->passwordHash)
            m_hasher.verifyNothing(password);
        throw invalidCredentials();
    }

    std::optional<std::string> rehashed;
    // A hash made at another cost is replaced by one at the current cost. The new hash is written
    // in the same write that clears the failures and stores the token.
    if (m_hasher.needsRehash(*user->passwordHash))
        rehashed = m_hasher.hash(password);
    AuthResult result;
    result.token = newToken();
    const std::string tokenKey = tokenHash(result.token);
    m_storage.write([&](StorageTx &tx) {
        tx.clearLoginFailures(key);
        if (rehashed)
            tx.setPasswordHash(user->id, *rehashed);
        tx.insertToken(tokenKey, user->id, current);
    });
    // The user row comes from the first write; a rehash does not change what the caller gets,
    // because the hash is cleared anyway.
    result.user = *user;
    result.user.passwordHash.reset();
    pruneNowAndThen();
    return result;
}

void Service::logout(const std::string &token)
{
    // Text that cannot be a token is refused without a storage access.
    const std::string key = tokenHash(token);
    if (key.empty())
        throw invalidToken();
    m_storage.write([&](StorageTx &tx) { tx.deleteToken(key); });
}

std::int64_t Service::authenticate(const std::string &token)
{
    const std::string key = tokenHash(token);
    if (key.empty())
        throw invalidToken();
    std::optional<std::int64_t> userId;
    m_storage.read([&](StorageTx &tx) {
        auto found = tx.tokenByHash(key);
        // The row is found by its hash key, and the key is then compared again in constant time
        // before the user id is accepted.
        if (found && sameHash(found->first, key))
            userId = found->second;
    });
    if (!userId)
        throw invalidToken();
    return *userId;
}

UserRow Service::user(std::int64_t userId)
{
    std::optional<UserRow> found;
    m_storage.read([&](StorageTx &tx) { found = tx.userById(userId); });
    // A valid token whose user row no longer exists ends the session the same way an unknown token
    // does.
    if (!found)
        throw invalidToken();
    found->passwordHash.reset();
    return *found;
}

// Lists.

std::vector<ListView> Service::lists(std::int64_t userId)
{
    std::vector<ListView> result;
    m_storage.read([&](StorageTx &tx) { result = tx.listsOf(userId); });
    return result;
}

ListView Service::createList(std::int64_t userId, const std::string &rawName)
{
    const std::string name = checkedName(rawName, kMaxListNameLength);
    ListView result;
    m_storage.write([&](StorageTx &tx) {
        // The limit is checked inside the write, so two creations at once cannot both pass at
        // kMaxOwnedLists - 1.
        if (tx.ownedListCount(userId) >= kMaxOwnedLists) {
            throw ApiError(409, "list_count_limit",
                           "You can have at most " + std::to_string(kMaxOwnedLists)
                               + " lists of your own.");
        }
        const std::int64_t seq = tx.changeSeq();
        const std::int64_t id = tx.insertList(name, userId, seq);
        tx.insertMember(id, userId, kRoleOwner, seq);
        // A new list starts at version 1, and the list row and the owner's membership share one
        // changeSeq.
        result = ListView{ListRow{id, name, userId, 1, seq}, kRoleOwner};
    });
    pruneNowAndThen();
    return result;
}

ListView Service::renameList(std::int64_t userId, std::int64_t listId, const std::string &rawName,
                             std::int64_t version)
{
    const std::string name = checkedName(rawName, kMaxListNameLength);
    ListView result;
    m_storage.write([&](StorageTx &tx) {
        // Any member, editor or owner, may rename.
        result.role = roleOn(tx, listId, userId);
        auto list = tx.list(listId);
        if (!list)
            throw notFound(kListNotFound);
        checkVersion(list->version, version, "list");
        // An unchanged name leaves version and changeSeq as they are and returns the current row.
        if (list->name != name) {
            list->name = name;
            list->version += 1;
            list->changeSeq = tx.changeSeq();
            tx.updateList(*list);
        }
        result.list = *list;
    });
    pruneNowAndThen();
    return result;
}

void Service::deleteList(std::int64_t userId, std::int64_t listId, std::int64_t version)
{
    const Micros current = now();
    m_storage.write([&](StorageTx &tx) {
        // Only the owner may delete, and the version must match.
        if (roleOn(tx, listId, userId) != kRoleOwner)
            throw forbidden("Only the owner of a list can delete it.");
        auto list = tx.list(listId);
        if (!list)
            throw notFound(kListNotFound);
        checkVersion(list->version, version, "list");
        const std::int64_t seq = tx.changeSeq();
        // Each member, the owner included, gets a "list" tombstone with the same seq. They are
        // written before deleteList because the membership rows are needed to find the members.
        for (const MemberRow &member : tx.members(listId))
            tx.insertRemoval(Removal{"list", listId, std::nullopt, seq}, member.userId, current);
        tx.deleteList(listId);
    });
    pruneNowAndThen();
}

// Items.

std::vector<ItemRow> Service::items(std::int64_t userId, std::int64_t listId)
{
    std::vector<ItemRow> result;
    m_storage.read([&](StorageTx &tx) {
        // The role is not used; the call only throws for non-members.
        roleOn(tx, listId, userId);
        result = tx.items(listId);
    });
    return result;
}

Created<ItemRow> Service::addItem(std::int64_t userId, std::int64_t listId,
                                  const std::string &rawName,
                                  const std::optional<std::string> &rawClientId)
{
    const std::string name = checkedName(rawName, kMaxItemNameLength);
    const auto clientId = checkedClientId(rawClientId);
    const Micros current = now();
    Created<ItemRow> result;
    m_storage.write([&](StorageTx &tx) {
        roleOn(tx, listId, userId);
        if (clientId) {
            // The lookup uses this list and the client id. The stored item answers as it is now,
            // with its own name, even if the repeat sent another name. If it has since moved to a
            // list the caller cannot see, the repeat gets a conflict instead.
            if (auto existing = tx.itemByClientId(listId, *clientId)) {
                // A repeat of a request whose answer was lost: the same item.
                if (!tx.roleOf(existing->listId, userId)) {
                    throw versionConflict(
                        "This item was moved to a list you do not have access to.");
                }
                result = {*existing, false};
                return;
            }
        }
        // A new item starts unchecked, without notes or placement, at version 1. createdIn keeps
        // the creation list for the idempotency key after later moves; id stays 0 until insertItem
        // returns it.
        ItemRow item;
        item.listId = listId;
        item.name = name;
        item.version = 1;
        item.updatedAt = current;
        item.changeSeq = tx.changeSeq();
        item.clientId = clientId;
        item.createdIn = listId;
        item.id = tx.insertItem(item);
        result = {item, true};
    });
    pruneNowAndThen();
    return result;
}

ItemRow Service::updateItem(std::int64_t userId, std::int64_t listId, std::int64_t itemId,
                            const ItemChanges &changes, std::int64_t version)
{
    std::optional<std::string> name;
    if (changes.name)
        name = checkedName(*changes.name, kMaxItemNameLength);
    // The outer optional means "change the notes at all". The inner value is what item.notes
    // becomes, so a request can also clear them.
    std::optional<std::optional<std::string>> notes;
    if (changes.notes)
        notes = checkedNotes(*changes.notes);
    const Micros current = now();
    ItemRow item;
    m_storage.write([&](StorageTx &tx) {
        roleOn(tx, listId, userId);
        item = itemOn(tx, listId, itemId);
        checkVersion(item.version, version, "item");
        bool changed = false;
        if (name && *name != item.name) {
            item.name = *name;
            changed = true;
        }
        if (notes && *notes != item.notes) {
            item.notes = *notes;
            changed = true;
        }
        if (changes.checked && *changes.checked != item.checked) {
            item.checked = *changes.checked;
            // Checking stamps checkedAt and unchecking clears it. Sending the same checked state
            // again changes nothing, so the first checkedAt stays.
            item.checkedAt = item.checked ? std::optional<Micros>(current) : std::nullopt;
            changed = true;
        }
        // Both ids empty takes the item out of any store. A store alone is allowed, but a section
        // needs its store, and the section must belong to that store. These checks run even when
        // the placement asked for equals the current one.
        if (changes.placement) {
            const auto &placement = *changes.placement;
            // A store or section that is not in the list was removed while
            // the client was not looking: the state changed under it.
            if (placement.storeId) {
                auto store = tx.store(*placement.storeId);
                if (!store || store->listId != listId)
                    throw versionConflict("This store is no longer on the list.");
            }
            if (placement.sectionId) {
                auto section = tx.section(*placement.sectionId);
                if (!section || section->listId != listId)
                    throw versionConflict("This section is no longer on the list.");
                if (!placement.storeId || section->storeId != *placement.storeId)
                    throw versionConflict("This section is not in that store.");
            }
            if (placement.storeId != item.storeId || placement.sectionId != item.sectionId) {
                item.storeId = placement.storeId;
                item.sectionId = placement.sectionId;
                changed = true;
            }
        }
        // A write that changes nothing keeps the version, so that it does not
        // turn into a conflict for other devices.
        if (changed) {
            // All fields changed in one request raise the version only once: a rename plus a check
            // on version 3 gives version 4.
            item.version += 1;
            item.updatedAt = current;
            item.changeSeq = tx.changeSeq();
            tx.updateItem(item);
        }
    });
    pruneNowAndThen();
    return item;
}

ItemRow Service::moveItem(std::int64_t userId, std::int64_t listId, std::int64_t itemId,
                          std::int64_t targetListId, std::int64_t version)
{
    const Micros current = now();
    ItemRow item;
    bool repeated = false;
    m_storage.write([&](StorageTx &tx) {
        roleOn(tx, listId, userId);
        // A repeat of a move whose answer was lost finds the item in the
        // target, one version on: the move it asks for has happened.
        auto moved = tx.item(itemId);
        // Counts as a repeat only if the item is now on the target list at exactly the given
        // version + 1 and the caller can see that list. The row is then returned unchanged, with
        // no new tombstone and no pruning.
        if (moved && moved->listId != listId && moved->listId == targetListId
            && moved->version == version + 1 && tx.roleOf(targetListId, userId)) {
            item = *moved;
            repeated = true;
            return;
        }
        // Check order: the item must be on the source list, then the target must be visible (not
        // found), then the version must match, and only then is a move to the same list refused as
        // a bad request.
        item = itemOn(tx, listId, itemId);
        if (!tx.roleOf(targetListId, userId))
            throw notFound("The target list does not exist or you do not have access to it.");
        checkVersion(item.version, version, "item");
        if (targetListId == listId)
            throw badRequest("The item is already on that list.");
        const std::int64_t seq = tx.changeSeq();
        // The source list gets an "item" tombstone so that its members see the item leave. Store
        // and section are cleared because they belong to the old list. The tombstone and the
        // updated row share one seq, and the item keeps its id.
        tx.insertRemoval(Removal{"item", itemId, listId, seq}, std::nullopt, current);
        item.listId = targetListId;
        item.storeId.reset();
        item.sectionId.reset();
        item.version += 1;
        item.updatedAt = current;
        item.changeSeq = seq;
        tx.updateItem(item);
    });
    if (!repeated)
        pruneNowAndThen();
    return item;
}

void Service::deleteItem(std::int64_t userId, std::int64_t listId, std::int64_t itemId,
                         std::int64_t version)
{
    const Micros current = now();
    m_storage.write([&](StorageTx &tx) {
        roleOn(tx, listId, userId);
        const ItemRow item = itemOn(tx, listId, itemId);
        checkVersion(item.version, version, "item");
        // The tombstone is written before the row is deleted and carries the item's list.
        tx.insertRemoval(Removal{"item", itemId, listId, tx.changeSeq()}, std::nullopt, current);
        tx.deleteItem(itemId);
    });
    pruneNowAndThen();
}

// Stores and sections.

std::vector<StoreRow> Service::stores(std::int64_t userId, std::int64_t listId)
{
    std::vector<StoreRow> result;
    m_storage.read([&](StorageTx &tx) {
        roleOn(tx, listId, userId);
        result = tx.stores(listId);
    });
    return result;
}

Created<StoreRow> Service::addStore(std::int64_t userId, std::int64_t listId,
                                    const std::string &rawName,
                                    const std::optional<std::string> &rawClientId)
{
    const std::string name = checkedName(rawName, kMaxStoreNameLength);
    const auto clientId = checkedClientId(rawClientId);
    Created<StoreRow> result;
    m_storage.write([&](StorageTx &tx) {
        roleOn(tx, listId, userId);
        if (clientId) {
            // The repeat check comes before the store limit, so a lost answer can be fetched again
            // even when the list is full.
            if (auto existing = tx.storeByClientId(listId, *clientId)) {
                result = {*existing, false};
                return;
            }
        }
        if (tx.storeCount(listId) >= kMaxStoresPerList) {
            throw ApiError(409, "store_count_limit",
                           "A list holds at most " + std::to_string(kMaxStoresPerList)
                               + " stores.");
        }
        // The new store gets id 0 until insertStore returns the real one; it starts at version 1
        // with the current changeSeq.
        StoreRow store{0, listId, name, 1, tx.changeSeq(), clientId};
        store.id = tx.insertStore(store);
        result = {store, true};
    });
    pruneNowAndThen();
    return result;
}

StoreRow Service::renameStore(std::int64_t userId, std::int64_t listId, std::int64_t storeId,
                              const std::string &rawName, std::int64_t version)
{
    const std::string name = checkedName(rawName, kMaxStoreNameLength);
    StoreRow store;
    m_storage.write([&](StorageTx &tx) {
        roleOn(tx, listId, userId);
        store = storeOn(tx, listId, storeId);
        checkVersion(store.version, version, "store");
        // Same rule as renaming a list: the same name keeps version and changeSeq.
        if (store.name != name) {
            store.name = name;
            store.version += 1;
            store.changeSeq = tx.changeSeq();
            tx.updateStore(store);
        }
    });
    pruneNowAndThen();
    return store;
}

void Service::deleteStore(std::int64_t userId, std::int64_t listId, std::int64_t storeId,
                          std::int64_t version)
{
    const Micros current = now();
    m_storage.write([&](StorageTx &tx) {
        roleOn(tx, listId, userId);
        const StoreRow store = storeOn(tx, listId, storeId);
        checkVersion(store.version, version, "store");
        // One seq covers every item update and tombstone of this deletion, so the feed gives them
        // to a client all at once.
        const std::int64_t seq = tx.changeSeq();
        // Its items stay on the list, outside any store; that is a change of
        // each of them.
        for (ItemRow item : tx.itemsInStore(storeId)) {
            item.storeId.reset();
            item.sectionId.reset();
            item.version += 1;
            item.updatedAt = current;
            item.changeSeq = seq;
            tx.updateItem(item);
        }
        // Sections go with their store, each with its own tombstone, and the store's tombstone is
        // written last.
        for (const SectionRow &section : tx.sectionsOfStore(storeId)) {
            tx.insertRemoval(Removal{"section", section.id, listId, seq}, std::nullopt, current);
            tx.deleteSection(section.id);
        }
        tx.insertRemoval(Removal{"store", storeId, listId, seq}, std::nullopt, current);
        tx.deleteStore(storeId);
    });
    pruneNowAndThen();
}

std::vector<SectionRow> Service::sections(std::int64_t userId, std::int64_t listId)
{
    std::vector<SectionRow> result;
    m_storage.read([&](StorageTx &tx) {
        roleOn(tx, listId, userId);
        result = tx.sections(listId);
    });
    return result;
}

Created<SectionRow> Service::addSection(std::int64_t userId, std::int64_t listId,
                                        std::int64_t storeId, const std::string &rawName,
                                        const std::optional<std::string> &rawClientId)
{
    const std::string name = checkedName(rawName, kMaxSectionNameLength);
    const auto clientId = checkedClientId(rawClientId);
    Created<SectionRow> result;
    m_storage.write([&](StorageTx &tx) {
        roleOn(tx, listId, userId);
        if (clientId) {
            // A repeat with the same client id returns the stored section even if it now names
            // another store; the store check below applies only to new sections.
            if (auto existing = tx.sectionByClientId(listId, *clientId)) {
                result = {*existing, false};
                return;
            }
        }
        auto store = tx.store(storeId);
        // A store that is gone is a conflict, not a missing resource: the client named a store it
        // still believed to be on the list.
        if (!store || store->listId != listId)
            throw versionConflict("This store is no longer on the list.");
        SectionRow section{0, listId, storeId, name, 1, tx.changeSeq(), clientId};
        section.id = tx.insertSection(section);
        result = {section, true};
    });
    pruneNowAndThen();
    return result;
}

SectionRow Service::renameSection(std::int64_t userId, std::int64_t listId,
                                  std::int64_t sectionId, const std::string &rawName,
                                  std::int64_t version)
{
    const std::string name = checkedName(rawName, kMaxSectionNameLength);
    SectionRow section;
    m_storage.write([&](StorageTx &tx) {
        roleOn(tx, listId, userId);
        section = sectionOn(tx, listId, sectionId);
        checkVersion(section.version, version, "section");
        // Same rule as the other renames: the same name keeps version and changeSeq.
        if (section.name != name) {
            section.name = name;
            section.version += 1;
            section.changeSeq = tx.changeSeq();
            tx.updateSection(section);
        }
    });
    pruneNowAndThen();
    return section;
}

// Members.

std::vector<MemberRow> Service::members(std::int64_t userId, std::int64_t listId)
{
    std::vector<MemberRow> result;
    m_storage.read([&](StorageTx &tx) {
        roleOn(tx, listId, userId);
        result = tx.members(listId);
    });
    return result;
}

Created<MemberRow> Service::addMember(std::int64_t userId, std::int64_t listId,
                                      const std::string &rawEmail)
{
    const std::string email = checkedEmail(rawEmail);
    const std::string key = emailKey(email);
    const Micros current = now();
    Created<MemberRow> result;
    m_storage.write([&](StorageTx &tx) {
        // Only the owner can share; editors get forbidden.
        if (roleOn(tx, listId, userId) != kRoleOwner)
            throw forbidden("Only the owner of a list can change who has access to it.");
        const std::vector<MemberRow> members = tx.members(listId);
        auto person = tx.userByEmailKey(key);
        if (person) {
            // Someone already on the list, the owner included, gets their existing row back with
            // created false, and nothing is written.
            for (const MemberRow &member : members) {
                if (member.userId == person->id) {
                    result = {member, false};
                    return;
                }
            }
        }
        // The owner is one of the members, so size() - 1 counts the others: the owner with k
        // editors is refused once k reaches kMaxMembersBesidesOwner. The cast to int comes first,
        // so an empty member list gives -1 and is not refused.
        if (static_cast<int>(members.size()) - 1 >= kMaxMembersBesidesOwner) {
            throw ApiError(409, "member_limit",
                           "A list can be shared with at most "
                               + std::to_string(kMaxMembersBesidesOwner) + " people.");
        }
        if (!person) {
            // An address without an account gets one without a password; the
            // first registration with it claims it.
            UserRow created;
            // The placeholder gets no password hash and no display name; registerAccount later
            // sets the hash on this row.
            created.id = tx.insertUser(email, key, std::nullopt, current);
            created.email = email;
            person = created;
        }
        const std::int64_t seq = tx.changeSeq();
        tx.insertMember(listId, person->id, kRoleEditor, seq);
        // The membership and the returned row share one seq, and the role is always editor.
        result = {MemberRow{person->id, person->email, person->displayName, kRoleEditor, seq},
                  true};
    });
    pruneNowAndThen();
    return result;
}

void Service::removeMember(std::int64_t userId, std::int64_t listId, std::int64_t memberId)
{
    const Micros current = now();
    m_storage.write([&](StorageTx &tx) {
        // Editors cannot remove anyone, themselves included, and the owner can never be removed.
        if (roleOn(tx, listId, userId) != kRoleOwner)
            throw forbidden("Only the owner of a list can change who has access to it.");
        auto role = tx.roleOf(listId, memberId);
        if (!role)
            throw notFound("This person is not on the list.");
        if (*role == kRoleOwner)
            throw forbidden("The owner cannot be removed from the list.");
        const std::int64_t seq = tx.changeSeq();
        tx.deleteMember(listId, memberId);
        // The "list" tombstone goes only to the removed person, so the list drops out of their
        // feed while other members see no change to it.
        tx.insertRemoval(Removal{"list", listId, std::nullopt, seq}, memberId, current);
    });
    pruneNowAndThen();
}

// The change feed.

Changes Service::changes(std::int64_t userId, std::optional<std::int64_t> version)
{
    Changes result;
    m_storage.read([&](StorageTx &tx) {
        // The counter and the tombstone cut-off are read in the same read as the rows, so the
        // version returned matches the data sent.
        const std::int64_t counter = tx.changeCounter();
        const std::int64_t keptAfter = tx.removalsKeptAfter();
        // Versions from the future (another database) or from before the
        // oldest kept removal cannot be answered incrementally.
        result.full = !version || *version > counter || *version < keptAfter || *version < 0;
        // With -1 as the cut-off, the ...ChangedFor queries are asked for rows changed after -1,
        // the lowest cut-off this code passes.
        const std::int64_t after = result.full ? -1 : *version;
        result.version = counter;
        result.lists = tx.listsChangedFor(userId, after);
        result.items = tx.itemsChangedFor(userId, after);
        result.stores = tx.storesChangedFor(userId, after);
        result.sections = tx.sectionsChangedFor(userId, after);
        // A full answer carries no tombstones; they are sent only with an incremental answer.
        if (!result.full)
            result.removed = tx.removalsFor(userId, after);
    });
    return result;
}

} // namespace kg::server
