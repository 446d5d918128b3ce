/*
 * Lays out a 56 px bar as one horizontal row and paints it itself: a window-coloured fill with a
 * Midlight line along the bottom edge.
 */
#include "shared_core/app_bar.h"

#include <QPainter>

namespace kg {

AppBar::AppBar(QWidget* title, QWidget* parent) : QWidget(parent), layout_(new QHBoxLayout(this)), title_(title)
{
    setObjectName(QStringLiteral("app-bar"));
    setFixedHeight(56);
    layout_->setContentsMargins(16, 0, 8, 0);
    layout_->setSpacing(8);
    // Stretch 1 gives the title all the spare width, which keeps the actions at the right end.
    layout_->addWidget(title_, 1);
}

void AppBar::setLeading(QWidget* leading)
{
    // Index 0 puts the control before the title; a second call puts the new control before the
    // earlier one.
    layout_->insertWidget(0, leading);
}

void AppBar::addAction(QWidget* action)
{
    layout_->addWidget(action);
}

void AppBar::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), palette().color(QPalette::Window));
    painter.setPen(palette().color(QPalette::Midlight));
    painter.drawLine(rect().bottomLeft(), rect().bottomRight());
}

} // namespace kg
