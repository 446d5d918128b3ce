#pragma once

// Merging the change feed into the server rows, as pure functions.
//
// Server rows are kept in one order, which is also the order screens receive
// them in before their own grouping: lists, stores and sections ascending by
// the numeric value of their ids (the order of creation on the server), items
// unchecked first, then by id. The server's row always wins over the cached
// one; versions are not compared.

#include "app/features/lists/list_repository.h"
#include "app/features/lists/models.h"
#include "app/features/offline/cache_store.h"

#include <QHash>
#include <QSet>
#include <QString>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

namespace kg {

// The numeric value of an id, or 0 when it is not an integer.
std::int64_t idOrder(const QString& id);

// Unchecked before checked, then by idOrder.
bool compareItems(const ListItem& a, const ListItem& b);

// A copy sorted by idOrder.
std::vector<ShoppingList> sortedLists(std::vector<ShoppingList> lists);

// The existing rows in their order; each incoming row replaces the row with
// the same id in its place, or is appended.
template <class T>
std::vector<T> upserted(const std::vector<T>& existing, const std::vector<T>& incoming)
{
    std::vector<T> out;
    out.reserve(existing.size() + incoming.size());
    out.insert(out.end(), existing.begin(), existing.end());
    if (incoming.empty())
        return out;
    QHash<QString, std::size_t> at;
    at.reserve(static_cast<qsizetype>(out.size() + incoming.size()));
    // Iterated backwards so that the first of two rows with one id is the one found.
    for (std::size_t i = out.size(); i-- > 0;)
        at.insert(out[i].id(), i);
    for (const T& row : incoming) {
        const auto found = at.constFind(row.id());
        if (found != at.constEnd()) {
            out[*found] = row;
        } else {
            at.insert(row.id(), out.size());
            out.push_back(row);
        }
    }
    return out;
}

// What a change feed removed: whole lists, and single rows keyed by kind and
// list id (a removal without a list id matches no row).
class Removals {
public:
    explicit Removals(const std::vector<RemovedEntity>& removed);

    bool removesList(const QString& listId) const { return lists_.contains(listId); }
    const QSet<QString>& lists() const { return lists_; }
    // The ids of `kind` ("item", "store", "section") removed from a list;
    // nullptr when there are none.
    const QSet<QString>* rowsOf(const QString& kind, const QString& listId) const;

private:
    QSet<QString> lists_;
    // kind + ":" + list id -> ids
    QHash<QString, QSet<QString>> rows_;
};

// Sort keys: rows are sorted by a precomputed key, not by reparsing ids in
// every comparison.
inline std::pair<int, std::int64_t> rowOrderKey(const ListItem& item)
{
    return {item.checked() ? 1 : 0, idOrder(item.id())};
}
inline std::pair<int, std::int64_t> rowOrderKey(const Store& store) { return {0, idOrder(store.id())}; }
inline std::pair<int, std::int64_t> rowOrderKey(const Section& section) { return {0, idOrder(section.id())}; }

// The row's list id for grouping: an item's list id; a store's or section's,
// or the empty text when it has none.
inline QString rowListId(const ListItem& item) { return item.listId(); }
inline QString rowListId(const Store& store) { return store.listId().value_or(QString()); }
inline QString rowListId(const Section& section) { return section.listId().value_or(QString()); }

// Rows sorted by rowOrderKey. Rows with equal keys keep no guaranteed order.
template <class T>
std::vector<T> sortedRows(std::vector<T> rows)
{
    std::vector<std::pair<std::pair<int, std::int64_t>, std::size_t>> keys;
    keys.reserve(rows.size());
    bool sorted = true;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        keys.emplace_back(rowOrderKey(rows[i]), i);
        if (i > 0 && keys[i].first < keys[i - 1].first)
            sorted = false;
    }
    if (sorted)
        return rows;
    std::sort(keys.begin(), keys.end());
    std::vector<T> out;
    out.reserve(rows.size());
    for (const auto& k : keys)
        out.push_back(std::move(rows[k.second]));
    return out;
}

// Merges incoming rows of one kind into a map of rows per list: every list of
// the target (in its order), then every new list of the incoming rows (in
// order of first appearance), skipping removed lists, gets the upserted rows
// without the removed ones, sorted. A list whose rows would come out exactly
// as they are keeps its row list (rows are never changed in place, so sharing
// it is safe).
template <class T>
void mergeRows(RowMap<T>& target, const std::vector<T>& incoming, const QString& kind, const Removals& removed)
{
    // Incoming rows grouped by list id, in order of first appearance.
    std::vector<std::pair<QString, std::vector<T>>> groups;
    QHash<QString, std::size_t> groupAt;
    for (const T& row : incoming) {
        const QString listId = rowListId(row);
        auto found = groupAt.constFind(listId);
        if (found == groupAt.constEnd()) {
            found = groupAt.insert(listId, groups.size());
            groups.emplace_back(listId, std::vector<T>{});
        }
        groups[*found].second.push_back(row);
    }

    static const std::vector<T> none;
    const auto mergeOne = [&](const QString& listId, const Rows<T>& existing, const std::vector<T>& arrived) {
        const std::vector<T>& rows = existing ? *existing : none;
        const QSet<QString>* gone = removed.rowsOf(kind, listId);
        if (arrived.empty() && !gone && existing) {
            const bool inOrder = std::is_sorted(rows.begin(), rows.end(), [](const T& a, const T& b) {
                return rowOrderKey(a) < rowOrderKey(b);
            });
            if (inOrder)
                return; // nothing to do: keep the shared row list
        }
        std::vector<T> merged = upserted(rows, arrived);
        if (gone)
            std::erase_if(merged, [&](const T& row) { return gone->contains(row.id()); });
        target.set(listId, sortedRows(std::move(merged)));
    };

    QSet<QString> visited;
    // Copy the keys first: set() may append to the map.
    std::vector<std::pair<QString, Rows<T>>> existing(target.begin(), target.end());
    for (const auto& [listId, rows] : existing) {
        visited.insert(listId);
        if (removed.removesList(listId))
            continue;
        const auto group = groupAt.constFind(listId);
        mergeOne(listId, rows, group == groupAt.constEnd() ? none : groups[*group].second);
    }
    for (const auto& [listId, rows] : groups) {
        if (visited.contains(listId) || removed.removesList(listId))
            continue;
        mergeOne(listId, nullptr, rows);
    }
}

} // namespace kg
