#pragma once

// The catalog of known item names and the ranking that turns the add field's
// text into suggestions, from the user's check-off history and the catalog.

#include "app/features/items/purchase_likelihood.h"
#include "platform/clock.h"
#include "platform/providers.h"

#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

namespace kg {

// One entry of the catalog or of the history. Immutable; the match keys are
// derived once, from the name.
class Suggestion {
public:
    Suggestion(QString name, QString category, std::optional<QString> storeId = std::nullopt, bool guessed = false);

    const QString& name() const { return name_; }
    // The section the new item goes into; may be empty.
    const QString& category() const { return category_; }
    // Only for a history suggestion whose latest check-off was in a store.
    const std::optional<QString>& storeId() const { return storeId_; }
    // Set by the list screen on the row it appends with a guessed category.
    bool guessed() const { return guessed_; }

    const QString& lowerName() const { return lowerName_; } // lower-cased, not trimmed
    const QStringList& stems() const { return stems_; }     // stemmed words, in order
    const QString& stemKey() const { return stemKey_; }     // stems joined by " "

private:
    QString name_;
    QString category_;
    std::optional<QString> storeId_;
    bool guessed_;
    QString lowerName_;
    QStringList stems_;
    QString stemKey_;
};

using Catalog = std::vector<Suggestion>;

// The catalog file: a header line, then "name<TAB>category" per line. Never
// fails; lines without a name are skipped.
Catalog parseSuggestions(const QString& text);

// The catalog shipped with the application; empty when the asset is missing.
Catalog loadBundledCatalog();

// The shipped catalog, read from the asset bundle and parsed once, at first
// read, then kept for the run. The asset is compiled into the program, so it is
// read at once; a missing asset gives an empty catalog.
extern const Provider<Catalog> suggestionsProvider;

// Suggestions for non-blank typed text, at most `limit`. `excludedNames` are
// lower-cased names never to suggest (the list's unchecked items).
std::vector<Suggestion> buildSuggestions(const Catalog& catalog, const CheckOffCounts& counts, const QString& text,
                                         const QSet<QString>& excludedNames, int limit, const CheckedPlaces& places);

// Suggestions for a blank add field: the history names likely needed now.
std::vector<Suggestion> likelySuggestions(const Catalog& catalog, const CheckHistory& history, Instant now,
                                          const QSet<QString>& excludedNames, int limit, const CheckedPlaces& places);

// The index of the entry the text names exactly (same lower-cased name, else
// same stem key), or -1.
int exactMatchIndex(const std::vector<Suggestion>& list, const QString& text);

namespace matching {

// The steps of the ranking, exposed so they can be checked one by one.

struct QueryWord {
    QString stem;
    QString word;
    friend bool operator==(const QueryWord&, const QueryWord&) = default;
};

// A half-open range [first, end) of word positions in a name.
struct Place {
    int first = 0;
    int end = 0;
    friend bool operator==(const Place&, const Place&) = default;
};

// A run of a-z/0-9 in a lower-cased name, with its code-unit offsets.
struct Token {
    int start = 0;
    int end = 0;
};

struct Match {
    Suggestion suggestion;
    bool full = false; // every query word is a whole (stemmed) word of the name
    int count = 0;     // check-offs, 0 for catalog entries
};

// Whitespace-separated, lower-cased; punctuation stays inside a word.
std::vector<QueryWord> queryWords(const QString& text);
std::vector<Token> wordsOf(const QString& lowerName);

bool isInName(const Suggestion& s, const QueryWord& q);
bool isFullWordMatch(const Suggestion& s, const QueryWord& q);
bool isFullMatch(const Suggestion& s, const std::vector<QueryWord>& query);
bool containsEveryWord(const Suggestion& s, const std::vector<QueryWord>& query);
std::vector<Place> placesOf(const Suggestion& s, const std::vector<Token>& tokens, const QueryWord& q);
bool canTakeSeparately(const std::vector<std::vector<Place>>& placesPerWord, std::vector<Place>& taken);
bool canTakeSeparately(const std::vector<std::vector<Place>>& placesPerWord);

// Negative when a comes first, positive when b does, 0 when equal.
int compareMatches(const Suggestion& a, bool fullA, int countA, const Suggestion& b, bool fullB, int countB);

std::vector<Match> rankedMatches(const Catalog& catalog, const std::vector<QueryWord>& query,
                                 const QSet<QString>& excludedNames);

std::vector<Suggestion> exactFirst(const std::vector<Suggestion>& list, const QString& text);

} // namespace matching
} // namespace kg
