/*
 * Checks the stemmer at several levels against fixed expectations: stemWord through its QString
 * and std::string_view overloads, each step function on its own, the measure and
 * letter-classification helpers, the suffix tables and replaceSuffix, a vocabulary fixture, and
 * the name-splitting functions nameWords, stemKeyOf and nameWordsAscii. Each data-driven slot
 * pairs a _data method that declares columns and adds rows with a test method that fetches them by
 * column name and type. The QFETCH names and types must therefore match the addColumn calls
 * exactly. Expectations for the full pipeline differ from those for single steps, because later
 * steps go on changing a word.
 */
#include "app/features/items/stemmer.h"
#include "support/test_support.h"

#include <QFile>
#include <QTest>

using namespace kg;
namespace st = kg::stemming;

namespace {
// Turns the result of a std::string overload into a QString so it can be compared with QString
// expectations. It reads data() and size(), so the view needs no terminating null.
QString q(std::string_view s) { return QString::fromLatin1(s.data(), qsizetype(s.size())); }
} // namespace

class TestStemmer : public QObject {
    Q_OBJECT
private slots:
    // Expectations here are after every step, so they can differ from the single-step rows below:
    // "agreed" becomes "agree" in step 1b, then step 5a drops the e because "agr" has measure 1
    // and does not end consonant-vowel-consonant, giving "agre".
    void stemsWords_data()
    {
        QTest::addColumn<QString>("word");
        QTest::addColumn<QString>("stem");
        const char* rows[][2] = {
            // Too short to stem, even when ending in s.
            {"is", "is"}, {"as", "as"}, {"2l", "2l"}, {"a", "a"},
            // Step 1a
            {"caresses", "caress"}, {"ponies", "poni"}, {"ties", "ti"}, {"cats", "cat"}, {"eggs", "egg"},
            {"cherries", "cherri"}, {"tomatoes", "tomato"}, {"bananas", "banana"}, {"apples", "appl"},
            // Step 1b
            {"feed", "feed"}, {"agreed", "agre"}, {"bled", "bled"}, {"sing", "sing"}, {"hopping", "hop"},
            {"falling", "fall"}, {"hissing", "hiss"}, {"fizzed", "fizz"}, {"filing", "file"}, {"sized", "size"},
            {"sliced", "slice"}, {"troubled", "troubl"},
            // Step 1c
            {"happy", "happi"}, {"sky", "sky"},
            // Steps 2 to 4
            {"relational", "relat"}, {"conditional", "condit"}, {"rational", "ration"},
            {"generalizations", "gener"}, {"oscillators", "oscil"}, {"adoption", "adopt"}, {"onion", "onion"},
            {"onions", "onion"},
            // Step 5
            {"controll", "control"}, {"roll", "roll"}, {"rate", "rate"}, {"cease", "ceas"},
            // Digits are consonants.
            {"100s", "100"},
            // The 1980 table: "abli" only, no "bli" and no "logi".
            {"possibly", "possibli"}, {"biology", "biologi"}, {"conformably", "conform"},
        };
        // The word doubles as the row tag, so each failure names the word that failed.
        for (const auto& r : rows)
            QTest::newRow(r[0]) << QString::fromLatin1(r[0]) << QString::fromLatin1(r[1]);
    }
    void stemsWords()
    {
        QFETCH(QString, word);
        QFETCH(QString, stem);
        // Both overloads must give the same stem, one from the QString and one from Latin-1 bytes.
        // Every word in the table is ASCII, so toLatin1 loses nothing.
        QCOMPARE(stemWord(word), stem);
        // Kept in a named local because the string_view built on the next line points into this
        // buffer and must not outlive it.
        const QByteArray latin = word.toLatin1();
        QCOMPARE(q(stemWord(std::string_view(latin.constData(), std::size_t(latin.size())))), stem);
    }

