/*
 * Remembers each user's last location under the preference key "last_location.<userId>", with an
 * in-memory map as a fallback. isRestorable decides which locations are worth returning to.
 */
#include "shared_core/last_location.h"

#include "platform/preferences.h"

namespace kg {

bool isRestorable(const QString& location)
{
    static const QString lists = QStringLiteral("/lists/");
    // "/lists/42" passes, while "/lists/" alone fails because its length equals the prefix, and
    // "/lists" fails because it lacks the slash.
    return location == QLatin1String("/") || (location.startsWith(lists) && location.size() > lists.size());
}

std::shared_ptr<LastLocation> LastLocation::preferences(std::shared_ptr<Preferences> prefs)
{
    auto store = std::make_shared<LastLocation>();
    store->prefs_ = std::move(prefs);
    return store;
}

std::optional<QString> LastLocation::read(const QString& userId) const
{
    if (prefs_) {
        // A stored value takes precedence; the memory map answers only when there are no
        // preferences or no value under that key.
        if (auto stored = prefs_->getString(keyFor(userId)))
            return stored;
    }
    const auto it = memory_.constFind(userId);
    if (it == memory_.constEnd())
        return std::nullopt;
    return *it;
}

void LastLocation::write(const QString& userId, const QString& location)
{
    // The memory copy is written first, so a read in this run still finds the location.
    memory_.insert(userId, location);
    if (prefs_)
        prefs_->setString(keyFor(userId), location); // failures leave the memory copy in charge
}

const Provider<LastLocation> lastLocationProvider{QStringLiteral("lastLocationProvider"),
                                                 [](Ref&) { return std::make_shared<LastLocation>(); }};

} // namespace kg
