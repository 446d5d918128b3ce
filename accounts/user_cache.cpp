/*
 * Keeps the signed-in user in memory and, when built with preferences, also stores it there as
 * JSON text. Reads prefer the stored text and fall back to the memory copy.
 */
#include "accounts/user_cache.h"

#include "platform/preferences.h"

namespace kg {

std::shared_ptr<UserCache> UserCache::preferences(std::shared_ptr<Preferences> prefs)
{
    auto cache = std::make_shared<UserCache>();
    cache->prefs_ = std::move(prefs);
    return cache;
}

std::optional<User> UserCache::read() const
{
    if (prefs_) {
        if (const auto text = prefs_->getString(key())) {
            try {
                return User::fromJson(nlohmann::ordered_json::parse(text->toStdString()));
            } catch (const std::exception&) {
                // A damaged entry is as good as none; the memory copy serves.
            }
        }
    }
    return memory_;
}

void UserCache::write(const User& user)
{
    // The memory copy is updated even when preferences exist, so read still answers if the stored
    // entry later fails to parse.
    memory_ = user;
    if (prefs_)
        prefs_->setString(key(), QString::fromStdString(user.toJson().dump()));
}

void UserCache::clear()
{
    memory_.reset();
    if (prefs_)
        prefs_->remove(key());
}

const Provider<UserCache> userCacheProvider{QStringLiteral("userCacheProvider"),
                                           [](Ref&) { return std::make_shared<UserCache>(); }};

} // namespace kg
