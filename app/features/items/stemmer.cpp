/*
 * Implements Porter's suffix stripper once as templates over the character type, then exposes
 * char-only wrappers for each test and step. A word of three or more characters runs through step
 * 1a, 1b, 1c, 2, 3, 4, 5a and 5b in that order, each step reading the previous result as a view
 * and returning a new string. The QString stemWord sends pure ASCII words through a Latin-1 byte
 * copy and any other word through its UTF-16 code units, where every character outside a, e, i, o,
 * u, y counts as a consonant. The name helpers feed the lower-cased words that forEachNameWord
 * yields into the stemmer, building word lists or a space-joined key of stems.
 */
#include "app/features/items/stemmer.h"

#include <array>

namespace kg {
namespace stemming {
namespace {

// The algorithm is written once over the character type: plain words (the
// only kind names produce) run on std::string, and a typed word that holds
// other characters runs on UTF-16 code units, so positions mean the same as
// in the QString it came from.
template <class Ch>
using View = std::basic_string_view<Ch>;
template <class Ch>
using Str = std::basic_string<Ch>;

// Step 2 rules, tried in this order by replaceBy, so "ational" must come before "tional":
// "relational" leaves stem "rel" (m=1) and becomes "relate", not "relation".
constexpr std::array<SuffixRule, 20> kTable2{{
    {"ational", "ate"}, {"tional", "tion"}, {"enci", "ence"}, {"anci", "ance"},
    {"izer", "ize"},    {"abli", "able"},   {"alli", "al"},   {"entli", "ent"},
    {"eli", "e"},       {"ousli", "ous"},   {"ization", "ize"}, {"ation", "ate"},
    {"ator", "ate"},    {"alism", "al"},    {"iveness", "ive"}, {"fulness", "ful"},
    {"ousness", "ous"}, {"aliti", "al"},    {"iviti", "ive"},   {"biliti", "ble"},
}};

// Step 3 rules under the same m>0 test: "hopeful" leaves stem "hope" (m=1) and becomes "hope".
constexpr std::array<SuffixRule, 7> kTable3{{
    {"icate", "ic"}, {"ative", ""}, {"alize", "al"}, {"iciti", "ic"},
    {"ical", "ic"},  {"ful", ""},   {"ness", ""},
}};

// Step 4 rules, deleted when the stem has m>1; longer suffixes come first ("ement", "ment",
// "ent"), so "adjustment" leaves "adjust" (m=2) rather than "adjustm".
constexpr std::array<SuffixRule, 19> kTable4{{
    {"al", ""},  {"ance", ""}, {"ence", ""}, {"er", ""},  {"ic", ""},  {"able", ""}, {"ible", ""},
    {"ant", ""}, {"ement", ""}, {"ment", ""}, {"ent", ""}, {"ion", ""}, {"ou", ""},  {"ism", ""},
    {"ate", ""}, {"iti", ""},  {"ous", ""},  {"ive", ""}, {"ize", ""},
}};

// Requires i < s.size(). In a run of y's the answer alternates: in "yyy" index 0 is a consonant, 1
// a vowel, 2 a consonant.
template <class Ch>
bool vowelAt(View<Ch> s, std::size_t i)
{
    switch (s[i]) {
    case 'a':
    case 'e':
    case 'i':
    case 'o':
    case 'u':
        return true;
    case 'y':
        // A y after a consonant sounds as a vowel; judged from its left
        // neighbour, which may itself be a y.
        return i > 0 && !vowelAt(s, i - 1);
    default:
        return false;
    }
}

template <class Ch>
int measureOf(View<Ch> s)
{
    // [C](VC)^m[V]: count every step from a vowel to a consonant. The vowel
    // flags are carried left to right, which is the y rule unrolled.
    int m = 0;
    bool previousVowel = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const Ch c = s[i];
        const bool vowel = c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u'
            || (c == 'y' && i > 0 && !previousVowel);
        // "trouble": o after r starts a vowel run, b ends it (m=1); e at the end starts a run that
        // never ends, so m stays 1.
        if (previousVowel && !vowel)
            ++m;
        previousVowel = vowel;
    }
    return m;
}

// Returns at the first plain vowel, so a y reached at i>0 has only consonants before it and is
// therefore a vowel.
template <class Ch>
bool hasVowelIn(View<Ch> s)
{
    for (std::size_t i = 0; i < s.size(); ++i) {
        const Ch c = s[i];
        if (c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u')
            return true;
        // The first y that follows a consonant is a vowel; a y at the start
        // or after a vowel is not (and the vowel before it already counted).
        if (c == 'y' && i > 0)
            return true;
    }
    return false;
}

// "hopp" qualifies; "fee" and "ll" after a vowel-y do not, since the last letter must itself be a
// consonant.
template <class Ch>
bool doubleConsonantAtEnd(View<Ch> s)
{
    const std::size_t n = s.size();
    return n >= 2 && s[n - 1] == s[n - 2] && !vowelAt(s, n - 1);
}

// "hop" qualifies, "how", "box" and "toy" do not; step 1b and step 5a use it to add back or keep a
// final e.
template <class Ch>
bool cvcAtEnd(View<Ch> s)
{
    const std::size_t n = s.size();
    if (n < 3)
        return false;
    if (vowelAt(s, n - 1) || !vowelAt(s, n - 2) || vowelAt(s, n - 3))
        return false;
    const Ch last = s[n - 1];
    return last != 'w' && last != 'x' && last != 'y';
}

// The suffix is plain ASCII widened one char at a time, so the same comparison serves char and
// char16_t words.
template <class Ch>
bool endsWith(View<Ch> s, std::string_view suffix)
{
    if (s.size() < suffix.size())
        return false;
    const std::size_t offset = s.size() - suffix.size();
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        if (s[offset + i] != static_cast<Ch>(suffix[i]))
            return false;
    }
    return true;
}

template <class Ch>
Str<Ch> withSuffix(View<Ch> stem, std::string_view tail)
{
    Str<Ch> out;
    out.reserve(stem.size() + tail.size());
    out.append(stem);
    for (const char c : tail)
        out.push_back(static_cast<Ch>(c));
    return out;
}

// Chopping as many characters as the word has, or more, yields an empty view rather than wrapping
// around: chopped("is", 3) is "".
template <class Ch>
View<Ch> chopped(View<Ch> s, std::size_t count)
{
    return s.substr(0, count >= s.size() ? 0 : s.size() - count);
}

template <class Ch, class Condition>
Str<Ch> replaceBy(View<Ch> s, std::span<const SuffixRule> table, Condition condition)
{
    // The first suffix that the word ends with decides; if its condition
    // fails, no shorter suffix is tried.
    if (s.empty())
        return Str<Ch>(s);
    const Ch last = s.back();
    for (const SuffixRule& rule : table) {
        // The last character is compared first as a cheap reject before the full suffix test.
        if (static_cast<Ch>(rule.suffix.back()) != last || !endsWith(s, rule.suffix))
            continue;
        const View<Ch> stem = chopped(s, rule.suffix.size());
        if (condition(stem, rule.suffix))
            return withSuffix(stem, rule.replacement);
        return Str<Ch>(s);
    }
    return Str<Ch>(s);
}

// "caresses" → "caress", "ponies" → "poni", "caress" unchanged, "cats" → "cat"; "sses" and "ies"
// both lose two characters.
template <class Ch>
Str<Ch> step1aOf(View<Ch> s)
{
    if (endsWith(s, "sses") || endsWith(s, "ies"))
        return Str<Ch>(chopped(s, 2));
    if (endsWith(s, "ss"))
        return Str<Ch>(s);
    if (endsWith(s, "s"))
        return Str<Ch>(chopped(s, 1));
    return Str<Ch>(s);
}

template <class Ch>
Str<Ch> step1bOf(View<Ch> s)
{
    // "agreed" → "agree" because "agr" has m=1; "feed" stays because "f" has m=0.
    if (endsWith(s, "eed")) {
        if (measureOf(chopped(s, 3)) >= 1)
            return Str<Ch>(chopped(s, 1));
        return Str<Ch>(s);
    }
    View<Ch> rest;
    // The remainder must hold a vowel: "plastered" → "plaster", while "bled" stays because "bl"
    // has none.
    if (endsWith(s, "ed") && hasVowelIn(chopped(s, 2)))
        rest = chopped(s, 2);
    else if (endsWith(s, "ing") && hasVowelIn(chopped(s, 3)))
        rest = chopped(s, 3);
    else
        return Str<Ch>(s);

    // "conflated" → "conflat" → "conflate": these endings get their e back.
    if (endsWith(rest, "at") || endsWith(rest, "bl") || endsWith(rest, "iz"))
        return withSuffix(rest, "e");
    // "hopping" → "hopp" → "hop", but "falling" keeps "fall" because l, s and z doubles stay.
    if (doubleConsonantAtEnd(rest)) {
        const Ch last = rest.back();
        if (last != 'l' && last != 's' && last != 'z')
            return Str<Ch>(chopped(rest, 1));
    }
    // "filing" → "fil" (m=1, c-v-c) → "file".
    if (measureOf(rest) == 1 && cvcAtEnd(rest))
        return withSuffix(rest, "e");
    return Str<Ch>(rest);
}

template <class Ch>
Str<Ch> step1cOf(View<Ch> s)
{
    // "happy" → "happi"; "sky" stays because "sk" holds no vowel.
    if (endsWith(s, "y") && hasVowelIn(chopped(s, 1)))
        return withSuffix(chopped(s, 1), "i");
    return Str<Ch>(s);
}

template <class Ch>
Str<Ch> step2Of(View<Ch> s)
{
    return replaceBy(s, kTable2, [](View<Ch> stem, std::string_view) { return measureOf(stem) > 0; });
}

template <class Ch>
Str<Ch> step3Of(View<Ch> s)
{
    return replaceBy(s, kTable3, [](View<Ch> stem, std::string_view) { return measureOf(stem) > 0; });
}

template <class Ch>
Str<Ch> step4Of(View<Ch> s)
{
    // "revival" drops "al" since "reviv" has m=2; "ion" also needs an s or t before it, so
    // "adoption" → "adopt".
    return replaceBy(s, kTable4, [](View<Ch> stem, std::string_view suffix) {
        if (measureOf(stem) <= 1)
            return false;
        if (suffix == "ion")
            return endsWith(stem, "s") || endsWith(stem, "t");
        return true;
    });
}

template <class Ch>
Str<Ch> step5aOf(View<Ch> s)
{
    if (!endsWith(s, "e"))
        return Str<Ch>(s);
    const View<Ch> stem = chopped(s, 1);
    const int m = measureOf(stem);
    // "probate" → "probat" (m=2) and "cease" → "ceas" (m=1, no c-v-c end), while "rate" stays
    // because "rat" has m=1 and ends c-v-c.
    if (m > 1 || (m == 1 && !cvcAtEnd(stem)))
        return Str<Ch>(stem);
    return Str<Ch>(s);
}

template <class Ch>
Str<Ch> step5bOf(View<Ch> s)
{
    // "controll" → "control"; "roll" stays because its measure is only 1.
    if (measureOf(s) > 1 && doubleConsonantAtEnd(s) && s.back() == 'l')
        return Str<Ch>(chopped(s, 1));
    return Str<Ch>(s);
}

template <class Ch>
Str<Ch> stem(View<Ch> word)
{
    // Words of one or two characters such as "is" come back unchanged.
    if (word.size() < 3)
        return Str<Ch>(word);
    Str<Ch> s = step1aOf(word);
    // Each step builds its result in full before it is assigned to s, so the view into s stays
    // valid for the whole call.
    s = step1bOf(View<Ch>(s));
    s = step1cOf(View<Ch>(s));
    s = step2Of(View<Ch>(s));
    s = step3Of(View<Ch>(s));
    s = step4Of(View<Ch>(s));
    s = step5aOf(View<Ch>(s));
    s = step5bOf(View<Ch>(s));
    return s;
}

} // namespace

// Char instantiations of the templates, so each test and step can be checked on plain strings.
bool isVowelAt(std::string_view s, std::size_t i) { return vowelAt(s, i); }
int measure(std::string_view s) { return measureOf(s); }
bool hasVowel(std::string_view s) { return hasVowelIn(s); }
bool endsDoubleConsonant(std::string_view s) { return doubleConsonantAtEnd(s); }
bool endsCvc(std::string_view s) { return cvcAtEnd(s); }
std::string chop(std::string_view s, std::size_t count) { return std::string(chopped(s, count)); }

// A plain function pointer serves as the template's condition argument.
std::string replaceSuffix(std::string_view s, std::span<const SuffixRule> table, SuffixCondition condition)
{
    return replaceBy(s, table, condition);
}

std::span<const SuffixRule> table2() { return kTable2; }
std::span<const SuffixRule> table3() { return kTable3; }
std::span<const SuffixRule> table4() { return kTable4; }

std::string step1a(std::string_view s) { return step1aOf(s); }
std::string step1b(std::string_view s) { return step1bOf(s); }
std::string step1c(std::string_view s) { return step1cOf(s); }
std::string step2(std::string_view s) { return step2Of(s); }
std::string step3(std::string_view s) { return step3Of(s); }
std::string step4(std::string_view s) { return step4Of(s); }
std::string step5a(std::string_view s) { return step5aOf(s); }
std::string step5b(std::string_view s) { return step5bOf(s); }

} // namespace stemming

