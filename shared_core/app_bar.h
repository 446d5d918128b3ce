#pragma once

#include <QHBoxLayout>
#include <QWidget>

namespace kg {

// The bar at the top of every screen: an optional leading control, the
// title, then the actions at the end.
class AppBar : public QWidget {
    Q_OBJECT
public:
    explicit AppBar(QWidget* title, QWidget* parent = nullptr);
    void setLeading(QWidget* leading);
    void addAction(QWidget* action);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QHBoxLayout* layout_;
    QWidget* title_;
};

} // namespace kg
