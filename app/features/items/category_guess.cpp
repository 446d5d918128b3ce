/*
 * The constructor indexes the catalog once. Each distinct stem of the entries' content words gets
 * an id, posting lists, an idf weight and, where one category dominates, a category signal; each
 * entry also gets an idf sum. guess turns the name into query stem ids and scores past check-offs,
 * then the catalog entries sharing a stem. It returns an exact-match winner if there is one;
 * otherwise the top candidates and the strongest stem signal vote, and a clear margin is required.
 */
#include "app/features/items/category_guess.h"

#include "app/features/items/stemmer.h"

#include <QSet>

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

namespace kg {

namespace {

// Candidates scoring below this similarity do not vote.
constexpr double kMinSimilarity = 0.35;
constexpr double kHeadBoost = 1.15;
// Multiplier for categories already among the list's section names, compared lower-cased.
constexpr double kOnListBoost = 1.25;
constexpr double kHistoryWeight = 2.0;
// An exact history match adds 2 to its category and a catalog match adds 1. For example, one
// history match for A beats one catalog match for an on-list B, 2 against 1.25.
constexpr double kHistoryExact = 2.0;
constexpr double kCatalogExact = 1.0;
constexpr double kStemSignalWeight = 2.0;
// The winner needs at least 1.25 times the runner-up's score: 1.2 against 1.0 gives no answer,
// while 1.3 against 1.0 does.
constexpr double kMargin = 1.25;
// Only the ten best candidates vote. Candidates without a category still take a slot but vote for
// nothing.
constexpr std::size_t kVoters = 10;
// A stem signals a category only when at least 3 categorized entries hold it and at least 60% of
// them share one category.
constexpr int kMinStemEntries = 3;
constexpr double kMinStemShare = 0.6;

// Quantities, units and filler words say nothing about what an item is.
constexpr std::array<std::string_view, 37> kStopWords{
    "a",      "an",     "and",   "brand", "count",  "ct",    "ea",   "each",  "for",   "fl",
    "g",      "gal",    "kg",    "l",     "lb",     "lbs",   "litre", "litres", "liter", "liters",
    "ml",     "of",     "oz",    "ounce", "ounces", "pack",  "pk",   "pound", "pounds", "pt",
    "qt",     "size",   "the",   "with",  "x",      "gram",  "grams",
};

bool isStopWord(std::string_view word)
{
    return std::find(kStopWords.begin(), kStopWords.end(), word) != kStopWords.end();
}

bool isAllDigits(std::string_view word)
{
    // An empty word counts as all digits.
    return std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool holds(const std::vector<int>& set, int id)
{
    return std::find(set.begin(), set.end(), id) != set.end();
}

struct Candidate {
    double score;
    QString category; // as its source wrote it
    // Whether the candidate came from the check-off history rather than the catalog; if so, its
    // vote weight is doubled.
    bool fromHistory;
};

// Scores per lower-cased category in the order they were first added, with
// the written form of the first source that gave each.
class Tally {
public:
    void add(const QString& category, double weight)
    {
        // A handful of categories at most: a linear search beats hashing.
        const QString key = category.toLower();
        for (Entry& e : entries_) {
            if (e.key == key) {
                e.score += weight;
                return;
            }
        }
        entries_.push_back(Entry{key, category, weight});
    }

    struct Entry {
        QString key;
        QString written;
        double score;
    };
    const std::vector<Entry>& entries() const { return entries_; }

private:
    std::vector<Entry> entries_;
};

} // namespace

const Provider<CategoryGuesser> categoryGuesserProvider{"categoryGuesserProvider", [](Ref& ref) {
    const std::shared_ptr<Catalog> catalog = ref.watch(suggestionsProvider);
    return std::make_shared<CategoryGuesser>(catalog ? *catalog : Catalog{});
}};

CategoryGuesser::CategoryGuesser(Catalog catalog) : catalog_(std::move(catalog))
{
    const std::size_t n = catalog_.size();
    catalogStems_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::vector<int>& set = catalogStems_[i];
        // Stem ids are assigned in the order stems first appear across entries, and postings_
        // gains a list for each new id.
        for (const std::string& word : contentWords(catalog_[i].name())) {
            const std::string stem = stemWord(std::string_view(word));
            auto [it, added] = stemIds_.try_emplace(stem, int(postings_.size()));
            if (added)
                postings_.emplace_back();
            // Each stem is recorded once per entry. Since i only grows, every posting list stays
            // ascending and free of duplicates.
            if (!holds(set, it->second)) {
                set.push_back(it->second);
                postings_[std::size_t(it->second)].push_back(int(i));
            }
        }
        // The first entry with a given lower-cased name decides that name's category, even when
        // the category is empty.
        if (!categoryByName_.contains(catalog_[i].lowerName()))
            categoryByName_.insert(catalog_[i].lowerName(), catalog_[i].category());
    }

