/*
 * Paints the logo and one line of title text itself. plainText gives the joined text for the
 * accessible name and the size hints. paintEvent draws the bold run first. When that run does not
 * fit, it is elided and the normal run is dropped; otherwise the normal run fills the rest of the
 * width, elided if needed. The subtitle is fixed at construction, since no setter exists.
 */
#include "shared_core/app_title.h"

#include <QFontMetrics>
#include <QIcon>
#include <QPainter>

namespace kg {

namespace {
constexpr int logoSize = 28;
constexpr int gap = 8;
} // namespace

QPixmap appLogo(int logicalSize, qreal devicePixelRatio)
{
    QPixmap source(QStringLiteral(":/assets/images/logo.png"));
    // A missing resource gives a null pixmap, and paintEvent then skips the logo.
    if (source.isNull())
        return {};
    // For example, 28 logical px at a ratio of 1.5 scale to 42 physical px; setting the ratio
    // makes the pixmap still draw at 28 logical px, but sharper.
    const int physical = qRound(logicalSize * devicePixelRatio);
    QPixmap scaled = source.scaled(physical, physical, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    scaled.setDevicePixelRatio(devicePixelRatio);
    return scaled;
}

AppTitle::AppTitle(std::optional<QString> subtitle, bool subtitleOnly, QWidget* parent)
    : QWidget(parent), subtitle_(std::move(subtitle)), subtitleOnly_(subtitleOnly),
      logo_(appLogo(logoSize, devicePixelRatioF()))
{
    setObjectName(QStringLiteral("app-title"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAccessibleName(plainText());
}

QString AppTitle::plainText() const
{
    // When only the subtitle is shown and there is none, the text is empty.
    if (subtitleOnly_)
        return subtitle_.value_or(QString());
    if (subtitle_)
        return QStringLiteral("Kestova · ") + *subtitle_;
    return QStringLiteral("Kestova");
}

QSize AppTitle::sizeHint() const
{
    QFont bold = font();
    bold.setWeight(QFont::Bold);
    // The whole text is measured in bold, although the subtitle is drawn in normal weight, so the
    // hint is never too narrow; the extra 4 px are slack.
    const int width = logoSize + gap + QFontMetrics(bold).horizontalAdvance(plainText()) + 4;
    return {width, std::max(logoSize, QFontMetrics(bold).height())};
}

QSize AppTitle::minimumSizeHint() const
{
    // The logo, the gap and two ellipsis widths, which lets a layout squeeze the text down to
    // almost nothing.
    return {logoSize + gap + QFontMetrics(font()).horizontalAdvance(QStringLiteral("…")) * 2, logoSize};
}

void AppTitle::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // Centres the logo vertically; a height of 40 gives a top of 6.
    const int top = (height() - logoSize) / 2;
    if (!logo_.isNull())
        painter.drawPixmap(QRect(0, top, logoSize, logoSize), logo_);

    QFont bold = font();
    bold.setWeight(QFont::Bold);
    const QFont normal = font();
    int x = logoSize + gap;
    const int available = width() - x;
    const QString boldText = subtitleOnly_ ? subtitle_.value_or(QString()) : QStringLiteral("Kestova");
    const QString normalText = (!subtitleOnly_ && subtitle_) ? QStringLiteral(" · ") + *subtitle_ : QString();

    painter.setPen(palette().color(QPalette::WindowText));
    const QRect line(x, 0, available, height());
    const QFontMetrics boldMetrics(bold);
    const int boldWidth = boldMetrics.horizontalAdvance(boldText);
    painter.setFont(bold);
    // For example, with 100 px available and a bold width of 120, only the elided bold run is
    // drawn.
    if (boldWidth >= available) {
        painter.drawText(line, Qt::AlignVCenter | Qt::AlignLeft, boldMetrics.elidedText(boldText, Qt::ElideRight, available));
        return;
    }
    painter.drawText(line, Qt::AlignVCenter | Qt::AlignLeft, boldText);
    if (normalText.isEmpty())
        return;
    painter.setFont(normal);
    const QFontMetrics normalMetrics(normal);
    // This is positive here, because the bold run was narrower than the available width.
    const int rest = available - boldWidth;
    painter.drawText(QRect(x + boldWidth, 0, rest, height()), Qt::AlignVCenter | Qt::AlignLeft,
                     normalMetrics.elidedText(normalText, Qt::ElideRight, rest));
}

} // namespace kg
