#include "app/features/lists/models.h"

#include <utility>

namespace kg {

using namespace jsonfield;

std::optional<QString> normalizeNotes(const std::optional<QString>& notes)
{
    if (!notes)
        return std::nullopt;
    QString trimmed = notes->trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    return trimmed;
}

// ShoppingList

ShoppingList::ShoppingList(QString id, QString name, QString role, std::int64_t version)
    : id_(std::move(id)), name_(std::move(name)), role_(std::move(role)), version_(version)
{
}

ShoppingList ShoppingList::fromJson(const Json& j)
{
    constexpr const char* what = "ShoppingList";
    requireObject(j, what);
    return ShoppingList(requiredString(j, "id", what), requiredString(j, "name", what),
                        requiredString(j, "role", what), optionalInt(j, "version", what).value_or(0));
}

Json ShoppingList::toJson() const
{
    Json j = Json::object();
    j["id"] = str(id_);
    j["name"] = str(name_);
    j["role"] = str(role_);
    j["version"] = version_;
    return j;
}

// ListItem

ListItem::ListItem(QString id, QString listId, QString name, std::optional<QString> notes, bool checked,
                   std::int64_t version, std::optional<Instant> checkedAt, std::optional<Instant> updatedAt,
                   std::optional<QString> storeId, std::optional<QString> sectionId)
    : id_(std::move(id)),
      listId_(std::move(listId)),
      name_(std::move(name)),
      notes_(normalizeNotes(notes)),
      checked_(checked),
      version_(version),
      checkedAt_(checkedAt),
      updatedAt_(updatedAt),
      storeId_(std::move(storeId)),
      sectionId_(std::move(sectionId))
{
}

ListItem ListItem::copyWith(const Changes& c, const Clock& clock) const
{
    std::optional<Instant> checkedAt = checkedAt_;
    if (c.checked) {
        if (*c.checked)
            checkedAt = c.checkedAt ? c.checkedAt : checkedAt_ ? checkedAt_ : std::optional<Instant>(clock.now());
        else
            checkedAt = std::nullopt;
    }
    return ListItem(id_, listId_, c.name ? *c.name : name_, c.notes ? normalizeNotes(c.notes) : notes_,
                    c.checked ? *c.checked : checked_, version_, checkedAt, c.updatedAt, storeId_, sectionId_);
}

ListItem ListItem::withPlacement(std::optional<QString> storeId, std::optional<QString> sectionId) const
{
    return ListItem(id_, listId_, name_, notes_, checked_, version_, checkedAt_, updatedAt_, std::move(storeId),
                    std::move(sectionId));
}

ListItem ListItem::fromJson(const Json& j)
{
    constexpr const char* what = "ListItem";
    requireObject(j, what);
    QString id = requiredString(j, "id", what);
    QString listId = requiredString(j, "listId", what);
    QString name = requiredString(j, "name", what);
    std::optional<QString> notes = optionalString(j, "notes", what);
    const bool checked = requiredBool(j, "checked", what);
    const std::int64_t version = requiredInt(j, "version", what);
    const std::optional<Instant> checkedAt = optionalDateTime(j, "checkedAt", what);
    const std::optional<Instant> updatedAt = optionalDateTime(j, "updatedAt", what);
    std::optional<QString> storeId = optionalString(j, "storeId", what);
    std::optional<QString> sectionId = optionalString(j, "sectionId", what);
    return ListItem(std::move(id), std::move(listId), std::move(name), std::move(notes), checked, version, checkedAt,
                    updatedAt, std::move(storeId), std::move(sectionId));
}

Json ListItem::toJson() const
{
    Json j = Json::object();
    j["id"] = str(id_);
    j["listId"] = str(listId_);
    j["name"] = str(name_);
    j["notes"] = str(notes_);
    j["checked"] = checked_;
    j["version"] = version_;
    j["checkedAt"] = dateTime(checkedAt_);
    j["updatedAt"] = dateTime(updatedAt_);
    j["storeId"] = str(storeId_);
    j["sectionId"] = str(sectionId_);
    return j;
}

// Store

Store::Store(QString id, QString name, std::int64_t version, std::optional<QString> listId)
    : id_(std::move(id)), name_(std::move(name)), version_(version), listId_(std::move(listId))
{
}

Store Store::fromJson(const Json& j)
{
    constexpr const char* what = "Store";
    requireObject(j, what);
    QString id = requiredString(j, "id", what);
    QString name = requiredString(j, "name", what);
    const std::int64_t version = optionalInt(j, "version", what).value_or(0);
    return Store(std::move(id), std::move(name), version, optionalString(j, "listId", what));
}

Json Store::toJson() const
{
    Json j = Json::object();
    j["id"] = str(id_);
    j["name"] = str(name_);
    j["version"] = version_;
    j["listId"] = str(listId_);
    return j;
}

// Section

Section::Section(QString id, QString storeId, QString name, std::int64_t version, std::optional<QString> listId)
    : id_(std::move(id)), storeId_(std::move(storeId)), name_(std::move(name)), version_(version),
      listId_(std::move(listId))
{
}

Section Section::fromJson(const Json& j)
{
    constexpr const char* what = "Section";
    requireObject(j, what);
    QString id = requiredString(j, "id", what);
    QString storeId = requiredString(j, "storeId", what);
    QString name = requiredString(j, "name", what);
    const std::int64_t version = optionalInt(j, "version", what).value_or(0);
    return Section(std::move(id), std::move(storeId), std::move(name), version, optionalString(j, "listId", what));
}

Json Section::toJson() const
{
    Json j = Json::object();
    j["id"] = str(id_);
    j["storeId"] = str(storeId_);
    j["name"] = str(name_);
    j["version"] = version_;
    j["listId"] = str(listId_);
    return j;
}

// ItemPlacement

ItemPlacement::ItemPlacement(std::optional<QString> storeId, std::optional<QString> sectionId)
    : storeId_(std::move(storeId)), sectionId_(std::move(sectionId))
{
}

std::optional<ItemPlacement> ItemPlacement::fromJson(const Json& j)
{
    constexpr const char* what = "ItemPlacement";
    if (j.is_null())
        return std::nullopt;
    requireObject(j, what);
    return ItemPlacement(optionalString(j, "storeId", what), optionalString(j, "sectionId", what));
}

Json ItemPlacement::toJson() const
{
    Json j = Json::object();
    j["storeId"] = str(storeId_);
    j["sectionId"] = str(sectionId_);
    return j;
}

// ListMember

ListMember::ListMember(QString userId, QString email, QString role, std::optional<QString> displayName)
    : userId_(std::move(userId)), email_(std::move(email)), role_(std::move(role)),
      displayName_(std::move(displayName))
{
}

ListMember ListMember::fromJson(const Json& j)
{
    constexpr const char* what = "ListMember";
    requireObject(j, what);
    QString userId = requiredString(j, "userId", what);
    QString email = requiredString(j, "email", what);
    QString role = requiredString(j, "role", what);
    return ListMember(std::move(userId), std::move(email), std::move(role), optionalString(j, "displayName", what));
}

} // namespace kg
