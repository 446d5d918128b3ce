#pragma once

#include "platform/providers.h"

#include <QVBoxLayout>
#include <QWidget>

#include <memory>

namespace kg {

// Holds the application's container of providers for the widgets below it.
// Widgets find it through their parents, so screens need no container passed
// in by hand.
class ProviderScope : public QWidget {
    Q_OBJECT
public:
    explicit ProviderScope(std::shared_ptr<ProviderContainer> container, QWidget* parent = nullptr);
    ~ProviderScope() override;

    ProviderContainer& container() const { return *container_; }
    // Puts the one child (the root) into the scope.
    void setChild(QWidget* child);

    // The container of the nearest scope above `widget`, or null.
    static ProviderContainer* containerOf(const QWidget* widget);

private:
    std::shared_ptr<ProviderContainer> container_;
    QVBoxLayout* layout_;
};

} // namespace kg
