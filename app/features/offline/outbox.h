#pragma once

// The ordered queue of local changes waiting for the server. It keeps itself
// small while the user edits offline: repeated edits of one item fold into one
// operation, deleting what was never sent cancels its creation, and answers of
// the server re-address what is still queued.

#include "app/features/offline/pending_op.h"
#include "platform/clock.h"

#include <memory>
#include <vector>

namespace kg {

class Outbox {
public:
    explicit Outbox(std::shared_ptr<const Clock> clock);

    // The operation in flight first, then the queue. What projections replay
    // and snapshots store.
    std::vector<PendingOpPtr> all() const;
    bool isEmpty() const { return !inFlight_ && queue_.empty(); }
    // Queued operations plus one for the operation in flight.
    int pendingCount() const { return static_cast<int>(queue_.size()) + (inFlight_ ? 1 : 0); }
    const std::vector<PendingOpPtr>& queue() const { return queue_; }
    const PendingOpPtr& inFlight() const { return inFlight_; }
    // Calls f(const PendingOp&) for every operation of all(), without copying.
    template <class F>
    void forEach(F&& f) const
    {
        if (inFlight_)
            f(static_cast<const PendingOp&>(*inFlight_));
        for (const auto& op : queue_)
            f(static_cast<const PendingOp&>(*op));
    }

    // Creation: appended with `at` = now.
    void addItem(const QString& clientId, const QString& listId, const QString& name);
    void addStore(const QString& clientId, const QString& listId, const QString& name);
    void addSection(const QString& clientId, const QString& listId, const QString& name, const QString& storeId);

    // Folding edits. The base version is the server row's at the time of the edit.
    void updateItem(const QString& itemId, const QString& listId, std::int64_t baseVersion,
                    std::optional<bool> checked = std::nullopt, std::optional<QString> name = std::nullopt,
                    std::optional<QString> notes = std::nullopt,
                    std::optional<ItemPlacement> placement = std::nullopt);
    void moveToList(const QString& itemId, const QString& listId, const QString& name,
                    const std::optional<QString>& notes, const QString& targetListId, std::int64_t baseVersion);
    void deleteItem(const QString& itemId, const QString& listId, std::int64_t baseVersion);
    void renameList(const QString& listId, const QString& name, std::int64_t baseVersion);
    void deleteList(const QString& listId, std::int64_t baseVersion);
    void renameStore(const QString& listId, const QString& name, const QString& storeId, std::int64_t baseVersion);
    void deleteStore(const QString& listId, const QString& storeId, std::int64_t baseVersion);
    void renameSection(const QString& listId, const QString& name, const QString& sectionId,
                       std::int64_t baseVersion);

    // Re-addressing after the server answered.
    void resolveLocalId(const QString& localId, const QString& serverId, std::int64_t version);
    void advanceVersion(const QString& itemId, std::int64_t from, std::int64_t to);
    void advanceListVersion(const QString& listId, std::int64_t from, std::int64_t to);
    void advanceStoreVersion(const QString& storeId, std::int64_t from, std::int64_t to);
    void advanceSectionVersion(const QString& sectionId, std::int64_t from, std::int64_t to);

    // Push support. takeNext moves the front of the queue in flight and
    // returns it (nullptr when empty); an operation still in flight from an
    // interrupted push is put back first so it is never overwritten.
    PendingOpPtr takeNext();
    // The operation in flight was accepted or settled.
    void clearInFlight() { inFlight_.reset(); }
    // Back to the front, then fold duplicates that were queued meanwhile.
    void requeueInFlight();
    void prepend(PendingOpPtr op);
    // Nothing in flight; the queue becomes copies of `ops`.
    void restore(const std::vector<ConstPendingOpPtr>& ops);

private:
    void foldDuplicates();
    template <class Pred>
    void removeIf(Pred pred);

    std::shared_ptr<const Clock> clock_;
    std::vector<PendingOpPtr> queue_;
    PendingOpPtr inFlight_;
};

} // namespace kg
