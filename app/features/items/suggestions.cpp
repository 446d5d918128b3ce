/*
 * Suggests items for typed text from the bundled catalog and from the check-off history.
 * queryWords splits and stems the text; containsEveryWord accepts a name when each query word
 * occurs in the lower-cased name as text or as one of its word stems, and when several query words
 * can each claim their own span of the name's words. buildSuggestions first filters history names
 * cheaply on their raw text, turns the survivors into Suggestions, then skips catalog entries the
 * history already covers; both groups are ordered by compareMatches, and entries whose stem key
 * equals the text's are moved ahead of the rest. likelySuggestions and exactMatchIndex reuse the
 * same history-to-Suggestion conversion and stem keys.
 */
#include "app/features/items/suggestions.h"

#include "app/features/items/stemmer.h"
#include "assets/assets.h"

#include <QHash>

#include <algorithm>
#include <numeric>

namespace kg {

using namespace matching;

namespace {

// One stem per word of the name, in order and with repeats, as the stems list of a Suggestion.
QStringList stemsOf(const QString& name)
{
    QStringList stems;
    for (const std::string& word : nameWordsAscii(name)) {
        const std::string stem = stemWord(std::string_view(word));
        stems.append(QString::fromLatin1(stem.data(), qsizetype(stem.size())));
    }
    return stems;
}

// Applied to already lower-cased names, so any character outside a-z and 0-9, including non-ASCII
// letters, separates words.
bool isAsciiWordChar(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9');
}

// The name's category, looked up only when a history suggestion needs it:
// the last catalog entry of that lower-cased name wins.
class CategoryByName {
public:
    explicit CategoryByName(const Catalog& catalog) : catalog_(catalog) {}

