/*
 * Tests the item suggestion logic: parsing the tab-separated catalog text, deriving match keys
 * from a Suggestion, splitting queries into words, placing query words on name words, ordering
 * matches, and the entry points buildSuggestions, exactMatchIndex and likelySuggestions.
 * buildSuggestions takes a catalog, check-off counts, the typed text, a set of excluded
 * lower-cased keys, a limit and checked places. The tests show that history items rank before
 * catalog entries, that a catalog name already shown from history is not repeated, and that exact
 * entries move to the front before the limit applies. One slot rebuilds that ranking from the
 * public helpers and requires identical rows across many queries and limits.
 */
#include "app/features/items/suggestions.h"

#include <QTest>

#include <set>

using namespace kg;
using namespace kg::matching;
using namespace std::chrono;

namespace {

// A fixed instant, so the results of likelySuggestions never depend on the clock when the test
// runs.
const Instant kNow = sys_days(year(2024) / 6 / 1) + hours(12);

// Builds a Catalog from UTF-8 (name, category) pairs, keeping their order.
Catalog catalogOf(std::initializer_list<std::pair<const char*, const char*>> entries)
{
    Catalog c;
    for (const auto& [name, category] : entries)
        c.emplace_back(QString::fromUtf8(name), QString::fromUtf8(category));
    return c;
}

QStringList namesOf(const std::vector<Suggestion>& list)
{
    QStringList names;
    for (const Suggestion& s : list)
        names << s.name();
    return names;
}

QStringList rowsOf(const std::vector<Suggestion>& list)
{
    QStringList rows;
    // A missing store is written as "-", so an empty category ("name||-") can be told apart from a
    // missing store.
    for (const Suggestion& s : list)
        rows << s.name() + "|" + s.category() + "|" + s.storeId().value_or("-");
    return rows;
}

std::vector<QueryWord> words(const char* text) { return queryWords(QString::fromUtf8(text)); }

} // namespace

