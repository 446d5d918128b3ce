/*
 * Keeps the set of collapsed group keys. CollapsedGroupsStore reads from preferences when it has
 * them and otherwise from memory. CollapsedGroups holds a copy of the set: toggle flips one key,
 * writes the whole set back and emits changed. The default store provider gives a store that keeps
 * the set in memory only.
 */
#include "shared_core/collapsed_groups.h"

#include "platform/preferences.h"

namespace kg {

std::shared_ptr<CollapsedGroupsStore> CollapsedGroupsStore::preferences(std::shared_ptr<Preferences> prefs)
{
    auto store = std::make_shared<CollapsedGroupsStore>();
    store->prefs_ = std::move(prefs);
    return store;
}

QSet<QString> CollapsedGroupsStore::read() const
{
    if (prefs_) {
        // A stored list takes precedence; without one, the memory copy answers, which holds what
        // this store last wrote.
        if (const auto keys = prefs_->getStringList(key()))
            return QSet<QString>(keys->cbegin(), keys->cend());
    }
    return memory_;
}

void CollapsedGroupsStore::write(const QSet<QString>& keys)
{
    memory_ = keys;
    if (prefs_) {
        QStringList list(keys.cbegin(), keys.cend());
        list.sort(); // order carries no meaning; sorted keeps the stored value stable
        prefs_->setStringList(key(), list);
    }
}

CollapsedGroups::CollapsedGroups(std::shared_ptr<CollapsedGroupsStore> store)
    : store_(std::move(store)), value_(store_->read())
{
}

void CollapsedGroups::toggle(const QString& key)
{
    QSet<QString> next = value_;
    // remove returns false when the key is absent, and the key is then added: toggling "a" on {}
    // gives {"a"}, and toggling it again gives {}.
    if (!next.remove(key))
        next.insert(key);
    value_ = std::move(next);
    store_->write(value_);
    // This is emitted after the store is written, so a listener that reads the store sees the new
    // set.
    emit changed();
}

const Provider<CollapsedGroupsStore> collapsedGroupsStoreProvider{QStringLiteral("collapsedGroupsStoreProvider"),
                                                                 [](Ref&) { return std::make_shared<CollapsedGroupsStore>(); }};

const Provider<CollapsedGroups> collapsedGroupsProvider{QStringLiteral("collapsedGroupsProvider"), [](Ref& ref) {
    return std::make_shared<CollapsedGroups>(ref.watch(collapsedGroupsStoreProvider));
}};

} // namespace kg
