/*
 * Defines one mutable class per kind of local change, all derived from PendingOp and shared
 * through shared_ptr, so the outbox can edit queued operations in place. Each final class reports
 * its OpKind through both kind() and a static Kind, which lets opAs downcast by comparing the two
 * instead of using dynamic_cast. ItemOp and ListOp group the kinds that carry an item or list base
 * version, so re-addressing code can rewrite them without knowing the exact kind, while store and
 * section operations keep their own ids and versions. Free functions make client ids and the local
 * ids that stand for records until the server names them.
 */
#pragma once

// The local changes the server has not accepted yet. Unlike the records,
// operations are mutable: the outbox folds later edits into them and
// re-addresses them when the server assigns ids and versions.

#include "app/features/lists/json_codec.h"
#include "app/features/lists/models.h"
#include "platform/clock.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

namespace kg {

// One value per final operation class; type() and decode map each to its JSON type string.
enum class OpKind {
    AddItem,
    UpdateItem,
    MoveToList,
    DeleteItem,
    RenameList,
    DeleteList,
    AddStore,
    RenameStore,
    DeleteStore,
    AddSection,
    RenameSection,
};

class PendingOp;
using PendingOpPtr = std::shared_ptr<PendingOp>;
using ConstPendingOpPtr = std::shared_ptr<const PendingOp>;

class PendingOp {
public:
    // Virtual, so deleting through a PendingOp pointer destroys the whole derived object.
    virtual ~PendingOp() = default;

    // The basis of every downcast here: opAs compares it with T::Kind, and asItemOp and asListOp
    // go through isItemOp and isListOp.
    virtual OpKind kind() const = 0;
    // The "type" of the JSON form: "add", "update", "moveToList", ...
    const char* type() const;
    // Operations on one item (update, move, delete) carry itemId and baseVersion.
    bool isItemOp() const;
    // Operations on a whole list (rename, delete) carry the list's baseVersion.
    bool isListOp() const;

    // A copy made through the derived class's copy constructor; Outbox::restore uses it so queued
    // operations never share objects with the ones they were restored from.
    virtual PendingOpPtr clone() const = 0;

    // Keys in order: "type", "at", then the kind's own.
    Json toJson() const;
    // Builds the operation with `at` = now; the snapshot reader sets the stored
    // time afterwards. Throws DecodeError ("Unknown outbox op type: " + type).
    static PendingOpPtr decode(const Json& j, const Clock& clock);

    // The list concerned (for a move: the source list).
    QString listId;
    // When created; refreshed when an item update is folded in.
    Instant at;

protected:
    PendingOp(QString listId, Instant at) : listId(std::move(listId)), at(at) {}
    // Protected, so copies come only from derived classes such as each clone(); a bare PendingOp
    // copy would slice.
    PendingOp(const PendingOp&) = default;
    // Called by toJson after "type" and "at"; each kind writes listId and its own fields.
    virtual void writeFields(Json& j) const = 0;
};

// Downcast by kind; nullptr for another kind.
template <class T>
T* opAs(PendingOp* op)
{
    // Null in, null out; the static_cast is valid because each final class returns its own Kind
    // from kind().
    return op && op->kind() == T::Kind ? static_cast<T*>(op) : nullptr;
}
template <class T>
const T* opAs(const PendingOp* op)
{
    return op && op->kind() == T::Kind ? static_cast<const T*>(op) : nullptr;
}

// Shared base of update, move and delete of one item, so Outbox::resolveLocalId and advanceVersion
// rewrite itemId and baseVersion for all three alike.
class ItemOp : public PendingOp {
public:
    // May hold a local id until Outbox::resolveLocalId replaces it with the server's.
    QString itemId;
    // The item's server version the change was made against; 0 for an item
    // that exists only on the device.
    std::int64_t baseVersion;

protected:
    ItemOp(QString listId, Instant at, QString itemId, std::int64_t baseVersion)
        : PendingOp(std::move(listId), at), itemId(std::move(itemId)), baseVersion(baseVersion)
    {
    }
};

// Shared base of rename and delete of a list; the list is PendingOp::listId, and
// Outbox::advanceListVersion moves this version.
class ListOp : public PendingOp {
public:
    std::int64_t baseVersion;

protected:
    ListOp(QString listId, Instant at, std::int64_t baseVersion)
        : PendingOp(std::move(listId), at), baseVersion(baseVersion)
    {
    }
};

// Only meaningful after isItemOp()/isListOp().
inline ItemOp* asItemOp(PendingOp* op) { return op && op->isItemOp() ? static_cast<ItemOp*>(op) : nullptr; }
// As with opAs, a null pointer or another kind gives nullptr.
inline const ItemOp* asItemOp(const PendingOp* op)
{
    return op && op->isItemOp() ? static_cast<const ItemOp*>(op) : nullptr;
}
inline ListOp* asListOp(PendingOp* op) { return op && op->isListOp() ? static_cast<ListOp*>(op) : nullptr; }
inline const ListOp* asListOp(const PendingOp* op)
{
    return op && op->isListOp() ? static_cast<const ListOp*>(op) : nullptr;
}

// Not an ItemOp: a new item has no server id or version yet, and the outbox finds it through
// localIdFor(clientId).
class AddItemOp final : public PendingOp {
public:
    static constexpr OpKind Kind = OpKind::AddItem;
    AddItemOp(QString listId, Instant at, QString clientId, QString name)
        : PendingOp(std::move(listId), at), clientId(std::move(clientId)), name(std::move(name))
    {
    }
    OpKind kind() const override { return Kind; }
    PendingOpPtr clone() const override { return std::make_shared<AddItemOp>(*this); }

