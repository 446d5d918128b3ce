#pragma once

// The offline-first sync engine: one per user (or for the guest), the single
// source of the lists, items, stores and sections the screens show.
//
// It keeps the server rows (what the server confirmed or, for the guest, what
// the device keeps) apart from the outbox of local changes. Screens read
// projections: the server rows with every pending operation replayed on top.
// Local edits only queue operations, so they show at once and never fail.
// The whole state is persisted as a snapshot after every change.

#include "app/features/items/purchase_likelihood.h"
#include "app/features/lists/models.h"
#include "app/features/offline/cache_store.h"
#include "app/features/offline/merge.h"
#include "app/features/offline/outbox.h"
#include "app/features/offline/persist_chain.h"
#include "platform/clock.h"

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <vector>

namespace kg {

class ApiException;
class ListRepository;
struct SyncChanges;

class OfflineSync : public QObject {
    Q_OBJECT
public:
    // Performs no input or output; loading starts with start().
    OfflineSync(std::shared_ptr<ListRepository> repository, std::shared_ptr<CacheStore> cacheStore, Micros interval,
                QString userId, std::shared_ptr<const Clock> clock = systemClock());
    ~OfflineSync() override;

    static constexpr Micros kMaxDelay = std::chrono::seconds(3600);
    static constexpr double kBackoffFactor = 1.5;
    static constexpr int kMaxUncheckedItems = 1000;
    static constexpr int kMaxStores = 100;
    // While pushing, the stored state is at most this many accepted
    // operations behind.
    static constexpr int kOpsPerAwaitedWrite = 32;

    // Fields.
    const QString& userId() const { return userId_; }
    Micros interval() const { return interval_; }
    Micros maxDelay() const { return kMaxDelay; }
    double backoffFactor() const { return kBackoffFactor; }
    ListRepository* repository() const { return repository_.get(); }
    const std::shared_ptr<CacheStore>& cacheStore() const { return cacheStore_; }
    Outbox& outbox() { return outbox_; }
    const Outbox& outbox() const { return outbox_; }
    const std::optional<QString>& owner() const { return owner_; }
    // Null until the lists are known ("not loaded").
    const Rows<ShoppingList>& serverLists() const { return serverLists_; }
    bool isLoaded() const { return serverLists_ != nullptr; }
    const RowMap<ListItem>& itemsByList() const { return itemsByList_; }
    const RowMap<Store>& storesByList() const { return storesByList_; }
    const RowMap<Section>& sectionsByList() const { return sectionsByList_; }
    const std::shared_ptr<const CacheSnapshot>& pendingGuest() const { return pendingGuest_; }
    bool offline() const { return offline_; }
    bool syncAgain() const { return syncAgain_; }
    bool disposed() const { return disposed_; }
    const std::optional<QString>& notice() const { return notice_; }
    const std::optional<QString>& error() const { return error_; }
    Micros delay() const { return delay_; }
    bool active() const { return active_; }
    const std::optional<Instant>& lastSyncAt() const { return lastSyncAt_; }
    const std::optional<std::int64_t>& syncVersion() const { return syncVersion_; }
    bool hasTimer() const { return timer_ != nullptr; }
    // A sync cycle is running.
    bool syncing() const { return running_ != nullptr; }
    // The duration the pending timed sync was set for; none without a timer.
    std::optional<Micros> timerDuration() const;
    const std::shared_ptr<const Clock>& clock() const { return clock_; }

    // Projections, computed on every call.
    std::vector<ShoppingList> lists() const;
    std::vector<ListItem> itemsFor(const QString& listId) const;
    std::vector<Store> storesFor(const QString& listId) const;
    std::vector<Section> sectionsFor(const QString& listId) const;
    int uncheckedCount(const QString& listId) const;
    int pendingCount() const { return outbox_.pendingCount(); }
    bool isGuest() const;

    // What has been checked off across all lists, read afresh from the
    // projected items on every call. checkOffs() gives all three in one pass.
    CheckOffs checkOffs() const
    {
        return checkOffsOf(
            lists(), [this](const QString& id) { return itemsFor(id); },
            [this](const QString& id) { return sectionsFor(id); }, clock_->now());
    }
    CheckOffCounts checkOffCounts() const { return checkOffs().counts; }
    CheckedPlaces checkedPlaces() const { return checkOffs().places; }
    CheckHistory checkHistory() const { return checkOffs().times; }

    void dismissNotice();

