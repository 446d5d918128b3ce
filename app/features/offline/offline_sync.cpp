/*
 * Holds the server rows and a queue of pending edits, and shows callers those rows with the edits
 * applied. The read methods run the project* functions over the cached rows and every queued
 * operation on each call, so a queued edit is visible at once. Each edit method checks its input,
 * queues one or more operations in the outbox, then calls edited(), which notifies listeners,
 * persists a snapshot and starts a sync. start() loads the owner's snapshot and, for a signed-in
 * user, the guest's; dispose() leaves a copy for the guest and stops the engine.
 */
#include "app/features/offline/offline_sync.h"

#include <QHash>
#include <QSet>

#include <algorithm>
#include <deque>
#include <stdexcept>

namespace kg {

namespace {

// The user id of the guest engine, and the owner under whose key a signed-out copy is stored.
const QString kGuest = QStringLiteral("guest");

// Becomes the notice when a snapshot write fails, unless another notice is already showing.
QString saveFailedNotice() { return QStringLiteral("Could not save changes on this device."); }

} // namespace

// Projections

template <class Ops>
std::vector<ShoppingList> projectLists(const std::vector<ShoppingList>& rows, const Ops& ops)
{
    // Operations apply in queue order: a later rename wins over an earlier one, and a rename
    // followed by a delete leaves nothing. Other operation kinds leave lists untouched.
    std::vector<ShoppingList> lists(rows);
    for (const auto& p : ops) {
        // A rename keeps the id, role and version; only the name changes.
        if (const auto* rename = opAs<RenameListOp>(p.get())) {
            for (auto& list : lists)
                if (list.id() == rename->listId)
                    list = ShoppingList(list.id(), rename->name, list.role(), list.version());
        } else if (const auto* del = opAs<DeleteListOp>(p.get())) {
            std::erase_if(lists, [&](const ShoppingList& l) { return l.id() == del->listId; });
        }
    }
    return lists;
}

// Replays the queued item operations of one list over its cached items. Operations for other lists
// are skipped.
template <class Ops>
std::vector<ListItem> projectItems(const std::vector<ListItem>& rows, const Ops& ops, const QString& listId,
                                   const Clock& clock)
{
    // Rows are referenced, not copied, until the result is built: most stay
    // as they are. Changed and added items live in `owned` (stable addresses).
    std::vector<const ListItem*> view;
    view.reserve(rows.size() + 16);
    for (const auto& row : rows)
        view.push_back(&row);
    // A deque keeps element addresses fixed when appending, so the pointers in view stay valid as
    // more rows are owned.
    std::deque<ListItem> owned;
    // Item id -> position of its first row; built when the first update needs it.
    QHash<QString, int> index;
    bool indexed = false;
    const auto ensureIndex = [&] {
        if (indexed)
            return;
        indexed = true;
        index.reserve(static_cast<qsizetype>(view.size()));
        // Walking from the back lets the first row of a repeated id overwrite later ones in the
        // index, so an update reaches the first row. Null entries are skipped, so items removed
        // before the index is built never enter it.
        for (int i = static_cast<int>(view.size()) - 1; i >= 0; --i)
            if (const ListItem* item = view[static_cast<std::size_t>(i)])
                index.insert(item->id(), i);
    };
    // Nulls every row with the id, not just the first, and drops the id from the index, so a later
    // update of that id finds nothing.
    const auto removeAll = [&](const QString& itemId) {
        for (auto& item : view)
            if (item && item->id() == itemId)
                item = nullptr;
        index.remove(itemId);
    };

    for (const auto& p : ops) {
        const PendingOp& op = *p;
        if (op.listId != listId)
            continue;
        switch (op.kind()) {
        case OpKind::AddItem: {
            const auto& add = static_cast<const AddItemOp&>(op);
            // The added item takes a local id derived from its client id, and the operation's
            // time.
            owned.emplace_back(localIdFor(add.clientId), listId, add.name, std::nullopt, false, 0, std::nullopt, add.at);
            view.push_back(&owned.back());
            // Before the index is built nothing is inserted; ensureIndex picks the row up from the
            // view later.
            if (indexed && !index.contains(owned.back().id()))
                index.insert(owned.back().id(), static_cast<int>(view.size()) - 1);
            break;
        }
        case OpKind::UpdateItem: {
            const auto& update = static_cast<const UpdateItemOp&>(op);
            ensureIndex();
            const auto found = index.constFind(update.itemId);
            // An update of an item that is not there, such as one deleted by an earlier operation,
            // is dropped.
            if (found == index.constEnd())
                break;
            const ListItem& item = *view[static_cast<std::size_t>(*found)];
            ListItem::Changes changes;
            changes.checked = update.checked;
            changes.name = update.name;
            changes.notes = update.notes;
            changes.updatedAt = update.at;
            // Checking stamps the time of the change; an item that stays
            // checked keeps its old checkedAt.
            if (update.checked && *update.checked && !item.checked())
                changes.checkedAt = update.at;
            // The updated copy is owned here; the cached row it replaces is left unchanged.
            ListItem changed = item.copyWith(changes, clock);
            // The placement is applied after the other changes.
            if (update.placement)
                changed = changed.withPlacement(update.placement->storeId(), update.placement->sectionId());
            owned.push_back(std::move(changed));
            view[static_cast<std::size_t>(*found)] = &owned.back();
            break;
        }
        case OpKind::MoveToList:
        // Both remove every row of the item from this list's projection.
        case OpKind::DeleteItem: removeAll(static_cast<const ItemOp&>(op).itemId); break;
        // Deleting a store clears the store and section of each item in it, but keeps the items.
        case OpKind::DeleteStore: {
            const auto& del = static_cast<const DeleteStoreOp&>(op);
            for (auto& item : view) {
                if (item && item->storeId() == del.storeId) {
                    owned.push_back(item->withPlacement(std::nullopt, std::nullopt));
                    item = &owned.back();
                }
            }
            break;
        }
        // Other kinds do not change items.
        default: break;
        }
    }

    // Unchecked first, then checked, each in their current order.
    std::vector<ListItem> out;
    out.reserve(view.size());
    for (const ListItem* item : view)
        if (item && !item->checked())
            out.push_back(*item);
    for (const ListItem* item : view)
        if (item && item->checked())
            out.push_back(*item);
    return out;
}

// Added stores carry a local id, version 0 and no list id. Renames keep the id, version and list
// id.
template <class Ops>
std::vector<Store> projectStores(const std::vector<Store>& rows, const Ops& ops, const QString& listId)
{
    std::vector<Store> stores(rows);
    for (const auto& p : ops) {
        const PendingOp& op = *p;
        if (op.listId != listId)
            continue;
        if (const auto* add = opAs<AddStoreOp>(&op)) {
            stores.emplace_back(localIdFor(add->clientId), add->name, 0, std::nullopt);
        } else if (const auto* rename = opAs<RenameStoreOp>(&op)) {
            const auto it = std::find_if(stores.begin(), stores.end(),
                                         [&](const Store& s) { return s.id() == rename->storeId; });
            if (it != stores.end())
                *it = Store(it->id(), rename->name, it->version(), it->listId());
        } else if (const auto* del = opAs<DeleteStoreOp>(&op)) {
            std::erase_if(stores, [&](const Store& s) { return s.id() == del->storeId; });
        }
    }
    return stores;
}

template <class Ops>
std::vector<Section> projectSections(const std::vector<Section>& rows, const Ops& ops, const QString& listId)
{
    std::vector<Section> sections(rows);
    for (const auto& p : ops) {
        const PendingOp& op = *p;
        if (op.listId != listId)
            continue;
        if (const auto* add = opAs<AddSectionOp>(&op)) {
            // Added sections carry a local id, their store, version 0 and no list id.
            sections.emplace_back(localIdFor(add->clientId), add->storeId, add->name, 0, std::nullopt);
        } else if (const auto* rename = opAs<RenameSectionOp>(&op)) {
            const auto it = std::find_if(sections.begin(), sections.end(),
                                         [&](const Section& s) { return s.id() == rename->sectionId; });
            if (it != sections.end())
                *it = Section(it->id(), it->storeId(), rename->name, it->version(), it->listId());
        } else if (const auto* del = opAs<DeleteStoreOp>(&op)) {
            std::erase_if(sections, [&](const Section& s) { return s.storeId() == del->storeId; });
        }
    }
    return sections;
}

// Explicit instantiations for both operation vector types, because the templates are defined only
// in this file.
#define KG_DEFINE_PROJECTIONS(Ops)                                                                                    \
    template std::vector<ShoppingList> projectLists(const std::vector<ShoppingList>&, const Ops&);                    \
    template std::vector<ListItem> projectItems(const std::vector<ListItem>&, const Ops&, const QString&,             \
                                                const Clock&);                                                         \
    template std::vector<Store> projectStores(const std::vector<Store>&, const Ops&, const QString&);                 \
    template std::vector<Section> projectSections(const std::vector<Section>&, const Ops&, const QString&);
KG_DEFINE_PROJECTIONS(std::vector<PendingOpPtr>)
KG_DEFINE_PROJECTIONS(std::vector<ConstPendingOpPtr>)
#undef KG_DEFINE_PROJECTIONS

// OfflineSync

OfflineSync::OfflineSync(std::shared_ptr<ListRepository> repository, std::shared_ptr<CacheStore> cacheStore,
                         Micros interval, QString userId, std::shared_ptr<const Clock> clock)
    : repository_(std::move(repository)),
      cacheStore_(std::move(cacheStore)),
      interval_(interval),
      userId_(std::move(userId)),
      clock_(clock ? std::move(clock) : systemClock()),
      outbox_(clock_),
      persistChain_(std::make_shared<PersistChain>(cacheStore_)),
      delay_(interval)
{
}

OfflineSync::~OfflineSync() = default;

// The guest is recognised by its user id alone.
bool OfflineSync::isGuest() const { return userId_ == kGuest; }

std::vector<ShoppingList> OfflineSync::lists() const
{
    // Before anything is loaded, the lists read as empty.
    if (!serverLists_)
        return {};
    return projectLists(*serverLists_, outbox_.all());
}

std::vector<ListItem> OfflineSync::itemsFor(const QString& listId) const
{
    // Each call replays every queued operation, so the cost grows with the outbox. An unknown list
    // id gives an empty list of rows.
    return projectItems(itemsByList_.rowsOf(listId), outbox_.all(), listId, *clock_);
}

std::vector<Store> OfflineSync::storesFor(const QString& listId) const
{
    return projectStores(storesByList_.rowsOf(listId), outbox_.all(), listId);
}

std::vector<Section> OfflineSync::sectionsFor(const QString& listId) const
{
    return projectSections(sectionsByList_.rowsOf(listId), outbox_.all(), listId);
}

int OfflineSync::uncheckedCount(const QString& listId) const
{
    const auto items = itemsFor(listId);
    // Counts the projection, so queued adds and checks are included.
    return static_cast<int>(std::count_if(items.begin(), items.end(), [](const ListItem& i) { return !i.checked(); }));
}

void OfflineSync::dismissNotice()
{
    notice_.reset();
    notifyChanged();
}

void OfflineSync::notifyChanged()
{
    // After dispose nothing is emitted, not even from callbacks of writes still in flight.
    if (!disposed_)
        emit changed();
}

void OfflineSync::edited()
{
    // An edit resets the sync back-off to the base interval. Listeners see the new projection
    // before the snapshot is written and the sync starts.
    delay_ = interval_;
    notifyChanged();
    persist();
    sync();
}

// Persistence

std::shared_ptr<const CacheSnapshot> OfflineSync::captureSnapshot(const std::optional<QString>& owner) const
{
    // Row lists are shared (never changed in place); the operations are
    // mutable, so the snapshot gets copies that later edits cannot touch.
    auto s = std::make_shared<CacheSnapshot>();
    s->lists = serverLists_;
    s->items = itemsByList_;
    s->stores = storesByList_;
    s->sections = sectionsByList_;
    s->ops.reserve(static_cast<std::size_t>(outbox_.pendingCount()));
    // Operations are cloned in outbox order.
    outbox_.forEach([&](const PendingOp& op) { s->ops.push_back(op.clone()); });
    s->owner = owner;
    return s;
}

QCoro::Task<bool> OfflineSync::persist()
{
    std::shared_ptr<Completion> done;
    // Before loading nothing is written, but the caller still waits for the writes already queued
    // in the chain.
    if (!isLoaded()) {
        done = persistChain_->tail();
    } else {
        QPointer<OfflineSync> self(this);
        // The callback reaches the engine only through the QPointer, so a write that finishes
        // after the engine is destroyed or disposed does nothing.
        done = persistChain_->write(userId_, captureSnapshot(owner_), [self](bool ok) {
            if (ok || !self || self->disposed_)
                return;
            // An existing notice is kept; a later failure only notifies.
            if (!self->notice_)
                self->notice_ = saveFailedNotice();
            self->notifyChanged();
        });
    }
    // Only the completion is used from here on; the engine may be gone.
    co_return co_await *done;
}

void OfflineSync::applyState(const CacheSnapshot& snapshot)
{
    owner_ = snapshot.owner;
    // A snapshot without lists still leaves an empty vector, never null.
    serverLists_ = snapshot.lists ? snapshot.lists : std::make_shared<const std::vector<ShoppingList>>();
    itemsByList_ = snapshot.items;
    storesByList_ = snapshot.stores;
    sectionsByList_ = snapshot.sections;
    // Replaces the queued operations with those of the snapshot.
    outbox_.restore(snapshot.ops);
    notifyChanged();
}

QCoro::Task<void> OfflineSync::start()
{
    QPointer<OfflineSync> self(this);
    const auto store = cacheStore_;
    const QString userId = userId_;

    std::optional<CacheSnapshot> own;
    try {
        // Tasks are named: GCC 12 may destroy temporaries inside a co_await
        // expression twice.
        auto reading = store->read(userId);
        // Any failure of the read, not only a decode error, is treated as no snapshot.
        own = co_await reading;
    } catch (...) {
        own.reset();
    }
    // The engine may have been destroyed during the read; if so, no member may be touched after
    // this point.
    if (!self)
        co_return;
    // A disposed engine keeps whatever state it had.
    if (own && !disposed_)
        applyState(*own);

    std::optional<CacheSnapshot> guest;
    // Only a signed-in user looks at the guest's snapshot.
    if (!disposed_ && !isGuest()) {
        try {
            auto reading = store->read(kGuest);
            guest = co_await reading;
        } catch (...) {
            guest.reset();
        }
        if (!self)
            co_return;
    }

    if (!disposed_ && !isGuest() && guest) {
        // dispose writes the guest copy with its owner set to the signed-in user id, so this
        // branch recognises that user's own data coming back.
        if (guest->owner == userId_) {
            // The copy this user left for the guest, perhaps with guest edits
            // on top: it wins, and leaves the guest key once it is stored
            // under the user's own.
            applyState(*guest);
            persist();
            persistChain_->clear();
        } else if (!guest->items.empty() || !guest->ops.empty() || !guest->stores.empty()) {
            pendingGuest_ = std::make_shared<const CacheSnapshot>(std::move(*guest));
        }
    }
    if (disposed_)
        co_return;

    if (isGuest()) {
        // A guest with no lists gets one list with id "local", named "Shopping List", with role
        // "owner" and version 0.
        if (!serverLists_ || serverLists_->empty())
            serverLists_ = std::make_shared<const std::vector<ShoppingList>>(std::vector<ShoppingList>{
                ShoppingList(QStringLiteral("local"), QStringLiteral("Shopping List"), QStringLiteral("owner"), 0)});
        notifyChanged();
        // The guest never syncs; its state is only persisted.
        persist();
        co_return;
    }
    auto syncing = sync();
    co_await syncing;
}

void OfflineSync::dispose()
{
    // A second call does nothing.
    if (disposed_)
        return;
    // The guest carries on with a copy of this account's data after sign-out.
    // It is the last write of this engine; its failure is ignored.
    if (!isGuest() && isLoaded() && !pendingGuest_)
        persistChain_->write(kGuest, captureSnapshot(userId_));
    // Set only after the guest copy is queued. From here on, notifyChanged emits nothing and
    // save-failure callbacks return early.
    disposed_ = true;
    if (timer_) {
        timer_->stop();
        // The timer is stopped and scheduled for deletion, and the pointer is cleared.
        timer_->deleteLater();
        timer_ = nullptr;
    }
    // Drops every connection to changed, so the disposed engine no longer holds its listeners.
    disconnect(this, &OfflineSync::changed, nullptr, nullptr);
}

// Shared by the edits

std::int64_t OfflineSync::versionOf(const QString& listId, const QString& itemId) const
{
    // Looks only at server rows: an item that exists only in the outbox, such as a new local item,
    // gives version 0.
    for (const auto& item : itemsByList_.rowsOf(listId))
        if (item.id() == itemId)
            return item.version();
    return 0;
}

std::optional<QString> OfflineSync::sectionNameOf(const QString& listId, const QString& sectionId) const
{
    // Uses the projection, so queued section adds and renames count.
    for (const auto& section : sectionsFor(listId))
        if (section.id() == sectionId)
            return section.name();
    return std::nullopt;
}

QString OfflineSync::nextDefaultName(const QString& base, const QStringList& names)
{
    // Tries "base 1", "base 2" and so on. With base "New Store" and names "New Store 1" and "New
    // Store 2", it returns "New Store 3". The match is case-sensitive, so "new store 1" does not
    // block "New Store 1".
    for (int n = 1;; ++n) {
        QString candidate = base + u' ' + QString::number(n);
        if (!names.contains(candidate, Qt::CaseSensitive))
            return candidate;
    }
}

namespace {

// Chooses a store for a new item and, as a side effect, may queue a new store in the outbox.
QString targetStoreIdFrom(Outbox& outbox, const QString& listId, const std::vector<Store>& stores,
                          const std::vector<ListItem>& items)
{
    QSet<QString> known;
    for (const auto& s : stores)
        known.insert(s.id());
    // A new item goes where the most recently changed item is.
    const ListItem* latest = nullptr;
    for (const auto& item : items) {
        // Skips items without a store, without an update time, or whose store is not in the given
        // list of stores.
        if (!item.storeId() || !item.updatedAt() || !known.contains(*item.storeId()))
            continue;
        // The strict comparison keeps the earlier item when two share an update time.
        if (!latest || *item.updatedAt() > *latest->updatedAt())
            latest = &item;
    }
    if (latest)
        return *latest->storeId();
    if (!stores.empty())
        return stores.front().id();
    const QString clientId = newClientId();
    // With no store at all, a store named "Grocery" is queued, and its local id is used at once,
    // so items can be placed in it before the server knows it.
    outbox.addStore(clientId, listId, QStringLiteral("Grocery"));
    return localIdFor(clientId);
}

QStringList namesOf(const std::vector<Store>& stores)
{
    QStringList names;
    for (const auto& s : stores)
        names << s.name();
    return names;
}

} // namespace

QString OfflineSync::targetStoreId(const QString& listId)
{
    return targetStoreIdFrom(outbox_, listId, storesFor(listId), itemsFor(listId));
}

QString OfflineSync::sectionIdFor(const QString& listId, const QString& storeId, const QString& name)
{
    // Section names match ignoring case, within the one store only: "dairy" finds "Dairy", but a
    // "Dairy" in another store does not count.
    const QString lower = name.toLower();
    for (const auto& section : sectionsFor(listId))
        if (section.storeId() == storeId && section.name().toLower() == lower)
            return section.id();
    // With no match, a new section is queued with the given spelling.
    const QString clientId = newClientId();
    outbox_.addSection(clientId, listId, name, storeId);
    return localIdFor(clientId);
}

void OfflineSync::queuePlacement(const QString& listId, const QString& itemId, std::optional<QString> storeId,
                                 std::optional<QString> sectionId)
{
    // An update that carries only a placement: checked, name and notes stay unset, and the version
    // is the server row's.
    outbox_.updateItem(itemId, listId, versionOf(listId, itemId), std::nullopt, std::nullopt, std::nullopt,
                       ItemPlacement(std::move(storeId), std::move(sectionId)));
}

// Local edits

std::optional<QString> OfflineSync::addItem(const QString& listId, const QString& name,
                                            const std::optional<QString>& sectionName,
                                            const std::optional<QString>& storeId)
{
    const QString trimmed = name.trimmed();
    // Returns the new item's local id. Returns none when the name is blank, nothing is loaded, or
    // the list already holds kMaxUncheckedItems unchecked items.
    if (trimmed.isEmpty() || !isLoaded())
        return std::nullopt;
    const auto items = itemsFor(listId);
    const auto unchecked = std::count_if(items.begin(), items.end(), [](const ListItem& i) { return !i.checked(); });
    if (unchecked >= kMaxUncheckedItems)
        return std::nullopt;

    const auto stores = storesFor(listId);
    QString store;
    // A requested store is used only if it is in the projection; otherwise the store is chosen as
    // for any new item.
    if (storeId && std::any_of(stores.begin(), stores.end(), [&](const Store& s) { return s.id() == *storeId; }))
        store = *storeId;
    else
        store = targetStoreIdFrom(outbox_, listId, stores, items);

    // The store and section are resolved or queued before the item is added.
    std::optional<QString> section;
    if (sectionName && !sectionName->trimmed().isEmpty())
        section = sectionIdFor(listId, store, sectionName->trimmed());

    const QString clientId = newClientId();
    // The placement is a separate update, keyed by the new local id with version 0 and queued
    // after the add.
    outbox_.addItem(clientId, listId, trimmed);
    const QString localId = localIdFor(clientId);
    outbox_.updateItem(localId, listId, 0, std::nullopt, std::nullopt, std::nullopt, ItemPlacement(store, section));
    edited();
    return localId;
}

void OfflineSync::setChecked(const QString& listId, const ListItem& item, bool checked)
{
    if (!isLoaded() || checked == item.checked())
        return;
    // Only unchecking is capped, because it adds an unchecked item; checking is always allowed.
    if (!checked && uncheckedCount(listId) >= kMaxUncheckedItems)
        return;
    outbox_.updateItem(item.id(), listId, versionOf(listId, item.id()), checked);
    edited();
}

void OfflineSync::renameItem(const QString& listId, const ListItem& item, const QString& name)
{
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty() || !isLoaded() || trimmed == item.name())
        return;
    outbox_.updateItem(item.id(), listId, versionOf(listId, item.id()), std::nullopt, trimmed);
    edited();
}

