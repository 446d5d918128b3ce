#pragma once

#include "platform/providers.h"

#include <QObject>
#include <QString>

#include <memory>

namespace kg {

class Preferences;

enum class ThemeMode { system, light, dark };

QString themeModeName(ThemeMode mode);

// The chosen colour theme, kept under "theme_mode".
class ThemeModeStore {
public:
    ThemeModeStore() = default; // memory only, "system"
    static std::shared_ptr<ThemeModeStore> preferences(std::shared_ptr<Preferences> prefs);

    ThemeMode read() const;
    void write(ThemeMode mode);

    static QString key() { return QStringLiteral("theme_mode"); }

private:
    std::shared_ptr<Preferences> prefs_;
    ThemeMode memory_ = ThemeMode::system;
};

// The current theme mode; readers are told when the user chooses another.
class ThemeModeController : public QObject {
    Q_OBJECT
public:
    explicit ThemeModeController(std::shared_ptr<ThemeModeStore> store);
    ThemeMode mode() const { return mode_; }
    void choose(ThemeMode mode);

signals:
    void changed();

private:
    std::shared_ptr<ThemeModeStore> store_;
    ThemeMode mode_;
};

extern const Provider<ThemeModeStore> themeModeStoreProvider;
extern const Provider<ThemeModeController> themeModeProvider;

} // namespace kg
