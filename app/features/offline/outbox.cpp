/*
 * Keeps local list edits in an ordered vector of shared operations plus at most one operation in
 * flight, and reshapes the queue as edits arrive: item updates merge, renames overwrite, and
 * deleting an item or store whose creation is still queued drops that creation instead of queuing
 * a delete. Every editing and re-addressing method reads and writes queue_ only, so none of them
 * changes the operation in flight. A push takes the front with takeNext, then calls clearInFlight
 * once it is settled or requeueInFlight to retry it, which puts it back at the front and folds
 * same-target, same-base duplicates into it. After the server answers, resolveLocalId and the
 * advance methods rewrite the ids and base versions of what is still queued.
 */
#include "app/features/offline/outbox.h"

#include <algorithm>

namespace kg {

Outbox::Outbox(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}

// The in-flight operation comes first because it was taken from the front of the queue and is
// older than anything still queued; the pointers are shared, so callers see the same objects the
// outbox later mutates.
std::vector<PendingOpPtr> Outbox::all() const
{
    std::vector<PendingOpPtr> out;
    // One extra slot for the possible in-flight operation, so the vector never reallocates while
    // filling.
    out.reserve(queue_.size() + 1);
    if (inFlight_)
        out.push_back(inFlight_);
    out.insert(out.end(), queue_.begin(), queue_.end());
    return out;
}

// Filters queue_ only; an operation already in flight survives every removal done by the editing
// methods.
template <class Pred>
void Outbox::removeIf(Pred pred)
{
    queue_.erase(std::remove_if(queue_.begin(), queue_.end(), [&](const PendingOpPtr& op) { return pred(*op); }),
                 queue_.end());
}

void Outbox::addItem(const QString& clientId, const QString& listId, const QString& name)
{
    // The new item is later addressed by localIdFor(clientId), which deleteItem matches against.
    queue_.push_back(std::make_shared<AddItemOp>(listId, clock_->now(), clientId, name));
}

void Outbox::addStore(const QString& clientId, const QString& listId, const QString& name)
{
    queue_.push_back(std::make_shared<AddStoreOp>(listId, clock_->now(), clientId, name));
}

void Outbox::addSection(const QString& clientId, const QString& listId, const QString& name, const QString& storeId)
{
    queue_.push_back(std::make_shared<AddSectionOp>(listId, clock_->now(), clientId, storeId, name));
}

void Outbox::updateItem(const QString& itemId, const QString& listId, std::int64_t baseVersion,
                        std::optional<bool> checked, std::optional<QString> name, std::optional<QString> notes,
                        std::optional<ItemPlacement> placement)
{
    // Only the first queued update for the item is merged into; the listId and baseVersion passed
    // here are used only when a new operation is appended. Example: updateItem(id, list, 3, true)
    // then updateItem(id, list, 3, nullopt, "Milk") leave one operation with checked = true and
    // name = "Milk".
    for (const auto& op : queue_) {
        auto* update = opAs<UpdateItemOp>(op.get());
        if (!update || update->itemId != itemId)
            continue;
        if (checked)
            update->checked = checked;
        if (name)
            update->name = std::move(name);
        if (notes)
            update->notes = std::move(notes);
        if (placement)
            update->placement = std::move(placement);
        // The merged operation's time becomes that of its latest edit, while its queue position
        // stays that of the first.
        update->at = clock_->now();
        return;
    }
    // No queued update was found, so this edit starts a new one at the back, behind anything
    // queued earlier.
    queue_.push_back(std::make_shared<UpdateItemOp>(listId, clock_->now(), itemId, baseVersion, std::move(name),
                                                    std::move(notes), checked, std::move(placement)));
}

void Outbox::moveToList(const QString& itemId, const QString& listId, const QString& name,
                        const std::optional<QString>& notes, const QString& targetListId, std::int64_t baseVersion)
{
    // Queued updates of the item are dropped; the move appended below carries the item's name and
    // notes itself.
    removeIf([&](const PendingOp& op) {
        const auto* update = opAs<UpdateItemOp>(&op);
        return update && update->itemId == itemId;
    });
    queue_.push_back(
        std::make_shared<MoveToListOp>(listId, clock_->now(), itemId, baseVersion, targetListId, name, notes));
}

void Outbox::deleteItem(const QString& itemId, const QString& listId, std::int64_t baseVersion)
{
    // Queued updates of the item are dropped first, whichever branch below is taken.
    removeIf([&](const PendingOp& op) {
        const auto* update = opAs<UpdateItemOp>(&op);
        return update && update->itemId == itemId;
    });
    // An item that was created on the device and never sent: cancel its creation.
    const auto creation = std::find_if(queue_.begin(), queue_.end(), [&](const PendingOpPtr& op) {
        const auto* add = opAs<AddItemOp>(op.get());
        return add && localIdFor(add->clientId) == itemId;
    });
    // The creation never reached the server, so neither it nor a delete is sent; an item whose
    // creation is already in flight is not found here and gets a delete like any other.
    if (creation != queue_.end()) {
        queue_.erase(creation);
        return;
    }
    // A delete already queued for the same id is not queued a second time.
    const bool queued = std::any_of(queue_.begin(), queue_.end(), [&](const PendingOpPtr& op) {
        const auto* del = opAs<DeleteItemOp>(op.get());
        return del && del->itemId == itemId;
    });
    if (!queued)
        queue_.push_back(std::make_shared<DeleteItemOp>(listId, clock_->now(), itemId, baseVersion));
}

void Outbox::renameList(const QString& listId, const QString& name, std::int64_t baseVersion)
{
    // A queued delete of the list makes a rename moot, so the rename is ignored.
    for (const auto& op : queue_) {
        if (const auto* del = opAs<DeleteListOp>(op.get()); del && del->listId == listId)
            return;
    }
    // An existing rename takes the new name but keeps its base version and `at`.
    for (const auto& op : queue_) {
        if (auto* rename = opAs<RenameListOp>(op.get()); rename && rename->listId == listId) {
            rename->name = name;
            return;
        }
    }
    queue_.push_back(std::make_shared<RenameListOp>(listId, clock_->now(), baseVersion, name));
}

void Outbox::deleteList(const QString& listId, std::int64_t baseVersion)
{
    // Every queued operation whose listId is this list goes, creations included; a move from
    // another list into this one has a different listId and stays.
    removeIf([&](const PendingOp& op) { return op.listId == listId; });
    queue_.push_back(std::make_shared<DeleteListOp>(listId, clock_->now(), baseVersion));
}

void Outbox::renameStore(const QString& listId, const QString& name, const QString& storeId,
                         std::int64_t baseVersion)
{
    // A store created on the device and not yet sent is renamed inside its creation, so only the
    // final name is ever sent.
    for (const auto& op : queue_) {
        if (auto* add = opAs<AddStoreOp>(op.get()); add && localIdFor(add->clientId) == storeId) {
            add->name = name;
            return;
        }
    }
    for (const auto& op : queue_) {
        if (auto* rename = opAs<RenameStoreOp>(op.get()); rename && rename->storeId == storeId) {
            rename->name = name;
            return;
        }
    }
    queue_.push_back(std::make_shared<RenameStoreOp>(listId, clock_->now(), storeId, baseVersion, name));
}

void Outbox::deleteStore(const QString& listId, const QString& storeId, std::int64_t baseVersion)
{
    // Queued renames of the store are dropped whichever branch below is taken.
    removeIf([&](const PendingOp& op) {
        const auto* rename = opAs<RenameStoreOp>(&op);
        return rename && rename->storeId == storeId;
    });
    const auto creation = std::find_if(queue_.begin(), queue_.end(), [&](const PendingOpPtr& op) {
        const auto* add = opAs<AddStoreOp>(op.get());
        return add && localIdFor(add->clientId) == storeId;
    });
    if (creation != queue_.end()) {
        queue_.erase(creation);
        // Its sections were never sent either. Queued placements naming the
        // store stay; the push drops them.
        removeIf([&](const PendingOp& op) {
            const auto* add = opAs<AddSectionOp>(&op);
            return add && add->storeId == storeId;
        });
        return;
    }
    // No AddStoreOp for the store is queued, so a delete with the caller's base version is
    // appended.
    queue_.push_back(std::make_shared<DeleteStoreOp>(listId, clock_->now(), storeId, baseVersion));
}

void Outbox::renameSection(const QString& listId, const QString& name, const QString& sectionId,
                           std::int64_t baseVersion)
{
    // Same order as renameStore: inside an unsent creation, else inside a queued rename, else a
    // new rename.
    for (const auto& op : queue_) {
        if (auto* add = opAs<AddSectionOp>(op.get()); add && localIdFor(add->clientId) == sectionId) {
            add->name = name;
            return;
        }
    }
    for (const auto& op : queue_) {
        if (auto* rename = opAs<RenameSectionOp>(op.get()); rename && rename->sectionId == sectionId) {
            rename->name = name;
            return;
        }
    }
    queue_.push_back(std::make_shared<RenameSectionOp>(listId, clock_->now(), sectionId, baseVersion, name));
}

void Outbox::resolveLocalId(const QString& localId, const QString& serverId, std::int64_t version)
{
    // One local id can fill several roles, so every check below runs for each queued operation;
    // the operation in flight is not touched. Example: once the server names store "local-ab" as
    // "s1" at version 1, a RenameStoreOp for "local-ab" becomes one for "s1" based on version 1.
    for (const auto& op : queue_) {
        if (auto* item = asItemOp(op.get()); item && item->itemId == localId) {
            item->itemId = serverId;
            item->baseVersion = version;
        }
        // A placement names a store and a section; either may be a local id, and only the matching
        // one is replaced while the other is kept.
        if (auto* update = opAs<UpdateItemOp>(op.get()); update && update->placement) {
            const auto& p = *update->placement;
            const bool store = p.storeId() == localId;
            const bool section = p.sectionId() == localId;
            if (store || section)
                update->placement = ItemPlacement(store ? std::optional<QString>(serverId) : p.storeId(),
                                                  section ? std::optional<QString>(serverId) : p.sectionId());
        }
        if (auto* rename = opAs<RenameStoreOp>(op.get()); rename && rename->storeId == localId) {
            rename->storeId = serverId;
            rename->baseVersion = version;
        }
        if (auto* del = opAs<DeleteStoreOp>(op.get()); del && del->storeId == localId) {
            del->storeId = serverId;
            del->baseVersion = version;
        }
        if (auto* rename = opAs<RenameSectionOp>(op.get()); rename && rename->sectionId == localId) {
            rename->sectionId = serverId;
            rename->baseVersion = version;
        }
        if (auto* add = opAs<AddSectionOp>(op.get()); add && add->storeId == localId)
            add->storeId = serverId;
    }
}

void Outbox::advanceVersion(const QString& itemId, std::int64_t from, std::int64_t to)
{
    // Only operations still based on `from` move to `to`. Example: advanceVersion(id, 3, 4) turns
    // queued ops at base 3 into base 4 and leaves one at base 2 as it is.
    for (const auto& op : queue_)
        if (auto* item = asItemOp(op.get()); item && item->itemId == itemId && item->baseVersion == from)
            item->baseVersion = to;
}

void Outbox::advanceListVersion(const QString& listId, std::int64_t from, std::int64_t to)
{
    for (const auto& op : queue_)
        if (auto* list = asListOp(op.get()); list && list->listId == listId && list->baseVersion == from)
            list->baseVersion = to;
}

void Outbox::advanceStoreVersion(const QString& storeId, std::int64_t from, std::int64_t to)
{
    for (const auto& op : queue_)
        if (auto* rename = opAs<RenameStoreOp>(op.get());
            rename && rename->storeId == storeId && rename->baseVersion == from)
            rename->baseVersion = to;
}

void Outbox::advanceSectionVersion(const QString& sectionId, std::int64_t from, std::int64_t to)
{
    for (const auto& op : queue_)
        if (auto* rename = opAs<RenameSectionOp>(op.get());
            rename && rename->sectionId == sectionId && rename->baseVersion == from)
            rename->baseVersion = to;
}

PendingOpPtr Outbox::takeNext()
{
    // An operation left in flight by an interrupted push goes back to the front first, so it is
    // the one returned again.
    if (inFlight_)
        requeueInFlight();
    if (queue_.empty())
        return nullptr;
    inFlight_ = queue_.front();
    // Erasing the front shifts every remaining element, linear in the queue's length.
    queue_.erase(queue_.begin());
    return inFlight_;
}

void Outbox::requeueInFlight()
{
    // Back to the front because it is older than everything queued; the move already empties
    // inFlight_, and reset keeps that explicit.
    if (inFlight_)
        queue_.insert(queue_.begin(), std::move(inFlight_));
    inFlight_.reset();
    // Edits queued while the operation was out may target the same thing against the same base;
    // they are merged into the earliest match and erased.
    foldDuplicates();
}

void Outbox::prepend(PendingOpPtr op)
{
    // A null pointer is ignored; unlike requeueInFlight, nothing is folded here.
    if (op)
        queue_.insert(queue_.begin(), std::move(op));
}

void Outbox::restore(const std::vector<ConstPendingOpPtr>& ops)
{
    inFlight_.reset();
    queue_.clear();
    queue_.reserve(ops.size());
    // Each operation is cloned, so later in-place edits by the outbox never reach the caller's
    // const objects; null entries are skipped.
    for (const auto& op : ops)
        if (op)
            queue_.push_back(op->clone());
}

namespace {

// Folds `later` into `earlier` when both are the same change of the same
// target against the same base version.
bool foldInto(PendingOp& earlier, const PendingOp& later)
{
    // Different kinds never fold; the static_casts below are valid because kind() equals the
    // class's Kind.
    if (earlier.kind() != later.kind())
        return false;
    switch (earlier.kind()) {
    case OpKind::UpdateItem: {
        auto& a = static_cast<UpdateItemOp&>(earlier);
        const auto& b = static_cast<const UpdateItemOp&>(later);
        // Only the same item against the same base version folds; fields set in `later` overwrite
        // those of `earlier`, unset ones leave them, and `earlier` keeps its `at`.
        if (a.itemId != b.itemId || a.baseVersion != b.baseVersion)
            return false;
        if (b.name)
            a.name = b.name;
        if (b.notes)
            a.notes = b.notes;
        if (b.checked)
            a.checked = b.checked;
        if (b.placement)
            a.placement = b.placement;
        return true;
    }
    case OpKind::RenameList: {
        auto& a = static_cast<RenameListOp&>(earlier);
        const auto& b = static_cast<const RenameListOp&>(later);
        if (a.listId != b.listId || a.baseVersion != b.baseVersion)
            return false;
        a.name = b.name;
        return true;
    }
    case OpKind::RenameStore: {
        auto& a = static_cast<RenameStoreOp&>(earlier);
        const auto& b = static_cast<const RenameStoreOp&>(later);
        if (a.storeId != b.storeId || a.baseVersion != b.baseVersion)
            return false;
        a.name = b.name;
        return true;
    }
    case OpKind::RenameSection: {
        auto& a = static_cast<RenameSectionOp&>(earlier);
        const auto& b = static_cast<const RenameSectionOp&>(later);
        if (a.sectionId != b.sectionId || a.baseVersion != b.baseVersion)
            return false;
        a.name = b.name;
        return true;
    }
    // Creations, moves and deletes never fold.
    default:
        return false;
    }
}

} // namespace

void Outbox::foldDuplicates()
{
    for (std::size_t i = 0; i < queue_.size(); ++i) {
        // j walks down from the back, so erasing queue_[j] shifts only elements already visited;
        // queue_[i] keeps its place and absorbs each later match. With one element or none the
        // inner loop never runs.
        for (std::size_t j = queue_.size() - 1; j > i; --j) {
            if (foldInto(*queue_[i], *queue_[j]))
                queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(j));
        }
    }
}

} // namespace kg
