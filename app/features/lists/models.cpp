/*
 * Decodes and encodes the domain records in two JSON forms that must stay in step: a whole-value
 * form over a Json tree (fromJson/toJson) and a streamed form over JsonReader/JsonWriter
 * (readJson/writeJson). For each record, both decoders require the same members and let the same
 * ones default. The streamed decoders also accept members in any order, skip unknown ones and
 * reject a repeated known one through the Members bitmask. ListItem's constructor passes notes
 * through normalizeNotes, so every built item, decoded or copied, holds either trimmed non-blank
 * notes or none. ListMember is decoded from a tree only.
 */
#include "app/features/lists/models.h"

#include <utility>

namespace kg {

using namespace jsonfield;

namespace {

// Streamed decoding: each known member at most once.
class Members {
public:
    // `what` names the record in error messages, e.g. "ListItem"; only the pointer is kept, so
    // callers pass string literals that outlive the object.
    explicit Members(const char* what) : what_(what) {}
    // True the first time `bit` is seen; a repeated member is an error.
    void see(unsigned bit, std::string_view key)
    {
        // One bit per known member, numbered by each readJson; the highest used is 9 (ListItem),
        // well inside an unsigned. A second occurrence throws DecodeError such as `ListItem:
        // duplicate member "name"`, before its value is read.
        if (seen_ & (1u << bit))
            throw DecodeError(std::string(what_) + ": duplicate member \"" + std::string(key) + "\"");
        seen_ |= 1u << bit;
    }
    void require(unsigned bit, const char* key) const
    {
        // Only checks presence: a required member counts once its key was seen, because its reader
        // call has already thrown on a wrong type.
        if (!(seen_ & (1u << bit)))
            jsontext::missingMember(key, what_);
    }

private:
    const char* what_;
    unsigned seen_ = 0;
};

} // namespace

// Examples: nullopt stays nullopt, "   " becomes nullopt, "  milk " becomes "milk". Applying it
// twice gives the same result, so callers may normalize before the constructor does it again.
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

// Tree form: id, name and role are required strings; a missing version reads as 0.
ShoppingList ShoppingList::fromJson(const Json& j)
{
    constexpr const char* what = "ShoppingList";
    requireObject(j, what);
    return ShoppingList(requiredString(j, "id", what), requiredString(j, "name", what),
                        requiredString(j, "role", what), optionalInt(j, "version", what).value_or(0));
}

// Writes all four members, so the snapshot keeps the version even when it is 0.
Json ShoppingList::toJson() const
{
    Json j = Json::object();
    j["id"] = str(id_);
    j["name"] = str(name_);
    j["role"] = str(role_);
    j["version"] = version_;
    return j;
}

// Streamed form of the same rules as fromJson; bits 0 to 3 follow the member order id, name, role,
// version.
ShoppingList ShoppingList::readJson(JsonReader& r)
{
    constexpr const char* what = "ShoppingList";
    using namespace jsontext;
    Members m(what);
    r.beginObject(what);
    QString id, name, role;
    std::int64_t version = 0;
    std::string_view key;
    // Keys may come in any order, so values are collected first and the record is built only after
    // the object ends.
    while (r.nextKey(key)) {
        if (key == "id") {
            // Marking before reading reports a duplicate key even if its second value would also
            // have been valid.
            m.see(0, key);
            id = requiredString(r, key, what);
        } else if (key == "name") {
            m.see(1, key);
            name = requiredString(r, key, what);
        } else if (key == "role") {
            m.see(2, key);
            role = requiredString(r, key, what);
        } else if (key == "version") {
            m.see(3, key);
            version = optionalInt(r, key, what).value_or(0);
        } else {
            // Unknown members must be consumed, or the next nextKey would start inside their
            // value.
            r.skipValue();
        }
    }
    // Checked only after the loop because a required member can appear last; version (bit 3) is
    // not required.
    m.require(0, "id");
    m.require(1, "name");
    m.require(2, "role");
    return ShoppingList(std::move(id), std::move(name), std::move(role), version);
}

// Uses exactly the member names readJson accepts, so a written snapshot reads back to an equal
// record.
void ShoppingList::writeJson(JsonWriter& w) const
{
    w.beginObject();
    w.key("id");
    w.value(id_);
    w.key("name");
    w.value(name_);
    w.key("role");
    w.value(role_);
    w.key("version");
    w.value(version_);
    w.endObject();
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

// checkedAt is chosen only when `checked` is given. Checking with c.checkedAt uses it; without
// one, an existing checkedAt is kept, else clock.now() is stamped. Unchecking clears it. When
// `checked` is unset, c.checkedAt is ignored and the old checkedAt stays.
ListItem ListItem::copyWith(const Changes& c, const Clock& clock) const
{
    std::optional<Instant> checkedAt = checkedAt_;
    if (c.checked) {
        if (*c.checked)
            checkedAt = c.checkedAt ? c.checkedAt : checkedAt_ ? checkedAt_ : std::optional<Instant>(clock.now());
        else
            checkedAt = std::nullopt;
    }
    // Given notes go through normalizeNotes, so "" or "  " removes them. The version, ids and
    // placement always carry over, while updatedAt is always c.updatedAt, nullopt when not given.
    return ListItem(id_, listId_, c.name ? *c.name : name_, c.notes ? normalizeNotes(c.notes) : notes_,
                    c.checked ? *c.checked : checked_, version_, checkedAt, c.updatedAt, storeId_, sectionId_);
}

// Unlike copyWith, this keeps updatedAt and checkedAt unchanged and replaces both placement ids,
// nullopt included.
ListItem ListItem::withPlacement(std::optional<QString> storeId, std::optional<QString> sectionId) const
{
    return ListItem(id_, listId_, name_, notes_, checked_, version_, checkedAt_, updatedAt_, std::move(storeId),
                    std::move(sectionId));
}

// Unlike ShoppingList, an item requires checked and version; blank notes from the wire become no
// notes through the constructor.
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

// Every member is written, optional ones included, so toJson and fromJson cover the same ten
// names.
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

// Bits 0 to 9 follow the key order below; the required set matches fromJson exactly.
ListItem ListItem::readJson(JsonReader& r)
{
    constexpr const char* what = "ListItem";
    using namespace jsontext;
    Members m(what);
    r.beginObject(what);
    QString id, listId, name;
    std::optional<QString> notes, storeId, sectionId;
    bool checked = false;
    std::int64_t version = 0;
    std::optional<Instant> checkedAt, updatedAt;
    std::string_view key;
    while (r.nextKey(key)) {
        if (key == "id") {
            m.see(0, key);
            id = requiredString(r, key, what);
        } else if (key == "listId") {
            m.see(1, key);
            listId = requiredString(r, key, what);
        } else if (key == "name") {
            m.see(2, key);
            name = requiredString(r, key, what);
        } else if (key == "notes") {
            m.see(3, key);
            notes = optionalString(r, key, what);
        } else if (key == "checked") {
            m.see(4, key);
            checked = requiredBool(r, key, what);
        } else if (key == "version") {
            m.see(5, key);
            version = requiredInt(r, key, what);
        } else if (key == "checkedAt") {
            m.see(6, key);
            checkedAt = optionalDateTime(r, key, what);
        } else if (key == "updatedAt") {
            m.see(7, key);
            updatedAt = optionalDateTime(r, key, what);
        } else if (key == "storeId") {
            m.see(8, key);
            storeId = optionalString(r, key, what);
        } else if (key == "sectionId") {
            m.see(9, key);
            sectionId = optionalString(r, key, what);
        } else {
            r.skipValue();
        }
    }
    // Bits 3 and 6 to 9 (notes, checkedAt, updatedAt, storeId, sectionId) may be absent and keep
    // their defaults.
    m.require(0, "id");
    m.require(1, "listId");
    m.require(2, "name");
    m.require(4, "checked");
    m.require(5, "version");
    return ListItem(std::move(id), std::move(listId), std::move(name), std::move(notes), checked, version, checkedAt,
                    updatedAt, std::move(storeId), std::move(sectionId));
}

// Optional instants go through w.dateTime rather than w.value, matching readJson's
// optionalDateTime.
void ListItem::writeJson(JsonWriter& w) const
{
    w.beginObject();
    w.key("id");
    w.value(id_);
    w.key("listId");
    w.value(listId_);
    w.key("name");
    w.value(name_);
    w.key("notes");
    w.value(notes_);
    w.key("checked");
    w.value(checked_);
    w.key("version");
    w.value(version_);
    w.key("checkedAt");
    w.dateTime(checkedAt_);
    w.key("updatedAt");
    w.dateTime(updatedAt_);
    w.key("storeId");
    w.value(storeId_);
    w.key("sectionId");
    w.value(sectionId_);
    w.endObject();
}

// Store

Store::Store(QString id, QString name, std::int64_t version, std::optional<QString> listId)
    : id_(std::move(id)), name_(std::move(name)), version_(version), listId_(std::move(listId))
{
}

// Only id and name are required; a missing version reads as 0 and listId may be absent.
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

// Bits 0 to 3 follow id, name, version, listId; only the first two are required.
Store Store::readJson(JsonReader& r)
{
    constexpr const char* what = "Store";
    using namespace jsontext;
    Members m(what);
    r.beginObject(what);
    QString id, name;
    std::int64_t version = 0;
    std::optional<QString> listId;
    std::string_view key;
    while (r.nextKey(key)) {
        if (key == "id") {
            m.see(0, key);
            id = requiredString(r, key, what);
        } else if (key == "name") {
            m.see(1, key);
            name = requiredString(r, key, what);
        } else if (key == "version") {
            m.see(2, key);
            version = optionalInt(r, key, what).value_or(0);
        } else if (key == "listId") {
            m.see(3, key);
            listId = optionalString(r, key, what);
        } else {
            r.skipValue();
        }
    }
    m.require(0, "id");
    m.require(1, "name");
    return Store(std::move(id), std::move(name), version, std::move(listId));
}

void Store::writeJson(JsonWriter& w) const
{
    w.beginObject();
    w.key("id");
    w.value(id_);
    w.key("name");
    w.value(name_);
    w.key("version");
    w.value(version_);
    w.key("listId");
    w.value(listId_);
    w.endObject();
}

// Section

Section::Section(QString id, QString storeId, QString name, std::int64_t version, std::optional<QString> listId)
    : id_(std::move(id)), storeId_(std::move(storeId)), name_(std::move(name)), version_(version),
      listId_(std::move(listId))
{
}

// A section cannot exist without its store: storeId is required here, while listId is optional.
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

// Bits 0 to 4 follow id, storeId, name, version, listId; the first three are required, as in
// fromJson.
Section Section::readJson(JsonReader& r)
{
    constexpr const char* what = "Section";
    using namespace jsontext;
    Members m(what);
    r.beginObject(what);
    QString id, storeId, name;
    std::int64_t version = 0;
    std::optional<QString> listId;
    std::string_view key;
    while (r.nextKey(key)) {
        if (key == "id") {
            m.see(0, key);
            id = requiredString(r, key, what);
        } else if (key == "storeId") {
            m.see(1, key);
            storeId = requiredString(r, key, what);
        } else if (key == "name") {
            m.see(2, key);
            name = requiredString(r, key, what);
        } else if (key == "version") {
            m.see(3, key);
            version = optionalInt(r, key, what).value_or(0);
        } else if (key == "listId") {
            m.see(4, key);
            listId = optionalString(r, key, what);
        } else {
            r.skipValue();
        }
    }
    m.require(0, "id");
    m.require(1, "storeId");
    m.require(2, "name");
    return Section(std::move(id), std::move(storeId), std::move(name), version, std::move(listId));
}

void Section::writeJson(JsonWriter& w) const
{
    w.beginObject();
    w.key("id");
    w.value(id_);
    w.key("storeId");
    w.value(storeId_);
    w.key("name");
    w.value(name_);
    w.key("version");
    w.value(version_);
    w.key("listId");
    w.value(listId_);
    w.endObject();
}

// ItemPlacement

ItemPlacement::ItemPlacement(std::optional<QString> storeId, std::optional<QString> sectionId)
    : storeId_(std::move(storeId)), sectionId_(std::move(sectionId))
{
}

// Null gives no placement, while an object, even an empty one, gives a placement whose absent ids
// mean no store and no section; the two results mean different things to callers.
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

std::optional<ItemPlacement> ItemPlacement::readJson(JsonReader& r)
{
    constexpr const char* what = "ItemPlacement";
    using namespace jsontext;
    // Null must be taken before beginObject, which expects an object.
    if (r.peek() == JsonReader::Kind::Null) {
        r.readNull();
        return std::nullopt;
    }
    // Nothing is required: {} decodes to a placement with both ids absent.
    Members m(what);
    r.beginObject(what);
    std::optional<QString> storeId, sectionId;
    std::string_view key;
    while (r.nextKey(key)) {
        if (key == "storeId") {
            m.see(0, key);
            storeId = optionalString(r, key, what);
        } else if (key == "sectionId") {
            m.see(1, key);
            sectionId = optionalString(r, key, what);
        } else {
            r.skipValue();
        }
    }
    return ItemPlacement(std::move(storeId), std::move(sectionId));
}

// Always writes an object; whether the placement is absent altogether is left to the caller
// holding the optional.
void ItemPlacement::writeJson(JsonWriter& w) const
{
    w.beginObject();
    w.key("storeId");
    w.value(storeId_);
    w.key("sectionId");
    w.value(sectionId_);
    w.endObject();
}

// ListMember

ListMember::ListMember(QString userId, QString email, QString role, std::optional<QString> displayName)
    : userId_(std::move(userId)), email_(std::move(email)), role_(std::move(role)),
      displayName_(std::move(displayName))
{
}

// userId, email and role are required; displayName is optional. There is no streamed or encoding
// form for members.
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
