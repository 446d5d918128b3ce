/*
 * Builds the root widget from the ProviderContainer of its nearest ProviderScope and shows the
 * splash page in a stack. It re-applies the application style and palette whenever the theme mode
 * controller changes.
 */
#include "app/app.h"

#include "app/splash.h"
#include "shared_core/app_theme.h"
#include "shared_core/provider_scope.h"

#include <QApplication>
#include <QStyle>
#include <QStyleFactory>
#include <QVBoxLayout>

#include <stdexcept>

namespace kg {

namespace {

// Whether the desktop asks for dark colours: the platform's own palette
// before ours replaced it.
bool systemPrefersDark()
{
    // Evaluated on the first call only; later calls return that result even after the style or
    // palette has changed.
    static const bool dark = [] {
        const QPalette platform = QApplication::style() ? QApplication::style()->standardPalette() : QPalette();
        return platform.color(QPalette::Window).lightness() < 128;
    }();
    return dark;
}

} // namespace

KestovaGrocerlyApp::KestovaGrocerlyApp(QWidget* parent)
    : QWidget(parent), container_(ProviderScope::containerOf(parent)), pages_(new QStackedWidget(this))
{
    if (!container_)
        throw std::logic_error("KestovaGrocerlyApp needs a ProviderScope above it");
    setObjectName(QStringLiteral("kestova-grocerly-app"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(pages_);

    themeSubscription_ = container_->listen(
        themeModeProvider, [this](auto, std::shared_ptr<ThemeModeController> next) { applyTheme(next->mode()); },
        true);

    pages_->addWidget(new Splash());
}

void KestovaGrocerlyApp::applyTheme(ThemeMode mode)
{
    // Dark mode, or system mode on a dark desktop, gives the dark palette; every other case gives
    // light.
    dark_ = mode == ThemeMode::dark || (mode == ThemeMode::system && systemPrefersDark());
    // Without a QApplication instance, only dark_ is updated.
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) {
        // The style is replaced only when it is not already Fusion, so later theme changes swap
        // just the palette.
        if (QApplication::style()->name().compare(QLatin1String("fusion"), Qt::CaseInsensitive) != 0) {
            if (auto* fusion = QStyleFactory::create(QStringLiteral("Fusion")))
                app->setStyle(fusion);
        }
        app->setPalette(buildAppTheme(dark_ ? Brightness::dark : Brightness::light));
    }
}

} // namespace kg