    // The examples that the 1980 paper gives for each step on its own.
    void stepsFollowThePaper_data()
    {
        QTest::addColumn<QString>("step");
        QTest::addColumn<QString>("in");
        QTest::addColumn<QString>("out");
        // Rows are {step, input, output}. "agreed" gives "agree" here while the full pipeline
        // gives "agre", and step 2 leaves "possibli" and "biologi" unchanged because its table has
        // only "abli".
        const char* rows[][3] = {
            {"1a", "caresses", "caress"}, {"1a", "ponies", "poni"}, {"1a", "ties", "ti"},
            {"1a", "caress", "caress"}, {"1a", "cats", "cat"},
            {"1b", "feed", "feed"}, {"1b", "agreed", "agree"}, {"1b", "plastered", "plaster"},
            {"1b", "bled", "bled"}, {"1b", "motoring", "motor"}, {"1b", "sing", "sing"},
            {"1b", "conflated", "conflate"}, {"1b", "troubled", "trouble"}, {"1b", "sized", "size"},
            {"1b", "hopping", "hop"}, {"1b", "tanned", "tan"}, {"1b", "falling", "fall"},
            {"1b", "hissing", "hiss"}, {"1b", "fizzed", "fizz"}, {"1b", "failing", "fail"},
            {"1b", "filing", "file"},
            {"1c", "happy", "happi"}, {"1c", "sky", "sky"},
            {"2", "relational", "relate"}, {"2", "conditional", "condition"}, {"2", "rational", "rational"},
            {"2", "valenci", "valence"}, {"2", "hesitanci", "hesitance"}, {"2", "digitizer", "digitize"},
            {"2", "conformabli", "conformable"}, {"2", "radicalli", "radical"}, {"2", "differentli", "different"},
            {"2", "vileli", "vile"}, {"2", "analogousli", "analogous"}, {"2", "vietnamization", "vietnamize"},
            {"2", "predication", "predicate"}, {"2", "operator", "operate"}, {"2", "feudalism", "feudal"},
            {"2", "decisiveness", "decisive"}, {"2", "hopefulness", "hopeful"}, {"2", "callousness", "callous"},
            {"2", "formaliti", "formal"}, {"2", "sensitiviti", "sensitive"}, {"2", "sensibiliti", "sensible"},
            {"2", "possibli", "possibli"}, {"2", "biologi", "biologi"},
            {"3", "triplicate", "triplic"}, {"3", "formative", "form"}, {"3", "formalize", "formal"},
            {"3", "electriciti", "electric"}, {"3", "electrical", "electric"}, {"3", "hopeful", "hope"},
            {"3", "goodness", "good"},
            {"4", "revival", "reviv"}, {"4", "allowance", "allow"}, {"4", "inference", "infer"},
            {"4", "airliner", "airlin"}, {"4", "gyroscopic", "gyroscop"}, {"4", "adjustable", "adjust"},
            {"4", "defensible", "defens"}, {"4", "irritant", "irrit"}, {"4", "replacement", "replac"},
            {"4", "adjustment", "adjust"}, {"4", "dependent", "depend"}, {"4", "adoption", "adopt"},
            {"4", "homologou", "homolog"}, {"4", "communism", "commun"}, {"4", "activate", "activ"},
            {"4", "angulariti", "angular"}, {"4", "homologous", "homolog"}, {"4", "effective", "effect"},
            {"4", "bowdlerize", "bowdler"}, {"4", "onion", "onion"}, {"4", "cement", "cement"},
            {"5a", "probate", "probat"}, {"5a", "rate", "rate"}, {"5a", "cease", "ceas"},
            {"5b", "controll", "control"}, {"5b", "roll", "roll"},
        };
        for (const auto& r : rows)
            QTest::addRow("%s %s", r[0], r[1]) << r[0] << r[1] << r[2];
    }
    void stepsFollowThePaper()
    {
        QFETCH(QString, step);
        QFETCH(QString, in);
        QFETCH(QString, out);
        const std::string w = in.toStdString();
        std::string got;
        // The chain tests only the listed names; any other step value, "5b" included, reaches
        // step5b through the final else.
        if (step == "1a")
            got = st::step1a(w);
        else if (step == "1b")
            got = st::step1b(w);
        else if (step == "1c")
            got = st::step1c(w);
        else if (step == "2")
            got = st::step2(w);
        else if (step == "3")
            got = st::step3(w);
        else if (step == "4")
            got = st::step4(w);
        else if (step == "5a")
            got = st::step5a(w);
        else
            got = st::step5b(w);
        QCOMPARE(q(got), out);
    }

    // The measure m counts the VC pairs in the form [C](VC)^m[V]. "trouble" splits as t r | o u |
    // b l | e, that is C V C V, so m = 1. "ivy" is V C V, because the y follows a consonant, so m
    // = 1. In "a1b2" the digits count as consonants, giving V C C C and m = 1.
    void measures_data()
    {
        QTest::addColumn<QString>("word");
        QTest::addColumn<int>("m");
        // None of these has a vowel followed by a consonant. "by" reads C V because its y follows
        // a consonant.
        for (const char* w : {"", "tr", "ee", "tree", "y", "by"})
            QTest::newRow(w) << QString::fromLatin1(w) << 0;
        for (const char* w : {"trouble", "oats", "trees", "ivy"})
            QTest::newRow(w) << QString::fromLatin1(w) << 1;
        for (const char* w : {"troubles", "private", "oaten", "orrery"})
            QTest::newRow(w) << QString::fromLatin1(w) << 2;
        QTest::newRow("syzygy") << "syzygy" << 2; // s y z y g y: C V C V C V
        QTest::newRow("digits") << "a1b2" << 1;
    }
    void measures()
    {
        QFETCH(QString, word);
        QFETCH(int, m);
        QCOMPARE(st::measure(word.toStdString()), m);
    }

