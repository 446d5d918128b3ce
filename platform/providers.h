#pragma once

// A small typed container of lazily created, owned values ("providers").
//
//   inline const kg::Provider<Foo> fooProvider{"foo", [](kg::Ref& ref) {
//       auto bar = ref.watch(barProvider);      // rebuilt when bar changes
//       auto foo = std::make_shared<Foo>(bar);
//       ref.onDispose([foo] { foo->dispose(); });
//       return foo;
//   }};
//
//   kg::ProviderContainer container({tokenStoreProvider.overrideWithValue(store)});
//   auto foo = container.read(fooProvider);
//
// Rules:
// - A Provider is a global constant; its address is its identity. Define it
//   `inline const` in a header (or `extern const` + one definition).
// - The container creates a value on its first read and owns it until the
//   value is recomputed or the container is disposed.
// - `Ref::watch` records a dependency: when the watched value is replaced
//   (or, for a notifier, emits `changed()`), the watcher's dispose hooks run,
//   then its factory runs again and the new value replaces the old one.
//   Recomputation is eager and ordered so that a value is rebuilt after the
//   values it watches. `Ref::read` records nothing.
// - Notifier values: when T is a QObject with a `void changed()` signal (not
//   overloaded), the container subscribes to it; each emission recomputes the
//   watchers of that value (the notifier itself is kept) and calls its
//   listeners with previous == next.
// - Equality: a provider built with an equality (e.g. std::equal_to<QString>{})
//   that recomputes to a value equal to the old one does not recompute its
//   watchers nor call its listeners. Null values compare equal to each other.
// - A factory that throws makes every read of that provider rethrow the same
//   exception (until something it watched changes). Reading a provider while
//   it is being built (a dependency cycle) throws std::logic_error naming the
//   chain, e.g. "Provider dependency cycle: a -> b -> a".
// - dispose() (also run by the destructor) disposes every value in reverse
//   creation order: dispose hooks run, then the container drops its reference.
//   Reading afterwards throws std::logic_error.
// - Single-threaded: use from the UI thread only.

#include <QMetaObject>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <type_traits>
#include <vector>

namespace kg {

class Ref;
class ProviderBase;
class ProviderContainer;

namespace detail {
using ErasedValue = std::shared_ptr<void>;
using ErasedFactory = std::function<ErasedValue(Ref&)>;
using ErasedEquals = std::function<bool(const ErasedValue&, const ErasedValue&)>;
// Subscribes a callback to a notifier value's changed() signal. Empty for
// values that are not notifiers.
using ErasedNotifier = std::function<QMetaObject::Connection(const ErasedValue&, std::function<void()>)>;
using ErasedListener = std::function<void(const ErasedValue& previous, const ErasedValue& next)>;
class ContainerState;
struct RefState;

template <typename T>
concept NotifierObject = std::is_base_of_v<QObject, T> && requires { &T::changed; };
} // namespace detail

// Replaces a provider's default factory inside one container.
class ProviderOverride {
public:
    const ProviderBase* provider() const { return provider_; }

private:
    template <typename T>
    friend class Provider;
    friend class detail::ContainerState;
    ProviderOverride(const ProviderBase* provider, detail::ErasedFactory factory)
        : provider_(provider), factory_(std::move(factory)) {}
    const ProviderBase* provider_;
    detail::ErasedFactory factory_;
};

class ProviderBase {
public:
    ProviderBase(const ProviderBase&) = delete;
    ProviderBase& operator=(const ProviderBase&) = delete;
    const QString& name() const { return name_; }

protected:
    ProviderBase(QString name, detail::ErasedFactory factory, detail::ErasedEquals equals,
                 detail::ErasedNotifier notifier)
        : name_(std::move(name)), factory_(std::move(factory)), equals_(std::move(equals)),
          notifier_(std::move(notifier)) {}
    ~ProviderBase() = default;

private:
    friend class detail::ContainerState;
    QString name_;
    detail::ErasedFactory factory_;
    detail::ErasedEquals equals_;
    detail::ErasedNotifier notifier_;
};

template <typename T>
class Provider final : public ProviderBase {
public:
    using Factory = std::function<std::shared_ptr<T>(Ref&)>;
    // Compares two present values; absent (null) values are handled before.
    using Equality = std::function<bool(const T&, const T&)>;

    Provider(QString name, Factory factory, Equality equals = {})
        : ProviderBase(std::move(name), erase(std::move(factory)), eraseEquals(std::move(equals)), notifier()) {}

    // The container returns exactly this instance.
    ProviderOverride overrideWithValue(std::shared_ptr<T> value) const
    {
        return ProviderOverride(this, [value](Ref&) -> detail::ErasedValue { return value; });
    }

