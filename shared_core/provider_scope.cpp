/*
 * Wraps a provider container in a margin-free widget so that any widget placed below it can reach
 * the container through containerOf, which walks up the parent chain. The destructor deletes the
 * direct children before it disposes the container.
 */
#include "shared_core/provider_scope.h"

namespace kg {

ProviderScope::ProviderScope(std::shared_ptr<ProviderContainer> container, QWidget* parent)
    : QWidget(parent), container_(std::move(container)), layout_(new QVBoxLayout(this))
{
    setObjectName(QStringLiteral("provider-scope"));
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
}

ProviderScope::~ProviderScope()
{
    // Screens below may still hold subscriptions: remove them before the
    // values they watch go away.
    qDeleteAll(findChildren<QWidget*>(Qt::FindDirectChildrenOnly));
    container_->dispose();
}

void ProviderScope::setChild(QWidget* child)
{
    child->setParent(this);
    layout_->addWidget(child);
}

ProviderContainer* ProviderScope::containerOf(const QWidget* widget)
{
    // The walk starts at the widget itself, so passing a scope returns that scope's own container.
    // When scopes nest, the nearest one wins.
    for (const QWidget* w = widget; w; w = w->parentWidget()) {
        if (const auto* scope = qobject_cast<const ProviderScope*>(w))
            return scope->container_.get();
    }
    return nullptr;
}

} // namespace kg
