/*
 * Implements the provider container: ContainerState keeps one Element per provider, created lazily
 * on first read with the container's override factory if there is one. Building goes through
 * rebuild, which gives each generation a fresh RefState, runs the factory, and records the
 * dependency edges that watch() adds in both directions. invalidate() and notifier signals mark
 * elements dirty, and settle() rebuilds them shallowest first, then delivers merged notifications
 * to listeners. Ref, ProviderSubscription and ProviderContainer are thin front ends holding weak
 * or shared pointers to the state. dispose() runs hooks newest build first, then releases every
 * value.
 */
#include "platform/providers.h"

#include <QDebug>
#include <QStringList>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <unordered_map>

namespace kg {
namespace detail {

struct Element;

// One generation of a value: what its factory saw and registered.
struct RefState {
    // Weak, so a Ref kept in a callback cannot keep the container alive; once the state is gone,
    // Ref read and watch throw.
    std::weak_ptr<ContainerState> container;
    Element* element = nullptr;
    bool building = true;
    // Cleared when this generation is disposed; from then on onDispose runs hooks at once instead
    // of storing them.
    bool mounted = true;
    std::vector<std::function<void()>> hooks;
};

struct Listener {
    quint64 id;
    ErasedListener callback;
};

// Per-provider bookkeeping that outlives generations: each rebuild replaces value, error, ref and
// dependencies, but watchers and listeners stay.
struct Element {
    const ProviderBase* provider = nullptr;
    ErasedFactory factory;
    ErasedValue value;
    std::exception_ptr error;
    // True after the first build, even one that threw; only after that does a rebuild compare
    // values and notify.
    bool created = false;
    bool alive = false; // created and not disposed
    bool building = false;
    // Mirrors membership in dirty_, so markDirty queues each element once.
    bool dirty = false;
    // One more than the deepest dependency, 0 with none; e.g. a watching b watching c gives c 0, b
    // 1, a 2.
    int depth = 0;
    // Sequence number of the latest build; dispose goes from highest to lowest, and settle uses it
    // to break depth ties.
    quint64 order = 0;
    std::shared_ptr<RefState> ref;
    std::vector<Element*> dependencies;
    std::vector<Element*> watchers;
    QMetaObject::Connection notifierConnection;
    std::vector<Listener> listeners;
};

struct Notification {
    Element* element;
    ErasedValue previous;
    ErasedValue next;
};

class ContainerState : public std::enable_shared_from_this<ContainerState> {
public:
    explicit ContainerState(std::vector<ProviderOverride> overrides)
    {
        for (auto& o : overrides)
            overrides_[o.provider_] = std::move(o.factory_);
    }

    ~ContainerState() { dispose(); }

    ErasedValue read(const ProviderBase& provider)
    {
        // After dispose no element is created, and only a value still alive, such as one not yet
        // reached by the running dispose, can be returned.
        Element* el = elementFor(provider, /*create=*/!disposed_);
        if (disposed_) {
            if (el && el->alive && !el->error)
                return el->value;
            throw std::logic_error(("ProviderContainer used after dispose (reading " + provider.name() + ")")
                                       .toStdString());
        }
        if (el->building)
            throw std::logic_error(cycleMessage(el).toStdString());
        // A dirty element read before settle reaches it is rebuilt here and taken off the queue,
        // so the round does not build it twice.
        if (!el->created || el->dirty) {
            dirty_.erase(std::remove(dirty_.begin(), dirty_.end(), el), dirty_.end());
            rebuild(el);
        }
        // A failed build rethrows on every read until something it watches changes or it is
        // invalidated.
        if (el->error)
            std::rethrow_exception(el->error);
        return el->value;
    }

    ErasedValue watch(RefState& ref, const ProviderBase& provider)
    {
        Element* self = ref.element;
        if (!ref.building)
            throw std::logic_error(("Ref::watch(" + provider.name() + ") called after " + self->provider->name()
                                    + " was built; use read() outside the factory")
                                       .toStdString());
        if (disposed_)
            throw std::logic_error(("ProviderContainer used after dispose (watching " + provider.name() + ")")
                                       .toStdString());
        Element* target = elementFor(provider, true);
        if (target->building)
            throw std::logic_error(cycleMessage(target).toStdString());
        // A watched value that (transitively) watches the watcher would make
        // every change recompute the two in turn forever.
        std::vector<Element*> path;
        // Example: b was built watching a; if a is later rebuilt and watches b, path becomes b, a
        // and the message reads a -> b -> a.
        if (dependsOn(target, self, path)) {
            QStringList names{self->provider->name()};
            for (auto* e : path)
                names << e->provider->name();
            throw std::logic_error(("Provider dependency cycle: " + names.join(" -> ")).toStdString());
        }
        // Watching the same provider twice in one build records a single edge.
        if (std::find(self->dependencies.begin(), self->dependencies.end(), target) == self->dependencies.end()) {
            self->dependencies.push_back(target);
            target->watchers.push_back(self);
        }
        // The edge exists before this read, so a target whose build throws still triggers the
        // watcher's rebuild once the target changes.
        return read(provider);
    }

