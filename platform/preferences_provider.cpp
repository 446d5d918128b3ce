/*
 * Defines the preferences provider; its default factory throws std::logic_error, so every
 * container must override it.
 */
#include "platform/preferences_provider.h"

#include <stdexcept>

namespace kg {

const Provider<Preferences> preferencesProvider{QStringLiteral("preferencesProvider"), [](Ref&) -> std::shared_ptr<Preferences> {
    throw std::logic_error("The app must override preferencesProvider.");
}};

} // namespace kg