    QString clientId;
    QString name;

protected:
    void writeFields(Json& j) const override;
};

// A partial edit of one item; the outbox merges later edits of the same item into it while it is
// queued.
class UpdateItemOp final : public ItemOp {
public:
    static constexpr OpKind Kind = OpKind::UpdateItem;
    UpdateItemOp(QString listId, Instant at, QString itemId, std::int64_t baseVersion,
                 std::optional<QString> name = std::nullopt, std::optional<QString> notes = std::nullopt,
                 std::optional<bool> checked = std::nullopt, std::optional<ItemPlacement> placement = std::nullopt)
        : ItemOp(std::move(listId), at, std::move(itemId), baseVersion),
          name(std::move(name)),
          notes(std::move(notes)),
          checked(checked),
          placement(std::move(placement))
    {
    }
    OpKind kind() const override { return Kind; }
    PendingOpPtr clone() const override { return std::make_shared<UpdateItemOp>(*this); }

    // Unset fields leave that part of the item unchanged.
    std::optional<QString> name;
    std::optional<QString> notes; // an empty text removes the notes
    // Written as JSON null when unset.
    std::optional<bool> checked;
    // Its store and section ids may be local ids, which Outbox::resolveLocalId swaps for server
    // ids.
    std::optional<ItemPlacement> placement;

protected:
    void writeFields(Json& j) const override;
};

// listId is the source list; the item's name and notes travel with the move.
class MoveToListOp final : public ItemOp {
public:
    static constexpr OpKind Kind = OpKind::MoveToList;
    MoveToListOp(QString listId, Instant at, QString itemId, std::int64_t baseVersion, QString targetListId,
                 QString name, std::optional<QString> notes)
        : ItemOp(std::move(listId), at, std::move(itemId), baseVersion),
          targetListId(std::move(targetListId)),
          name(std::move(name)),
          notes(std::move(notes))
    {
    }
    OpKind kind() const override { return Kind; }
    PendingOpPtr clone() const override { return std::make_shared<MoveToListOp>(*this); }

    QString targetListId;
    QString name;
    std::optional<QString> notes;

protected:
    void writeFields(Json& j) const override;
};

class DeleteItemOp final : public ItemOp {
public:
    static constexpr OpKind Kind = OpKind::DeleteItem;
    DeleteItemOp(QString listId, Instant at, QString itemId, std::int64_t baseVersion)
        : ItemOp(std::move(listId), at, std::move(itemId), baseVersion)
    {
    }
    OpKind kind() const override { return Kind; }
    PendingOpPtr clone() const override { return std::make_shared<DeleteItemOp>(*this); }

protected:
    void writeFields(Json& j) const override;
};

class RenameListOp final : public ListOp {
public:
    static constexpr OpKind Kind = OpKind::RenameList;
    RenameListOp(QString listId, Instant at, std::int64_t baseVersion, QString name)
        : ListOp(std::move(listId), at, baseVersion), name(std::move(name))
    {
    }
    OpKind kind() const override { return Kind; }
    PendingOpPtr clone() const override { return std::make_shared<RenameListOp>(*this); }