    // Loads the cached state and begins (for the guest: the default list).
    QCoro::Task<void> start();
    // Queues a write of the current state; completes when that write (or a
    // newer one that replaced it while waiting) has finished, with whether it
    // was stored. Without loaded lists nothing is written.
    QCoro::Task<bool> persist();
    // Replaces the current state by a snapshot.
    void applyState(const CacheSnapshot& snapshot);
    // Asks for a sync cycle and completes when the cycle that serves the
    // request has ended; never fails. One cycle runs at a time: requests
    // during a cycle fold into one extra round of it. The guest's engine only
    // persists; a user's engine pushes the outbox, then pulls and merges the
    // change feed, and schedules the next timed cycle.
    QCoro::Task<void> sync();
    // The delay after an idle or failed cycle: `delay` times 1.5, rounded to
    // the microsecond, at most one hour.
    static Micros backedOff(Micros delay);
    // No notification, timer or sync after this. A signed-in user's engine
    // leaves a copy of its state for the guest.
    void dispose();

    // Local edits. Refused edits do nothing (none / false).
    std::optional<QString> addItem(const QString& listId, const QString& name,
                                   const std::optional<QString>& sectionName = std::nullopt,
                                   const std::optional<QString>& storeId = std::nullopt);
    void setChecked(const QString& listId, const ListItem& item, bool checked);
    void renameItem(const QString& listId, const ListItem& item, const QString& name);
    void setNotes(const QString& listId, const ListItem& item, const std::optional<QString>& notes);
    void setNotesById(const QString& listId, const QString& itemId, const std::optional<QString>& currentNotes,
                      const std::optional<QString>& notes);
    // ("delete" is a C++ keyword.)
    void deleteItem(const QString& listId, const ListItem& item);
    void moveItem(const QString& listId, const ListItem& item, const std::optional<QString>& storeId,
                  const std::optional<QString>& sectionId, bool unsectioned = false);
    void moveItemToList(const QString& listId, const ListItem& item, const QString& targetListId);
    void moveItemToNewStore(const QString& listId, const ListItem& item);
    void moveItemToNewSection(const QString& listId, const ListItem& item, const QString& storeId);
    void restoreItemPlacement(const QString& listId, const ListItem& item,
                              const std::optional<QString>& sectionName, const std::optional<QString>& storeId);
    // Asks the server; fails for the guest with std::logic_error.
    QCoro::Task<ShoppingList> createList(QString name);
    void renameList(const ShoppingList& list, const QString& name);
    void deleteList(const ShoppingList& list);
    bool createStore(const QString& listId, const QString& name);
    void renameStore(const QString& listId, const Store& store, const QString& name);
    void deleteStore(const QString& listId, const Store& store);
    void nameUnknownStore(const QString& listId, const std::vector<ListItem>& items, const QString& name);
    void renameSection(const QString& listId, const Section& section, const QString& name);
    void sectionUnsectionedItems(const QString& listId, const QString& storeId, const std::vector<ListItem>& items,
                                 const QString& name);

    // Shared by the edits.
    std::int64_t versionOf(const QString& listId, const QString& itemId) const;
    std::optional<QString> sectionNameOf(const QString& listId, const QString& sectionId) const;
    static QString nextDefaultName(const QString& base, const QStringList& names);
    QString targetStoreId(const QString& listId);
    QString sectionIdFor(const QString& listId, const QString& storeId, const QString& name);

    // Puts a list the server created into the server rows (sorted by id),
    // notifies and persists.
    void putCreatedList(const ShoppingList& list);

    // Server-row maintenance: each replaces the affected row list by a new one.
    // Replaces the row with the same id in place, or appends it.
    void putServerItem(const QString& listId, const ListItem& item);
    void putServerStore(const QString& listId, const Store& store);
    void putServerSection(const QString& listId, const Section& section);
    // The lists with this one replaced or added, sorted by id.
    void putList(const ShoppingList& list);
    void removeServerItem(const QString& listId, const QString& itemId);
    // Drops the list and its items, stores and sections.
    void removeList(const QString& listId);
    // The server row with that id, or none (projections are not consulted).
    std::optional<ListItem> find(const QString& listId, const QString& itemId) const;
    std::optional<Store> findStore(const QString& listId, const QString& storeId) const;
    std::optional<Section> findSection(const QString& listId, const QString& sectionId) const;
    // Merges a change feed answer into the server rows.
    void merge(const SyncChanges& changes);