    void invalidate(const ProviderBase& provider)
    {
        if (disposed_)
            return;
        Element* el = elementFor(provider, false);
        // A value never built has nothing to recompute; one being built is left to finish.
        if (!el || !el->created || el->building)
            return;
        // Only this element is marked; its watchers follow only if the rebuild yields a different
        // value.
        markDirty(el);
        settle();
    }

    bool exists(const ProviderBase& provider) const
    {
        auto it = elements_.find(&provider);
        return it != elements_.end() && it->second->alive;
    }

    quint64 addListener(const ProviderBase& provider, ErasedListener listener)
    {
        Element* el = elementFor(provider, true);
        const quint64 id = nextListenerId_++;
        el->listeners.push_back({id, std::move(listener)});
        listenerOwners_[id] = el;
        return id;
    }

    void removeListener(quint64 id)
    {
        auto it = listenerOwners_.find(id);
        if (it == listenerOwners_.end())
            return;
        auto& ls = it->second->listeners;
        ls.erase(std::remove_if(ls.begin(), ls.end(), [id](const Listener& l) { return l.id == id; }), ls.end());
        listenerOwners_.erase(it);
    }

    bool hasListener(quint64 id) const { return listenerOwners_.count(id) != 0; }

    void dispose()
    {
        if (disposed_)
            return;
        // Set first, so reads inside hooks cannot create or rebuild values, and invalidate and
        // settle stop.
        disposed_ = true;
        dirty_.clear();
        // Queued listener calls are dropped; listeners are not told about disposal.
        pending_.clear();
        std::vector<Element*> alive;
        for (auto& [_, el] : elements_)
            if (el->alive)
                alive.push_back(el.get());
        // Newest build first: a watched value finishes building inside its watcher's factory and
        // gets the lower order, so it is disposed after the watcher.
        std::sort(alive.begin(), alive.end(), [](Element* a, Element* b) { return a->order > b->order; });
        for (auto* el : alive) {
            disposeGeneration(el);
            // Cleared right after this element's hooks, so later hooks can still read values built
            // earlier, but reading one already disposed throws.
            el->alive = false;
        }
        // Values are released only after every hook ran, so a hook may still
        // use the values it captured or reads.
        for (auto* el : alive) {
            el->value.reset();
            el->error = nullptr;
        }
        for (auto& [_, el] : elements_)
            el->listeners.clear();
        listenerOwners_.clear();
    }

    bool isDisposed() const { return disposed_; }

private:
    Element* elementFor(const ProviderBase& provider, bool create)
    {
        auto it = elements_.find(&provider);
        if (it != elements_.end())
            return it->second.get();
        if (!create)
            return nullptr;
        auto el = std::make_unique<Element>();
        el->provider = &provider;
        auto ov = overrides_.find(&provider);
        el->factory = ov != overrides_.end() ? ov->second : provider.factory_;
        Element* raw = el.get();
        elements_.emplace(&provider, std::move(el));
        return raw;
    }

    // Names the build stack from target's entry to the top, then target again; with stack a, b and
    // target a this gives a -> b -> a.
    QString cycleMessage(Element* target) const
    {
        QStringList names;
        auto it = std::find(buildStack_.begin(), buildStack_.end(), target);
        for (; it != buildStack_.end(); ++it)
            names << (*it)->provider->name();
        names << target->provider->name();
        return "Provider dependency cycle: " + names.join(" -> ");
    }

    // Depth-first search over current dependencies; on success path runs from `from` to target, on
    // failure it is left as it was.
    static bool dependsOn(Element* from, Element* target, std::vector<Element*>& path)
    {
        path.push_back(from);
        if (from == target)
            return true;
        for (auto* dep : from->dependencies)
            if (dependsOn(dep, target, path))
                return true;
        path.pop_back();
        return false;
    }