    QString name;

protected:
    void writeFields(Json& j) const override;
};

// Queuing one removes every other queued operation of the list.
class DeleteListOp final : public ListOp {
public:
    static constexpr OpKind Kind = OpKind::DeleteList;
    DeleteListOp(QString listId, Instant at, std::int64_t baseVersion) : ListOp(std::move(listId), at, baseVersion) {}
    OpKind kind() const override { return Kind; }
    PendingOpPtr clone() const override { return std::make_shared<DeleteListOp>(*this); }

protected:
    void writeFields(Json& j) const override;
};

// Like AddItemOp, addressed through localIdFor(clientId); the outbox renames or cancels it in
// place while it is queued.
class AddStoreOp final : public PendingOp {
public:
    static constexpr OpKind Kind = OpKind::AddStore;
    AddStoreOp(QString listId, Instant at, QString clientId, QString name)
        : PendingOp(std::move(listId), at), clientId(std::move(clientId)), name(std::move(name))
    {
    }
    OpKind kind() const override { return Kind; }
    PendingOpPtr clone() const override { return std::make_shared<AddStoreOp>(*this); }

    QString clientId;
    QString name;

protected:
    void writeFields(Json& j) const override;
};

// Not a ListOp, so only Outbox::advanceStoreVersion moves its baseVersion.
class RenameStoreOp final : public PendingOp {
public:
    static constexpr OpKind Kind = OpKind::RenameStore;
    RenameStoreOp(QString listId, Instant at, QString storeId, std::int64_t baseVersion, QString name)
        : PendingOp(std::move(listId), at), storeId(std::move(storeId)), baseVersion(baseVersion), name(std::move(name))
    {
    }
    OpKind kind() const override { return Kind; }
    PendingOpPtr clone() const override { return std::make_shared<RenameStoreOp>(*this); }

    QString storeId;
    // Replaced together with storeId by resolveLocalId when storeId was a local id.
    std::int64_t baseVersion;
    QString name;

protected:
    void writeFields(Json& j) const override;
};

class DeleteStoreOp final : public PendingOp {
public:
    static constexpr OpKind Kind = OpKind::DeleteStore;
    DeleteStoreOp(QString listId, Instant at, QString storeId, std::int64_t baseVersion)
        : PendingOp(std::move(listId), at), storeId(std::move(storeId)), baseVersion(baseVersion)
    {
    }
    OpKind kind() const override { return Kind; }
    PendingOpPtr clone() const override { return std::make_shared<DeleteStoreOp>(*this); }

    QString storeId;
    std::int64_t baseVersion;

protected:
    void writeFields(Json& j) const override;
};

// storeId may be the local id of a store whose AddStoreOp is still queued; deleting that store
// removes this operation too.
class AddSectionOp final : public PendingOp {
public:
    static constexpr OpKind Kind = OpKind::AddSection;
    AddSectionOp(QString listId, Instant at, QString clientId, QString storeId, QString name)
        : PendingOp(std::move(listId), at),
          clientId(std::move(clientId)),
          storeId(std::move(storeId)),
          name(std::move(name))
    {
    }
    OpKind kind() const override { return Kind; }
    PendingOpPtr clone() const override { return std::make_shared<AddSectionOp>(*this); }

    QString clientId;
    // Rewritten to the server id by Outbox::resolveLocalId.
    QString storeId;
    QString name;

protected:
    void writeFields(Json& j) const override;
};

// Like RenameStoreOp, with its version moved by Outbox::advanceSectionVersion.
class RenameSectionOp final : public PendingOp {
public:
    static constexpr OpKind Kind = OpKind::RenameSection;
    RenameSectionOp(QString listId, Instant at, QString sectionId, std::int64_t baseVersion, QString name)
        : PendingOp(std::move(listId), at),
          sectionId(std::move(sectionId)),
          baseVersion(baseVersion),
          name(std::move(name))
    {
    }
    OpKind kind() const override { return Kind; }
    PendingOpPtr clone() const override { return std::make_shared<RenameSectionOp>(*this); }

    QString sectionId;
    std::int64_t baseVersion;
    QString name;

protected:
    void writeFields(Json& j) const override;
};

// 32 lower-case hexadecimal digits from 16 secure random bytes.
QString newClientId();
// The id a record created on the device carries until the server names it.
QString localIdFor(const QString& clientId);
bool isLocalId(const QString& id);

} // namespace kg
