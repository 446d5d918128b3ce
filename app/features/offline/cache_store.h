#pragma once

// The engine's state across restarts: the server rows and the outbox as one
// JSON document per owner (a user id, or "guest") in the preferences store.

#include "app/features/lists/models.h"
#include "app/features/offline/pending_op.h"
#include "platform/clock.h"

#include <QString>
#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kg {

class Preferences;

// Row lists are shared between the engine and the snapshots taken from it;
// they are never changed in place, a change builds a new list.
template <class T>
using Rows = std::shared_ptr<const std::vector<T>>;

// Rows per list id, in the order the list ids were first added.
template <class T>
class RowMap {
public:
    using Entry = std::pair<QString, Rows<T>>;

    const Rows<T>* find(const QString& listId) const
    {
        for (const auto& e : entries_)
            if (e.first == listId)
                return &e.second;
        return nullptr;
    }
    // The rows of a list, or an empty list.
    const std::vector<T>& rowsOf(const QString& listId) const
    {
        static const std::vector<T> empty;
        const Rows<T>* rows = find(listId);
        return rows && *rows ? **rows : empty;
    }
    // Replaces the rows of a list in place, or adds the list at the end.
    void set(const QString& listId, Rows<T> rows)
    {
        for (auto& e : entries_) {
            if (e.first == listId) {
                e.second = std::move(rows);
                return;
            }
        }
        entries_.emplace_back(listId, std::move(rows));
    }
    void set(const QString& listId, std::vector<T> rows)
    {
        set(listId, std::make_shared<const std::vector<T>>(std::move(rows)));
    }
    void erase(const QString& listId)
    {
        std::erase_if(entries_, [&](const Entry& e) { return e.first == listId; });
    }
    void clear() { entries_.clear(); }
    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

private:
    std::vector<Entry> entries_;
};

class CacheSnapshot {
public:
    Rows<ShoppingList> lists = std::make_shared<const std::vector<ShoppingList>>();
    RowMap<ListItem> items;
    RowMap<Store> stores;
    RowMap<Section> sections;
    // The outbox's operations, the one in flight first. Never changed once
    // the snapshot is taken (they are copies).
    std::vector<ConstPendingOpPtr> ops;
    // Whose data this is, when known.
    std::optional<QString> owner;

    // {"version": 1, "owner", "lists", "items", "stores", "sections", "ops"}.
    std::string toJsonText() const;
    Json toJson() const;
    // Throws DecodeError. Operations without an "at" take `clock`'s now.
    static CacheSnapshot fromJsonText(std::string_view text, const Clock& clock);
    static CacheSnapshot fromJson(const Json& j, const Clock& clock);
};

// Where the engine's snapshots live.
class CacheStore {
public:
    virtual ~CacheStore() = default;
    // The snapshot stored for `owner`, or none.
    virtual QCoro::Task<std::optional<CacheSnapshot>> read(QString owner) = 0;
    // Completes with whether the snapshot was stored.
    virtual QCoro::Task<bool> write(QString owner, std::shared_ptr<const CacheSnapshot> snapshot) = 0;
    // Removes the guest's snapshot.
    virtual QCoro::Task<bool> clear() = 0;
};

// Snapshots in the preferences store under "grocerly.cache.v1." + owner. The
// JSON text is produced on the store's worker thread.
class SharedPrefsCacheStore final : public CacheStore {
public:
    explicit SharedPrefsCacheStore(std::shared_ptr<Preferences> preferences,
                                   std::shared_ptr<const Clock> clock = systemClock());

    static QString keyFor(const QString& owner);

    // A stored text that cannot be decoded is removed and reads as none.
    QCoro::Task<std::optional<CacheSnapshot>> read(QString owner) override;
    QCoro::Task<bool> write(QString owner, std::shared_ptr<const CacheSnapshot> snapshot) override;
    QCoro::Task<bool> clear() override;

private:
    std::shared_ptr<Preferences> preferences_;
    std::shared_ptr<const Clock> clock_;
};

} // namespace kg
