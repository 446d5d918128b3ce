#pragma once

#include <QPixmap>
#include <QWidget>

#include <optional>

namespace kg {

// The title of every app bar: the 28 px logo, a gap of 8, then one line of
// text cut with an ellipsis: "Kestova" in bold with " · subtitle", or the
// subtitle alone in bold.
class AppTitle : public QWidget {
    Q_OBJECT
public:
    explicit AppTitle(std::optional<QString> subtitle = std::nullopt, bool subtitleOnly = false,
                      QWidget* parent = nullptr);

    const std::optional<QString>& subtitle() const { return subtitle_; }
    bool subtitleOnly() const { return subtitleOnly_; }
    // The text as shown, runs joined, before any eliding.
    QString plainText() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::optional<QString> subtitle_;
    bool subtitleOnly_;
    QPixmap logo_;
};

// The logo from the asset bundle, at a logical size.
QPixmap appLogo(int logicalSize, qreal devicePixelRatio = 1.0);

} // namespace kg