void OfflineSync::setNotes(const QString& listId, const ListItem& item, const std::optional<QString>& notes)
{
    setNotesById(listId, item.id(), item.notes(), notes);
}

void OfflineSync::setNotesById(const QString& listId, const QString& itemId,
                               const std::optional<QString>& currentNotes, const std::optional<QString>& notes)
{
    if (!isLoaded())
        return;
    const std::optional<QString> normalized = normalizeNotes(notes);
    // Notes that do not change queue nothing.
    if (normalized == currentNotes)
        return;
    // The empty text removes the notes, on the server and in the projection.
    outbox_.updateItem(itemId, listId, versionOf(listId, itemId), std::nullopt, std::nullopt,
                       normalized.value_or(QString()));
    edited();
}

void OfflineSync::deleteItem(const QString& listId, const ListItem& item)
{
    if (!isLoaded())
        return;
    outbox_.deleteItem(item.id(), listId, versionOf(listId, item.id()));
    edited();
}

void OfflineSync::moveItem(const QString& listId, const ListItem& item, const std::optional<QString>& storeId,
                           const std::optional<QString>& sectionId, bool unsectioned)
{
    if (!isLoaded())
        return;
    // The cases are: unsectioned drops the section; an explicit section is used as given; a move
    // to another store with no section carries the section over by name, creating it there if
    // needed; staying in the same store with no section keeps the current section.
    std::optional<QString> section = unsectioned ? std::nullopt : sectionId;
    if (!unsectioned) {
        if (!section && storeId && storeId != item.storeId()) {
            // Keep a section of the same name in the new store.
            if (item.sectionId())
                if (const auto name = sectionNameOf(listId, *item.sectionId()))
                    section = sectionIdFor(listId, *storeId, *name);
        } else if (!section && storeId == item.storeId()) {
            section = item.sectionId();
        }
    }
    // A move that changes nothing queues nothing. For example, moving an item from section "S" of
    // store A to store B with no section id finds or creates "S" in B.
    if (storeId == item.storeId() && section == item.sectionId())
        return;
    queuePlacement(listId, item.id(), storeId, section);
    edited();
}