    std::optional<QString> value(const QString& lowerName)
    {
        // The catalog is indexed once per object, at the first lookup; only a reference is held,
        // so the catalog must outlive the object.
        if (!built_) {
            for (const Suggestion& s : catalog_)
                map_.insert(s.lowerName(), s.category());
            built_ = true;
        }
        const auto it = map_.constFind(lowerName);
        if (it == map_.constEnd())
            return std::nullopt;
        return *it;
    }

private:
    const Catalog& catalog_;
    QHash<QString, QString> map_;
    bool built_ = false;
};

// The name shown is the one written at the latest check-off, or the key itself without a place.
// The category is that check-off's section, else the catalog category of the name, else empty; the
// store comes only from the place.
Suggestion historySuggestion(const QString& key, const CheckedPlaces& places, CategoryByName& categories)
{
    const CheckedPlace* place = places.find(key);
    QString name = place ? place->name : key;
    QString category;
    if (place && place->sectionName)
        category = *place->sectionName;
    else
        category = categories.value(key.toLower()).value_or(QString());
    return Suggestion(std::move(name), std::move(category), place ? place->storeId : std::nullopt);
}

} // namespace

// Members are initialised in declaration order, and stemKey_ reads stems_, which reads name_, so
// that order must hold in the class.
Suggestion::Suggestion(QString name, QString category, std::optional<QString> storeId, bool guessed)
    : name_(std::move(name)),
      category_(std::move(category)),
      storeId_(std::move(storeId)),
      guessed_(guessed),
      lowerName_(name_.toLower()),
      stems_(stemsOf(name_)),
      stemKey_(stems_.join(QLatin1Char(' ')))
{
}

Catalog parseSuggestions(const QString& text)
{
    Catalog catalog;
    const QStringList lines = text.split(QLatin1Char('\n'));
    // Starts at 1: the first line of the file is a header and is never read as an entry.
    for (qsizetype i = 1; i < lines.size(); ++i) {
        // Trimmed on the right only, which also drops the CR of CRLF files.
        QStringView line(lines[i]);
        qsizetype end = line.size();
        while (end > 0 && line[end - 1].isSpace())
            --end;
        line = line.first(end);
        if (line.isEmpty())
            continue;
        // The name is the text before the first tab and the category the rest, both trimmed:
        // "Apples\tFruit\r" gives ("Apples", "Fruit"); a line without a tab gets an empty
        // category, and a line with an empty name is dropped.
        const qsizetype tab = line.indexOf(QLatin1Char('\t'));
        const QStringView name = (tab < 0 ? line : line.first(tab)).trimmed();
        if (name.isEmpty())
            continue;
        const QStringView category = tab < 0 ? QStringView() : line.sliced(tab + 1).trimmed();
        catalog.emplace_back(name.toString(), category.toString());
    }
    return catalog;
}

Catalog loadBundledCatalog()
{
    // The asset bytes are decoded as UTF-8 before parsing.
    return parseSuggestions(QString::fromUtf8(readAsset(QStringLiteral("assets/suggestions.tsv"))));
}

const Provider<Catalog> suggestionsProvider{"suggestionsProvider",
                                            [](Ref&) { return std::make_shared<Catalog>(loadBundledCatalog()); }};

namespace matching {

std::vector<QueryWord> queryWords(const QString& text)
{
    std::vector<QueryWord> words;
    // Only whitespace separates query words, unlike name words, so "ice-cream" stays one word and
    // is stemmed whole.
    const QString lower = text.trimmed().toLower();
    qsizetype i = 0;
    while (i < lower.size()) {
        while (i < lower.size() && lower[i].isSpace())
            ++i;
        const qsizetype start = i;
        while (i < lower.size() && !lower[i].isSpace())
            ++i;
        if (i > start) {
            QString word = lower.sliced(start, i - start);
            // Braced members are initialised left to right, so the stem is taken before the word
            // is moved: "  Red Apples " gives ("red", "red") and ("appl", "apples").
            words.push_back(QueryWord{stemWord(word), std::move(word)});
        }
    }
    return words;
}

// Tokens are half-open character ranges of lowerName: "green apple" gives {0,5} and {6,11}.
std::vector<Token> wordsOf(const QString& lowerName)
{
    std::vector<Token> tokens;
    const qsizetype n = lowerName.size();
    qsizetype i = 0;
    while (i < n) {
        while (i < n && !isAsciiWordChar(lowerName[i]))
            ++i;
        const qsizetype start = i;
        while (i < n && isAsciiWordChar(lowerName[i]))
            ++i;
        if (i > start)
            tokens.push_back(Token{int(start), int(i)});
    }
    return tokens;
}

bool isInName(const Suggestion& s, const QueryWord& q)
{
    // Text anywhere, so "app" is in "Pineapple", or a stem equal to one of the name's word stems.
    return s.lowerName().contains(q.word) || s.stems().contains(q.stem);
}

bool isFullWordMatch(const Suggestion& s, const QueryWord& q)
{
    return s.stems().contains(q.stem);
}

// True for an empty query, since no word can fail.
bool isFullMatch(const Suggestion& s, const std::vector<QueryWord>& query)
{
    return std::all_of(query.begin(), query.end(), [&s](const QueryWord& q) { return isFullWordMatch(s, q); });
}

// Places are half-open ranges of word indexes in the name: each word whose stem equals the query
// stem, plus the words each text occurrence touches.
std::vector<Place> placesOf(const Suggestion& s, const std::vector<Token>& tokens, const QueryWord& q)
{
    std::vector<Place> places;
    const auto add = [&places](Place p) {
        if (std::find(places.begin(), places.end(), p) == places.end())
            places.push_back(p);
    };
    const QStringList& stems = s.stems();
    for (qsizetype i = 0; i < stems.size(); ++i) {
        if (stems[i] == q.stem)
            add(Place{int(i), int(i + 1)});
    }
    const QString& lower = s.lowerName();
    const qsizetype length = q.word.size();
    // Searching again from a+1 also finds overlapping occurrences.
    for (qsizetype a = lower.indexOf(q.word); a >= 0; a = lower.indexOf(q.word, a + 1)) {
        int first = 0;
        int end = 0;
        // first counts the words that end at or before the occurrence, end the words that start
        // before its end. "apple" at 4 in "pineapple pie" gives {0,1}; "e p" at 4 in "apple pie"
        // gives {0,2}; an occurrence inside separators gives an empty range, which overlaps
        // nothing.
        for (const Token& t : tokens) {
            if (t.end <= a)
                ++first;
            if (t.start < a + length)
                ++end;
        }
        add(Place{first, end});
    }
    return places;
}

// Depth-first: word number taken.size() tries each of its places that overlaps none already taken,
// and undoes the choice when the words after it cannot all be placed. A word without places makes
// the whole search fail.
bool canTakeSeparately(const std::vector<std::vector<Place>>& placesPerWord, std::vector<Place>& taken)
{
    if (taken.size() == placesPerWord.size())
        return true;
    for (const Place& p : placesPerWord[taken.size()]) {
        const bool free = std::none_of(taken.begin(), taken.end(), [&p](const Place& t) {
            return std::max(p.first, t.first) < std::min(p.end, t.end);
        });
        if (!free)
            continue;
        taken.push_back(p);
        if (canTakeSeparately(placesPerWord, taken))
            return true;
        taken.pop_back();
    }
    return false;
}

bool canTakeSeparately(const std::vector<std::vector<Place>>& placesPerWord)
{
    std::vector<Place> taken;
    return canTakeSeparately(placesPerWord, taken);
}

bool containsEveryWord(const Suggestion& s, const std::vector<QueryWord>& query)
{
    for (const QueryWord& q : query) {
        if (!isInName(s, q))
            return false;
    }
    // A single word needs no separate place, and an empty query passes.
    if (query.size() < 2)
        return true;
    // Several words: each must find a word of the name of its own, so "apple
    // apple" does not match "Apple pie".
    const std::vector<Token> tokens = wordsOf(s.lowerName());
    std::vector<std::vector<Place>> places;
    places.reserve(query.size());
    for (const QueryWord& q : query)
        places.push_back(placesOf(s, tokens, q));
    return canTakeSeparately(places);
}

// Negative when a goes first: full matches first, then the higher count, the shorter name, the
// lower-cased name and finally the lower-cased category, the last two compared code unit by code
// unit. "Apple" goes before "Apple pie" when both are full matches.
int compareMatches(const Suggestion& a, bool fullA, int countA, const Suggestion& b, bool fullB, int countB)
{
    if (fullA != fullB)
        return fullA ? -1 : 1;
    if (countA != countB)
        return countA > countB ? -1 : 1;
    if (a.name().size() != b.name().size())
        return a.name().size() < b.name().size() ? -1 : 1;
    if (const int c = QString::compare(a.lowerName(), b.lowerName(), Qt::CaseSensitive))
        return c;
    return QString::compare(a.category().toLower(), b.category().toLower(), Qt::CaseSensitive);
}

namespace {

// Catalog entries that match, as positions, in ranking order.
std::vector<std::size_t> rankedPositions(const Catalog& catalog, const std::vector<QueryWord>& query,
                                         const QSet<QString>& excludedNames, std::vector<char>& fullFlags)
{
    std::vector<std::size_t> positions;
    // Indexed by catalog position; entries that do not match keep 0.
    fullFlags.assign(catalog.size(), 0);
    for (std::size_t i = 0; i < catalog.size(); ++i) {
        const Suggestion& s = catalog[i];
        if (!containsEveryWord(s, query) || excludedNames.contains(s.lowerName()))
            continue;
        fullFlags[i] = isFullMatch(s, query) ? 1 : 0;
        positions.push_back(i);
    }
    // Catalog matches all carry count 0, and the stable sort leaves ties in catalog order.
    std::stable_sort(positions.begin(), positions.end(), [&](std::size_t a, std::size_t b) {
        return compareMatches(catalog[a], fullFlags[a], 0, catalog[b], fullFlags[b], 0) < 0;
    });
    return positions;
}

} // namespace

std::vector<Match> rankedMatches(const Catalog& catalog, const std::vector<QueryWord>& query,
                                 const QSet<QString>& excludedNames)
{
    std::vector<char> full;
    const std::vector<std::size_t> positions = rankedPositions(catalog, query, excludedNames, full);
    std::vector<Match> matches;
    matches.reserve(positions.size());
    for (const std::size_t i : positions)
        matches.push_back(Match{catalog[i], full[i] != 0, 0});
    return matches;
}

std::vector<Suggestion> exactFirst(const std::vector<Suggestion>& list, const QString& text)
{
    // Text without words gives an empty key and leaves the list as it is.
    const QString key = stemKeyOf(text);
    if (key.isEmpty())
        return list;
    const QString lower = text.trimmed().toLower();
    std::vector<const Suggestion*> sameName;
    std::vector<const Suggestion*> sameStems;
    std::vector<const Suggestion*> others;
    // For "apples", "apples" goes to sameName, "Apple" (key "appl") to sameStems and "Apple pie"
    // (key "appl pie") to others, so they come out in that order; each group keeps its order from
    // the list.
    for (const Suggestion& s : list) {
        if (s.stemKey() != key)
            others.push_back(&s);
        else if (s.lowerName() == lower)
            sameName.push_back(&s);
        else
            sameStems.push_back(&s);
    }
    if (sameName.empty() && sameStems.empty())
        return list;
    std::vector<Suggestion> out;
    out.reserve(list.size());
    for (const auto* group : {&sameName, &sameStems, &others}) {
        for (const Suggestion* s : *group)
            out.push_back(*s);
    }
    return out;
}

} // namespace matching

namespace {

// isInName for every query word, on a name that is not lower-cased yet,
// without building a Suggestion: most history names fail it. Plain ASCII names
// are lower-cased on the fly; a stem begins with the first letter of its word,
// so only those words are stemmed.
bool everyWordInRawName(const QString& name, const std::vector<QueryWord>& query,
                        const std::vector<std::string>& asciiStems)
{
    const bool ascii = std::all_of(name.cbegin(), name.cend(), [](QChar c) { return c.unicode() < 0x80; });
    const QString lowered = ascii ? QString() : name.toLower();
    const auto lowerAt = [&](qsizetype i) {
        const char16_t c = ascii ? name[i].unicode() : lowered[i].unicode();
        return c >= 'A' && c <= 'Z' ? char16_t(c - 'A' + 'a') : c;
    };
    const qsizetype n = ascii ? name.size() : lowered.size();
    for (std::size_t qi = 0; qi < query.size(); ++qi) {
        const QString& word = query[qi].word;
        const qsizetype m = word.size();
        bool found = false;
        // Naive substring search on characters lower-cased one at a time, standing in for
        // lowerName().contains(word).
        for (qsizetype a = 0; !found && a + m <= n; ++a) {
            qsizetype k = 0;
            while (k < m && lowerAt(a + k) == word[k].unicode())
                ++k;
            found = k == m;
        }
        const std::string& stem = asciiStems[qi];
        // The stem pass runs only when the text is absent and the query stem is ASCII; once found,
        // the || skips stemming the remaining words.
        if (!found && !stem.empty()) {
            forEachNameWord(name, [&](std::string_view w) {
                // Comparing first letters first relies on a stem beginning with its word's first
                // letter; forEachNameWord never yields an empty word.
                found = found || (w.front() == stem.front() && stemWord(w) == stem);
            });
        }
        if (!found)
            return false;
    }
    return true;
}

// One candidate for ranking; order breaks every remaining tie, so the comparison is a strict total
// order.
struct Ranked {
    const Suggestion* suggestion;
    bool full;
    int count;
    std::size_t order; // position in its source, so that the order is total
};

bool rankedBefore(const Ranked& a, const Ranked& b)
{
    // With order as the last key, std::sort and std::partial_sort give the same result every time.
    const int c = compareMatches(*a.suggestion, a.full, a.count, *b.suggestion, b.full, b.count);
    return c != 0 ? c < 0 : a.order < b.order;
}

} // namespace

std::vector<Suggestion> buildSuggestions(const Catalog& catalog, const CheckOffCounts& counts, const QString& text,
                                         const QSet<QString>& excludedNames, int limit, const CheckedPlaces& places)
{
    const std::vector<QueryWord> query = queryWords(text);
    // Blank text or a limit of zero or less gives no suggestions.
    if (query.empty() || limit <= 0)
        return {};
    CategoryByName categories(catalog);

    // The query stems as plain text; a stem with other characters can equal
    // no stem of a name.
    std::vector<std::string> asciiStems;
    for (const QueryWord& q : query) {
        const bool ascii = std::all_of(q.stem.cbegin(), q.stem.cend(), [](QChar c) { return c.unicode() < 0x80; });
        // An empty string marks a non-ASCII stem and turns off the stem pass of the raw-name
        // filter.
        asciiStems.push_back(ascii ? q.stem.toStdString() : std::string());
    }

    std::vector<Suggestion> fromHistory;
    std::vector<Ranked> history;
    for (const auto& [key, count] : counts) {
        // Names with no positive count and excluded names, compared lower-cased, never show.
        if (count <= 0 || excludedNames.contains(key.toLower()))
            continue;
        const CheckedPlace* place = places.find(key);
        // The raw filter reads the name as written when there is a place; containsEveryWord below
        // still checks that each query word has a separate place.
        if (!everyWordInRawName(place ? place->name : key, query, asciiStems))
            continue;
        Suggestion s = historySuggestion(key, places, categories);
        if (!containsEveryWord(s, query))
            continue;
        const bool full = isFullMatch(s, query);
        fromHistory.push_back(std::move(s));
        // The pointer stays null while fromHistory grows, because push_back may move its elements;
        // it is set below once the vector is final.
        history.push_back(Ranked{nullptr, full, count, history.size()});
    }
    QSet<QString> historyNames;
    for (std::size_t i = 0; i < history.size(); ++i) {
        history[i].suggestion = &fromHistory[i];
        historyNames.insert(fromHistory[i].lowerName());
    }
    std::stable_sort(history.begin(), history.end(), rankedBefore);

    // A catalog entry that the history already suggests is shown once, as
    // the history suggestion.
    std::vector<Ranked> fromCatalog;
    for (std::size_t i = 0; i < catalog.size(); ++i) {
        const Suggestion& s = catalog[i];
        if (!containsEveryWord(s, query) || excludedNames.contains(s.lowerName()) || historyNames.contains(s.lowerName()))
            continue;
        fromCatalog.push_back(Ranked{&s, isFullMatch(s, query), 0, i});
    }

    // The history, then the catalog, each ranked; the entries that the text
    // names exactly go first (those spelled as typed before those with the
    // same stems only). Only the first `limit` are ranked in full.
    const QString key = stemKeyOf(text);
    const QString lower = text.trimmed().toLower();
    std::vector<const Suggestion*> sameName;
    std::vector<const Suggestion*> sameStems;
    std::vector<const Suggestion*> others;
    // History entries are split before catalog entries, so within each of the three groups history
    // comes first.
    const auto split = [&](const Ranked& r) {
        if (key.isEmpty() || r.suggestion->stemKey() != key)
            others.push_back(r.suggestion);
        else if (r.suggestion->lowerName() == lower)
            sameName.push_back(r.suggestion);
        else
            sameStems.push_back(r.suggestion);
    };
    for (const Ranked& r : history)
        split(r);
    std::vector<Ranked> exactCatalog;
    std::vector<Ranked> restCatalog;
    for (const Ranked& r : fromCatalog)
        (!key.isEmpty() && r.suggestion->stemKey() == key ? exactCatalog : restCatalog).push_back(r);
    // Catalog entries that name the text exactly are few and are ranked in full.
    std::sort(exactCatalog.begin(), exactCatalog.end(), rankedBefore);
    for (const Ranked& r : exactCatalog)
        split(r);
    const std::size_t wanted = std::size_t(limit);
    const std::size_t ahead = sameName.size() + sameStems.size() + others.size();
    // Only the places left within the limit are worth ranking: with a limit of 10 and 5 entries
    // ahead, at most 5 of the remaining catalog matches are sorted, the rest are dropped.
    const std::size_t needed = std::min(restCatalog.size(), wanted > ahead ? wanted - ahead : 0);
    std::partial_sort(restCatalog.begin(), restCatalog.begin() + std::ptrdiff_t(needed), restCatalog.end(), rankedBefore);
    for (std::size_t i = 0; i < needed; ++i)
        others.push_back(restCatalog[i].suggestion);

    std::vector<Suggestion> out;
    out.reserve(std::min(wanted, sameName.size() + sameStems.size() + others.size()));
    for (const auto* group : {&sameName, &sameStems, &others}) {
        for (const Suggestion* s : *group) {
            // Cuts the result at the limit, dropping whatever the later groups would add.
            if (out.size() == wanted)
                return out;
            out.push_back(*s);
        }
    }
    return out;
}

std::vector<Suggestion> likelySuggestions(const Catalog& catalog, const CheckHistory& history, Instant now,
                                          const QSet<QString>& excludedNames, int limit, const CheckedPlaces& places)
{
    CategoryByName categories(catalog);
    std::vector<Suggestion> out;
    // rankLikelyItems applies the exclusions and the limit; the catalog only supplies categories
    // for names without a recorded section.
    for (const LikelyItem& item : rankLikelyItems(history, now, excludedNames, limit))
        out.push_back(historySuggestion(item.name, places, categories));
    return out;
}

int exactMatchIndex(const std::vector<Suggestion>& list, const QString& text)
{
    // -1 for text without words; otherwise the first entry spelled as the trimmed, lower-cased
    // text, else the first with the same stem key, else -1.
    const QString key = stemKeyOf(text);
    if (key.isEmpty())
        return -1;
    const QString lower = text.trimmed().toLower();
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i].lowerName() == lower)
            return int(i);
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i].stemKey() == key)
            return int(i);
    }
    return -1;
}

} // namespace kg
