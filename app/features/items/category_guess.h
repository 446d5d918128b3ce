#pragma once

// Guesses the section (category) of an item name that neither the catalog nor
// the history names exactly: exact stem matches first, then a vote of the
// most similar history items and catalog entries (idf-weighted), and stems
// that belong overwhelmingly to one category. Answers nothing when unsure.

#include "app/features/items/purchase_likelihood.h"
#include "app/features/items/suggestions.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kg {

class CategoryGuesser;

// Built from the catalog of suggestionsProvider, and rebuilt when it changes.
extern const Provider<CategoryGuesser> categoryGuesserProvider;

class CategoryGuesser {
public:
    // Every statistic is computed here, once.
    explicit CategoryGuesser(Catalog catalog = {});

    std::optional<QString> guess(const QString& name, const CheckOffCounts& counts, const CheckedPlaces& places,
                                 const QStringList& sectionNames) const;

    const Catalog& catalog() const { return catalog_; }

    // The name's words, lower-cased, without stop words ("2 lb", "the",
    // "pack", ...) and without pieces made only of digits.
    static std::vector<std::string> contentWords(QStringView name);

    // ln(n / (df + 1) + 1)
    static double idfOf(std::size_t n, std::size_t df);

    // The idf of a stem, or that of a stem no entry holds.
    double idfFor(const std::string& stem) const;

    // Cosine between two stem sets with every stem weighted by the square root
    // of its idf, 15% more when the document holds the head stem, at most 1.
    static double similarity(const std::vector<int>& doc, const std::vector<int>& query, int head, double docSum,
                             double querySum, const std::vector<double>& idf);

    // Inspection, for tests.
    std::optional<std::pair<QString, double>> stemCategory(const std::string& stem) const;
    int categoryCount(const QString& category) const { return categoryCounts_.value(category.toLower()); }

private:
    struct StemCategory {
        QString category; // lower-cased
        double share = 0.0;
    };

    int stemId(const std::string& stem) const;

    Catalog catalog_;
    std::unordered_map<std::string, int> stemIds_;
    std::vector<std::vector<int>> catalogStems_; // stem ids per entry, each once
    std::vector<std::vector<int>> postings_;     // entry positions per stem id, ascending
    std::vector<double> idf_;                    // per stem id
    double unknownIdf_ = 0.0;
    std::vector<double> catalogSums_;
    QHash<QString, QString> categoryByName_;
    QHash<QString, QString> categoryNames_;
    QHash<QString, int> categoryCounts_;
    std::vector<std::optional<StemCategory>> stemCategories_; // per stem id
};

} // namespace kg
