/*
 * Turns checked list items into per-name purchase history and scores how due each name is.
 * deriveCheckOffs groups check-offs under a trimmed, lower-cased key and walks them oldest first.
 * The walk counts them, keeps the recent times, finds each name's latest item and records where
 * that item was filed. computePurchaseStats derives the intervals between times, likelihoodOf
 * compares the time since the last check-off with their mean and spread, and rankLikelyItems
 * orders the results.
 */
#include "app/features/items/purchase_likelihood.h"

#include <algorithm>
#include <cmath>

namespace kg {

using namespace std::chrono;
using namespace jsonfield;

namespace {

// Eleven times give the ten intervals that are kept.
constexpr std::size_t kKeptTimes = 11;
constexpr std::size_t kKeptIntervals = 10;
// Interval assumed while fewer than two check-offs give a mean.
constexpr Micros kDefaultInterval = duration_cast<Micros>(days(30));
// The spread never drops below one day, nor below a quarter of the mean.
constexpr Micros kSigmaFloor = duration_cast<Micros>(days(1));

} // namespace

Json CheckedPlace::toJson() const
{
    Json j = Json::object();
    j["name"] = str(name);
    j["storeId"] = str(storeId);
    j["sectionName"] = str(sectionName);
    return j;
}

CheckedPlace CheckedPlace::fromJson(const Json& j)
{
    constexpr const char* what = "CheckedPlace";
    requireObject(j, what);
    return CheckedPlace{requiredString(j, "name", what), optionalString(j, "storeId", what),
                        optionalString(j, "sectionName", what)};
}

QString historyKeyOf(const QString& itemName)
{
    // Most names are plain ASCII: trim and lower-case them in one pass, and
    // keep the text itself when there is nothing to change.
    const qsizetype n = itemName.size();
    const QChar* d = itemName.constData();
    qsizetype first = 0;
    qsizetype end = n;
    bool ascii = true;
    bool hasUpper = false;
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = d[i].unicode();
        ascii = ascii && c < 0x80;
        hasUpper = hasUpper || (c >= 'A' && c <= 'Z');
    }
    // Non-ASCII names take Qt's general trim and lower-case path.
    if (!ascii)
        return itemName.trimmed().toLower();
    // Whitespace here means a space or any control character from tab through carriage return.
    const auto space = [](char16_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (first < end && space(d[first].unicode()))
        ++first;
    while (end > first && space(d[end - 1].unicode()))
        --end;
    // Example: "milk" is returned as it is, while "  Milk " becomes "milk".
    if (first == 0 && end == n && !hasUpper)
        return itemName;
    QString key(end - first, Qt::Uninitialized);
    QChar* out = key.data();
    for (qsizetype i = first; i < end; ++i) {
        const char16_t c = d[i].unicode();
        out[i - first] = QChar(c >= 'A' && c <= 'Z' ? char16_t(c - 'A' + 'a') : c);
    }
    return key;
}

CheckOffs deriveCheckOffs(const std::vector<ListItem>& items, const SectionsOfList& sectionsFor, Instant now)
{
    std::vector<const ListItem*> pointers;
    pointers.reserve(items.size());
    for (const ListItem& item : items)
        pointers.push_back(&item);
    // The pointers refer into items, so they stay valid for the delegated call.
    return deriveCheckOffs(pointers, sectionsFor, now);
}

CheckOffs deriveCheckOffs(const std::vector<const ListItem*>& items, const SectionsOfList& sectionsFor, Instant now)
{
    // Names are keyed in the items' own order (reading each name once, in
    // memory order), then the check-offs are walked oldest first.
    struct Name {
        QString key;
        int count = 0;
        std::vector<Instant> times;
        const ListItem* latest = nullptr;
        bool seen = false;
    };
    std::vector<Name> names;
    QHash<QString, int> index;
    // The same name is usually checked off many times: its key is made once.
    QHash<QString, int> byRawName;
    struct Check {
        Instant time;
        int name;
        const ListItem* item;
    };
    std::vector<Check> checks;
    checks.reserve(items.size());
    for (const ListItem* item : items) {
        // Unchecked items are not check-offs and take no part.
        if (!item->checked())
            continue;
        int n;
        // Raw names such as "Milk" and " milk" each miss this cache once, but both reach the same
        // Name through their shared key.
        if (const auto raw = byRawName.constFind(item->name()); raw != byRawName.constEnd()) {
            n = *raw;
        } else {
            QString key = historyKeyOf(item->name());
            auto it = index.constFind(key);
            if (it == index.constEnd()) {
                it = index.insert(key, int(names.size()));
                names.push_back(Name{std::move(key), 0, {}, nullptr, false});
            }
            n = *it;
            byRawName.insert(item->name(), n);
        }
        // A check-off without a time counts as happening now.
        checks.push_back({item->checkedAt().value_or(now), n, item});
    }
    // Stable, so that check-offs at the same instant keep the lists' order.
    std::stable_sort(checks.begin(), checks.end(), [](const Check& a, const Check& b) { return a.time < b.time; });

    std::vector<int> order; // names in the order of their first check-off
    order.reserve(names.size());
    for (const Check& check : checks) {
        Name& name = names[std::size_t(check.name)];
        if (!name.seen) {
            name.seen = true;
            order.push_back(check.name);
        }
        name.count += 1;
        name.times.push_back(check.time); // the walk is oldest first, so this stays sorted
        // Only the latest kKeptTimes times are kept; dropping the front removes the oldest.
        if (name.times.size() > kKeptTimes)
            name.times.erase(name.times.begin());
        // When times tie, latest is left at the item that came later in the input, because the
        // sort is stable.
        name.latest = check.item;
    }

    // The place of a name is that of its latest check-off, so it is looked up
    // once per name, after the walk.
    std::vector<CheckOffCounts::Entry> counts;
    std::vector<CheckHistory::Entry> times;
    std::vector<CheckedPlaces::Entry> places;
    QHash<QString, qsizetype> keyIndex; // shared by the three maps
    counts.reserve(order.size());
    times.reserve(order.size());
    places.reserve(order.size());
    keyIndex.reserve(qsizetype(order.size()));
    QHash<QString, std::vector<Section>> sectionsByList;
    for (const int n : order) {
        Name& name = names[std::size_t(n)];
        const ListItem* item = name.latest;
        std::optional<QString> sectionName;
        if (const auto& sectionId = item->sectionId()) {
            auto it = sectionsByList.find(item->listId());
            // sectionsFor is called at most once per list id; without it, no section name is
            // found.
            if (it == sectionsByList.end())
                it = sectionsByList.insert(item->listId(), sectionsFor ? sectionsFor(item->listId()) : std::vector<Section>{});
            for (const Section& section : *it) {
                // If the section id matches none of the list's sections, the place has no section
                // name.
                if (section.id() == *sectionId) {
                    sectionName = section.name();
                    break;
                }
            }
        }
        keyIndex.insert(name.key, qsizetype(counts.size()));
        counts.emplace_back(name.key, name.count);
        times.emplace_back(name.key, std::move(name.times));
        // The place records the latest item's own spelling, store and section.
        places.emplace_back(name.key, CheckedPlace{item->name(), item->storeId(), sectionName});
    }
    return CheckOffs{CheckOffCounts::fromDistinct(std::move(counts), keyIndex),
                     CheckHistory::fromDistinct(std::move(times), keyIndex),
                     CheckedPlaces::fromDistinct(std::move(places), keyIndex)};
}

std::vector<Instant> sortChecks(std::vector<Instant> times)
{
    std::sort(times.begin(), times.end());
    return times;
}

std::optional<Micros> meanOf(const std::vector<Micros>& durations)
{
    if (durations.empty())
        return std::nullopt;
    Micros::rep sum = 0;
    for (const Micros d : durations)
        sum += d.count();
    // Integer division truncates the mean toward zero.
    return Micros(sum / Micros::rep(durations.size()));
}

std::optional<Micros> sampleStdDevOf(const std::vector<Micros>& durations)
{
    if (durations.size() < 2)
        return std::nullopt;
    const double mean = double(meanOf(durations)->count());
    double squares = 0.0;
    for (const Micros d : durations) {
        const double diff = double(d.count()) - mean;
        squares += diff * diff;
    }
    // Divides by n − 1. Example: intervals of 6, 8 and 10 days have mean 8 and squares 4 + 0 + 4 =
    // 8 days², so the deviation is √(8/2) = 2 days.
    return Micros(std::llround(std::sqrt(squares / double(durations.size() - 1))));
}

double normalCumulativeDistribution(double x)
{
    // Computes Φ(x) = ½(1 + erf(x/√2)) with a polynomial approximation of erf for |x|, then uses
    // symmetry for negative x; Φ(0) is 0.5.
    const double u = std::fabs(x) / std::sqrt(2.0);
    const double k = 1.0 / (1.0 + 0.3275911 * u);
    const double e = 1.0
        - k * (0.254829592 + k * (-0.284496736 + k * (1.421413741 + k * (-1.453152027 + k * 1.061405429))))
            * std::exp(-u * u);
    return x >= 0 ? 0.5 * (1.0 + e) : 0.5 * (1.0 - e);
}

double likelihoodOf(int count, std::optional<Micros> mean, Micros sinceLast, std::optional<Micros> stdDev)
{
    if (count < 1)
        return 0.0;
    // Confidence grows with the count: 0.1 for one check-off (the floor), 0.5 for two and 0.8 for
    // five.
    const double confidence = std::max(1.0 - 1.0 / double(count), 0.1);
    const double m = double(mean.value_or(kDefaultInterval).count());
    const double floor = std::max(0.25 * m, double(kSigmaFloor.count()));
    // A measured deviation below the floor is raised to it; with fewer than two intervals, only
    // the floor applies.
    const double sigma = std::max(stdDev ? double(stdDev->count()) : 0.0, floor);
    const double since = double(sinceLast.count());
    // Rises towards the usual interval along a normal curve, and falls off
    // eight times more slowly once the item is overdue.
    const double z = since <= m ? (since - m) / sigma : (m - since) / (8.0 * sigma);
    // z is never positive, so 2Φ(z) runs from near 0 up to 1 at exactly the usual interval.
    // Example with count 5, mean 8 days and deviation 2: after 4 days z = −2 and the result is
    // about 0.036. After 8 days it is 0.8, and after 24 days z = −1 and the result is about 0.25.
    return std::clamp(confidence * 2.0 * normalCumulativeDistribution(z), 0.0, 1.0);
}

std::optional<PurchaseStats> computePurchaseStats(const std::vector<Instant>& times, Instant now)
{
    const std::vector<Instant> sorted = sortChecks(times);
    // An empty history has no stats; a single time gives no intervals, so the default interval
    // applies.
    if (sorted.empty())
        return std::nullopt;
    std::vector<Micros> intervals;
    intervals.reserve(sorted.size());
    for (std::size_t i = 1; i < sorted.size(); ++i)
        intervals.push_back(sorted[i] - sorted[i - 1]);
    // Only the most recent kKeptIntervals intervals are kept.
    if (intervals.size() > kKeptIntervals)
        intervals.erase(intervals.begin(), intervals.end() - std::ptrdiff_t(kKeptIntervals));
    const std::optional<Micros> mean = meanOf(intervals);
    const std::optional<Micros> stdDev = sampleStdDevOf(intervals);
    // A last check-off in the future counts as happening just now.
    const Micros sinceLast = std::max(now - sorted.back(), Micros(0));
    const int count = int(sorted.size());
    return PurchaseStats{count, likelihoodOf(count, mean, sinceLast, stdDev)};
}

std::vector<LikelyItem> rankLikelyItems(const CheckHistory& history, Instant now, const QSet<QString>& excludedNames,
                                        int limit)
{
    struct Ranked {
        LikelyItem item;
        QString lowerName;
    };
    std::vector<Ranked> ranked;
    ranked.reserve(history.size());
    for (const auto& [key, times] : history) {
        QString lower = key.toLower();
        // Exclusion compares lower-cased names, so excludedNames must hold lower-cased text.
        if (excludedNames.contains(lower))
            continue;
        if (const auto stats = computePurchaseStats(times, now))
            ranked.push_back({LikelyItem{key, *stats}, std::move(lower)});
    }
    std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
        // Sorts by higher likelihood, then more check-offs, then lower-cased name in ascending
        // order.
        if (a.item.stats.likelihood != b.item.stats.likelihood)
            return a.item.stats.likelihood > b.item.stats.likelihood;
        if (a.item.stats.count != b.item.stats.count)
            return a.item.stats.count > b.item.stats.count;
        return a.lowerName < b.lowerName;
    });
    std::vector<LikelyItem> out;
    // A negative limit returns nothing.
    const std::size_t n = std::min(ranked.size(), std::size_t(std::max(limit, 0)));
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        out.push_back(std::move(ranked[i].item));
    return out;
}

} // namespace kg
