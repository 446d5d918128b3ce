#include "app/features/items/category_guess.h"
#include "support/test_support.h"

#include <QFile>
#include <QTest>

#include <cmath>

using namespace kg;

namespace {

Catalog catalogOf(std::initializer_list<std::pair<const char*, const char*>> entries)
{
    Catalog c;
    for (const auto& [name, category] : entries)
        c.emplace_back(QString::fromUtf8(name), QString::fromUtf8(category));
    return c;
}

Catalog fixture(const QString& name)
{
    QFile file(test::fixturesDir() + "/items/" + name);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s", qPrintable(name));
    return parseSuggestions(QString::fromUtf8(file.readAll()));
}

QString answer(const std::optional<QString>& guess) { return guess.value_or("<none>"); }

} // namespace

class TestCategoryGuess : public QObject {
    Q_OBJECT
private slots:
    void noneWithoutKnownWords_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("quantity only") << "2 lb";
        QTest::newRow("stop words only") << "the pack";
        QTest::newRow("numbers and units") << "12 x 500 ml";
        QTest::newRow("punctuation") << "--";
        QTest::newRow("unknown word") << "zorblax";
    }
    void noneWithoutKnownWords()
    {
        QFETCH(QString, name);
        const CategoryGuesser g(catalogOf({{"Milk", "Dairy"}, {"Pack of eggs", "Dairy"}, {"Lb cake", "Bakery"}}));
        // Even the user's own history does not help a name the catalog has
        // no word of.
        const CheckOffCounts counts{{"zorblax", 3}, {"2 lb", 1}};
        const CheckedPlaces places{{"zorblax", CheckedPlace{"Zorblax", std::nullopt, QString("Snacks")}}};
        QCOMPARE(answer(g.guess(name, counts, places, {"Snacks"})), QString("<none>"));
    }

    void emptyCatalogNeverGuesses()
    {
        const CategoryGuesser g;
        const CheckOffCounts counts{{"milk", 3}};
        const CheckedPlaces places{{"milk", CheckedPlace{"Milk", std::nullopt, QString("Dairy")}}};
        QCOMPARE(answer(g.guess("Milk", counts, places, {"Dairy"})), QString("<none>"));
    }

    void contentWordsDropUnitsAndNumbers()
    {
        const auto words = CategoryGuesser::contentWords(u"2 x 500g Pack of the BEST Coffee-Beans, 1kg");
        QCOMPARE(words, (std::vector<std::string>{"500g", "best", "coffee", "beans", "1kg"}));
    }

    void exactMatchesDecideAlone()
    {
        // The catalog's many banana bakes would vote for Bakery; the one entry
        // with exactly the typed stems decides.
        const Catalog catalog = catalogOf({{"Banana bread", "Bakery"},
                                           {"Banana cake", "Bakery"},
                                           {"Banana muffins", "Bakery"},
                                           {"Banana", "Produce"}});
        const CategoryGuesser g(catalog);
        QCOMPARE(answer(g.guess("Bananas", {}, {}, {})), QString("Produce"));
        QCOMPARE(answer(g.guess("banana bread", {}, {}, {})), QString("Bakery"));

        // The history's own section outweighs the catalog (2.0 against 1.0),
        // also when the list has the catalog's section (2.0 against 1.25).
        const CheckOffCounts counts{{"bananas", 2}};
        const CheckedPlaces places{{"bananas", CheckedPlace{"Bananas", std::nullopt, QString("Fruit")}}};
        QCOMPARE(answer(g.guess("banana", counts, places, {})), QString("Fruit"));
        QCOMPARE(answer(g.guess("banana", counts, places, {"PRODUCE"})), QString("Fruit"));
        // Without a section, the history takes the catalog's category of its name.
        const CheckOffCounts known{{"banana cake", 1}};
        QCOMPARE(answer(g.guess("Cake banana", known, {}, {})), QString("Bakery"));
    }

    void ignoresCatalogEntriesTheHistoryNames()
    {
        // "banana" is a history key, so the catalog's "Banana" adds nothing:
        // Produce scores 1.0 (from "Bananas") * 1.25 against Fruit's 2.0.
        const CategoryGuesser g(catalogOf({{"Banana", "Produce"}, {"Bananas", "Produce"}}));
        const CheckOffCounts counts{{"banana", 1}};
        const CheckedPlaces places{{"banana", CheckedPlace{"Banana", std::nullopt, QString("Fruit")}}};
        QCOMPARE(answer(g.guess("banana", counts, places, {"Produce"})), QString("Fruit"));
        // Only names checked off at least once are history.
        const CheckOffCounts never{{"banana", 0}};
        QCOMPARE(answer(g.guess("banana", never, places, {"Produce"})), QString("Produce"));
    }

    void exactTiesGoToTheLargerCategory_data()
    {
        QTest::addColumn<QStringList>("extra"); // more entries, name|category
        QTest::addColumn<QString>("expected");
        QTest::newRow("drinks has more entries") << QStringList{"Cola|Drinks"} << "Drinks";
        QTest::newRow("pharmacy has more entries") << QStringList{"Aspirin|Pharmacy", "Plasters|Pharmacy"} << "Pharmacy";
        QTest::newRow("equal: the first added") << QStringList{} << "Drinks";
    }
    void exactTiesGoToTheLargerCategory()
    {
        QFETCH(QStringList, extra);
        QFETCH(QString, expected);
        Catalog catalog = catalogOf({{"Tonic", "Drinks"}, {"Tonics", "Pharmacy"}});
        for (const QString& e : extra)
            catalog.emplace_back(e.section('|', 0, 0), e.section('|', 1));
        QCOMPARE(answer(CategoryGuesser(catalog).guess("tonic", {}, {}, {})), expected);
    }

    void votesNeedAMargin_data()
    {
        QTest::addColumn<QStringList>("sections");
        QTest::addColumn<QString>("expected");
        // Equal similarities: a tie is no answer.
        QTest::newRow("tie") << QStringList{} << "<none>";
        // A section on the list weighs 1.25: exactly the margin needed.
        QTest::newRow("produce on the list") << QStringList{"produce"} << "Produce";
        QTest::newRow("drinks on the list") << QStringList{"Drinks", "Other"} << "Drinks";
        QTest::newRow("both on the list") << QStringList{"Drinks", "Produce"} << "<none>";
    }
    void votesNeedAMargin()
    {
        QFETCH(QStringList, sections);
        QFETCH(QString, expected);
        const CategoryGuesser g(catalogOf({{"Red apple", "Produce"}, {"Red wine", "Drinks"}, {"Milk", "Dairy"}}));
        QCOMPARE(answer(g.guess("red", {}, {}, sections)), expected);
    }

    void aSingleVotedCategoryNeedsNoMargin()
    {
        // The wine has no category: it takes a voting place but gives no vote.
        const CategoryGuesser g(catalogOf({{"Red apple", "Produce"}, {"Red wine", ""}}));
        QCOMPARE(answer(g.guess("red", {}, {}, {})), QString("Produce"));
    }

    void historyVotesCountDouble()
    {
        // One history item against one catalog entry of the same similarity.
        const CategoryGuesser g(catalogOf({{"Red apple", "Produce"}, {"Red wine", "Drinks"}}));
        const CheckOffCounts counts{{"red onion", 1}};
        const CheckedPlaces places{{"red onion", CheckedPlace{"Red onion", std::nullopt, QString("Veg")}}};
        // The history document "red onion" holds an unknown stem, which still
        // counts in its length.
        QCOMPARE(answer(g.guess("red", counts, places, {})), QString("Veg"));
    }

    void similarityThreshold_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected");
        // One entry of n equally rare words: similarity 1.15 / sqrt(n).
        QTest::newRow("10 words: 0.364 votes") << "Zest alpha bravo charlie delta echo foxtrot golf hotel india"
                                               << "Tens";
        QTest::newRow("11 words: 0.347 does not") << "Zest alpha bravo charlie delta echo foxtrot golf hotel india kilo"
                                                  << "<none>";
    }
    void similarityThreshold()
    {
        QFETCH(QString, name);
        QFETCH(QString, expected);
        const CategoryGuesser g(Catalog{Suggestion(name, "Tens")});
        QCOMPARE(answer(g.guess("zest", {}, {}, {})), expected);
    }

    void similarityFormula()
    {
        const std::vector<double> idf{1.0, 3.0};
        // 1 / sqrt(1 * 4) = 0.5, times 1.15 for the head.
        QCOMPARE(CategoryGuesser::similarity({0, 1}, {0}, 0, 4.0, 1.0, idf), 0.575);
        QCOMPARE(CategoryGuesser::similarity({0}, {0, 1}, 1, 1.0, 4.0, idf), 0.5);
        QCOMPARE(CategoryGuesser::similarity({1}, {0}, 0, 3.0, 1.0, idf), 0.0);
        QCOMPARE(CategoryGuesser::similarity({0}, {0}, 0, 1.0, 1.0, idf), 1.0); // capped
        QCOMPARE(CategoryGuesser::similarity({0}, {0}, 0, 0.0, 1.0, idf), 0.0);
        QCOMPARE(CategoryGuesser::idfOf(10, 0), std::log(11.0));
        QCOMPARE(CategoryGuesser::idfOf(10, 4), std::log(3.0));
        const CategoryGuesser g(catalogOf({{"Milk", "Dairy"}, {"Oat milk", "Dairy"}, {"Tea", "Drinks"}}));
        QCOMPARE(g.idfFor("milk"), std::log(3.0 / 3.0 + 1.0));
        QCOMPARE(g.idfFor("oat"), std::log(3.0 / 2.0 + 1.0));
        QCOMPARE(g.idfFor("unknown"), std::log(4.0));
    }

    void onlyTheTenMostSimilarVote()
    {
        // 14 two-word Drinks entries are less similar to "kiwi" than the 10
        // one-word Fruit entries; all 24 pass the threshold, but only the
        // first ten vote. Counted together, Drinks (14 * 0.39) would come
        // within the margin of Fruit (10 * 0.52) and there would be no answer.
        const CategoryGuesser g(fixture("guess_ten_voters.tsv"));
        QCOMPARE(answer(g.guess("kiwi", {}, {}, {})), QString("Fruit"));
    }

    void stemsTiedToOneCategory()
    {
        const CategoryGuesser g(fixture("guess_stem_signal.tsv"));
        // Three categorised entries hold "juic", all Drinks; the uncategorised
        // one is not counted.
        QCOMPARE(g.stemCategory("juic"), (std::optional<std::pair<QString, double>>{{"drinks", 1.0}}));
        QVERIFY(!g.stemCategory("appl"));
        // No entry is similar enough to vote (0.31), so the stem alone answers.
        QCOMPARE(answer(g.guess("juice", {}, {}, {})), QString("Drinks"));
        QCOMPARE(answer(g.guess("Juice, fresh pressed", {}, {}, {})), QString("Drinks"));

        // With two categorised entries the stem says nothing.
        Catalog two = fixture("guess_stem_signal.tsv");
        two.pop_back();
        QCOMPARE(answer(CategoryGuesser(two).guess("juice", {}, {}, {})), QString("<none>"));

        // The share must be at least 0.6: 3 of 5 is, 3 of 6 is not.
        Catalog shares = catalogOf({{"Jam a", "Pantry"}, {"Jam b", "pantry"}, {"Jam c", "PANTRY"}, {"Jam d", "Bakery"},
                                    {"Jam e", "Snacks"}});
        QCOMPARE(CategoryGuesser(shares).stemCategory("jam"), (std::optional<std::pair<QString, double>>{{"pantry", 0.6}}));
        shares.emplace_back("Jam f", "Snacks");
        QVERIFY(!CategoryGuesser(shares).stemCategory("jam"));
        QCOMPARE(CategoryGuesser(shares).categoryCount("Pantry"), 3);
    }

    void categoriesCompareLowerCased()
    {
        // Votes go to one category whatever its case, spelled as the most
        // similar candidate spells it.
        const CategoryGuesser lowerFirst(
            catalogOf({{"Whole milk carton", "dairy"}, {"Skim milk", "Dairy"}, {"Oat milk", "DAIRY"}}));
        QCOMPARE(answer(lowerFirst.guess("goat milk", {}, {}, {})), QString("Dairy"));
        const CategoryGuesser upperFirst(
            catalogOf({{"Whole milk", "dairy"}, {"Skim milk carton", "Dairy"}, {"Oat milk carton", "DAIRY"}}));
        QCOMPARE(answer(upperFirst.guess("goat milk", {}, {}, {})), QString("dairy"));

        // Exact scores are spelled as the history gave them, before the catalog.
        const CategoryGuesser g(catalogOf({{"Banana", "Fruit"}}));
        const CheckOffCounts counts{{"bananas", 1}};
        const CheckedPlaces places{{"bananas", CheckedPlace{"Bananas", std::nullopt, QString("fruit")}}};
        QCOMPARE(answer(g.guess("banana", counts, places, {})), QString("fruit"));
    }

    void providersShareOneCatalog()
    {
        ProviderContainer container;
        const auto catalog = container.read(suggestionsProvider);
        QVERIFY(catalog->size() >= 1500);
        QCOMPARE(container.read(suggestionsProvider), catalog); // parsed once
        const auto guesser = container.read(categoryGuesserProvider);
        QCOMPARE(guesser->catalog().size(), catalog->size());
        QCOMPARE(answer(guesser->guess("Organic bananas", {}, {}, {})), QString("Produce"));

        // A new catalog value rebuilds the guesser.
        int loads = 0;
        ProviderContainer small({suggestionsProvider.overrideWith([&loads](Ref&) {
            ++loads;
            return std::make_shared<Catalog>(loads == 1 ? catalogOf({{"Banana", "Fruit"}}) : Catalog{});
        })});
        QCOMPARE(answer(small.read(categoryGuesserProvider)->guess("bananas", {}, {}, {})), QString("Fruit"));
        small.invalidate(suggestionsProvider);
        QCOMPARE(loads, 2);
        QVERIFY(small.read(categoryGuesserProvider)->catalog().empty());
        QCOMPARE(answer(small.read(categoryGuesserProvider)->guess("bananas", {}, {}, {})), QString("<none>"));
    }

    // Names that are not in the shipped catalog, as a shopper would type them.
    void guessesUnseenNamesFromTheShippedCatalog_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected");
        const char* rows[][2] = {
            {"Blood orange juice", "Beverages"},
            {"Organic bananas", "Produce"},
            {"Smoked turkey breast", "Meat & Seafood"},
            {"Vanilla oat milk", "Dairy"},
            {"Frozen cherries", "Frozen"},
            {"Sourdough rolls", "Bakery"},
            {"Lavender shampoo", "Personal Care"},
            {"Lemon dish soap", "Household"},
            {"Chicken flavoured dog treats", "Pet Supplies"},
            {"Sea salt crisps", "Snacks"},
            {"Garlic and herb cream cheese", "Dairy"},
            {"Wholemeal pitta", "Bakery"},
            {"Smoked paprika crisps", "Snacks"},
            {"Spinach and ricotta ravioli", "Deli"},
            {"Tinned chickpeas", "Pantry"},
            {"Vitamin E", "Pharmacy"},
            {"Baby bath wash", "Baby"},
        };
        for (const auto& r : rows)
            QTest::newRow(r[0]) << QString(r[0]) << QString(r[1]);
    }
    void guessesUnseenNamesFromTheShippedCatalog()
    {
        static const CategoryGuesser g(loadBundledCatalog());
        QFETCH(QString, name);
        QFETCH(QString, expected);
        QCOMPARE(answer(g.guess(name, {}, {}, {})), expected);
    }
};

QTEST_GUILESS_MAIN(TestCategoryGuess)
#include "tst_category_guess.moc"