class TestSuggestions : public QObject {
    Q_OBJECT
private slots:
    void parsesTheCatalogFormat_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("entries"); // name|category
        QTest::newRow("empty file") << "" << QStringList{};
        // The first line is always treated as a header and dropped, even when it looks like data,
        // as the next row shows.
        QTest::newRow("header only") << "name\tcategory\n" << QStringList{};
        QTest::newRow("header that looks like data") << "Milk\tDairy\nEggs\tDairy" << QStringList{"Eggs|Dairy"};
        QTest::newRow("CRLF") << "name\tcategory\r\nMilk\tDairy\r\nBread\tBakery\r\n"
                              << QStringList{"Milk|Dairy", "Bread|Bakery"};
        // A line without a tab gives an entry with an empty category. Lines whose name is empty
        // after trimming are dropped.
        QTest::newRow("no tab") << "h\nMilk" << QStringList{"Milk|"};
        QTest::newRow("no name") << "h\n\tDairy\n \t Dairy" << QStringList{};
        // Splitting happens only at the first tab. Name and category are trimmed, but the category
        // keeps any later tabs in its middle.
        QTest::newRow("trimmed, inner tab kept") << "h\n  Eggs \t  Dairy \t x \n" << QStringList{"Eggs|Dairy \t x"};
        QTest::newRow("blank lines skipped, duplicates kept") << "h\n\nMilk\tA\n   \nMilk\tB\n\n"
                                                                << QStringList{"Milk|A", "Milk|B"};
        QTest::newRow("unicode") << QString::fromUtf8("h\nCrème fraîche\tDairy") << QStringList{QString::fromUtf8("Crème fraîche|Dairy")};
    }
    void parsesTheCatalogFormat()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, entries);
        QStringList got;
        for (const Suggestion& s : parseSuggestions(text))
            got << s.name() + "|" + s.category();
        QCOMPARE(got, entries);
    }

    void derivesMatchKeys()
    {
        const Suggestion s("Red  Apples!", "Produce");
        // lowerName is only lower-cased: it keeps double spaces, punctuation and, as " tea " shows
        // below, leading and trailing spaces.
        QCOMPARE(s.lowerName(), QString("red  apples!"));
        QCOMPARE(s.stems(), (QStringList{"red", "appl"}));
        QCOMPARE(s.stemKey(), QString("red appl"));
        QVERIFY(!s.storeId());
        QVERIFY(!s.guessed());
        // The four-argument form sets storeId and the guessed flag. The two-argument form leaves
        // the store empty and guessed false.
        const Suggestion g(" Tea ", "", QString("4"), true);
        QCOMPARE(g.lowerName(), QString(" tea "));
        QCOMPARE(g.storeId(), std::optional<QString>("4"));
        QVERIFY(g.guessed());
    }

    void splitsQueries()
    {
        // Whitespace only: punctuation stays inside a query word.
        const auto q = words("  Red\tApples,  X ");
        QCOMPARE(q.size(), std::size_t(3));
        // QueryWord holds the stem, then the lower-cased text. "apples," ends in a comma, so its
        // stem equals its text, while plain "Apples" stems to "appl".
        QCOMPARE(q[0], (QueryWord{"red", "red"}));
        QCOMPARE(q[1], (QueryWord{"apples,", "apples,"}));
        QCOMPARE(q[2], (QueryWord{"x", "x"}));
        QCOMPARE(words("Apples")[0], (QueryWord{"appl", "apples"}));
        QVERIFY(words(" \t ").empty());
    }

    void findsPlaces()
    {
        const Suggestion salt("Salt & pepper", "");
        // Places are half-open ranges [first, last) of indices into these tokens. "salt & pepper"
        // gives two tokens, so "&" itself is not a token.
        const auto tokens = wordsOf(salt.lowerName());
        QCOMPARE(tokens.size(), std::size_t(2));
        // Between two words: an empty range.
        QCOMPARE(placesOf(salt, tokens, words("&")[0]), (std::vector<Place>{{1, 1}}));
        // Found as a stem and as text at the same word: once.
        QCOMPARE(placesOf(salt, tokens, words("salt")[0]), (std::vector<Place>{{0, 1}}));
        QCOMPARE(placesOf(salt, tokens, words("pep")[0]), (std::vector<Place>{{1, 2}}));
        // Text that spans words takes all of them.
        QCOMPARE(placesOf(salt, tokens, QueryWord{"t & p", "t & p"}), (std::vector<Place>{{0, 2}}));
        // "salt & pepper" has a space after the t, so "t&" occurs nowhere and yields no place.
        QCOMPARE(placesOf(salt, tokens, words("t&")[0]), (std::vector<Place>{}));
        const Suggestion ready("Ready-to-eat rice", "");
        QCOMPARE(placesOf(ready, wordsOf(ready.lowerName()), words("ready-to-eat")[0]), (std::vector<Place>{{0, 3}}));
        QCOMPARE(placesOf(ready, wordsOf(ready.lowerName()), words("eat")[0]), (std::vector<Place>{{2, 3}}));
        // Overlapping occurrences are all found (here they fall in one word).
        const Suggestion banana("Banana", "");
        QCOMPARE(placesOf(banana, wordsOf("banana"), words("ana")[0]), (std::vector<Place>{{0, 1}}));
        // Repeated words give one place each.
        const Suggestion tea("Tea tea", "");
        QCOMPARE(placesOf(tea, wordsOf("tea tea"), words("tea")[0]), (std::vector<Place>{{0, 1}, {1, 2}}));
    }

    void takesPlacesSeparately_data()
    {
        QTest::addColumn<std::vector<std::vector<Place>>>("places");
        QTest::addColumn<bool>("ok");
        // Each inner list holds the candidate places of one query word. The result is true when
        // every word can take one of its places without overlapping another.
        QTest::newRow("nothing to place") << std::vector<std::vector<Place>>{} << true;
        QTest::newRow("same word twice") << std::vector<std::vector<Place>>{{{0, 1}}, {{0, 1}}} << false;
        // Taking {0,1} for the first word would block the second, so only choosing {1,2} for it
        // succeeds.
        QTest::newRow("needs backtracking") << std::vector<std::vector<Place>>{{{0, 1}, {1, 2}}, {{0, 1}}} << true;
        QTest::newRow("empty range overlaps nothing") << std::vector<std::vector<Place>>{{{0, 2}}, {{1, 1}}} << true;
        QTest::newRow("partial overlap") << std::vector<std::vector<Place>>{{{0, 2}}, {{1, 3}}} << false;
        QTest::newRow("adjacent") << std::vector<std::vector<Place>>{{{0, 2}}, {{2, 3}}} << true;
        // A word with no candidate places can never be placed, so the whole set fails.
        QTest::newRow("a word without places") << std::vector<std::vector<Place>>{{{0, 1}}, {}} << false;
    }
    void takesPlacesSeparately()
    {
        QFETCH(std::vector<std::vector<Place>>, places);
        QFETCH(bool, ok);
        QCOMPARE(canTakeSeparately(places), ok);
    }

    void matchesEveryWord_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("matches");
        QTest::newRow("substring") << "Buttermilk" << "milk" << true;
        QTest::newRow("stem, not substring") << "Apple" << "apples" << true;
        QTest::newRow("neither") << "Apple" << "pear" << false;
        QTest::newRow("same word twice") << "Apple pie" << "apple apple" << false;
        QTest::newRow("order is free") << "Apple pie" << "pie apple" << true;
        QTest::newRow("prefixes of two words") << "Apple pie" << "pi ap" << true;
        // "ap" and "app" can only sit in "apple", and both may not take the same word.
        QTest::newRow("one word for two prefixes") << "Apple pie" << "ap app" << false;
        QTest::newRow("punctuation between words") << "Salt & pepper" << "salt & pepper" << true;
        QTest::newRow("hyphenated query") << "Ready-to-eat rice" << "ready-to-eat rice" << true;
        // "ready-to-eat" needs words 0 to 3 and "eat" needs word 2, so the two ranges overlap.
        QTest::newRow("hyphenated overlaps") << "Ready-to-eat rice" << "eat ready-to-eat" << false;
        QTest::newRow("repeated name words") << "Tea tea" << "tea tea" << true;
    }
    void matchesEveryWord()
    {
        QFETCH(QString, name);
        QFETCH(QString, text);
        QFETCH(bool, matches);
        QCOMPARE(containsEveryWord(Suggestion(name, ""), queryWords(text)), matches);
    }

    void comparesMatches()
    {
        const Suggestion milk("Milk", "Dairy");
        const Suggestion almond("Almond milk", "Dairy");
        const Suggestion milkB("Milk", "bakery");
        const Suggestion milkC("MILK", "Chilled");
        QVERIFY(compareMatches(almond, true, 0, milk, false, 9) < 0); // full first
        QVERIFY(compareMatches(almond, true, 2, milk, true, 1) < 0);  // then the count
        QVERIFY(compareMatches(milk, true, 0, almond, true, 0) < 0);  // then the length
        QVERIFY(compareMatches(milkB, true, 0, milkC, true, 0) < 0);  // then the category, lower-cased
        // Name and category compare without case, so "Milk"/"Dairy" and "milk"/"dairy" tie.
        QCOMPARE(compareMatches(milk, true, 0, Suggestion("milk", "dairy"), true, 0), 0);
        // With fullness, count, length and category all equal, "Beer" sorts before "Kale".
        QVERIFY(compareMatches(Suggestion("Kale", ""), true, 0, Suggestion("Beer", ""), true, 0) > 0);
    }

    void blankTextGivesNothing()
    {
        const Catalog catalog = catalogOf({{"Milk", "Dairy"}});
        for (const char* text : {"", "   ", "\t\n"})
            QVERIFY(buildSuggestions(catalog, {{"milk", 3}}, text, {}, 100, {}).empty());
        // A limit of 0 gives nothing, even for a query that would match.
        QVERIFY(buildSuggestions(catalog, {}, "milk", {}, 0, {}).empty());
    }

    void ranksCatalogMatches()
    {
        const Catalog catalog = catalogOf({{"Buttermilk", "Dairy"}, {"Almond milk", "Dairy"}, {"Milk", "Dairy"}});
        // "Milk" and "Almond milk" match a whole word, while "Buttermilk" contains "milk" only
        // inside a word. That is why it comes last although it is shorter than "Almond milk".
        QCOMPARE(namesOf(buildSuggestions(catalog, {}, "milk", {}, 100, {})),
                 (QStringList{"Milk", "Almond milk", "Buttermilk"}));
        QCOMPARE(namesOf(buildSuggestions(catalog, {}, "milk", {}, 2, {})), (QStringList{"Milk", "Almond milk"}));
        QCOMPARE(namesOf(buildSuggestions(catalog, {}, "but", {}, 100, {})), (QStringList{"Buttermilk"}));

        const Catalog apples = catalogOf({{"Apple pie", "Bakery"}, {"Pineapple", "Produce"}, {"Apple", "Produce"}});
        // "apples" finds "Apple" and "Apple pie" through the stem "appl" but not "Pineapple".
        // Searching "apple" does reach it, as a partial match ranked last.
        QCOMPARE(namesOf(buildSuggestions(apples, {}, "apples", {}, 100, {})), (QStringList{"Apple", "Apple pie"}));
        const auto ranked = rankedMatches(apples, words("apple"), {});
        QCOMPARE(ranked.size(), std::size_t(3));
        QCOMPARE(ranked[2].suggestion.name(), QString("Pineapple"));
        QVERIFY(ranked[0].full && ranked[1].full && !ranked[2].full);
    }

    void ranksHistoryBeforeTheCatalog()
    {
        const Catalog catalog = catalogOf({{"Bread rolls", "Bakery"}, {"Rolled oats", "Breakfast"}});
        // "rollmops" has the highest count but matches only inside a word, so it follows both full
        // matches. The item with count 0 does not appear.
        const CheckOffCounts counts{{"dinner rolls", 1}, {"rollmops", 5}, {"bread rolls", 3}, {"never", 0}};
        // Full-word matches first (the count only orders within them); the
        // catalog's "Bread rolls" is shown once, as the history item.
        QCOMPARE(namesOf(buildSuggestions(catalog, counts, "roll", {}, 100, {})),
                 (QStringList{"bread rolls", "dinner rolls", "rollmops", "Rolled oats"}));
    }

    void takesCategoriesAndStoresFromTheLatestCheckOff()
    {
        const Catalog catalog = catalogOf({{"Bananas", "Produce"}, {"Banana bread", "Bakery"}});
        // CheckedPlaces maps a lower-cased key to the checked-off name, store id and optional
        // section.
        const CheckedPlaces inSection{{"bananas", CheckedPlace{"Bananas", QString("7"), QString("Fruit")}}};
        // A section from the latest check-off replaces the catalog category. Its store id becomes
        // the third field, and the catalog's "Bananas" is not listed again.
        QCOMPARE(rowsOf(buildSuggestions(catalog, {{"bananas", 2}}, "bana", {}, 100, inSection)),
                 (QStringList{"Bananas|Fruit|7", "Banana bread|Bakery|-"}));
        const CheckedPlaces noSection{{"bananas", CheckedPlace{"Bananas", QString("7"), std::nullopt}}};
        // With no section, the category falls back to the catalog entry whose lower-cased name
        // equals the key.
        QCOMPARE(rowsOf(buildSuggestions(catalog, {{"bananas", 2}}, "bana", {}, 100, noSection)),
                 (QStringList{"Bananas|Produce|7", "Banana bread|Bakery|-"}));
        // No place: the key is the name; no catalog entry: no category.
        QCOMPARE(rowsOf(buildSuggestions(catalog, {{"bananas", 2}, {"banoffee pie", 1}}, "ban", {}, 100, {})),
                 (QStringList{"bananas|Produce|-", "banoffee pie||-", "Banana bread|Bakery|-"}));
    }

    void findsHistoryNamesByTheirStems()
    {
        // Matched through the stem only ("cherry" is not in "cherries"), in
        // any case, and in names with letters beyond ASCII.
        const CheckOffCounts counts{{"juicy cherries", 2}, {"crème cherries", 1}, {"cheese", 4}, {"sour cherry jam", 1}};
        const CheckedPlaces places{{"juicy cherries", CheckedPlace{"Juicy CHERRIES", std::nullopt, QString("Fruit")}},
                                   {"crème cherries", CheckedPlace{QString::fromUtf8("Crème Cherries"), std::nullopt, std::nullopt}}};
        // With an empty catalog, history is the only source. The names shown come from the places,
        // in their original case.
        QCOMPARE(namesOf(buildSuggestions({}, counts, "Cherry", {}, 100, places)),
                 (QStringList{"Juicy CHERRIES", QString::fromUtf8("Crème Cherries"), "sour cherry jam"}));
        QCOMPARE(namesOf(buildSuggestions({}, counts, "juicy cherry", {}, 100, places)), (QStringList{"Juicy CHERRIES"}));
        QCOMPARE(namesOf(buildSuggestions({}, counts, "CRÈME", {}, 100, places)), (QStringList{QString::fromUtf8("Crème Cherries")}));
    }

    void excludesUncheckedItemsOfTheList()
    {
        const Catalog catalog = catalogOf({{"Milk", "Dairy"}, {"Oat milk", "Dairy"}});
        const CheckOffCounts counts{{"milk", 4}, {"Goat Milk", 1}};
        // Keys are lower-cased before comparison with the exclusions, so "Goat Milk" is dropped by
        // "goat milk". Excluding "milk" also removes the catalog's "Milk".
        QCOMPARE(namesOf(buildSuggestions(catalog, counts, "milk", {"milk", "goat milk"}, 100, {})),
                 (QStringList{"Oat milk"}));
        // "Milk" from the catalog does not reappear because the history item "milk" has the same
        // lower-cased name.
        QCOMPARE(namesOf(buildSuggestions(catalog, counts, "milk", {"oat milk"}, 100, {})),
                 (QStringList{"milk", "Goat Milk"}));
    }

    void putsExactEntriesFirst()
    {
        // The exact entry ranks after the history item, beyond a limit of 1;
        // it still comes first.
        const Catalog catalog = catalogOf({{"Frozen pea soup mix", "Frozen"}, {"Frozen peas", "Frozen"}});
        const CheckOffCounts counts{{"frozen pea and ham soup", 3}};
        // With limit 1, ranking alone would keep only the history item. Moving the exact entry to
        // the front happens before truncation, so it is the entry that remains.
        QCOMPARE(namesOf(buildSuggestions(catalog, counts, "frozen peas", {}, 1, {})), (QStringList{"Frozen peas"}));
        QCOMPARE(namesOf(buildSuggestions(catalog, counts, "frozen peas", {}, 100, {})),
                 (QStringList{"Frozen peas", "frozen pea and ham soup", "Frozen pea soup mix"}));
        // Among exact entries, the one spelled as typed comes first.
        const Catalog both = catalogOf({{"Frozen pea", "Frozen"}, {"Frozen peas", "Frozen"}, {"Peas", "Frozen"}});
        // Surrounding spaces and case are ignored. Both "Frozen pea" and "Frozen peas" have the
        // same stems as the text, and "Peas" lacks "frozen" so it does not match at all.
        QCOMPARE(namesOf(buildSuggestions(both, {}, " Frozen Peas ", {}, 100, {})),
                 (QStringList{"Frozen peas", "Frozen pea"}));
        QCOMPARE(namesOf(buildSuggestions(both, {}, "frozen pea", {}, 100, {})), (QStringList{"Frozen pea", "Frozen peas"}));

        const std::vector<Suggestion> list{Suggestion("Apple pie", ""), Suggestion("Pear", ""), Suggestion("apple", "")};
        // Text without words, or with no exact entry, leaves the list in its order.
        QCOMPARE(namesOf(exactFirst(list, "---")), (QStringList{"Apple pie", "Pear", "apple"}));
        QCOMPARE(namesOf(exactFirst(list, "kiwi")), (QStringList{"Apple pie", "Pear", "apple"}));
        // "Apples" has the stems of "apple", which moves to the front while the others keep their
        // order.
        QCOMPARE(namesOf(exactFirst(list, "Apples")), (QStringList{"apple", "Apple pie", "Pear"}));
    }

    void findsTheExactMatch_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("index");
        QTest::newRow("same name") << "Apples" << 1;
        // "apples!" is not any lower-cased name, so the stems decide, and the first entry with
        // stem "appl" is index 1.
        QTest::newRow("same stems") << "APPLES!" << 1;
        // An entry whose lower-cased name equals the trimmed, lower-cased text is chosen even when
        // an earlier entry has the same stems.
        QTest::newRow("same name wins over earlier stems") << "apple " << 2;
        QTest::newRow("name") << "  APPLE PIE" << 0;
        QTest::newRow("punctuation") << "apple-pie" << 0;
        // "pies" stems to "pi", not "pie", so "Apple pie" does not match. "other order" shows that
        // the order of the stems counts as well.
        QTest::newRow("pies stem differently") << "apple pies" << -1;
        QTest::newRow("no words") << "---" << -1;
        QTest::newRow("other order") << "pie apple" << -1;
        QTest::newRow("prefix only") << "app" << -1;
    }
    void findsTheExactMatch()
    {
        QFETCH(QString, text);
        QFETCH(int, index);
        const std::vector<Suggestion> list{Suggestion("Apple pie", ""), Suggestion("Apples", ""), Suggestion("apple", "")};
        QCOMPARE(exactMatchIndex(list, text), index);
        QCOMPARE(exactMatchIndex({}, text), -1);
    }

    void suggestsLikelyItemsForABlankField()
    {
        const Catalog catalog = catalogOf({{"Milk", "Dairy"}, {"Eggs", "Dairy"}});
        CheckHistory history;
        const auto week = duration_cast<Micros>(days(7));
        // The history maps each key to the instants at which it was checked off. Here eggs has
        // three, milk two and dish soap one, all within the last three weeks.
        history["eggs"] = {kNow - 3 * week, kNow - 2 * week, kNow - week};
        history["milk"] = {kNow - 2 * week, kNow - week};
        history["dish soap"] = {kNow - week};
        const CheckedPlaces places{{"milk", CheckedPlace{"Milk", QString("3"), QString("Fridge")}},
                                   {"eggs", CheckedPlace{"Eggs", std::nullopt, std::nullopt}}};
        // A place without a section, as for eggs, falls back to the catalog category. A key
        // missing from the catalog, like "dish soap", gets an empty category.
        QCOMPARE(rowsOf(likelySuggestions(catalog, history, kNow, {}, 10, places)),
                 (QStringList{"Eggs|Dairy|-", "Milk|Fridge|3", "dish soap||-"}));
        QCOMPARE(rowsOf(likelySuggestions(catalog, history, kNow, {"eggs"}, 1, places)), (QStringList{"Milk|Fridge|3"}));
        // Without history nothing is suggested, even though the catalog is not empty.
        QVERIFY(likelySuggestions(catalog, {}, kNow, {}, 10, places).empty());
    }

    // The ranking step by step, as plainly as it is defined, against the
    // shortcuts that buildSuggestions takes (pre-filters, partial sorting).
    void buildSuggestionsFollowsItsSteps()
    {
        static const Catalog catalog = loadBundledCatalog();
        CheckOffCounts counts;
        CheckedPlaces places;
        QSet<QString> excluded;
        // Every third catalog entry becomes a history item. Every ninth gets an "Organic " prefix,
        // and every fifteenth is upper-cased with "Crème " in front. Counts run from 0 to 6,
        // places exist unless i is a multiple of 4, their section is missing for multiples of 8,
        // and multiples of 33 are excluded. For i = 0 this gives "Crème ORGANIC …", with count 0,
        // no place, and excluded.
        for (std::size_t i = 0; i < catalog.size(); i += 3) {
            const Suggestion& s = catalog[i];
            QString name = i % 9 == 0 ? "Organic " + s.name() : s.name();
            if (i % 15 == 0)
                name = QString::fromUtf8("Crème ") + name.toUpper();
            const QString key = name.trimmed().toLower();
            counts[key] = int(i % 7); // some never checked off (0)
            if (i % 4 != 0)
                places[key] = CheckedPlace{name, QString::number(i % 5), i % 8 == 0 ? std::nullopt : std::optional(s.category())};
            if (i % 33 == 0)
                excluded.insert(key);
        }
        // Builds the ranking step by step. It keeps history items with a positive count that are
        // not excluded and contain every word, stable-sorts them with compareMatches, and appends
        // the catalog matches whose lower-cased name is neither excluded nor already shown. It
        // then moves exact entries first and cuts the list at the limit.
        const auto reference = [&](const QString& text, int limit) {
            const auto query = queryWords(text);
            if (query.empty())
                return std::vector<Suggestion>{};
            QHash<QString, QString> categoryByName;
            for (const Suggestion& s : catalog)
                categoryByName.insert(s.lowerName(), s.category());
            std::vector<Match> history;
            for (const auto& [key, count] : counts) {
                if (count <= 0 || excluded.contains(key.toLower()))
                    continue;
                // This find returns a pointer, which is null when the key has no place.
                const CheckedPlace* place = places.find(key);
                // The place's name, section and store win over the key and the catalog category
                // when they are present.
                const Suggestion s(place ? place->name : key,
                                   place && place->sectionName ? *place->sectionName : categoryByName.value(key.toLower()),
                                   place ? place->storeId : std::nullopt);
                if (containsEveryWord(s, query))
                    history.push_back(Match{s, isFullMatch(s, query), count});
            }
            std::stable_sort(history.begin(), history.end(), [](const Match& a, const Match& b) {
                return compareMatches(a.suggestion, a.full, a.count, b.suggestion, b.full, b.count) < 0;
            });
            // The history names join the exclusions, so rankedMatches skips catalog entries that
            // history already shows.
            QSet<QString> skip = excluded;
            std::vector<Suggestion> all;
            for (const Match& m : history) {
                skip.insert(m.suggestion.lowerName());
                all.push_back(m.suggestion);
            }
            for (const Match& m : rankedMatches(catalog, query, skip))
                all.push_back(m.suggestion);
            all = exactFirst(all, text);
            if (all.size() > std::size_t(limit))
                all.erase(all.begin() + limit, all.end());
            return all;
        };
        int compared = 0;
        // 32 texts times 4 limits give the 128 comparisons counted below. The texts include single
        // letters, upper case, accents, punctuation and a query with no match.
        for (const char* text : {"m", "mi", "milk", "MILK ", "apples", "apple", "c", "ch", "chicken b", "crème", "cr",
                                 "organic", "organic ban", "e", "egg", "eggs", "peas", "frozen peas", "t p", "&", "salt",
                                 "a", "o", "oil", "zzq", "1%", "2% milk", "-", "s", "ies", "cherry", "tea bags"}) {
            for (const int limit : {1, 5, 100, 1000}) {
                const auto got = buildSuggestions(catalog, counts, text, excluded, limit, places);
                const auto want = reference(text, limit);
                QCOMPARE(rowsOf(got), rowsOf(want));
                ++compared;
            }
        }
        QCOMPARE(compared, 128);
    }

    void shipsAUsableCatalog()
    {
        const Catalog catalog = loadBundledCatalog();
        // The failure message reports the actual size.
        QVERIFY2(catalog.size() >= 1500, qPrintable(QString::number(catalog.size())));
        QSet<QString> names;
        std::set<QString> categories;
        for (const Suggestion& s : catalog) {
            // Lower-cased names must be unique and every entry needs a category and a non-empty
            // stem key. These are the conditions that deduplication and category lookup by
            // lower-cased name rely on.
            QVERIFY2(!names.contains(s.lowerName()), qPrintable(s.name()));
            names.insert(s.lowerName());
            QVERIFY2(!s.category().isEmpty(), qPrintable(s.name()));
            QVERIFY2(!s.stemKey().isEmpty(), qPrintable(s.name()));
            QCOMPARE(s.name(), s.name().trimmed());
            categories.insert(s.category());
        }
        // Between 15 and 25 categories, with no two differing only in case.
        QVERIFY2(categories.size() >= 15 && categories.size() <= 25, qPrintable(QString::number(categories.size())));
        // One spelling per category.
        std::set<QString> lowered;
        for (const QString& c : categories)
            lowered.insert(c.toLower());
        QCOMPARE(lowered.size(), categories.size());
    }

    void everydayItemsAreFoundFromTheirFirstLetters_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("category");
        const char* rows[][3] = {
            {"mil", "Milk", "Dairy"},         {"ban", "Banana", "Produce"},
            {"egg", "Egg", "Dairy"},          {"brea", "Bread", "Bakery"},
            {"chick", "Chicken", "Meat & Seafood"}, {"butt", "Butter", "Dairy"},
            {"chee", "Cheese", "Dairy"},      {"yog", "Yogurt", "Dairy"},
            {"tom", "Tomato", "Produce"},     {"onio", "Onion", "Produce"},
            {"pota", "Potato", "Produce"},    {"app", "Apple", "Produce"},
            {"ric", "Rice", "Pantry"},        {"pas", "Pasta", "Pantry"},
            {"coff", "Coffee", "Beverages"},  {"toilet p", "Toilet paper", "Household"},
            {"toothp", "Toothpaste", "Personal Care"}, {"dog f", "Dog food", "Pet Supplies"},
            {"orange j", "Orange juice", "Beverages"},
            {"nap", "Nappies", "Baby"},       {"shamp", "Shampoo", "Personal Care"},
            {"ibu", "Ibuprofen", "Pharmacy"}, {"flo", "Flour", "Baking"},
            {"cere", "Cereal", "Breakfast & Cereal"}, {"crisps", "Crisps", "Snacks"},
            {"bin b", "Bin bags", "Household"}, {"washing up", "Washing up liquid", "Household"},
        };
        for (const auto& r : rows)
            QTest::newRow(r[0]) << QString(r[0]) << QString(r[1]) << QString(r[2]);
    }
    void everydayItemsAreFoundFromTheirFirstLetters()
    {
        static const Catalog catalog = loadBundledCatalog();
        QFETCH(QString, typed);
        QFETCH(QString, expected);
        QFETCH(QString, category);
        // Runs with no history, so every result comes from the bundled catalog alone.
        const auto found = buildSuggestions(catalog, {}, typed, {}, 100, {});
        QVERIFY(found.size() >= 1);
        // Takes at most the first three results, since there may be fewer.
        const auto top = std::vector<Suggestion>(found.begin(), found.begin() + std::min<std::size_t>(3, found.size()));
        const auto it = std::find_if(top.begin(), top.end(), [&](const Suggestion& s) { return s.name() == expected; });
        QVERIFY2(it != top.end(), qPrintable(namesOf(top).join(", ")));
        // The expected item must be among the first three results and carry the given category.
        QCOMPARE(it->category(), category);
    }
};

// Generates a main that runs these slots without a GUI application.
QTEST_GUILESS_MAIN(TestSuggestions)
#include "tst_suggestions.moc"