    idf_.resize(postings_.size());
    for (std::size_t id = 0; id < postings_.size(); ++id)
        idf_[id] = idfOf(n, postings_[id].size());
    unknownIdf_ = idfOf(n, 0);
    catalogSums_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        double sum = 0.0;
        for (const int id : catalogStems_[i])
            sum += idf_[std::size_t(id)];
        // The sum of an entry's idf weights is its squared norm in similarity.
        catalogSums_[i] = sum;
    }

    // Per stem, the categories of the entries that hold it, in the order they
    // were first counted.
    std::vector<std::vector<std::pair<QString, int>>> perStem(postings_.size());
    std::vector<int> totals(postings_.size(), 0);
    for (std::size_t i = 0; i < n; ++i) {
        const QString& category = catalog_[i].category();
        // Uncategorized entries count neither in category totals nor in stem shares.
        if (category.isEmpty())
            continue;
        const QString key = category.toLower();
        if (!categoryNames_.contains(key))
            categoryNames_.insert(key, category);
        categoryCounts_[key] += 1;
        for (const int id : catalogStems_[i]) {
            auto& counts = perStem[std::size_t(id)];
            auto it = std::find_if(counts.begin(), counts.end(), [&key](const auto& c) { return c.first == key; });
            if (it == counts.end())
                counts.emplace_back(key, 1);
            else
                ++it->second;
            ++totals[std::size_t(id)];
        }
    }
    stemCategories_.resize(postings_.size());
    for (std::size_t id = 0; id < postings_.size(); ++id) {
        // Stems held by fewer than three categorized entries get no signal; this also guarantees
        // that best is set below.
        if (totals[id] < kMinStemEntries)
            continue;
        const std::pair<QString, int>* best = nullptr;
        for (const auto& c : perStem[id]) {
            if (!best || c.second > best->second)
                best = &c;
        }
        // Example: a stem held by 5 categorized entries, 4 of them in dairy, has a share of 0.8
        // and signals dairy.
        const double share = double(best->second) / double(totals[id]);
        if (share >= kMinStemShare)
            stemCategories_[id] = StemCategory{best->first, share};
    }
}

std::vector<std::string> CategoryGuesser::contentWords(QStringView name)
{
    std::vector<std::string> words = nameWordsAscii(name);
    words.erase(std::remove_if(words.begin(), words.end(),
                               [](const std::string& w) { return isStopWord(w) || isAllDigits(w); }),
                words.end());
    return words;
}

double CategoryGuesser::idfOf(std::size_t n, std::size_t df)
{
    // The +1 terms keep the result finite and nonnegative. df = 0 never divides by zero, and the
    // logarithm's argument stays at least 1, so the result is 0 only for an empty catalog.
    return std::log(double(n) / double(df + 1) + 1.0);
}

int CategoryGuesser::stemId(const std::string& stem) const
{
    const auto it = stemIds_.find(stem);
    return it == stemIds_.end() ? -1 : it->second;
}

double CategoryGuesser::idfFor(const std::string& stem) const
{
    const int id = stemId(stem);
    return id < 0 ? unknownIdf_ : idf_[std::size_t(id)];
}