void OfflineSync::moveItemToList(const QString& listId, const ListItem& item, const QString& targetListId)
{
    // An item the server has not created yet cannot be moved.
    if (!isLoaded() || isLocalId(item.id()))
        return;
    // The move carries the item's name and notes with it.
    outbox_.moveToList(item.id(), listId, item.name(), item.notes(), targetListId, versionOf(listId, item.id()));
    edited();
}

void OfflineSync::moveItemToNewStore(const QString& listId, const ListItem& item)
{
    if (!isLoaded())
        return;
    // The new store is named "New Store 1", "New Store 2" and so on, skipping names already in the
    // projection.
    const QString name = nextDefaultName(QStringLiteral("New Store"), namesOf(storesFor(listId)));
    const QString clientId = newClientId();
    outbox_.addStore(clientId, listId, name);
    const QString store = localIdFor(clientId);
    std::optional<QString> section;
    // If the item has a section, it is recreated by name in the new store.
    if (item.sectionId())
        if (const auto sectionName = sectionNameOf(listId, *item.sectionId()))
            section = sectionIdFor(listId, store, *sectionName);
    queuePlacement(listId, item.id(), store, section);
    edited();
}

void OfflineSync::moveItemToNewSection(const QString& listId, const ListItem& item, const QString& storeId)
{
    if (!isLoaded())
        return;
    QStringList names;
    // Only the section names of the target store count when choosing the default name.
    for (const auto& s : sectionsFor(listId))
        if (s.storeId() == storeId)
            names << s.name();
    const QString clientId = newClientId();
    outbox_.addSection(clientId, listId, nextDefaultName(QStringLiteral("New Section"), names), storeId);
    queuePlacement(listId, item.id(), storeId, localIdFor(clientId));
    edited();
}