    // Runs the dispose hooks of the current generation and forgets its
    // dependencies and notifier subscription.
    void disposeGeneration(Element* el)
    {
        // Disconnected first, so a changed() emitted by a hook triggers no recomputation.
        QObject::disconnect(el->notifierConnection);
        el->notifierConnection = {};
        // Only this element's entries in the values it watched are removed; its own watchers stay,
        // since they still depend on it.
        for (auto* dep : el->dependencies) {
            auto& ws = dep->watchers;
            ws.erase(std::remove(ws.begin(), ws.end(), el), ws.end());
        }
        el->dependencies.clear();
        if (auto ref = el->ref) {
            ref->mounted = false;
            ref->building = false;
            // Hooks are taken out before running, and each failure is logged, so one throwing hook
            // does not stop the rest.
            auto hooks = std::move(ref->hooks);
            ref->hooks.clear();
            for (auto& hook : hooks) {
                try {
                    hook();
                } catch (const std::exception& e) {
                    qWarning("Dispose hook of %s failed: %s", qPrintable(el->provider->name()), e.what());
                } catch (...) {
                    qWarning("Dispose hook of %s failed", qPrintable(el->provider->name()));
                }
            }
        }
    }

    // Builds the value (again). When a previous value existed and the new one
    // differs, its watchers are marked for recomputation and its listeners
    // are queued.
    void rebuild(Element* el)
    {
        const bool hadGeneration = el->created;
        // Copied before disposeGeneration, so the old value stays referenced for the comparison
        // and for listeners.
        ErasedValue previous = el->value;
        const bool previousFailed = static_cast<bool>(el->error);
        if (hadGeneration)
            disposeGeneration(el);

        auto ref = std::make_shared<RefState>();
        ref->container = weak_from_this();
        ref->element = el;
        el->ref = ref;
        el->building = true;
        el->dirty = false;
        buildStack_.push_back(el);
        ErasedValue value;
        std::exception_ptr error;
        // Any exception is stored instead of escaping, so the bookkeeping below always runs.
        try {
            Ref r(ref);
            value = el->factory(r);
        } catch (...) {
            error = std::current_exception();
        }
        buildStack_.pop_back();
        el->building = false;
        ref->building = false;

        el->value = value;
        el->error = error;
        el->created = true;
        el->alive = true;
        el->order = nextOrder_++;
        int depth = 0;
        // watch() recorded this build's dependencies during the factory; e.g. watching values of
        // depth 0 and 2 gives depth 3.
        for (auto* dep : el->dependencies)
            depth = std::max(depth, dep->depth + 1);
        el->depth = depth;
        // Subscribed only for a non-null value; through the weak pointer, a signal arriving after
        // the state is destroyed does nothing.
        if (value && el->provider->notifier_) {
            std::weak_ptr<ContainerState> weak = weak_from_this();
            el->notifierConnection = el->provider->notifier_(value, [weak, el] {
                if (auto self = weak.lock())
                    self->notifierChanged(el);
            });
        }

        // A first build has no previous value, so no watchers are marked and no listeners are
        // called.
        if (!hadGeneration)
            return;
        bool same = false;
        // A failure on either side always counts as a change; e.g. going from a thrown error to a
        // value calls listeners with (nullptr, value).
        if (!previousFailed && !error) {
            if (el->provider->equals_)
                same = el->provider->equals_(previous, value);
            else
                same = previous == value; // the same instance (e.g. an override by value)
        }
        if (same)
            return;
        for (auto* w : el->watchers)
            markDirty(w);
        queueNotification(el, previous, value);
    }

    void markDirty(Element* el)
    {
        if (el->dirty)
            return;
        el->dirty = true;
        dirty_.push_back(el);
    }

    void queueNotification(Element* el, const ErasedValue& previous, const ErasedValue& next)
    {
        // Several changes in one round merge: a value going v1 -> v2 -> v3 yields one call with
        // (v1, v3).
        for (auto& n : pending_) {
            if (n.element == el) {
                n.next = next;
                return;
            }
        }
        pending_.push_back({el, previous, next});
    }

    void notifierChanged(Element* el)
    {
        if (disposed_ || !el->alive)
            return;
        for (auto* w : el->watchers)
            markDirty(w);
        queueNotification(el, el->value, el->value);
        settle();
    }

