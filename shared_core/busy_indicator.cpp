/*
 * Animates a 270° arc. A 16 ms timer moves it on by 6° each tick, so a full turn takes 60 ticks,
 * about one second, and the timer runs only while the widget is shown.
 */
#include "shared_core/busy_indicator.h"

#include <QPainter>
#include <QPainterPath>

namespace kg {

BusyIndicator::BusyIndicator(QWidget* parent) : QWidget(parent)
{
    setFixedSize(40, 40);
    timer_.setInterval(16);
    connect(&timer_, &QTimer::timeout, this, [this] {
        // The modulo keeps the angle in 0..354, so it never grows.
        angle_ = (angle_ + 6) % 360;
        update();
    });
}

void BusyIndicator::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(palette().color(QPalette::Highlight), 4, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(pen);
    // The 4 px inset keeps the 4 px round-capped pen inside the 40 px square.
    const QRectF box = QRectF(rect()).adjusted(4, 4, -4, -4);
    // Qt angles are in 1/16 degree, counter-clockwise; turn clockwise.
    painter.drawArc(box, -angle_ * 16, 270 * 16);
}

void BusyIndicator::showEvent(QShowEvent*)
{
    timer_.start();
}

void BusyIndicator::hideEvent(QHideEvent*)
{
    // Stopping the timer here means a hidden indicator causes no repaints.
    timer_.stop();
}

} // namespace kg
