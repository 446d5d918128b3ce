#pragma once

#include "platform/providers.h"
#include "shared_core/theme_mode_store.h"

#include <QStackedWidget>
#include <QWidget>

namespace kg {

// The application's root: applies the chosen theme and shows the current
// page. Built inside a ProviderScope and reads everything from it.
class KestovaGrocerlyApp : public QWidget {
    Q_OBJECT
public:
    explicit KestovaGrocerlyApp(QWidget* parent);

    QWidget* currentPage() const { return pages_->currentWidget(); }
    // The theme that is in effect (system resolved to light or dark).
    bool darkThemeInEffect() const { return dark_; }

private:
    void applyTheme(ThemeMode mode);

    ProviderContainer* container_;
    QStackedWidget* pages_;
    ProviderSubscription themeSubscription_;
    bool dark_ = false;
};

} // namespace kg
