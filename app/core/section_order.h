#pragma once

#include "platform/providers.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <map>
#include <memory>
#include <optional>

namespace kg {

class Preferences;

// Scope → ordered ids: a list's stores, a store's sections, a section's items.
using SavedOrder = std::map<QString, QStringList>;

// The device's saved order, kept as one JSON object under "section_order".
class SectionOrderStore {
public:
    SectionOrderStore() = default; // memory only
    static std::shared_ptr<SectionOrderStore> preferences(std::shared_ptr<Preferences> prefs);

    SavedOrder read() const;
    void write(const SavedOrder& order);

    // The stored text as a map; none unless it is an object whose every member
    // is an array of strings.
    static std::optional<SavedOrder> decode(const QString& text);
    static QString encode(const SavedOrder& order);
    static QString key() { return QStringLiteral("section_order"); }

private:
    std::shared_ptr<Preferences> prefs_;
    SavedOrder memory_;
};

// The saved order as a notifier; built from the store on first read.
class SectionOrder : public QObject {
    Q_OBJECT
public:
    explicit SectionOrder(std::shared_ptr<SectionOrderStore> store);
    const SavedOrder& value() const { return value_; }

    // Moves `movedId` before or after `targetId` within the ids currently
    // shown for `scope`, and saves the whole scope. Nothing happens when the
    // target is not among them.
    void move(const QString& scope, const QStringList& currentIds, const QString& movedId, const QString& targetId,
              bool before);

signals:
    void changed();

private:
    std::shared_ptr<SectionOrderStore> store_;
    SavedOrder value_;
};

extern const Provider<SectionOrderStore> sectionOrderStoreProvider;
extern const Provider<SectionOrder> sectionOrderProvider;

} // namespace kg
