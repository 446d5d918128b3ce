#pragma once

// Porter's 1980 suffix-stripping algorithm, used so that "apples" finds
// "Apple" and "sliced" finds "Slice". Pure functions, no state.

#include <QString>
#include <QStringList>
#include <QStringView>

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kg {

// The stem of one word. The word is taken as given: no lower-casing and no
// filtering (callers pass the output of nameWords or a lower-cased query word).
QString stemWord(const QString& word);
std::string stemWord(std::string_view word);

// The words of a name: lower-cased, split at every run of characters outside
// a-z and 0-9, empty pieces dropped; order and repeats kept.
QStringList nameWords(const QString& name);
// The same words as plain ASCII strings (cheaper; used on hot paths).
std::vector<std::string> nameWordsAscii(QStringView name);

// The stems of the name's words, joined with one space; "" without words.
QString stemKeyOf(const QString& name);

// Calls sink(std::string_view word) for each word of the name, as nameWords
// splits it, without building a list.
template <class Sink>
void forEachNameWord(QStringView name, Sink&& sink);

// Note for callers that filter before stemming: a stem always begins with the
// first letter of its word (every rule keeps at least one letter of the word,
// or replaces the whole word by text that starts with the same letter).

namespace stemming {

// The steps and tests of the algorithm, exposed so they can be checked one by
// one. All work on lower-case words; every other character is a consonant.
bool isVowelAt(std::string_view s, std::size_t i);
int measure(std::string_view s);
bool hasVowel(std::string_view s);
bool endsDoubleConsonant(std::string_view s);
bool endsCvc(std::string_view s);
std::string chop(std::string_view s, std::size_t count);

struct SuffixRule {
    std::string_view suffix;
    std::string_view replacement;
};
using SuffixCondition = bool (*)(std::string_view stem, std::string_view suffix);

std::string replaceSuffix(std::string_view s, std::span<const SuffixRule> table, SuffixCondition condition);

std::span<const SuffixRule> table2();
std::span<const SuffixRule> table3();
std::span<const SuffixRule> table4();

std::string step1a(std::string_view s);
std::string step1b(std::string_view s);
std::string step1c(std::string_view s);
std::string step2(std::string_view s);
std::string step3(std::string_view s);
std::string step4(std::string_view s);
std::string step5a(std::string_view s);
std::string step5b(std::string_view s);

} // namespace stemming

template <class Sink>
void forEachNameWord(QStringView name, Sink&& sink)
{
    // Lower-case first (letters beyond ASCII may lower-case into it), then cut
    // at everything outside a-z and 0-9.
    QString lowered;
    QStringView text = name;
    for (const QChar c : name) {
        if (c.unicode() >= 0x80) {
            lowered = name.toString().toLower();
            text = lowered;
            break;
        }
    }
    char buffer[64];
    std::string longWord;
    std::size_t length = 0;
    const auto flush = [&] {
        if (length == 0)
            return;
        if (length <= sizeof buffer)
            sink(std::string_view(buffer, length));
        else
            sink(std::string_view(longWord));
        length = 0;
        longWord.clear();
    };
    for (const QChar qc : text) {
        char16_t c = qc.unicode();
        if (c >= 'A' && c <= 'Z')
            c = char16_t(c - 'A' + 'a');
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            if (length < sizeof buffer) {
                buffer[length] = char(c);
            } else {
                if (length == sizeof buffer)
                    longWord.assign(buffer, length);
                longWord.push_back(char(c));
            }
            ++length;
        } else {
            flush();
        }
    }
    flush();
}

} // namespace kg