void OfflineSync::restoreItemPlacement(const QString& listId, const ListItem& item,
                                       const std::optional<QString>& sectionName,
                                       const std::optional<QString>& storeId)
{
    if (!isLoaded())
        return;
    std::optional<QString> store;
    // A store that is no longer in the projection leaves the item with no store and no section.
    if (storeId) {
        const auto stores = storesFor(listId);
        if (std::any_of(stores.begin(), stores.end(), [&](const Store& s) { return s.id() == *storeId; }))
            store = storeId;
    }
    std::optional<QString> section;
    if (store && sectionName && !sectionName->trimmed().isEmpty())
        section = sectionIdFor(listId, *store, *sectionName);
    // Queued even when it equals the current placement (an undo).
    queuePlacement(listId, item.id(), store, section);
    edited();
}

void OfflineSync::renameList(const ShoppingList& list, const QString& name)
{
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty() || !isLoaded() || trimmed == list.name())
        return;
    // The list's own version is passed.
    outbox_.renameList(list.id(), trimmed, list.version());
    edited();
}

void OfflineSync::deleteList(const ShoppingList& list)
{
    if (!isLoaded())
        return;
    outbox_.deleteList(list.id(), list.version());
    edited();
}

bool OfflineSync::createStore(const QString& listId, const QString& name)
{
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty() || !isLoaded())
        return false;
    const auto stores = storesFor(listId);
    // Fails at kMaxStores stores, or when a store with that name exists ignoring case; the caller
    // then gets false and nothing is queued.
    if (static_cast<int>(stores.size()) >= kMaxStores)
        return false;
    if (std::any_of(stores.begin(), stores.end(),
                    [&](const Store& s) { return s.name().compare(trimmed, Qt::CaseInsensitive) == 0; }))
        return false;
    outbox_.addStore(newClientId(), listId, trimmed);
    edited();
    return true;
}

