#pragma once

// Check-off history and "likely to be needed again" scoring. The history is
// never stored: it is derived from the checked items of all lists on every
// read, each checked item being one check-off.

#include "app/features/lists/json_codec.h"
#include "app/features/lists/models.h"
#include "platform/clock.h"

#include <QHash>
#include <QSet>
#include <QString>

#include <functional>
#include <iterator>
#include <type_traits>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

namespace kg {

// A map from text keys that iterates in the order the keys were first
// inserted. The history maps are built oldest check-off first, and the
// guesser's tie-breaks follow that order.
template <class V>
class OrderedMap {
public:
    using Entry = std::pair<QString, V>;
    using const_iterator = typename std::vector<Entry>::const_iterator;

    OrderedMap() = default;
    OrderedMap(std::initializer_list<Entry> entries)
    {
        for (const Entry& e : entries)
            (*this)[e.first] = e.second;
    }

    // The value under key, inserted (default-constructed, at the end) if new.
    V& operator[](const QString& key)
    {
        const auto it = index_.constFind(key);
        if (it != index_.constEnd())
            return entries_[std::size_t(*it)].second;
        index_.insert(key, qsizetype(entries_.size()));
        entries_.emplace_back(key, V{});
        return entries_.back().second;
    }

    const V* find(const QString& key) const
    {
        const auto it = index_.constFind(key);
        return it == index_.constEnd() ? nullptr : &entries_[std::size_t(*it)].second;
    }
    bool contains(const QString& key) const { return index_.contains(key); }
    V value(const QString& key, const V& fallback = V{}) const
    {
        const V* v = find(key);
        return v ? *v : fallback;
    }

    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

    friend bool operator==(const OrderedMap& a, const OrderedMap& b) { return a.entries_ == b.entries_; }

    // Builds the map from entries with distinct keys and the index of their
    // positions, which several maps of the same keys may share.
    static OrderedMap fromDistinct(std::vector<Entry> entries, QHash<QString, qsizetype> index)
    {
        OrderedMap m;
        m.entries_ = std::move(entries);
        m.index_ = std::move(index);
        return m;
    }

private:
    std::vector<Entry> entries_;
    QHash<QString, qsizetype> index_;
};

// Where the latest check-off of a name happened.
struct CheckedPlace {
    QString name; // the item's name as written
    std::optional<QString> storeId;
    std::optional<QString> sectionName;

    // {"name", "storeId", "sectionName"}, absent values as null.
    Json toJson() const;
    static CheckedPlace fromJson(const Json& j);

    friend bool operator==(const CheckedPlace&, const CheckedPlace&) = default;
};

// All keyed by the item name trimmed and lower-cased.
using CheckOffCounts = OrderedMap<int>;
using CheckedPlaces = OrderedMap<CheckedPlace>;
using CheckHistory = OrderedMap<std::vector<Instant>>;

struct CheckOffs {
    CheckOffCounts counts;
    CheckHistory times; // ascending, at most the latest 11 per name
    CheckedPlaces places;
};

// The history key of an item name.
QString historyKeyOf(const QString& itemName);

// The check-offs of the given projected items (only the checked ones count).
// `sectionsFor` gives the projected sections of a list; it is asked at most
// once per list. A checked item without a check-off time counts as checked
// off at `now`.
using SectionsOfList = std::function<std::vector<Section>(const QString& listId)>;
CheckOffs deriveCheckOffs(const std::vector<ListItem>& items, const SectionsOfList& sectionsFor, Instant now);
CheckOffs deriveCheckOffs(const std::vector<const ListItem*>& items, const SectionsOfList& sectionsFor, Instant now);

// The same over an engine's lists: `itemsFor` and `sectionsFor` give the
// projected items and sections of a list id (any container), as the screens
// see them.
template <class Lists, class ItemsFor, class SectionsFor>
CheckOffs checkOffsOf(const Lists& lists, ItemsFor&& itemsFor, SectionsFor&& sectionsFor, Instant now)
{
    using Items = std::decay_t<decltype(itemsFor(std::declval<const QString&>()))>;
    std::vector<Items> held; // keeps the projections alive while they are read
    held.reserve(std::size(lists));
    std::vector<const ListItem*> checked;
    for (const auto& list : lists) {
        held.push_back(itemsFor(list.id()));
        for (const auto& item : held.back()) {
            if (item.checked())
                checked.push_back(&item);
        }
    }
    return deriveCheckOffs(
        checked,
        [&sectionsFor](const QString& listId) {
            const auto sections = sectionsFor(listId);
            return std::vector<Section>(sections.begin(), sections.end());
        },
        now);
}

template <class... Args>
CheckOffCounts checkOffCountsOf(Args&&... args)
{
    return checkOffsOf(std::forward<Args>(args)...).counts;
}
template <class... Args>
CheckedPlaces checkedPlacesOf(Args&&... args)
{
    return checkOffsOf(std::forward<Args>(args)...).places;
}
template <class... Args>
CheckHistory checkHistoryOf(Args&&... args)
{
    return checkOffsOf(std::forward<Args>(args)...).times;
}

struct PurchaseStats {
    int count = 0;           // check-off times used
    double likelihood = 0.0; // 0 to 1
};

struct LikelyItem {
    QString name; // the history key
    PurchaseStats stats;
};

std::vector<Instant> sortChecks(std::vector<Instant> times);

// None for no times.
std::optional<PurchaseStats> computePurchaseStats(const std::vector<Instant>& times, Instant now);

double likelihoodOf(int count, std::optional<Micros> mean, Micros sinceLast, std::optional<Micros> stdDev);

// The standard normal distribution function (Abramowitz-Stegun 7.1.26).
double normalCumulativeDistribution(double x);

// Truncated to a whole microsecond; none for no durations.
std::optional<Micros> meanOf(const std::vector<Micros>& durations);
// Sample standard deviation around the truncated mean, rounded to a whole
// microsecond; none for fewer than two durations.
std::optional<Micros> sampleStdDevOf(const std::vector<Micros>& durations);

// The history names most likely needed now, best first, at most `limit`.
std::vector<LikelyItem> rankLikelyItems(const CheckHistory& history, Instant now, const QSet<QString>& excludedNames,
                                        int limit);

} // namespace kg
