#pragma once

#include "accounts/user.h"
#include "platform/providers.h"

#include <memory>
#include <optional>

namespace kg {

class Preferences;

// The last signed-in user, kept under "signed_in_user" so that a start
// without the network can still sign the user in.
class UserCache {
public:
    UserCache() = default; // memory only
    static std::shared_ptr<UserCache> preferences(std::shared_ptr<Preferences> prefs);

    std::optional<User> read() const;
    void write(const User& user);
    void clear();

    static QString key() { return QStringLiteral("signed_in_user"); }

private:
    std::shared_ptr<Preferences> prefs_;
    std::optional<User> memory_;
};

extern const Provider<UserCache> userCacheProvider;

} // namespace kg