void OfflineSync::renameStore(const QString& listId, const Store& store, const QString& name)
{
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty() || !isLoaded() || trimmed == store.name())
        return;
    outbox_.renameStore(listId, trimmed, store.id(), store.version());
    edited();
}

void OfflineSync::deleteStore(const QString& listId, const Store& store)
{
    if (!isLoaded())
        return;
    outbox_.deleteStore(listId, store.id(), store.version());
    edited();
}

// Gathers the given items under one store with no section: an existing store whose name matches
// ignoring case, or else a new one.
void OfflineSync::nameUnknownStore(const QString& listId, const std::vector<ListItem>& items, const QString& name)
{
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty() || !isLoaded() || items.empty())
        return;
    const auto stores = storesFor(listId);
    const auto it = std::find_if(stores.begin(), stores.end(),
                                 [&](const Store& s) { return s.name().compare(trimmed, Qt::CaseInsensitive) == 0; });
    QString store;
    if (it != stores.end()) {
        store = it->id();
    } else {
        const QString clientId = newClientId();
        outbox_.addStore(clientId, listId, trimmed);
        store = localIdFor(clientId);
    }
    for (const auto& item : items)
        queuePlacement(listId, item.id(), store, std::nullopt);
    edited();
}

void OfflineSync::renameSection(const QString& listId, const Section& section, const QString& name)
{
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty() || !isLoaded() || trimmed == section.name())
        return;
    const auto sections = sectionsFor(listId);
    // Another section of the same store with that name, ignoring case, makes this a merge instead
    // of a rename.
    const auto other = std::find_if(sections.begin(), sections.end(), [&](const Section& s) {
        return s.id() != section.id() && s.storeId() == section.storeId()
            && s.name().compare(trimmed, Qt::CaseInsensitive) == 0;
    });
    if (other == sections.end()) {
        outbox_.renameSection(listId, trimmed, section.id(), section.version());
        edited();
        return;
    }
    // Two sections of one store would share a name: merge instead. The
    // unchecked items move; the renamed section and its checked items stay.
    for (const auto& item : itemsFor(listId))
        if (!item.checked() && item.sectionId() == section.id())
            queuePlacement(listId, item.id(), other->storeId(), other->id());
    edited();
}

void OfflineSync::sectionUnsectionedItems(const QString& listId, const QString& storeId,
                                          const std::vector<ListItem>& items, const QString& name)
{
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty() || !isLoaded() || items.empty())
        return;
    // Finds or queues the named section in the store, then places every given item in it.
    const QString section = sectionIdFor(listId, storeId, trimmed);
    for (const auto& item : items)
        queuePlacement(listId, item.id(), storeId, section);
    edited();
}

} // namespace kg