    // Recomputes dirty values, shallowest first, then tells listeners. Runs
    // once at a time; changes raised meanwhile join the running round.
    void settle()
    {
        // A change raised by a rebuild or a listener during a round only queues work; the running
        // call picks it up.
        if (settling_)
            return;
        settling_ = true;
        struct Reset {
            bool& flag;
            ~Reset() { flag = false; }
        } reset{settling_};
        // Keeps the state alive in case a listener destroys the ProviderContainer that owned it.
        auto keepAlive = shared_from_this();
        // Listeners may mark more values dirty, so passes repeat until both queues are empty.
        while (!disposed_ && (!dirty_.empty() || !pending_.empty())) {
            while (!disposed_ && !dirty_.empty()) {
                // Shallowest first, then earliest built; e.g. dirty a at depth 0 and b at depth 1
                // watching it rebuilds a first, so b sees a's new value.
                auto next = std::min_element(dirty_.begin(), dirty_.end(), [](Element* a, Element* b) {
                    return a->depth != b->depth ? a->depth < b->depth : a->order < b->order;
                });
                Element* el = *next;
                dirty_.erase(next);
                // An entry already rebuilt by read() has dirty false and is only dropped.
                if (el->dirty && el->alive)
                    rebuild(el);
                else
                    el->dirty = false;
            }
            // Taken out before the calls, so listeners can queue notifications for the next pass.
            auto notifications = std::move(pending_);
            pending_.clear();
            for (auto& n : notifications) {
                // Copied so a listener may add or remove listeners; removed ones are skipped by
                // the hasListener check.
                const auto listeners = n.element->listeners;
                for (const auto& l : listeners) {
                    // A listener disposed the container; the remaining calls are dropped.
                    if (disposed_)
                        return;
                    if (hasListener(l.id))
                        l.callback(n.previous, n.next);
                }
            }
        }
    }

    // Entries are never erased, so raw Element pointers held elsewhere stay valid until
    // ContainerState is destroyed.
    std::unordered_map<const ProviderBase*, std::unique_ptr<Element>> elements_;
    std::unordered_map<const ProviderBase*, ErasedFactory> overrides_;
    std::unordered_map<quint64, Element*> listenerOwners_;
    std::vector<Element*> buildStack_;
    std::vector<Element*> dirty_;
    std::vector<Notification> pending_;
    quint64 nextOrder_ = 1;
    quint64 nextListenerId_ = 1;
    bool disposed_ = false;
    bool settling_ = false;
};

} // namespace detail

// --- Ref ---

void Ref::onDispose(std::function<void()> hook)
{
    // Also covers hooks added while dispose hooks run, since mounted is cleared before they start.
    if (!state_->mounted) {
        // The value is already gone: run the hook at once, as it would have.
        hook();
        return;
    }
    state_->hooks.push_back(std::move(hook));
}

bool Ref::mounted() const
{
    return state_->mounted;
}

detail::ErasedValue Ref::readErased(const ProviderBase& provider) const
{
    auto container = state_->container.lock();
    if (!container)
        throw std::logic_error(("Ref used after its container ended (reading " + provider.name() + ")").toStdString());
    return container->read(provider);
}

detail::ErasedValue Ref::watchErased(const ProviderBase& provider)
{
    auto container = state_->container.lock();
    if (!container)
        throw std::logic_error(("Ref used after its container ended (watching " + provider.name() + ")").toStdString());
    return container->watch(*state_, provider);
}

// --- ProviderSubscription ---

ProviderSubscription::ProviderSubscription(ProviderSubscription&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0))
{
}

ProviderSubscription& ProviderSubscription::operator=(ProviderSubscription&& other) noexcept
{
    if (this != &other) {
        close();
        state_ = std::move(other.state_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

ProviderSubscription::~ProviderSubscription()
{
    close();
}

void ProviderSubscription::close()
{
    // If the state is gone, its listeners went with it; an id of 0 matches nothing.
    if (auto state = state_.lock())
        state->removeListener(id_);
    state_.reset();
    id_ = 0;
}

bool ProviderSubscription::isActive() const
{
    auto state = state_.lock();
    return state && state->hasListener(id_);
}

// --- ProviderContainer ---

ProviderContainer::ProviderContainer(std::vector<ProviderOverride> overrides)
    : state_(std::make_shared<detail::ContainerState>(std::move(overrides)))
{
}

// Disposes here because the state can outlive this object, e.g. while settle holds it during a
// listener call.
ProviderContainer::~ProviderContainer()
{
    state_->dispose();
}

void ProviderContainer::invalidate(const ProviderBase& provider)
{
    state_->invalidate(provider);
}

bool ProviderContainer::exists(const ProviderBase& provider) const
{
    return state_->exists(provider);
}

void ProviderContainer::dispose()
{
    state_->dispose();
}

bool ProviderContainer::isDisposed() const
{
    return state_->isDisposed();
}

detail::ErasedValue ProviderContainer::readErased(const ProviderBase& provider)
{
    return state_->read(provider);
}

ProviderSubscription ProviderContainer::listenErased(const ProviderBase& provider, detail::ErasedListener listener,
                                                     bool fireImmediately)
{
    // Read first, so a failing factory throws before any listener is registered.
    auto value = state_->read(provider);
    // Kept because the original is moved into the container; the immediate call goes straight to
    // it, outside settle.
    auto callback = listener;
    ProviderSubscription subscription(state_, state_->addListener(provider, std::move(listener)));
    if (fireImmediately)
        callback(nullptr, value);
    return subscription;
}

} // namespace kg