double CategoryGuesser::similarity(const std::vector<int>& doc, const std::vector<int>& query, int head,
                                   double docSum, double querySum, const std::vector<double>& idf)
{
    // The dot product adds the full idf of each shared stem, which is the product of two
    // square-root weights.
    double dot = 0.0;
    for (const int id : query) {
        if (holds(doc, id))
            dot += idf[std::size_t(id)];
    }
    // Returns 0 when nothing is shared or either norm is zero; the !(x > 0) tests also catch NaN.
    if (dot == 0.0 || !(docSum > 0.0) || !(querySum > 0.0))
        return 0.0;
    // Example: query {a, b} with idf 2 and 2 (sum 4), document {a, c} with idf 2 and 4 (sum 6).
    // The dot is 2, giving 2/√24 ≈ 0.41, or 0.47 with the head boost.
    double s = dot / std::sqrt(querySum * docSum);
    if (holds(doc, head))
        s *= kHeadBoost;
    return std::min(s, 1.0);
}

std::optional<std::pair<QString, double>> CategoryGuesser::stemCategory(const std::string& stem) const
{
    const int id = stemId(stem);
    if (id < 0 || !stemCategories_[std::size_t(id)])
        return std::nullopt;
    const StemCategory& c = *stemCategories_[std::size_t(id)];
    return std::make_pair(c.category, c.share);
}

