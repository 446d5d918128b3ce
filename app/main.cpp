#include "app/main.h"

#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

namespace kg {

bool appMain(QWidget* window, const QStringList& args)
{
    Q_UNUSED(args);
    auto* layout = new QVBoxLayout(window);
    layout->addWidget(new QLabel(QStringLiteral("Kestova Grocerly"), window));
    QTimer::singleShot(0, window, [window] { window->show(); });
    return true;
}

} // namespace kg
