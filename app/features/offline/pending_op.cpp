/*
 * Gives each pending operation kind its JSON form and reads that form back. toJson writes the
 * shared "type" and "at" keys and lets each kind's writeFields add its own, while decode reads
 * "type" and "listId" first and then dispatches on the type string to build the matching class.
 * type() and decode use the same strings, so an operation written by toJson decodes to the same
 * kind, stamped with the clock's current time rather than its stored one. Random client ids and
 * the prefixed local ids derived from them are made here as well.
 */
#include "app/features/offline/pending_op.h"

#include "platform/random.h"

namespace kg {

using namespace jsonfield;

namespace {

// Every local id starts with this prefix; localIdFor adds it and isLocalId tests for it.
const QString kLocalPrefix = QStringLiteral("local-");

} // namespace

const char* PendingOp::type() const
{
    // The switch covers every OpKind value, and its strings are exactly the ones decode dispatches
    // on.
    switch (kind()) {
    case OpKind::AddItem: return "add";
    case OpKind::UpdateItem: return "update";
    case OpKind::MoveToList: return "moveToList";
    case OpKind::DeleteItem: return "delete";
    case OpKind::RenameList: return "renameList";
    case OpKind::DeleteList: return "deleteList";
    case OpKind::AddStore: return "addStore";
    case OpKind::RenameStore: return "renameStore";
    case OpKind::DeleteStore: return "deleteStore";
    case OpKind::AddSection: return "addSection";
    case OpKind::RenameSection: return "renameSection";
    }
    // Reached only for a value outside the enumerators.
    return "";
}

// These three kinds are exactly the classes derived from ItemOp; asItemOp's static_cast depends on
// this list matching them.
bool PendingOp::isItemOp() const
{
    const OpKind k = kind();
    return k == OpKind::UpdateItem || k == OpKind::MoveToList || k == OpKind::DeleteItem;
}

// Likewise for the two classes derived from ListOp.
bool PendingOp::isListOp() const
{
    const OpKind k = kind();
    return k == OpKind::RenameList || k == OpKind::DeleteList;
}

Json PendingOp::toJson() const
{
    Json j = Json::object();
    // The shared keys go first, then writeFields adds the kind's own.
    j["type"] = type();
    j["at"] = formatDateTimeUtf8(at);
    writeFields(j);
    return j;
}

void AddItemOp::writeFields(Json& j) const
{
    // No itemId or baseVersion: the new item is identified only by clientId.
    j["listId"] = str(listId);
    j["clientId"] = str(clientId);
    j["name"] = str(name);
}

void UpdateItemOp::writeFields(Json& j) const
{
    j["listId"] = str(listId);
    j["itemId"] = str(itemId);
    j["baseVersion"] = baseVersion;
    j["name"] = str(name);
    j["notes"] = str(notes);
    // An unset checked is written as explicit JSON null, while an unset placement below leaves its
    // key out.
    j["checked"] = checked ? Json(*checked) : Json(nullptr);
    if (placement)
        j["placement"] = placement->toJson();
}

void MoveToListOp::writeFields(Json& j) const
{
    j["listId"] = str(listId);
    j["itemId"] = str(itemId);
    j["baseVersion"] = baseVersion;
    // listId is the source list, targetListId the destination.
    j["targetListId"] = str(targetListId);
    j["name"] = str(name);
    j["notes"] = str(notes);
}

void DeleteItemOp::writeFields(Json& j) const
{
    j["listId"] = str(listId);
    j["itemId"] = str(itemId);
    j["baseVersion"] = baseVersion;
}

void RenameListOp::writeFields(Json& j) const
{
    j["listId"] = str(listId);
    j["baseVersion"] = baseVersion;
    j["name"] = str(name);
}

void DeleteListOp::writeFields(Json& j) const
{
    j["listId"] = str(listId);
    j["baseVersion"] = baseVersion;
}

void AddStoreOp::writeFields(Json& j) const
{
    j["listId"] = str(listId);
    j["clientId"] = str(clientId);
    j["name"] = str(name);
}

void RenameStoreOp::writeFields(Json& j) const
{
    j["listId"] = str(listId);
    j["storeId"] = str(storeId);
    j["baseVersion"] = baseVersion;
    j["name"] = str(name);
}

void DeleteStoreOp::writeFields(Json& j) const
{
    j["listId"] = str(listId);
    j["storeId"] = str(storeId);
    j["baseVersion"] = baseVersion;
}

void AddSectionOp::writeFields(Json& j) const
{
    j["listId"] = str(listId);
    j["clientId"] = str(clientId);
    j["storeId"] = str(storeId);
    j["name"] = str(name);
}

void RenameSectionOp::writeFields(Json& j) const
{
    j["listId"] = str(listId);
    j["sectionId"] = str(sectionId);
    j["baseVersion"] = baseVersion;
    j["name"] = str(name);
}

PendingOpPtr PendingOp::decode(const Json& j, const Clock& clock)
{
    constexpr const char* what = "PendingOp";
    // Every kind needs an object with "type" and "listId", so these are checked before dispatch
    // and fail for any type.
    requireObject(j, what);
    const QString type = requiredString(j, "type", what);
    QString listId = requiredString(j, "listId", what);
    // One reading of the clock serves as `at` for whichever kind is built.
    const Instant now = clock.now();

    if (type == u"add")
        return std::make_shared<AddItemOp>(std::move(listId), now, requiredString(j, "clientId", what),
                                           requiredString(j, "name", what));
    if (type == u"update") {
        QString itemId = requiredString(j, "itemId", what);
        const std::int64_t base = requiredInt(j, "baseVersion", what);
        std::optional<QString> name = optionalString(j, "name", what);
        std::optional<QString> notes = optionalString(j, "notes", what);
        const std::optional<bool> checked = optionalBool(j, "checked", what);
        std::optional<ItemPlacement> placement;
        // Placement is decoded only when its key exists, matching writeFields, which omits the key
        // when unset.
        if (const auto it = j.find("placement"); it != j.end())
            placement = ItemPlacement::fromJson(*it);
        return std::make_shared<UpdateItemOp>(std::move(listId), now, std::move(itemId), base, std::move(name),
                                              std::move(notes), checked, std::move(placement));
    }
    if (type == u"moveToList") {
        QString itemId = requiredString(j, "itemId", what);
        const std::int64_t base = requiredInt(j, "baseVersion", what);
        QString target = requiredString(j, "targetListId", what);
        QString name = requiredString(j, "name", what);
        return std::make_shared<MoveToListOp>(std::move(listId), now, std::move(itemId), base, std::move(target),
                                              std::move(name), optionalString(j, "notes", what));
    }
    if (type == u"delete") {
        QString itemId = requiredString(j, "itemId", what);
        return std::make_shared<DeleteItemOp>(std::move(listId), now, std::move(itemId),
                                              requiredInt(j, "baseVersion", what));
    }
    if (type == u"renameList") {
        const std::int64_t base = requiredInt(j, "baseVersion", what);
        return std::make_shared<RenameListOp>(std::move(listId), now, base, requiredString(j, "name", what));
    }
    if (type == u"deleteList")
        return std::make_shared<DeleteListOp>(std::move(listId), now, requiredInt(j, "baseVersion", what));
    if (type == u"addStore") {
        QString clientId = requiredString(j, "clientId", what);
        return std::make_shared<AddStoreOp>(std::move(listId), now, std::move(clientId),
                                            requiredString(j, "name", what));
    }
    if (type == u"renameStore") {
        QString storeId = requiredString(j, "storeId", what);
        const std::int64_t base = requiredInt(j, "baseVersion", what);
        return std::make_shared<RenameStoreOp>(std::move(listId), now, std::move(storeId), base,
                                               requiredString(j, "name", what));
    }
    if (type == u"deleteStore") {
        QString storeId = requiredString(j, "storeId", what);
        return std::make_shared<DeleteStoreOp>(std::move(listId), now, std::move(storeId),
                                               requiredInt(j, "baseVersion", what));
    }
    if (type == u"addSection") {
        QString clientId = requiredString(j, "clientId", what);
        QString storeId = requiredString(j, "storeId", what);
        return std::make_shared<AddSectionOp>(std::move(listId), now, std::move(clientId), std::move(storeId),
                                              requiredString(j, "name", what));
    }
    if (type == u"renameSection") {
        QString sectionId = requiredString(j, "sectionId", what);
        const std::int64_t base = requiredInt(j, "baseVersion", what);
        return std::make_shared<RenameSectionOp>(std::move(listId), now, std::move(sectionId), base,
                                                 requiredString(j, "name", what));
    }
    // No branch matched; the message carries the unrecognised type text.
    throw DecodeError(QStringLiteral("Unknown outbox op type: ") + type);
}

QString newClientId()
{
    // 16 random bytes give 32 hex characters; hex text is ASCII, so the Latin-1 conversion is
    // exact.
    return QString::fromLatin1(secureRandomBytes(16).toHex());
}

// Example: client id "ab12" gives "local-ab12".
QString localIdFor(const QString& clientId) { return kLocalPrefix + clientId; }

// Only the prefix is tested, so any id made by localIdFor passes.
bool isLocalId(const QString& id) { return id.startsWith(kLocalPrefix); }

} // namespace kg
