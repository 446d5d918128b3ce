// The sync cycle of a signed-in user's engine: push the outbox one operation
// at a time, repair what the server refused, then pull the change feed and
// merge it into the server rows; a timer backs off while nothing changes.
//
// Everything runs on the UI thread. Coroutines here interleave with edits,
// other sync requests and dispose() at every wait, so each step re-reads the
// fields it uses after a wait. A coroutine holds the repository it was given
// and a QPointer to the engine; when the engine is destroyed meanwhile the
// cycle unwinds without touching it (EngineGone).

#include "app/features/lists/list_repository.h"
#include "app/features/offline/offline_sync.h"
#include "shared_core/api_exception.h"

#include <QPointer>

#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>

namespace kg {

namespace {

struct EngineGone {};

void ensureAlive(const QPointer<OfflineSync>& self)
{
    if (!self)
        throw EngineGone{};
}

// No answer, a server error or an expired session: keep the operation and
// try again later. Every other status is a refusal to repair.
bool isPassingFailure(int status) { return status == 0 || status >= 500 || status == 401; }

QString quoted(const QString& name) { return QStringLiteral("\"") + name + QStringLiteral("\""); }

template <class T>
std::vector<T> withRow(const std::vector<T>& rows, const T& row)
{
    std::vector<T> out(rows);
    const auto it = std::find_if(out.begin(), out.end(), [&](const T& r) { return r.id() == row.id(); });
    if (it != out.end())
        *it = row;
    else
        out.push_back(row);
    return out;
}

template <class T>
std::optional<T> rowWithId(const std::vector<T>& rows, const QString& id)
{
    for (const auto& r : rows)
        if (r.id() == id)
            return r;
    return std::nullopt;
}

} // namespace

// Cycle and timer

QCoro::Task<void> OfflineSync::sync()
{
    if (disposed_)
        co_return;
    if (!repository_) {
        // The guest never talks to the server: a sync only stores the state.
        auto persisting = persist();
        co_await persisting;
        co_return;
    }
    // Held here: the cycle may end (and clear running_) before this resumes.
    std::shared_ptr<Completion> running = running_;
    if (running) {
        syncAgain_ = true;
    } else {
        running = std::make_shared<Completion>();
        running_ = running;
        runSync(repository_, running);
    }
    co_await *running;
}

QCoro::Task<void> OfflineSync::runSync(std::shared_ptr<ListRepository> repository, std::shared_ptr<Completion> done)
{
    QPointer<OfflineSync> self(this);
    notifyChanged();
    bool changed = false;
    bool gone = false;
    do {
        syncAgain_ = false;
        std::optional<QString> failure;
        try {
            auto pushing = push(repository);
            const bool complete = co_await pushing;
            ensureAlive(self);
            // Pull only after a complete push: the feed then meets an empty outbox.
            if (!complete || disposed_)
                break;
            auto pulling = pull(repository);
            const bool pulled = co_await pulling;
            ensureAlive(self);
            if (disposed_)
                break;
            if (pulled) {
                persist();
                changed = true;
            }
            if (adoptGuest()) {
                // The guest snapshot goes only once the account's holds its data.
                auto persisting = persist();
                co_await persisting;
                ensureAlive(self);
                persistChain_->clear();
                syncAgain_ = true;
                changed = true;
            }
        } catch (const EngineGone&) {
            gone = true;
        } catch (const std::exception& e) {
            failure = QString::fromUtf8(e.what());
        } catch (...) {
            failure = QStringLiteral("unknown error");
        }
        if (gone || !self) {
            gone = true;
            break;
        }
        if (failure) {
            if (!error_)
                error_ = QStringLiteral("Sync failed: ") + *failure;
            break;
        }
    } while (syncAgain_ && !disposed_);

    if (!gone) {
        // A request that met a failed round is served by this end too.
        syncAgain_ = false;
        running_.reset();
        lastSyncAt_ = clock_->now();
        scheduleAfterSync(changed);
        notifyChanged();
    }
    done->finish(true);
}

Micros OfflineSync::backedOff(Micros delay)
{
    const double next = std::round(static_cast<double>(delay.count()) * kBackoffFactor);
    if (next > static_cast<double>(kMaxDelay.count()))
        return kMaxDelay;
    return Micros(static_cast<Micros::rep>(next));
}

void OfflineSync::scheduleAfterSync(bool changed)
{
    delay_ = changed ? interval_ : backedOff(delay_);
    schedule(delay_);
}

void OfflineSync::cancelTimer()
{
    if (!timer_)
        return;
    timer_->stop();
    timer_->deleteLater();
    timer_ = nullptr;
}

void OfflineSync::schedule(Micros duration)
{
    cancelTimer();
    if (disposed_ || !active_ || !repository_ || interval_ <= Micros::zero())
        return;
    auto* timer = new QTimer(this);
    timer->setObjectName(QStringLiteral("syncTimer"));
    timer->setSingleShot(true);
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(duration).count();
    timer->setInterval(static_cast<int>(std::clamp<long long>(ms, 0, INT_MAX)));
    connect(timer, &QTimer::timeout, this, [this, timer] {
        if (timer_ != timer)
            return;
        timer_ = nullptr;
        timer->deleteLater();
        sync();
    });
    timer_ = timer;
    timerDuration_ = duration;
    timer->start();
}

std::optional<Micros> OfflineSync::timerDuration() const
{
    if (!timer_)
        return std::nullopt;
    return timerDuration_;
}

bool OfflineSync::adoptGuest()
{
    // Guest adoption is not built yet: no guest data is ever moved into the account.
    return false;
}

// Pull and merge

QCoro::Task<bool> OfflineSync::pull(std::shared_ptr<ListRepository> repository)
{
    QPointer<OfflineSync> self(this);
    std::optional<SyncChanges> changes;
    std::optional<ApiException> failure;
    try {
        auto fetching = repository->fetchChanges(syncVersion_);
        changes.emplace(co_await fetching);
    } catch (const ApiException& e) {
        failure = e;
    }
    ensureAlive(self);
    if (failure) {
        offline_ = failure->statusCode() == 0;
        error_ = failure->message();
        co_return false;
    }
    // The end of a shown failure counts as a change.
    bool changed = offline_ || error_.has_value();
    offline_ = false;
    error_.reset();
    syncVersion_ = changes->version;
    if (changes->full) {
        serverLists_.reset();
        itemsByList_.clear();
        storesByList_.clear();
        sectionsByList_.clear();
    }
    merge(*changes);
    if (changes->full || !changes->lists.empty() || !changes->items.empty() || !changes->stores.empty()
        || !changes->sections.empty() || !changes->removed.empty())
        changed = true;
    co_return changed;
}

void OfflineSync::merge(const SyncChanges& changes)
{
    const Removals removed(changes.removed);
    std::vector<ShoppingList> lists =
        upserted(serverLists_ ? *serverLists_ : std::vector<ShoppingList>{}, changes.lists);
    std::erase_if(lists, [&](const ShoppingList& l) { return removed.removesList(l.id()); });
    serverLists_ = std::make_shared<const std::vector<ShoppingList>>(sortedLists(std::move(lists)));
    for (const QString& listId : removed.lists()) {
        itemsByList_.erase(listId);
        storesByList_.erase(listId);
        sectionsByList_.erase(listId);
    }
    mergeRows(itemsByList_, changes.items, QStringLiteral("item"), removed);
    mergeRows(storesByList_, changes.stores, QStringLiteral("store"), removed);
    mergeRows(sectionsByList_, changes.sections, QStringLiteral("section"), removed);
}

// Push

QCoro::Task<bool> OfflineSync::push(std::shared_ptr<ListRepository> repository)
{
    QPointer<OfflineSync> self(this);
    // An operation that an unexpected failure left in flight goes back to the
    // front (folding what was queued for it meanwhile), so it is sent again
    // exactly once instead of being overwritten by the next one.
    if (outbox_.inFlight())
        outbox_.requeueInFlight();
    // The state is persisted after every operation, but the push waits for
    // the write only every so many operations: the write chain coalesces
    // the others, so a long outbox is not held up by one disk write per
    // operation. After a crash at most that many accepted operations are
    // sent again, which the server meets as it meets a repeated request
    // (creations carry their client id; changes carry their base version).
    std::optional<QCoro::Task<bool>> unawaitedWrite;
    int unawaited = 0;
    for (;;) {
        if (disposed_)
            co_return false;
        PendingOpPtr op = outbox_.takeNext();
        if (!op) {
            if (unawaitedWrite) {
                co_await *unawaitedWrite;
                ensureAlive(self);
            }
            co_return true;
        }
        std::optional<ApiException> failure;
        try {
            auto sending = send(repository, op);
            co_await sending;
        } catch (const ApiException& e) {
            failure = e;
        }
        ensureAlive(self);
        if (!failure) {
            outbox_.clearInFlight();
            offline_ = false;
        } else if (isPassingFailure(failure->statusCode())) {
            outbox_.requeueInFlight();
            offline_ = failure->statusCode() == 0;
            // Shown like a failed pull, so a stalled or failing server is
            // visible even while changes wait to be sent.
            error_ = failure->message();
            auto persisting = persist();
            co_await persisting;
            ensureAlive(self);
            co_return false;
        } else {
            outbox_.clearInFlight();
            auto handling = handleRejected(repository, op, *failure);
            const bool settled = co_await handling;
            ensureAlive(self);
            if (!settled) {
                outbox_.prepend(op);
                auto persisting = persist();
                co_await persisting;
                ensureAlive(self);
                co_return false;
            }
        }
        auto persisting = persist();
        if (++unawaited < kOpsPerAwaitedWrite) {
            unawaitedWrite.emplace(std::move(persisting));
            continue;
        }
        unawaited = 0;
        unawaitedWrite.reset();
        co_await persisting;
        ensureAlive(self);
    }
}

QCoro::Task<void> OfflineSync::send(std::shared_ptr<ListRepository> repository, PendingOpPtr op)
{
    QPointer<OfflineSync> self(this);
    const QString listId = op->listId;
    if (!op->isListOp()) {
        // The list is being deleted: nothing of it is sent any more.
        bool listDeleted = false;
        outbox_.forEach([&](const PendingOp& o) {
            if (o.kind() == OpKind::DeleteList && o.listId == listId)
                listDeleted = true;
        });
        if (listDeleted)
            co_return;
    }

    // Fields are copied before each wait; the operation in flight is never
    // changed by the outbox, but nothing is read through it after a wait.
    switch (op->kind()) {
    case OpKind::AddItem: {
        const auto add = static_cast<const AddItemOp&>(*op);
        auto calling = repository->addItem(listId, add.name, add.clientId);
        const ListItem item = co_await calling;
        ensureAlive(self);
        putServerItem(listId, item);
        outbox_.resolveLocalId(localIdFor(add.clientId), item.id(), item.version());
        co_return;
    }
    case OpKind::UpdateItem: {
        const auto update = static_cast<const UpdateItemOp&>(*op);
        // The item was never created.
        if (isLocalId(update.itemId))
            co_return;
        if (update.placement && hasLocalRef(*update.placement)) {
            notice_ = QStringLiteral("A store or section could not be saved, so an item move was dropped.");
            co_return;
        }
        auto calling = repository->updateItem(listId, update.itemId, update.checked, update.name, update.notes,
                                               update.placement, update.baseVersion);
        const ListItem item = co_await calling;
        ensureAlive(self);
        putServerItem(listId, item);
        // Only when nobody else changed the item in between; otherwise the
        // queued operations meet the conflict themselves.
        if (item.version() == update.baseVersion + 1)
            outbox_.advanceVersion(update.itemId, update.baseVersion, item.version());
        co_return;
    }
    case OpKind::MoveToList: {
        const auto move = static_cast<const MoveToListOp&>(*op);
        if (isLocalId(move.itemId))
            co_return;
        auto calling = repository->moveItem(listId, move.itemId, move.targetListId, move.baseVersion);
        co_await calling;
        ensureAlive(self);
        // The item shows in its target list when a pull brings it.
        removeServerItem(listId, move.itemId);
        co_return;
    }
    case OpKind::DeleteItem: {
        const auto del = static_cast<const DeleteItemOp&>(*op);
        if (isLocalId(del.itemId))
            co_return;
        auto calling = repository->deleteItem(listId, del.itemId, del.baseVersion);
        co_await calling;
        ensureAlive(self);
        removeServerItem(listId, del.itemId);
        co_return;
    }
    case OpKind::RenameList: {
        const auto rename = static_cast<const RenameListOp&>(*op);
        auto calling = repository->renameList(listId, rename.name, rename.baseVersion);
        const ShoppingList list = co_await calling;
        ensureAlive(self);
        putList(list);
        if (list.version() == rename.baseVersion + 1)
            outbox_.advanceListVersion(listId, rename.baseVersion, list.version());
        co_return;
    }
    case OpKind::DeleteList: {
        const auto del = static_cast<const DeleteListOp&>(*op);
        auto calling = repository->deleteList(listId, del.baseVersion);
        co_await calling;
        ensureAlive(self);
        removeList(listId);
        co_return;
    }
    case OpKind::AddStore: {
        const auto add = static_cast<const AddStoreOp&>(*op);
        auto calling = repository->addStore(listId, add.name, add.clientId);
        const Store store = co_await calling;
        ensureAlive(self);
        putServerStore(listId, store);
        outbox_.resolveLocalId(localIdFor(add.clientId), store.id(), store.version());
        co_return;
    }
    case OpKind::RenameStore: {
        const auto rename = static_cast<const RenameStoreOp&>(*op);
        if (isLocalId(rename.storeId))
            co_return;
        auto calling = repository->renameStore(listId, rename.storeId, rename.name, rename.baseVersion);
        const Store store = co_await calling;
        ensureAlive(self);
        putServerStore(listId, store);
        if (store.version() == rename.baseVersion + 1)
            outbox_.advanceStoreVersion(rename.storeId, rename.baseVersion, store.version());
        co_return;
    }
    case OpKind::DeleteStore: {
        const auto del = static_cast<const DeleteStoreOp&>(*op);
        if (isLocalId(del.storeId))
            co_return;
        auto calling = repository->deleteStore(listId, del.storeId, del.baseVersion);
        co_await calling;
        ensureAlive(self);
        // The server moved the store's items out of it: re-read the list.
        auto refreshing = refreshList(repository, listId);
        co_await refreshing;
        co_return;
    }
    case OpKind::AddSection: {
        const auto add = static_cast<const AddSectionOp&>(*op);
        if (isLocalId(add.storeId)) {
            notice_ = QStringLiteral("A store could not be saved, so a section was dropped.");
            co_return;
        }
        auto calling = repository->addSection(listId, add.clientId, add.name, add.storeId);
        const Section section = co_await calling;
        ensureAlive(self);
        putServerSection(listId, section);
        outbox_.resolveLocalId(localIdFor(add.clientId), section.id(), section.version());
        co_return;
    }
    case OpKind::RenameSection: {
        const auto rename = static_cast<const RenameSectionOp&>(*op);
        if (isLocalId(rename.sectionId))
            co_return;
        auto calling = repository->renameSection(listId, rename.sectionId, rename.name, rename.baseVersion);
        const Section section = co_await calling;
        ensureAlive(self);
        putServerSection(listId, section);
        if (section.version() == rename.baseVersion + 1)
            outbox_.advanceSectionVersion(rename.sectionId, rename.baseVersion, section.version());
        co_return;
    }
    }
}

QCoro::Task<bool> OfflineSync::handleRejected(std::shared_ptr<ListRepository> repository, PendingOpPtr op,
                                              ApiException exception)
{
    QPointer<OfflineSync> self(this);
    const int status = exception.statusCode();
    const QString listId = op->listId;
    const OpKind kind = op->kind();

    // Lists: re-read them all.
    if (kind == OpKind::RenameList || kind == OpKind::DeleteList) {
        const std::int64_t baseVersion = asListOp(op.get())->baseVersion;
        std::optional<std::vector<ShoppingList>> fetched;
        std::optional<ApiException> failure;
        try {
            auto fetching = repository->fetchLists();
            fetched.emplace(co_await fetching);
        } catch (const ApiException& e) {
            failure = e;
        }
        ensureAlive(self);
        if (failure) {
            // Kept for the next cycle, shown like any failure that may pass.
            offline_ = failure->statusCode() == 0;
            error_ = failure->message();
            co_return false;
        }
        serverLists_ = std::make_shared<const std::vector<ShoppingList>>(sortedLists(std::move(*fetched)));
        const auto list = rowWithId(*serverLists_, listId);
        if (kind == OpKind::DeleteList) {
            if (list && status != 404)
                notice_ = quoted(list->name()) + QStringLiteral(" was changed on another device, so it was not deleted.");
            else
                removeList(listId);
            co_return true;
        }
        const QString name = static_cast<const RenameListOp&>(*op).name;
        if (list && list->name() == name) {
            // The rename had already taken effect.
            outbox_.advanceListVersion(listId, baseVersion, list->version());
        } else if (!list) {
            notice_ = QStringLiteral("A list was removed on another device, so your rename was not saved.");
        } else {
            notice_ = quoted(list->name()) + QStringLiteral(" was changed on another device, so your rename was not saved.");
        }
        co_return true;
    }

    if (kind == OpKind::AddStore && exception.code() == QLatin1String("store_count_limit")) {
        // Sections and placements queued for this store are dropped when sent.
        notice_ = QStringLiteral("Could not add ") + quoted(static_cast<const AddStoreOp&>(*op).name)
                  + QStringLiteral(": ") + exception.message();
        co_return true;
    }

    if (kind == OpKind::DeleteItem && status == 404) {
        removeServerItem(listId, static_cast<const DeleteItemOp&>(*op).itemId);
        co_return true;
    }

    if (kind == OpKind::DeleteStore) {
        std::optional<ApiException> failure;
        try {
            auto refreshing = refreshList(repository, listId);
            co_await refreshing;
        } catch (const ApiException& e) {
            failure = e;
        }
        ensureAlive(self);
        if (failure) {
            // Kept for the next cycle, shown like any failure that may pass.
            offline_ = failure->statusCode() == 0;
            error_ = failure->message();
            co_return false;
        }
        if (status != 404)
            notice_ = QStringLiteral("A store was changed on another device, so it was not deleted.");
        co_return true;
    }

    const bool repairable = kind == OpKind::UpdateItem || kind == OpKind::MoveToList || kind == OpKind::DeleteItem
                            || kind == OpKind::RenameStore || kind == OpKind::RenameSection;
    if (repairable && (status == 409 || status == 404)) {
        std::optional<ApiException> failure;
        try {
            auto refreshing = refreshList(repository, listId);
            co_await refreshing;
        } catch (const ApiException& e) {
            failure = e;
        }
        ensureAlive(self);
        if (failure) {
            // Kept for the next cycle, shown like any failure that may pass.
            offline_ = failure->statusCode() == 0;
            error_ = failure->message();
            co_return false;
        }
        switch (kind) {
        case OpKind::UpdateItem: {
            const auto& update = static_cast<const UpdateItemOp&>(*op);
            const auto item = find(listId, update.itemId);
            if (item && matches(update, *item))
                outbox_.advanceVersion(update.itemId, update.baseVersion, item->version());
            else if (!item)
                notice_ = QStringLiteral("An item was removed on another device, so your change was not saved.");
            else
                notice_ = quoted(item->name()) + QStringLiteral(" was changed on another device, so your change was not saved.");
            break;
        }
        case OpKind::DeleteItem: {
            if (find(listId, static_cast<const DeleteItemOp&>(*op).itemId))
                notice_ = QStringLiteral("An item was changed on another device, so your change was not saved.");
            break;
        }
        case OpKind::RenameStore: {
            const auto& rename = static_cast<const RenameStoreOp&>(*op);
            const auto store = findStore(listId, rename.storeId);
            if (store && store->name() == rename.name)
                outbox_.advanceStoreVersion(rename.storeId, rename.baseVersion, store->version());
            else if (!store)
                notice_ = QStringLiteral("A store was removed on another device, so your rename was not saved.");
            else
                notice_ = quoted(store->name()) + QStringLiteral(" was changed on another device, so your rename was not saved.");
            break;
        }
        case OpKind::RenameSection: {
            const auto& rename = static_cast<const RenameSectionOp&>(*op);
            const auto section = findSection(listId, rename.sectionId);
            if (section && section->name() == rename.name)
                outbox_.advanceSectionVersion(rename.sectionId, rename.baseVersion, section->version());
            else if (!section)
                notice_ = QStringLiteral("A section was removed on another device, so your rename was not saved.");
            else
                notice_ = quoted(section->name()) + QStringLiteral(" was changed on another device, so your rename was not saved.");
            break;
        }
        default: // MoveToList
            notice_ = exception.message();
            break;
        }
        co_return true;
    }

    notice_ = exception.message();
    co_return true;
}

QCoro::Task<void> OfflineSync::refreshList(std::shared_ptr<ListRepository> repository, QString listId)
{
    QPointer<OfflineSync> self(this);
    // Each kind replaces its rows as soon as it arrives; a failure in the
    // middle leaves the earlier ones replaced. The next merge re-sorts them.
    auto fetchingItems = repository->fetchItems(listId);
    std::vector<ListItem> items = co_await fetchingItems;
    ensureAlive(self);
    itemsByList_.set(listId, std::move(items));
    auto fetchingStores = repository->fetchStores(listId);
    std::vector<Store> stores = co_await fetchingStores;
    ensureAlive(self);
    storesByList_.set(listId, std::move(stores));
    auto fetchingSections = repository->fetchSections(listId);
    std::vector<Section> sections = co_await fetchingSections;
    ensureAlive(self);
    sectionsByList_.set(listId, std::move(sections));
}

bool OfflineSync::matches(const UpdateItemOp& op, const ListItem& item)
{
    if (op.name && *op.name != item.name())
        return false;
    if (op.notes && normalizeNotes(op.notes) != item.notes())
        return false;
    if (op.checked && *op.checked != item.checked())
        return false;
    if (!op.placement)
        return true;
    return op.placement->storeId() == item.storeId() && op.placement->sectionId() == item.sectionId();
}

bool OfflineSync::hasLocalRef(const ItemPlacement& placement)
{
    return (placement.storeId() && isLocalId(*placement.storeId()))
           || (placement.sectionId() && isLocalId(*placement.sectionId()));
}

// Server rows

void OfflineSync::putServerItem(const QString& listId, const ListItem& item)
{
    itemsByList_.set(listId, withRow(itemsByList_.rowsOf(listId), item));
}

void OfflineSync::putServerStore(const QString& listId, const Store& store)
{
    storesByList_.set(listId, withRow(storesByList_.rowsOf(listId), store));
}

void OfflineSync::putServerSection(const QString& listId, const Section& section)
{
    sectionsByList_.set(listId, withRow(sectionsByList_.rowsOf(listId), section));
}

void OfflineSync::putList(const ShoppingList& list)
{
    serverLists_ = std::make_shared<const std::vector<ShoppingList>>(
        sortedLists(withRow(serverLists_ ? *serverLists_ : std::vector<ShoppingList>{}, list)));
}

void OfflineSync::removeServerItem(const QString& listId, const QString& itemId)
{
    std::vector<ListItem> rows = itemsByList_.rowsOf(listId);
    std::erase_if(rows, [&](const ListItem& i) { return i.id() == itemId; });
    itemsByList_.set(listId, std::move(rows));
}

void OfflineSync::removeList(const QString& listId)
{
    if (serverLists_) {
        std::vector<ShoppingList> lists = *serverLists_;
        std::erase_if(lists, [&](const ShoppingList& l) { return l.id() == listId; });
        serverLists_ = std::make_shared<const std::vector<ShoppingList>>(std::move(lists));
    }
    itemsByList_.erase(listId);
    storesByList_.erase(listId);
    sectionsByList_.erase(listId);
}

std::optional<ListItem> OfflineSync::find(const QString& listId, const QString& itemId) const
{
    return rowWithId(itemsByList_.rowsOf(listId), itemId);
}

std::optional<Store> OfflineSync::findStore(const QString& listId, const QString& storeId) const
{
    return rowWithId(storesByList_.rowsOf(listId), storeId);
}

std::optional<Section> OfflineSync::findSection(const QString& listId, const QString& sectionId) const
{
    return rowWithId(sectionsByList_.rowsOf(listId), sectionId);
}

// Lists created on the server

QCoro::Task<ShoppingList> OfflineSync::createList(QString name)
{
    if (!repository_)
        throw std::logic_error("A guest cannot create a list on the server.");
    QPointer<OfflineSync> self(this);
    const auto repository = repository_;
    // The name goes to the server as given (untrimmed); a failure goes to
    // the caller and changes nothing.
    auto creating = repository->createList(name);
    ShoppingList list = co_await creating;
    if (self && !self->disposed_)
        self->putCreatedList(list);
    co_return list;
}

void OfflineSync::putCreatedList(const ShoppingList& list)
{
    putList(list);
    notifyChanged();
    persist();
}

} // namespace kg