    void classifiesLetters()
    {
        // In "toy" the y follows a vowel: a consonant. In "syzygy" every y
        // follows a consonant: a vowel. A leading y is a consonant.
        QVERIFY(!st::isVowelAt("toy", 2));
        QVERIFY(st::isVowelAt("toy", 1));
        for (std::size_t i : {1u, 3u, 5u})
            QVERIFY(st::isVowelAt("syzygy", i));
        for (std::size_t i : {0u, 2u, 4u})
            QVERIFY(!st::isVowelAt("syzygy", i));
        QVERIFY(!st::isVowelAt("yes", 0));
        // "ayy": the second y follows a consonant y.
        QVERIFY(!st::isVowelAt("ayy", 1));
        QVERIFY(st::isVowelAt("ayy", 2));
        // A digit is never a vowel, even right after a vowel.
        QVERIFY(!st::isVowelAt("a1", 1));

        QVERIFY(st::hasVowel("sky")); // y after a consonant
        // The leading y is a consonant and r and s are consonants, so the word has no vowel.
        QVERIFY(!st::hasVowel("yrs"));
        QVERIFY(!st::hasVowel("b2"));

        // Needs the last two letters to be equal consonants. "free" ends in two vowels, and "p" is
        // too short to have a pair.
        QVERIFY(st::endsDoubleConsonant("hopp"));
        QVERIFY(st::endsDoubleConsonant("fall"));
        QVERIFY(!st::endsDoubleConsonant("free"));
        QVERIFY(!st::endsDoubleConsonant("p"));

        QVERIFY(st::endsCvc("wil"));
        QVERIFY(st::endsCvc("hop"));
        // w, x and y may not close the consonant-vowel-consonant pattern, "at" has only two
        // letters, and "fail" ends vowel-vowel-consonant.
        QVERIFY(!st::endsCvc("snow"));
        QVERIFY(!st::endsCvc("box"));
        QVERIFY(!st::endsCvc("tray"));
        QVERIFY(!st::endsCvc("at"));
        QVERIFY(!st::endsCvc("fail"));

        QCOMPARE(q(st::chop("apples", 1)), QString("apple"));
        // Chopping more characters than the word holds gives an empty string rather than an error.
        QCOMPARE(q(st::chop("ab", 5)), QString());
    }

    void tablesAreThoseOf1980()
    {
        // The sizes are those of the step 2, 3 and 4 tables; a changed count means a suffix was
        // added or removed.
        QCOMPARE(st::table2().size(), std::size_t(20));
        QCOMPARE(st::table3().size(), std::size_t(7));
        QCOMPARE(st::table4().size(), std::size_t(19));
        // No suffix is followed by a longer one that ends with it, so the first
        // match is the longest.
        for (const auto table : {st::table2(), st::table3(), st::table4()}) {
            for (std::size_t i = 0; i < table.size(); ++i) {
                for (std::size_t j = i + 1; j < table.size(); ++j) {
                    const auto& a = table[i].suffix;
                    const auto& b = table[j].suffix;
                    QVERIFY2(!(b.size() > a.size() && b.ends_with(a)), std::string(a).c_str());
                }
            }
        }
    }

    void replaceSuffixStopsAtTheFirstMatch()
    {
        // "ement" matches before "ment"; its condition fails, so "ment" is not tried.
        const auto longStem = [](std::string_view stem, std::string_view) { return stem.size() > 3; };
        // The condition receives the stem left before the suffix and the suffix itself.
        // "agreement" matches "ement", its stem "agre" is longer than 3, so the suffix is replaced
        // and the result is "agre".
        QCOMPARE(q(st::replaceSuffix("agreement", st::table4(), longStem)), QString("agre"));
        QCOMPARE(q(st::replaceSuffix("cement", st::table4(), longStem)), QString("cement"));
        // When no suffix of the table ends the word, the word comes back unchanged.
        QCOMPARE(q(st::replaceSuffix("xyz", st::table4(), longStem)), QString("xyz"));
        // Here the condition accepts only "ational", so "relational" takes that row's replacement
        // and becomes "relate".
        QCOMPARE(q(st::replaceSuffix("relational", st::table2(), [](std::string_view, std::string_view s) {
                     return s == "ational";
                 })),
                 QString("relate"));
    }

