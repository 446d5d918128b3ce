/*
 * Builds a static loading screen: an app bar holding the title, then a busy indicator centred
 * horizontally between two equal stretches, which places it midway down the remaining height.
 */
#include "app/splash.h"

#include "shared_core/app_bar.h"
#include "shared_core/app_title.h"
#include "shared_core/busy_indicator.h"

#include <QVBoxLayout>

namespace kg {

Splash::Splash(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("splash"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(new AppBar(new AppTitle()));
    layout->addStretch(1);
    auto* indicator = new BusyIndicator();
    indicator->setObjectName(QStringLiteral("splash-progress"));
    layout->addWidget(indicator, 0, Qt::AlignHCenter);
    layout->addStretch(1);
}

} // namespace kg