std::optional<QString> CategoryGuesser::guess(const QString& name, const CheckOffCounts& counts,
                                              const CheckedPlaces& places, const QStringList& sectionNames) const
{
    // The known stems of the name, in order, repeats kept.
    std::vector<int> kept;
    // A stem keeps the first letter of its word, so a history name none of
    // whose words starts like a known stem of the name cannot share a stem
    // with it.
    std::array<bool, 128> firstLetters{};
    // Words whose stems the catalog never saw are left out of the query entirely. If none remain,
    // there is nothing to compare and the guess is empty.
    for (const std::string& word : contentWords(name)) {
        const int id = stemId(stemWord(std::string_view(word)));
        if (id >= 0) {
            kept.push_back(id);
            firstLetters[std::size_t(word.front())] = true;
        }
    }
    if (kept.empty())
        return std::nullopt;
    std::vector<int> query;
    for (const int id : kept) {
        if (!holds(query, id))
            query.push_back(id);
    }
    double querySum = 0.0;
    for (const int id : query)
        querySum += idf_[std::size_t(id)];
    // The head is the stem of the last known word; for "wheat bread" with both words known, it is
    // bread's stem.
    const int head = kept.back();

    Tally exact;
    std::vector<Candidate> candidates;
    for (const auto& [key, count] : counts) {
        // Names with a count of zero or less take no part.
        if (count <= 0)
            continue;
        const CheckedPlace* place = places.find(key);
        const QStringView docName = place ? QStringView(place->name) : QStringView(key);
        bool mayShare = false;
        // A cheap filter that runs before this name is tokenized and stemmed in full.
        forEachNameWord(docName, [&](std::string_view w) { mayShare = mayShare || firstLetters[std::size_t(w.front())]; });
        if (!mayShare)
            continue;
        const std::vector<std::string> words = contentWords(docName);
        std::vector<int> doc;
        std::vector<std::string> unknown;
        double docSum = 0.0;
        for (const std::string& word : words) {
            std::string stem = stemWord(std::string_view(word));
            const int id = stemId(stem);
            if (id >= 0) {
                if (!holds(doc, id)) {
                    doc.push_back(id);
                    docSum += idf_[std::size_t(id)];
                }
            } else if (std::find(unknown.begin(), unknown.end(), stem) == unknown.end()) {
                unknown.push_back(std::move(stem));
                // A stem unknown to the catalog adds the unknown idf to the document's norm once,
                // never to the dot product, so extra unfamiliar words lower the similarity.
                docSum += unknownIdf_;
            }
        }
        QString category;
        // The section the item was last filed under takes precedence over the catalog's category
        // for its key.
        if (place && place->sectionName)
            category = *place->sectionName;
        else
            category = categoryByName_.value(key);
        // Exact means the same set of known stems and no unknown words; repeats and word order do
        // not matter.
        const bool sameStems = unknown.empty() && doc.size() == query.size()
            && std::all_of(query.begin(), query.end(), [&doc](int id) { return holds(doc, id); });
        if (!category.isEmpty() && sameStems)
            exact.add(category, kHistoryExact);
        const double s = similarity(doc, query, head, docSum, querySum, idf_);
        // A history candidate is kept even without a category; it then takes a voter slot but adds
        // no vote.
        if (s >= kMinSimilarity)
            candidates.push_back(Candidate{s, category, true});
    }

    // Every catalog entry that shares a stem with the name, once, in the
    // order of the query's stems and their posting lists.
    std::vector<char> visited(catalog_.size(), 0);
    for (const int id : query) {
        for (const int pos : postings_[std::size_t(id)]) {
            if (visited[std::size_t(pos)])
                continue;
            visited[std::size_t(pos)] = 1;
            const Suggestion& entry = catalog_[std::size_t(pos)];
            // Names of the history speak through the history pass.
            if (const int* n = counts.find(entry.lowerName()); n && *n > 0)
                continue;
            const std::vector<int>& doc = catalogStems_[std::size_t(pos)];
            const bool sameStems = doc.size() == query.size()
                && std::all_of(query.begin(), query.end(), [&doc](int q) { return holds(doc, q); });
            if (!entry.category().isEmpty() && sameStems)
                exact.add(entry.category(), kCatalogExact);
            const double s = similarity(doc, query, head, catalogSums_[std::size_t(pos)], querySum, idf_);
            if (s >= kMinSimilarity)
                candidates.push_back(Candidate{s, entry.category(), false});
        }
    }

    QSet<QString> onList;
    for (const QString& section : sectionNames)
        onList.insert(section.toLower());
    const auto boost = [&onList](const QString& key) { return onList.contains(key) ? kOnListBoost : 1.0; };

    // An exact match decides alone.
    if (!exact.entries().empty()) {
        const Tally::Entry* best = nullptr;
        double bestScore = 0.0;
        for (const Tally::Entry& e : exact.entries()) {
            const double score = e.score * boost(e.key);
            if (!best || score > bestScore
                || (score == bestScore && categoryCounts_.value(e.key) > categoryCounts_.value(best->key))) {
                best = &e;
                bestScore = score;
            }
        }
        return best->written;
    }

    // The sort is stable, so equal scores keep their discovery order: history candidates before
    // catalog ones.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
    Tally votes;
    for (std::size_t i = 0; i < candidates.size() && i < kVoters; ++i) {
        const Candidate& c = candidates[i];
        if (c.category.isEmpty())
            continue;
        const double weight = c.score * (c.fromHistory ? kHistoryWeight : 1.0) * boost(c.category.toLower());
        votes.add(c.category, weight);
    }

    const StemCategory* signal = nullptr;
    for (const int id : kept) {
        const auto& sc = stemCategories_[std::size_t(id)];
        // The strongest stem signal among the name's known stems, the first one on ties, adds a
        // vote of share × 2, boosted if the category is on the list.
        if (sc && (!signal || sc->share > signal->share))
            signal = &*sc;
    }
    if (signal)
        votes.add(categoryNames_.value(signal->category), signal->share * kStemSignalWeight * boost(signal->category));

    if (votes.entries().empty())
        return std::nullopt;
    std::vector<const Tally::Entry*> order;
    for (const Tally::Entry& e : votes.entries())
        order.push_back(&e);
    std::stable_sort(order.begin(), order.end(),
                     [](const Tally::Entry* a, const Tally::Entry* b) { return a->score > b->score; });
    const double runnerUp = order.size() >= 2 ? order[1]->score : 0.0;
    // A lone voter wins outright, since the runner-up then scores zero.
    if (runnerUp > 0.0 && order[0]->score < kMargin * runnerUp)
        return std::nullopt;
    return order[0]->written;
}

} // namespace kg
