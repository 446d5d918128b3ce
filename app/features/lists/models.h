#pragma once

// The domain records: immutable values with one JSON form, used on the wire
// and in the cache snapshot. Decoding failures throw DecodeError.

#include "app/features/lists/json_codec.h"
#include "platform/clock.h"

#include <QString>

#include <cstdint>
#include <optional>

namespace kg {

// Blank or all-whitespace notes are no notes; otherwise the trimmed text.
std::optional<QString> normalizeNotes(const std::optional<QString>& notes);

class ShoppingList {
public:
    ShoppingList(QString id, QString name, QString role, std::int64_t version = 0);

    const QString& id() const { return id_; }
    const QString& name() const { return name_; }
    // The current user's role: "owner", "viewer", ... as the server states it.
    const QString& role() const { return role_; }
    std::int64_t version() const { return version_; }

    static ShoppingList fromJson(const Json& j);
    Json toJson() const;
    // The same form, streamed (bulk decoding and encoding of snapshots).
    static ShoppingList readJson(JsonReader& r);
    void writeJson(JsonWriter& w) const;

private:
    QString id_;
    QString name_;
    QString role_;
    std::int64_t version_;
};

class ListItem {
public:
    ListItem(QString id, QString listId, QString name, std::optional<QString> notes, bool checked, std::int64_t version,
             std::optional<Instant> checkedAt = std::nullopt, std::optional<Instant> updatedAt = std::nullopt,
             std::optional<QString> storeId = std::nullopt, std::optional<QString> sectionId = std::nullopt);

    const QString& id() const { return id_; }
    const QString& listId() const { return listId_; }
    const QString& name() const { return name_; }
    const std::optional<QString>& notes() const { return notes_; }
    bool checked() const { return checked_; }
    std::int64_t version() const { return version_; }
    const std::optional<Instant>& checkedAt() const { return checkedAt_; }
    const std::optional<Instant>& updatedAt() const { return updatedAt_; }
    const std::optional<QString>& storeId() const { return storeId_; }
    const std::optional<QString>& sectionId() const { return sectionId_; }

    // What a changed copy changes; unset members keep the old values, except
    // `updatedAt`, which always takes the given value (the engine passes the
    // time of the change it applies).
    struct Changes {
        std::optional<bool> checked = std::nullopt;
        std::optional<Instant> checkedAt = std::nullopt;
        std::optional<QString> name = std::nullopt;
        std::optional<QString> notes = std::nullopt; // an empty text removes the notes
        std::optional<Instant> updatedAt = std::nullopt;
    };
    // Checking without a `checkedAt` keeps the old one, or stamps `clock`'s
    // now; unchecking drops it.
    ListItem copyWith(const Changes& changes, const Clock& clock) const;

    // Re-placed copy (used when the engine projects a queued placement).
    ListItem withPlacement(std::optional<QString> storeId, std::optional<QString> sectionId) const;

    static ListItem fromJson(const Json& j);
    Json toJson() const;
    // The same form, streamed (bulk decoding and encoding of snapshots).
    static ListItem readJson(JsonReader& r);
    void writeJson(JsonWriter& w) const;

private:
    QString id_;
    QString listId_;
    QString name_;
    std::optional<QString> notes_;
    bool checked_;
    std::int64_t version_;
    std::optional<Instant> checkedAt_;
    std::optional<Instant> updatedAt_;
    std::optional<QString> storeId_;
    std::optional<QString> sectionId_;
};

class Store {
public:
    Store(QString id, QString name, std::int64_t version = 0, std::optional<QString> listId = std::nullopt);

    const QString& id() const { return id_; }
    const QString& name() const { return name_; }
    std::int64_t version() const { return version_; }
    const std::optional<QString>& listId() const { return listId_; }

    static Store fromJson(const Json& j);
    Json toJson() const;
    // The same form, streamed (bulk decoding and encoding of snapshots).
    static Store readJson(JsonReader& r);
    void writeJson(JsonWriter& w) const;

private:
    QString id_;
    QString name_;
    std::int64_t version_;
    std::optional<QString> listId_;
};

class Section {
public:
    Section(QString id, QString storeId, QString name, std::int64_t version = 0,
            std::optional<QString> listId = std::nullopt);

    const QString& id() const { return id_; }
    const QString& storeId() const { return storeId_; }
    const QString& name() const { return name_; }
    std::int64_t version() const { return version_; }
    const std::optional<QString>& listId() const { return listId_; }

    static Section fromJson(const Json& j);
    Json toJson() const;
    // The same form, streamed (bulk decoding and encoding of snapshots).
    static Section readJson(JsonReader& r);
    void writeJson(JsonWriter& w) const;

private:
    QString id_;
    QString storeId_;
    QString name_;
    std::int64_t version_;
    std::optional<QString> listId_;
};

// Where an item sits. Both ids absent: no store and no section (on the wire
// and in the outbox, that takes the item out of its store and section).
class ItemPlacement {
public:
    ItemPlacement(std::optional<QString> storeId = std::nullopt, std::optional<QString> sectionId = std::nullopt);

    const std::optional<QString>& storeId() const { return storeId_; }
    const std::optional<QString>& sectionId() const { return sectionId_; }

    // A JSON object gives a placement, null gives none.
    static std::optional<ItemPlacement> fromJson(const Json& j);
    Json toJson() const;
    static std::optional<ItemPlacement> readJson(JsonReader& r);
    void writeJson(JsonWriter& w) const;

private:
    std::optional<QString> storeId_;
    std::optional<QString> sectionId_;
};

// A member of a shared list; read from the server only.
class ListMember {
public:
    ListMember(QString userId, QString email, QString role, std::optional<QString> displayName = std::nullopt);

    const QString& userId() const { return userId_; }
    const QString& email() const { return email_; }
    const QString& role() const { return role_; }
    const std::optional<QString>& displayName() const { return displayName_; }

    static ListMember fromJson(const Json& j);

private:
    QString userId_;
    QString email_;
    QString role_;
    std::optional<QString> displayName_;
};

} // namespace kg