std::string stemWord(std::string_view word)
{
    return stemming::stem(word);
}

QString stemWord(const QString& word)
{
    bool ascii = true;
    for (const QChar c : word) {
        // One code unit at 0x80 or above sends the whole word down the UTF-16 path.
        if (c.unicode() >= 0x80) {
            ascii = false;
            break;
        }
    }
    if (ascii) {
        // Every code unit is below 0x80 here, so the Latin-1 round trip keeps the word exactly.
        const QByteArray latin = word.toLatin1();
        return QString::fromLatin1(stemWord(std::string_view(latin.constData(), std::size_t(latin.size()))));
    }
    // Stems the code units in place, so offsets in the result match those of the QString.
    const std::u16string_view units(reinterpret_cast<const char16_t*>(word.utf16()), std::size_t(word.size()));
    const std::u16string out = stemming::stem(units);
    return QString(reinterpret_cast<const QChar*>(out.data()), qsizetype(out.size()));
}

std::vector<std::string> nameWordsAscii(QStringView name)
{
    std::vector<std::string> words;
    // forEachNameWord already yields lower-cased a-z and 0-9 pieces, so each is copied as is.
    forEachNameWord(name, [&words](std::string_view w) { words.emplace_back(w); });
    return words;
}

QStringList nameWords(const QString& name)
{
    QStringList words;
    forEachNameWord(QStringView(name), [&words](std::string_view w) {
        words.append(QString::fromLatin1(w.data(), qsizetype(w.size())));
    });
    return words;
}

// "Sliced Apples!" gives the words "sliced" and "apples" and the key "slice appl"; a name without
// words gives "".
QString stemKeyOf(const QString& name)
{
    std::string key;
    forEachNameWord(QStringView(name), [&key](std::string_view w) {
        // A space goes only between stems, never before the first.
        if (!key.empty())
            key.push_back(' ');
        key += stemWord(w);
    });
    return QString::fromLatin1(key.data(), qsizetype(key.size()));
}

} // namespace kg