    // A vocabulary of several thousand English words with the stems that the
    // 1980 rules give, covering every suffix of the tables.
    void agreesWithTheVocabulary()
    {
        // Each line of the fixture is word TAB stem. Blank lines and lines starting with # are
        // skipped.
        QFile file(test::fixturesDir() + "/items/porter_vocabulary.tsv");
        QVERIFY(file.open(QIODevice::ReadOnly));
        int checked = 0;
        QStringList wrong;
        while (!file.atEnd()) {
            const QString line = QString::fromUtf8(file.readLine()).trimmed();
            if (line.isEmpty() || line.startsWith('#'))
                continue;
            const QStringList parts = line.split('\t');
            QCOMPARE(parts.size(), 2);
            // Matching relies on this: a stem begins with its word's first letter.
            QCOMPARE(parts[1].front(), parts[0].front());
            // Mismatches are collected instead of failing on the first, so a single run reports
            // every word that disagrees.
            if (stemWord(parts[0]) != parts[1])
                wrong << parts[0] + " -> " + stemWord(parts[0]) + " (expected " + parts[1] + ")";
            ++checked;
        }
        // Only the first 20 mismatches go into the failure message, which keeps it short.
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong.mid(0, 20).join("; ")));
        // The lower bound makes sure that a missing or truncated fixture cannot pass by checking
        // too few lines.
        QVERIFY(checked > 3000);
    }

    void nonAsciiWordsStemByCodeUnit()
    {
        // Other characters are consonants; the suffix rules still apply.
        QCOMPARE(stemWord(QString::fromUtf8("cafés")), QString::fromUtf8("café"));
        QCOMPARE(stemWord(QString::fromUtf8("jalapeños")), QString::fromUtf8("jalapeño"));
        // Without a vowel before it, "ing" stays; after dropping it, a doubled
        // é counts as a double consonant, one UTF-16 unit each.
        QCOMPARE(stemWord(QString::fromUtf8("ééing")), QString::fromUtf8("ééing"));
        // In "aééing" the a supplies the vowel, so "ing" is dropped. The é pair left at the end
        // then counts as a double consonant and loses one é, giving "aé".
        QCOMPARE(stemWord(QString::fromUtf8("aééing")), QString::fromUtf8("aé"));
    }

    void splitsNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("words");
        QTest::addColumn<QString>("key");
        // Words are lower-cased and split at anything other than letters and digits, and repeats
        // are kept. The key joins the stems with single spaces, so "apples" becomes "appl".
        QTest::newRow("spaces and punctuation") << "Red  Apples!" << QStringList{"red", "apples"} << "red appl";
        QTest::newRow("no words") << "---" << QStringList{} << "";
        QTest::newRow("empty") << "" << QStringList{} << "";
        // è and î are not word characters here, so they split "Crème" into "cr" and "me".
        QTest::newRow("accents separate") << QString::fromUtf8("Crème fraîche") << QStringList{"cr", "me", "fra", "che"}
                                          << "cr me fra che";
        QTest::newRow("digits and repeats") << "2% Milk, 2 PINTS milk" << QStringList{"2", "milk", "2", "pints", "milk"}
                                            << "2 milk 2 pint milk";
        QTest::newRow("apostrophe") << "Children's paracetamol" << QStringList{"children", "s", "paracetamol"}
                                    << "children s paracetamol";
        // A 73-character word still stems: "ies" becomes "i". The expected key is therefore 70 x's
        // followed by "i".
        const QString longWord = QString(70, 'X') + "ies";
        QTest::newRow("long word") << longWord + ", Tea" << QStringList{longWord.toLower(), "tea"}
                                   << QString(70, 'x') + "i tea";
        // The Kelvin sign lower-cases to an ASCII k.
        QTest::newRow("lower-cased first") << QString::fromUtf8("\u212Aale") << QStringList{"kale"} << "kale";
    }
    // All three splitters must agree on the same name. nameWordsAscii returns std::string words,
    // which q converts for the comparison.
    void splitsNames()
    {
        QFETCH(QString, name);
        QFETCH(QStringList, words);
        QFETCH(QString, key);
        QCOMPARE(nameWords(name), words);
        QCOMPARE(stemKeyOf(name), key);
        QStringList ascii;
        for (const std::string& w : nameWordsAscii(name))
            ascii << q(w);
        QCOMPARE(ascii, words);
    }
};

// Generates a main that runs the slots without a GUI application. The .moc include is needed
// because the Q_OBJECT class is declared in this .cpp.
QTEST_GUILESS_MAIN(TestStemmer)
#include "tst_stemmer.moc"