    // Is an update already reflected by the server row?
    static bool matches(const UpdateItemOp& op, const ListItem& item);
    // The placement names a store or section the server has not created.
    static bool hasLocalRef(const ItemPlacement& placement);

    // The chain of snapshot writes (shared with writes still running after
    // the engine is gone).
    const std::shared_ptr<PersistChain>& persistChain() const { return persistChain_; }

signals:
    // Anything a screen can see changed. Never emitted after dispose().
    void changed();

private:
    void notifyChanged();
    // The common tail of every edit.
    void edited();
    std::shared_ptr<const CacheSnapshot> captureSnapshot(const std::optional<QString>& owner) const;
    void queuePlacement(const QString& listId, const QString& itemId, std::optional<QString> storeId,
                        std::optional<QString> sectionId);

    // The sync cycle. Coroutines hold the repository they were given and stop
    // at the next check when the engine is disposed or destroyed.
    QCoro::Task<void> runSync(std::shared_ptr<ListRepository> repository, std::shared_ptr<Completion> done);
    void scheduleAfterSync(bool changed);
    void schedule(Micros duration);
    void cancelTimer();
    // Completes with whether the feed changed what a screen can see.
    QCoro::Task<bool> pull(std::shared_ptr<ListRepository> repository);
    // Completes with true when the outbox went through, false when it stopped.
    QCoro::Task<bool> push(std::shared_ptr<ListRepository> repository);
    QCoro::Task<void> send(std::shared_ptr<ListRepository> repository, PendingOpPtr op);
    // True when the rejected operation is settled and may be dropped.
    QCoro::Task<bool> handleRejected(std::shared_ptr<ListRepository> repository, PendingOpPtr op,
                                     ApiException exception);
    QCoro::Task<void> refreshList(std::shared_ptr<ListRepository> repository, QString listId);
    // Moves guest data into this account after a pull; true when it did.
    bool adoptGuest();

    const std::shared_ptr<ListRepository> repository_;
    const std::shared_ptr<CacheStore> cacheStore_;
    const Micros interval_;
    const QString userId_;
    const std::shared_ptr<const Clock> clock_;

    Outbox outbox_;
    std::optional<QString> owner_;
    Rows<ShoppingList> serverLists_;
    RowMap<ListItem> itemsByList_;
    RowMap<Store> storesByList_;
    RowMap<Section> sectionsByList_;
    std::shared_ptr<const CacheSnapshot> pendingGuest_;
    bool offline_ = false;
    bool syncAgain_ = false;
    bool disposed_ = false;
    std::optional<QString> notice_;
    std::optional<QString> error_;
    // The sync cycle in progress.
    std::shared_ptr<Completion> running_;
    std::shared_ptr<PersistChain> persistChain_;
    // The next timed sync.
    QTimer* timer_ = nullptr;
    Micros timerDuration_{0};
    Micros delay_;
    bool active_ = true;
    std::optional<Instant> lastSyncAt_;
    std::optional<std::int64_t> syncVersion_;
};

// The projections, as pure functions of server rows and operations (the
// outbox's all(), or the operations of a snapshot), replayed in order.
template <class Ops>
std::vector<ShoppingList> projectLists(const std::vector<ShoppingList>& rows, const Ops& ops);
template <class Ops>
std::vector<ListItem> projectItems(const std::vector<ListItem>& rows, const Ops& ops, const QString& listId,
                                   const Clock& clock);
template <class Ops>
std::vector<Store> projectStores(const std::vector<Store>& rows, const Ops& ops, const QString& listId);
template <class Ops>
std::vector<Section> projectSections(const std::vector<Section>& rows, const Ops& ops, const QString& listId);

#define KG_DECLARE_PROJECTIONS(Ops)                                                                                   \
    extern template std::vector<ShoppingList> projectLists(const std::vector<ShoppingList>&, const Ops&);             \
    extern template std::vector<ListItem> projectItems(const std::vector<ListItem>&, const Ops&, const QString&,      \
                                                       const Clock&);                                                  \
    extern template std::vector<Store> projectStores(const std::vector<Store>&, const Ops&, const QString&);          \
    extern template std::vector<Section> projectSections(const std::vector<Section>&, const Ops&, const QString&);
KG_DECLARE_PROJECTIONS(std::vector<PendingOpPtr>)
KG_DECLARE_PROJECTIONS(std::vector<ConstPendingOpPtr>)
#undef KG_DECLARE_PROJECTIONS

} // namespace kg