    // The container builds the value with this factory instead of the default.
    ProviderOverride overrideWith(Factory factory) const { return ProviderOverride(this, erase(std::move(factory))); }

private:
    static detail::ErasedFactory erase(Factory factory)
    {
        return [factory = std::move(factory)](Ref& ref) -> detail::ErasedValue { return factory(ref); };
    }
    static detail::ErasedEquals eraseEquals(Equality equals)
    {
        if (!equals)
            return {};
        return [equals = std::move(equals)](const detail::ErasedValue& a, const detail::ErasedValue& b) {
            if (!a || !b)
                return !a && !b;
            return equals(*static_cast<const T*>(a.get()), *static_cast<const T*>(b.get()));
        };
    }
    static detail::ErasedNotifier notifier()
    {
        if constexpr (detail::NotifierObject<T>) {
            return [](const detail::ErasedValue& value, std::function<void()> onChanged) {
                if (!value)
                    return QMetaObject::Connection();
                T* object = static_cast<T*>(value.get());
                return QObject::connect(object, &T::changed, object, std::move(onChanged), Qt::DirectConnection);
            };
        } else {
            return {};
        }
    }
};

// Handed to a factory. Copyable; a copy stays usable while its container lives
// (capture it by copy in callbacks). After the value it built was disposed,
// read() still reads from the container, watch() throws.
class Ref {
public:
    // The provider's current value; no dependency is recorded.
    template <typename T>
    std::shared_ptr<T> read(const Provider<T>& provider) const
    {
        return std::static_pointer_cast<T>(readErased(provider));
    }

    // The provider's current value; this value is recomputed when it changes.
    // Only while the factory runs (throws std::logic_error afterwards).
    template <typename T>
    std::shared_ptr<T> watch(const Provider<T>& provider)
    {
        return std::static_pointer_cast<T>(watchErased(provider));
    }

    // Runs when the value being built is disposed (recomputed or container
    // disposed). Hooks run in the order they were added.
    void onDispose(std::function<void()> hook);

    // False once the value this Ref built has been disposed.
    bool mounted() const;

private:
    friend class detail::ContainerState;
    explicit Ref(std::shared_ptr<detail::RefState> state) : state_(std::move(state)) {}
    detail::ErasedValue readErased(const ProviderBase& provider) const;
    detail::ErasedValue watchErased(const ProviderBase& provider);
    std::shared_ptr<detail::RefState> state_;
};

// Keeps a listener registered; closing (or destroying) it removes the listener.
class ProviderSubscription {
public:
    ProviderSubscription() = default;
    ProviderSubscription(ProviderSubscription&& other) noexcept;
    ProviderSubscription& operator=(ProviderSubscription&& other) noexcept;
    ProviderSubscription(const ProviderSubscription&) = delete;
    ProviderSubscription& operator=(const ProviderSubscription&) = delete;
    ~ProviderSubscription();
    void close();
    bool isActive() const;

private:
    friend class ProviderContainer;
    ProviderSubscription(std::weak_ptr<detail::ContainerState> state, quint64 id)
        : state_(std::move(state)), id_(id) {}
    std::weak_ptr<detail::ContainerState> state_;
    quint64 id_ = 0;
};

class ProviderContainer {
public:
    explicit ProviderContainer(std::vector<ProviderOverride> overrides = {});
    ~ProviderContainer();
    ProviderContainer(const ProviderContainer&) = delete;
    ProviderContainer& operator=(const ProviderContainer&) = delete;

    // Creates the value on first read. Rethrows the factory's exception.
    template <typename T>
    std::shared_ptr<T> read(const Provider<T>& provider)
    {
        return std::static_pointer_cast<T>(readErased(provider));
    }

    // Reads (creates) the value and calls `listener(previous, next)` each time
    // it is replaced, after a round of recomputation has settled; for a
    // notifier also on each `changed()` (previous == next). With
    // fireImmediately, calls `listener(nullptr, current)` at once.
    template <typename T>
    [[nodiscard]] ProviderSubscription listen(
        const Provider<T>& provider,
        std::type_identity_t<std::function<void(std::shared_ptr<T> previous, std::shared_ptr<T> next)>> listener,
        bool fireImmediately = false)
    {
        return listenErased(provider,
                            [listener = std::move(listener)](const detail::ErasedValue& previous,
                                                             const detail::ErasedValue& next) {
                                listener(std::static_pointer_cast<T>(previous), std::static_pointer_cast<T>(next));
                            },
                            fireImmediately);
    }

    // Recomputes the value now if it exists (its watchers follow as usual).
    void invalidate(const ProviderBase& provider);

    // Whether the provider's value (or its error) has been created.
    bool exists(const ProviderBase& provider) const;

    // Disposes every value in reverse creation order. Idempotent.
    void dispose();
    bool isDisposed() const;

private:
    detail::ErasedValue readErased(const ProviderBase& provider);
    ProviderSubscription listenErased(const ProviderBase& provider, detail::ErasedListener listener,
                                      bool fireImmediately);
    std::shared_ptr<detail::ContainerState> state_;
};

} // namespace kg
