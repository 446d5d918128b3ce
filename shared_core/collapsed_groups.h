#pragma once

#include "platform/providers.h"

#include <QObject>
#include <QSet>
#include <QString>

#include <memory>

namespace kg {

class Preferences;

// The device's set of collapsed group keys, kept under "collapsed_groups".
class CollapsedGroupsStore {
public:
    CollapsedGroupsStore() = default; // memory only
    static std::shared_ptr<CollapsedGroupsStore> preferences(std::shared_ptr<Preferences> prefs);

    QSet<QString> read() const;
    void write(const QSet<QString>& keys);

    static QString key() { return QStringLiteral("collapsed_groups"); }

private:
    std::shared_ptr<Preferences> prefs_;
    QSet<QString> memory_;
};

// The collapsed set as a notifier; built from the store on first read.
class CollapsedGroups : public QObject {
    Q_OBJECT
public:
    explicit CollapsedGroups(std::shared_ptr<CollapsedGroupsStore> store);
    const QSet<QString>& value() const { return value_; }
    bool contains(const QString& key) const { return value_.contains(key); }
    void toggle(const QString& key);

signals:
    void changed();

private:
    std::shared_ptr<CollapsedGroupsStore> store_;
    QSet<QString> value_;
};

extern const Provider<CollapsedGroupsStore> collapsedGroupsStoreProvider;
extern const Provider<CollapsedGroups> collapsedGroupsProvider;

} // namespace kg
