/*
 * Keeps the chosen theme mode either in memory or in preferences under key(), and turns modes into
 * their stored names and back. The controller reads the store once at construction, then saves
 * each new choice and emits changed. The default store provider is memory-only, and the controller
 * provider builds on it through ref.watch.
 */
#include "shared_core/theme_mode_store.h"

#include "platform/preferences.h"

namespace kg {

QString themeModeName(ThemeMode mode)
{
    switch (mode) {
    case ThemeMode::light:
        return QStringLiteral("light");
    case ThemeMode::dark:
        return QStringLiteral("dark");
    case ThemeMode::system:
        break;
    }
    // Both system and any value outside the three named cases end here as "system".
    return QStringLiteral("system");
}

std::shared_ptr<ThemeModeStore> ThemeModeStore::preferences(std::shared_ptr<Preferences> prefs)
{
    auto store = std::make_shared<ThemeModeStore>();
    store->prefs_ = std::move(prefs);
    return store;
}

ThemeMode ThemeModeStore::read() const
{
    // When preferences are set and the key holds text, that text decides, and an unknown name such
    // as "purple" reads as system, not as memory_. Only a missing key falls back to memory_.
    if (prefs_) {
        if (const auto text = prefs_->getString(key())) {
            for (ThemeMode mode : {ThemeMode::system, ThemeMode::light, ThemeMode::dark}) {
                if (themeModeName(mode) == *text)
                    return mode;
            }
            return ThemeMode::system;
        }
    }
    return memory_;
}

void ThemeModeStore::write(ThemeMode mode)
{
    // memory_ is set before the save, so a store without preferences, or one whose key later goes
    // missing, still answers with the last write.
    memory_ = mode;
    if (prefs_)
        prefs_->setString(key(), themeModeName(mode)); // a failed save still applies for this run
}

ThemeModeController::ThemeModeController(std::shared_ptr<ThemeModeStore> store)
    : store_(std::move(store)), mode_(store_->read())
{
}

void ThemeModeController::choose(ThemeMode mode)
{
    mode_ = mode;
    store_->write(mode);
    emit changed();
}

const Provider<ThemeModeStore> themeModeStoreProvider{QStringLiteral("themeModeStoreProvider"),
                                                     [](Ref&) { return std::make_shared<ThemeModeStore>(); }};

const Provider<ThemeModeController> themeModeProvider{QStringLiteral("themeModeProvider"), [](Ref& ref) {
    return std::make_shared<ThemeModeController>(ref.watch(themeModeStoreProvider));
}};

} // namespace kg
