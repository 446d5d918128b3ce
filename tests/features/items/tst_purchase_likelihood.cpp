/*
 * Tests the purchase-likelihood helpers: history keys, the normal-curve approximation, mean and
 * spread of durations, stats from check-off times, check-offs derived from list items with section
 * lookup, ranking of likely items, and the JSON form of a checked place. The helpers below build
 * times and items around the fixed instant kT0, so every expectation is independent of the wall
 * clock. Data-driven slots pair a `_data` method that adds rows with a test method that reads them
 * through QFETCH.
 */
#include "app/features/items/purchase_likelihood.h"

#include <QTest>

#include <cmath>

using namespace kg;
using namespace std::chrono;

namespace {

// A fixed start instant, so every time in these tests is an exact offset from it.
const Instant kT0 = sys_days(year(2024) / 5 / 1) + hours(9);

// Converts fractional days to microseconds, rounding to the nearest one: 3.5 days gives
// 302'400'000'000.
Micros daysUs(double d) { return Micros(llround(d * 86'400'000'000.0)); }

// Returns count instants, oldest first, spaced intervalDays apart and ending at last: (3, 7.0, t)
// gives t-14d, t-7d, t. With count 1 the interval is unused and only last is returned.
std::vector<Instant> everyDays(int count, double intervalDays, Instant last)
{
    std::vector<Instant> times;
    // Counting i down pushes the earliest time first, so the vector is already ascending.
    for (int i = count - 1; i >= 0; --i)
        times.push_back(last - daysUs(intervalDays * i));
    return times;
}

// Builds a ListItem with fixed values in the constructor arguments these tests do not inspect;
// only the id, list, name, checked state, check time, store and section vary.
ListItem item(QString id, QString listId, QString name, bool checked, std::optional<Instant> checkedAt = {},
              std::optional<QString> storeId = {}, std::optional<QString> sectionId = {})
{
    return ListItem(std::move(id), std::move(listId), std::move(name), std::nullopt, checked, 1, checkedAt,
                    std::nullopt, std::move(storeId), std::move(sectionId));
}

} // namespace

class TestPurchaseLikelihood : public QObject {
    Q_OBJECT
private slots:
    // Each key is the name trimmed and lower-cased; inner runs of spaces are kept, and no-break
    // spaces at the ends count as whitespace.
    void historyKeys_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("key");
        QTest::newRow("plain") << "milk" << "milk";
        QTest::newRow("case and spaces") << "  Semi-Skimmed MILK \t" << "semi-skimmed milk";
        QTest::newRow("inner spaces stay") << "Oat  milk" << "oat  milk";
        QTest::newRow("accents") << QString::fromUtf8(" Crème FRAÎCHE ") << QString::fromUtf8("crème fraîche");
        QTest::newRow("no-break spaces") << QString::fromUtf8("\u00a0Tea\u00a0") << "tea";
        QTest::newRow("blank") << "   " << "";
    }
    void historyKeys()
    {
        QFETCH(QString, name);
        QFETCH(QString, key);
        QCOMPARE(historyKeyOf(name), key);
        // Checks that historyKeyOf agrees with QString's trimmed().toLower() on every row, not
        // only on the listed key.
        QCOMPARE(historyKeyOf(name), name.trimmed().toLower());
    }

    // Expected values are the standard normal cumulative distribution, given to seven decimals; at
    // 6 it is within the tolerance of 1.
    void normalDistribution_data()
    {
        QTest::addColumn<double>("x");
        QTest::addColumn<double>("phi");
        QTest::newRow("0") << 0.0 << 0.5;
        QTest::newRow("1") << 1.0 << 0.8413447;
        QTest::newRow("-1") << -1.0 << 0.1586553;
        QTest::newRow("1.96") << 1.96 << 0.9750021;
        QTest::newRow("-2") << -2.0 << 0.0227501;
        QTest::newRow("-4") << -4.0 << 0.0000317;
        QTest::newRow("6") << 6.0 << 1.0;
    }
    void normalDistribution()
    {
        QFETCH(double, x);
        QFETCH(double, phi);
        // The approximation is good to about 1.5e-7.
        QVERIFY2(std::fabs(normalCumulativeDistribution(x) - phi) < 3e-7,
                 qPrintable(QString::number(normalCumulativeDistribution(x), 'g', 10)));
        // The symmetry Phi(x) + Phi(-x) = 1 is checked much more tightly than the absolute error.
        // At 0 the first check already covers it, so that row is skipped.
        if (x != 0.0)
            QVERIFY(std::fabs(normalCumulativeDistribution(x) + normalCumulativeDistribution(-x) - 1.0) < 1e-12);
    }

    // An empty list has no mean, and a single value has no sample deviation, since that needs at
    // least two values.
    void meanAndDeviation()
    {
        QVERIFY(!meanOf({}));
        QVERIFY(!sampleStdDevOf({Micros(5)}));
        // Truncated to whole microseconds.
        QCOMPARE(meanOf({Micros(1), Micros(2)})->count(), 1);
        // 31 / 3 = 10.33 truncates to 10.
        QCOMPARE(meanOf({Micros(10), Micros(10), Micros(11)})->count(), 10);
        // 2, 4, 4, 4, 5, 5, 7, 9: mean 5, squares 32, 32 / 7 -> sqrt 2.138 -> 2.
        QCOMPARE(sampleStdDevOf({Micros(2), Micros(4), Micros(4), Micros(4), Micros(5), Micros(5), Micros(7), Micros(9)})
                     ->count(),
                 2);
        // Rounded to the nearest microsecond: 0, 5 -> mean 2, squares 4 + 9 = 13, sqrt 3.606 -> 4.
        QCOMPARE(sampleStdDevOf({Micros(0), Micros(5)})->count(), 4);
    }

    // Rows are generated by everyDays and evaluated sinceDays after the last check-off. At the due
    // time the expected 0.5 and 2/3 equal 1 - 1/count, the factor the gap test names as
    // confidence.
    void likelihoods_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<double>("intervalDays"); // between consecutive check-offs
        QTest::addColumn<double>("sinceDays");    // since the last one
        QTest::addColumn<double>("expected");
        QTest::addColumn<double>("tolerance");
        QTest::newRow("one check-off, just now") << 1 << 0.0 << 0.0 << 0.0000063 << 0.00000005;
        QTest::newRow("one check-off, 30 days on") << 1 << 0.0 << 30.0 << 0.1 << 1e-6;
        QTest::newRow("two, 7 days apart, due now") << 2 << 7.0 << 7.0 << 0.5 << 1e-6;
        QTest::newRow("three, 7 days apart, due now") << 3 << 7.0 << 7.0 << 2.0 / 3.0 << 1e-6;
        QTest::newRow("three, half way") << 3 << 7.0 << 3.5 << 0.0303 << 0.00005;
        QTest::newRow("three, a week overdue") << 3 << 7.0 << 14.0 << 0.411 << 0.0005;
        QTest::newRow("two-day rhythm, floor of one day") << 3 << 2.0 << 1.0 << 0.212 << 0.0005;
        // Overdue by two weeks: z = (7 - 21) / (8 * 1.75) = -1.
        QTest::newRow("overdue fades slowly") << 3 << 7.0 << 21.0 << 0.2115 << 0.0005;
    }
    void likelihoods()
    {
        QFETCH(int, count);
        QFETCH(double, intervalDays);
        QFETCH(double, sinceDays);
        QFETCH(double, expected);
        QFETCH(double, tolerance);
        const Instant last = kT0;
        // The history ends exactly at kT0, so now is kT0 plus sinceDays.
        const auto stats = computePurchaseStats(everyDays(count, intervalDays, last), last + daysUs(sinceDays));
        QVERIFY(stats);
        // The stats report every check-off passed in as count.
        QCOMPARE(stats->count, count);
        QVERIFY2(std::fabs(stats->likelihood - expected) <= tolerance,
                 qPrintable(QString::number(stats->likelihood, 'g', 8)));
    }

    // A count of zero or below gives 0 whatever the interval and spread.
    void likelihoodOfEdges()
    {
        QCOMPARE(likelihoodOf(0, Micros(1000), Micros(0), std::nullopt), 0.0);
        QCOMPARE(likelihoodOf(-3, std::nullopt, Micros(0), std::nullopt), 0.0);
        // A large spread widens the curve beyond the floor.
        const Micros week = daysUs(7);
        QVERIFY(likelihoodOf(3, week, daysUs(3.5), daysUs(3.5)) > likelihoodOf(3, week, daysUs(3.5), Micros(0)));
        // Never above 1, whatever the count.
        QVERIFY(likelihoodOf(1000, week, week, Micros(0)) <= 1.0);
    }

    void statsEdges()
    {
        // No check-offs give no stats.
        QVERIFY(!computePurchaseStats({}, kT0));
        // Unsorted input is sorted first; a last check-off in the future
        // counts as zero time since.
        const std::vector<Instant> shuffled{kT0, kT0 - daysUs(14), kT0 - daysUs(7)};
        const auto sorted = computePurchaseStats({kT0 - daysUs(14), kT0 - daysUs(7), kT0}, kT0);
        const auto fromShuffled = computePurchaseStats(shuffled, kT0);
        QCOMPARE(fromShuffled->likelihood, sorted->likelihood);
        // "Now" two days before the last check-off still matches the result at kT0, because the
        // time since is clamped to zero.
        const auto future = computePurchaseStats(shuffled, kT0 - daysUs(2));
        QCOMPARE(future->likelihood, sorted->likelihood);
        QCOMPARE(sortChecks(shuffled), (std::vector<Instant>{kT0 - daysUs(14), kT0 - daysUs(7), kT0}));

        // Only the last 10 intervals count: ten weekly ones after a year-long gap
        // look exactly like eleven weekly check-offs.
        std::vector<Instant> withGap = everyDays(11, 7.0, kT0);
        // Prepends a check-off a year before the weekly run: 12 times and 11 intervals, of which
        // only the latest 10 count.
        withGap.insert(withGap.begin(), withGap.front() - daysUs(365));
        const auto gap = computePurchaseStats(withGap, kT0 + daysUs(7));
        const auto regular = computePurchaseStats(everyDays(11, 7.0, kT0), kT0 + daysUs(7));
        QCOMPARE(gap->count, 12);
        // Same intervals, only the confidence differs (1 - 1/12 against 1 - 1/11).
        QVERIFY(std::fabs(gap->likelihood / (1.0 - 1.0 / 12) - regular->likelihood / (1.0 - 1.0 / 11)) < 1e-12);
    }

    // Seven items on lists A and B cover repeated names in different spellings, a missing time, an
    // unchecked item, an unknown section id and an item with no store.
    void derivesCheckOffs()
    {
        const Instant now = kT0;
        const std::vector<Section> sectionsA{Section("s1", "st1", "Fruit", 1, QString("A")),
                                             Section("s2", "st1", "Dairy", 1, QString("A"))};
        const std::vector<Section> sectionsB{Section("s1", "st9", "Other fruit", 1, QString("B"))};
        const std::vector<ListItem> items{
            item("1", "A", "Milk", true, now - daysUs(14), QString("st1"), QString("s2")),
            item("2", "A", "  milk ", true, now - daysUs(7), QString("st1"), QString("s2")),
            item("3", "B", "MILK", true, std::nullopt), // no time: checked off now
            item("4", "A", "Bread", false),             // unchecked: no check-off
            item("5", "B", "Apples", true, now - daysUs(1), QString("st9"), QString("s1")),
            item("6", "A", "Pears", true, now - daysUs(20), QString("st1"), QString("gone")),
            item("7", "A", "Tea", true, now - daysUs(3)),
        };
        // Counts calls to the section lookup, to bound how often it runs.
        int asked = 0;
        const CheckOffs c = deriveCheckOffs(
            items,
            [&](const QString& listId) {
                ++asked;
                return listId == "A" ? sectionsA : sectionsB;
            },
            now);

        // Keys in the order of their first check-off, oldest first.
        QStringList keys;
        for (const auto& [key, n] : c.counts)
            keys << key;
        // Pears (20 days ago) comes before milk (14), tea (3) and apples (1).
        QCOMPARE(keys, (QStringList{"pears", "milk", "tea", "apples"}));
        QCOMPARE(c.counts.value("milk"), 3);
        // value() on a missing key gives 0; the next line confirms that bread is absent rather
        // than stored as 0.
        QCOMPARE(c.counts.value("bread"), 0);
        QVERIFY(!c.counts.contains("bread"));
        QCOMPARE(c.times.value("milk"), (std::vector<Instant>{now - daysUs(14), now - daysUs(7), now}));

        // The place is that of the latest check-off: the item on list B, no store.
        QCOMPARE(*c.places.find("milk"), (CheckedPlace{"MILK", std::nullopt, std::nullopt}));
        // Section ids are looked up in the item's own list.
        QCOMPARE(*c.places.find("apples"), (CheckedPlace{"Apples", QString("st9"), QString("Other fruit")}));
        // A section id that no section has gives no section name.
        QCOMPARE(*c.places.find("pears"), (CheckedPlace{"Pears", QString("st1"), std::nullopt}));
        QCOMPARE(*c.places.find("tea"), (CheckedPlace{"Tea", std::nullopt, std::nullopt}));
        // Two lists are involved, so at most two lookups.
        QVERIFY(asked <= 2);

        // A check-off without a time was "now": zero time since, and the
        // interval to the previous one counts up to now.
        const auto milk = computePurchaseStats(c.times.value("milk"), now);
        // Milk's times (14 and 7 days ago, and now) must behave exactly like three weekly
        // check-offs ending now.
        QCOMPARE(milk->likelihood, computePurchaseStats(everyDays(3, 7.0, now), now)->likelihood);
    }

    // Twelve weekly Eggs check-offs: the count keeps all 12, but the times keep only the latest
    // 11, from 70 days ago to now, which gives the 10 intervals the stats use.
    void keepsTheLatestElevenTimes()
    {
        std::vector<ListItem> items;
        for (int i = 0; i < 12; ++i)
            items.push_back(item(QString::number(i), "A", "Eggs", true, kT0 - daysUs(7.0 * i)));
        const CheckOffs c = deriveCheckOffs(items, {}, kT0);
        QCOMPARE(c.counts.value("eggs"), 12);
        const auto times = c.times.value("eggs");
        QCOMPARE(times.size(), std::size_t(11));
        QCOMPARE(times.front(), kT0 - daysUs(70));
        QCOMPARE(times.back(), kT0);
        QCOMPARE(computePurchaseStats(times, kT0)->count, 11);
    }

    // Only unchecked items give empty counts, times and places, and nothing to rank.
    void emptyHistory()
    {
        const CheckOffs c = deriveCheckOffs({item("1", "A", "Milk", false)}, {}, kT0);
        QVERIFY(c.counts.empty());
        QVERIFY(c.times.empty());
        QVERIFY(c.places.empty());
        QVERIFY(rankLikelyItems(c.times, kT0, {}, 10).empty());
    }

    void derivesFromAnEnginesLists()
    {
        // The shape the engine's properties use: its lists, and the projected
        // items and sections of each.
        const std::vector<ShoppingList> lists{ShoppingList("A", "Home", "owner"), ShoppingList("B", "Work", "owner")};
        QHash<QString, std::vector<ListItem>> items;
        items["A"] = {item("1", "A", "Coffee", true, kT0 - daysUs(2), QString("st"), QString("s"))};
        items["B"] = {item("2", "B", "coffee", true, kT0 - daysUs(1)), item("3", "B", "Tea", false)};
        // Unknown list ids give an empty vector from QHash::value.
        const auto itemsFor = [&](const QString& id) { return items.value(id); };
        const auto sectionsFor = [](const QString& id) {
            return id == "A" ? QList<Section>{Section("s", "st", "Hot drinks")} : QList<Section>{};
        };
        QCOMPARE(checkOffCountsOf(lists, itemsFor, sectionsFor, kT0), (CheckOffCounts{{"coffee", 2}}));
        // The place follows the latest check-off, list B's "coffee", which has no store or
        // section, so A's "Hot drinks" is not used.
        QCOMPARE(checkedPlacesOf(lists, itemsFor, sectionsFor, kT0),
                 (CheckedPlaces{{"coffee", CheckedPlace{"coffee", std::nullopt, std::nullopt}}}));
        QCOMPARE(checkHistoryOf(lists, itemsFor, sectionsFor, kT0),
                 (CheckHistory{{"coffee", {kT0 - daysUs(2), kT0 - daysUs(1)}}}));
    }

    // Ranking is tested with ties, an excluded name and an empty history.
    void ranksLikelyItems()
    {
        const Instant now = kT0;
        CheckHistory history;
        history["due weekly"] = everyDays(3, 7.0, now - daysUs(7));  // 2/3
        history["due pair"] = everyDays(2, 7.0, now - daysUs(7));    // 0.5
        history["fresh"] = everyDays(3, 7.0, now);                    // just bought
        history["zeta"] = everyDays(1, 0, now - daysUs(30));           // 0.1, count 1
        history["alpha"] = everyDays(1, 0, now - daysUs(30));          // 0.1, count 1
        history["Beta"] = {now - daysUs(30)};                           // 0.1
        history["excluded"] = everyDays(5, 7.0, now - daysUs(7));
        // An empty time list yields no stats and is left out of the ranking.
        history["empty"] = {};

        const auto ranked = rankLikelyItems(history, now, {"excluded"}, 100);
        QStringList names;
        for (const LikelyItem& i : ranked)
            names << i.name;
        // Equal likelihoods: higher count first, then the lower-cased name.
        QCOMPARE(names, (QStringList{"due weekly", "due pair", "alpha", "Beta", "zeta", "fresh"}));
        QCOMPARE(ranked[0].stats.count, 3);

        // The limit caps the result size; a limit of 0 returns nothing.
        QCOMPARE(rankLikelyItems(history, now, {"excluded"}, 2).size(), std::size_t(2));
        QVERIFY(rankLikelyItems(history, now, {}, 0).empty());
        // Excluded names are compared lower-cased.
        const auto withoutBeta = rankLikelyItems(history, now, {"beta", "excluded"}, 100);
        // Excluding "beta" removes the history key "Beta".
        QVERIFY(std::none_of(withoutBeta.begin(), withoutBeta.end(), [](const LikelyItem& i) { return i.name == "Beta"; }));
    }

    void equalLikelihoodPrefersMoreCheckOffs()
    {
        // Years overdue, the curve is exactly 0 whatever the count, so the
        // count decides, then the name.
        CheckHistory history;
        history["a"] = everyDays(2, 7.0, kT0 - daysUs(1000));
        // c is 900 days overdue and b 1000, yet both score 0; with equal counts of 3, b comes
        // before c by name.
        history["c"] = everyDays(3, 7.0, kT0 - daysUs(900));
        history["b"] = everyDays(3, 7.0, kT0 - daysUs(1000));
        const auto ranked = rankLikelyItems(history, kT0, {}, 10);
        QCOMPARE(ranked.size(), std::size_t(3));
        for (const LikelyItem& i : ranked)
            QCOMPARE(i.stats.likelihood, 0.0);
        QCOMPARE(ranked[0].name, QString("b"));
        QCOMPARE(ranked[1].name, QString("c"));
        QCOMPARE(ranked[2].name, QString("a"));
    }

    // A round trip through JSON keeps non-ASCII text as UTF-8 and writes absent store and section
    // values as null.
    void checkedPlaceJson()
    {
        const CheckedPlace full{QString::fromUtf8("Crème fraîche"), QString("12"), QString("Dairy")};
        QCOMPARE(full.toJson().dump(), std::string(R"({"name":"Crème fraîche","storeId":"12","sectionName":"Dairy"})"));
        QCOMPARE(CheckedPlace::fromJson(full.toJson()), full);
        const CheckedPlace bare{"Tea", std::nullopt, std::nullopt};
        QCOMPARE(bare.toJson().dump(), std::string(R"({"name":"Tea","storeId":null,"sectionName":null})"));
        // Missing optional keys decode as absent values.
        QCOMPARE(CheckedPlace::fromJson(Json::parse(R"({"name":"Tea"})")), bare);
        // A missing name, or a name that is not a string, throws DecodeError.
        QVERIFY_THROWS_EXCEPTION(DecodeError, CheckedPlace::fromJson(Json::parse(R"({"storeId":"1"})")));
        QVERIFY_THROWS_EXCEPTION(DecodeError, CheckedPlace::fromJson(Json::parse(R"({"name":3})")));
    }
};

// Runs the slots with a non-GUI application object.
QTEST_GUILESS_MAIN(TestPurchaseLikelihood)
#include "tst_purchase_likelihood.moc"
