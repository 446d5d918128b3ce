/*
 * Tests kg::ProviderContainer, which builds values lazily and tracks what each one depends on. A
 * Provider holds a name, a factory that receives a Ref, and an optional equality check. The
 * container builds a value on its first read and caches it. Calling ref.watch inside a factory
 * records a dependency, so the value is rebuilt when what it watches is replaced or, for a QObject
 * like Account, emits changed(). ref.read takes a value without recording one. The tests follow
 * Account, then userId, then engine through sign-in, repeated ids and sign-out, and cover
 * overrides, listeners, diamonds, cycles, failing factories and disposal order. They use the
 * shared events list and build counters, which init() resets.
 */
#include "platform/providers.h"

#include <QStringList>
#include <QTest>

#include <stdexcept>

using kg::Provider;
using kg::ProviderContainer;
using kg::Ref;

namespace {

// An account-like notifier: observers learn of changes through changed().
class Account : public QObject {
    Q_OBJECT
public:
    QString userId;
    void setUserId(const QString& id)
    {
        // Emits changed() even when the id is the same, which lets the tests check that equal
        // derived values stop a rebuild.
        userId = id;
        emit changed();
    }
signals:
    void changed();
};

// Something with a lifetime, like a per-user engine.
struct Engine {
    QString userId;
    // Taken from engineBuilds when the engine is built, so each rebuilt engine has a larger
    // number.
    int generation;
};

// Shared by the providers below; reset by each test.
QStringList events;
int engineBuilds = 0;
int userIdBuilds = 0;

const Provider<Account> accountProvider{"account", [](Ref&) {
    events << "build account";
    return std::make_shared<Account>();
}};

// Derived text; equal ids must not rebuild what watches it.
const Provider<QString> userIdProvider{"userId",
                                       [](Ref& ref) -> std::shared_ptr<QString> {
                                           ++userIdBuilds;
                                           // Watching the account makes this value rebuild on
                                           // every changed(). An empty id yields a null value,
                                           // which means signed out.
                                           auto account = ref.watch(accountProvider);
                                           if (account->userId.isEmpty())
                                               return nullptr;
                                           return std::make_shared<QString>(account->userId);
                                       },
                                       std::equal_to<QString>{}};

const Provider<Engine> engineProvider{"engine", [](Ref& ref) -> std::shared_ptr<Engine> {
    auto id = ref.watch(userIdProvider);
    if (!id)
        return nullptr;
    // generation counts engine builds: the first is 1, the second 2.
    auto engine = std::make_shared<Engine>(Engine{*id, ++engineBuilds});
    events << "build engine " + *id;
    // The hook keeps its own pointer to the engine, so the id can still be logged when the engine
    // is disposed.
    ref.onDispose([engine] { events << "dispose engine " + engine->userId; });
    return engine;
}};

const Provider<QString> mustOverrideProvider{"tokenStore", [](Ref&) -> std::shared_ptr<QString> {
    // The default factory only throws, so reading this provider without an override fails with
    // this message.
    throw std::logic_error("The app must override tokenStoreProvider.");
}};

const Provider<int> counterProvider{"counter", [](Ref&) {
    // The static counter persists across builds and containers, so each rebuild returns a new
    // number.
    static int n = 0;
    return std::make_shared<int>(++n);
}};

// A cycle: a watches b, b reads a.
extern const Provider<int> cycleA;
// The extern declaration above lets cycleB's factory name cycleA before cycleA is defined.
const Provider<int> cycleB{"b", [](Ref& ref) { return std::make_shared<int>(*ref.read(cycleA) + 1); }};
const Provider<int> cycleA{"a", [](Ref& ref) { return std::make_shared<int>(*ref.watch(cycleB) + 1); }};

Ref* leakedRef = nullptr;
const Provider<int> leakingProvider{"leaking", [](Ref& ref) {
    // The Ref is copied to the heap so the test can use it after the factory has returned.
    leakedRef = new Ref(ref);
    return std::make_shared<int>(1);
}};

} // namespace

class TestProviders : public QObject {
    Q_OBJECT
private slots:
    // Runs before each test slot, so the shared events and counters start empty.
    void init()
    {
        events.clear();
        engineBuilds = 0;
        userIdBuilds = 0;
    }

    void valuesAreCreatedOnFirstReadAndShared()
    {
        ProviderContainer container;
        // Nothing has been built before the first read.
        QVERIFY(!container.exists(accountProvider));
        QVERIFY(events.isEmpty());
        auto a = container.read(accountProvider);
        auto b = container.read(accountProvider);
        QCOMPARE(a.get(), b.get());
        QCOMPARE(events, QStringList{"build account"});
        QVERIFY(container.exists(accountProvider));

        // Each container owns its own values.
        ProviderContainer other;
        QVERIFY(other.read(accountProvider).get() != a.get());
    }

    void overridesReplaceTheDefaultFactory()
    {
        auto account = std::make_shared<Account>();
        account->userId = "7";
        // overrideWithValue supplies a ready object and overrideWith replaces the factory. userId
        // is derived from the overridden account, so it reads "7", and the default account factory
        // never runs.
        ProviderContainer container({
            accountProvider.overrideWithValue(account),
            mustOverrideProvider.overrideWith([](Ref&) { return std::make_shared<QString>("token store"); }),
        });
        QCOMPARE(container.read(accountProvider).get(), account.get());
        QCOMPARE(*container.read(mustOverrideProvider), QString("token store"));
        QCOMPARE(*container.read(userIdProvider), QString("7"));
        QVERIFY(!events.contains("build account"));
    }

    void aThrowingDefaultSurfacesItsMessageOnEveryRead()
    {
        ProviderContainer container;
        // Reads twice, to show that the second read reports the same message as the first.
        for (int i = 0; i < 2; ++i) {
            try {
                container.read(mustOverrideProvider);
                QFAIL("read should throw");
            } catch (const std::logic_error& e) {
                QCOMPARE(QString(e.what()), QString("The app must override tokenStoreProvider."));
            }
        }
    }

    // The user id watches the account notifier; the engine watches the id and
    // is rebuilt (old one disposed first) only when the id really changes.
    void engineFollowsTheUserIdOnly()
    {
        ProviderContainer container;
        // At first the id is empty, so userId is null and the engine is null too.
        QVERIFY(container.read(engineProvider) == nullptr);
        auto account = container.read(accountProvider);

        account->setUserId("guest");
        auto guestEngine = container.read(engineProvider);
        QVERIFY(guestEngine);
        QCOMPARE(guestEngine->userId, QString("guest"));

        const int idBuilds = userIdBuilds;
        account->setUserId("guest"); // changed() without a new id
        // userId was rebuilt once, but its equality check found "guest" equal to "guest", so the
        // engine is neither rebuilt nor replaced.
        QCOMPARE(userIdBuilds, idBuilds + 1);
        QCOMPARE(container.read(engineProvider).get(), guestEngine.get());
        QCOMPARE(engineBuilds, 1);

        account->setUserId("42");
        auto userEngine = container.read(engineProvider);
        QCOMPARE(userEngine->userId, QString("42"));
        QCOMPARE(engineBuilds, 2);
        // The order shows that the guest engine is disposed before the engine for "42" is built.
        QCOMPARE(events, (QStringList{"build account", "build engine guest", "dispose engine guest",
                                      "build engine 42"}));

        account->setUserId(""); // signed out: no engine
        QVERIFY(container.read(engineProvider) == nullptr);
        QCOMPARE(events.last(), QString("dispose engine 42"));
    }

    void listenersSeeReplacementsAndNotifierChanges()
    {
        ProviderContainer container;
        auto account = container.read(accountProvider);
        account->setUserId("1");

        QList<QPair<int, int>> seen; // generations (0 = none)
        auto gen = [](const std::shared_ptr<Engine>& e) { return e ? e->generation : 0; };
        // fireImmediately delivers (0, 1) at once: no previous engine, then generation 1.
        auto sub = container.listen(
            engineProvider,
            [&](std::shared_ptr<Engine> previous, std::shared_ptr<Engine> next) {
                seen.append({gen(previous), gen(next)});
                // A listener reads settled values.
                QCOMPARE(container.read(engineProvider).get(), next.get());
            },
            /*fireImmediately=*/true);
        int accountChanges = 0;
        auto accountSub = container.listen(accountProvider,
                                                    [&](std::shared_ptr<Account> previous, std::shared_ptr<Account> next) {
                                                        // Each changed() keeps the same account object, yet
                                                        // the listener still fires.
                                                        QCOMPARE(previous.get(), next.get());
                                                        ++accountChanges;
                                                    });

        // The first call keeps the id "1", so the account listener fires but the engine is
        // unchanged. The second builds generation 2 and records (1, 2).
        account->setUserId("1");
        account->setUserId("2");
        QCOMPARE(accountChanges, 2);
        QCOMPARE(seen, (QList<QPair<int, int>>{{0, 1}, {1, 2}}));

        // After close() only the account listener still runs: seen stays at 2 entries while
        // accountChanges reaches 3.
        sub.close();
        QVERIFY(!sub.isActive());
        account->setUserId("3");
        QCOMPARE(seen.size(), 2);
        QCOMPARE(accountChanges, 3);
    }

    void readRecordsNoDependency()
    {
        // reader takes the counter through read, so it records no dependency on it.
        const Provider<int> reader{"reader", [](Ref& ref) { return std::make_shared<int>(*ref.read(counterProvider)); }};
        ProviderContainer container;
        const int first = *container.read(reader);
        // Invalidating the counter rebuilds it with a new number, but reader keeps its cached
        // value.
        container.invalidate(counterProvider);
        QVERIFY(*container.read(counterProvider) != first);
        QCOMPARE(*container.read(reader), first);
    }

    // Diamond: both paths lead to the top; the bottom is rebuilt once and
    // sees the new values of both.
    void diamondRebuildsEachValueOnce()
    {
        int leftBuilds = 0, bottomBuilds = 0;
        // left watches the account, and bottom watches both left and the account, so a change
        // reaches bottom by two paths.
        const Provider<QString> left{"left", [&](Ref& ref) {
            ++leftBuilds;
            return std::make_shared<QString>("L" + ref.watch(accountProvider)->userId);
        }};
        const Provider<QString> bottom{"bottom", [&](Ref& ref) {
            ++bottomBuilds;
            return std::make_shared<QString>(*ref.watch(left) + "/" + ref.watch(accountProvider)->userId);
        }};
        ProviderContainer container;
        // At first the id is empty, giving "L" + "/" + "". After setting "x", bottom reads "Lx/x",
        // and each value has been built twice: once at first and once after the change, not once
        // per path.
        QCOMPARE(*container.read(bottom), QString("L/"));
        container.read(accountProvider)->setUserId("x");
        QCOMPARE(*container.read(bottom), QString("Lx/x"));
        QCOMPARE(leftBuilds, 2);
        QCOMPARE(bottomBuilds, 2);
    }

    void aFailedValueRecoversWhenWhatItWatchesChanges()
    {
        const Provider<QString> needsUser{"needsUser", [](Ref& ref) {
            auto id = ref.watch(userIdProvider);
            if (!id)
                throw std::runtime_error("no user");
            return std::make_shared<QString>("for " + *id);
        }};
        ProviderContainer container;
        // With no user the factory throws. Because it watched userId first, setting an id later
        // rebuilds it successfully.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, container.read(needsUser));
        container.read(accountProvider)->setUserId("5");
        QCOMPARE(*container.read(needsUser), QString("for 5"));
    }

    void cyclesAreReportedByName()
    {
        ProviderContainer container;
        try {
            container.read(cycleA);
            QFAIL("a cycle must throw");
        } catch (const std::logic_error& e) {
            // The message names the providers along the chain in order and ends where the chain
            // began.
            QCOMPARE(QString(e.what()), QString("Provider dependency cycle: a -> b -> a"));
        }
        // The container stays usable.
        QVERIFY(container.read(accountProvider));
    }

    void watchOutsideTheFactoryIsRefused()
    {
        ProviderContainer container;
        container.read(leakingProvider);
        // Takes ownership of the copied Ref and clears the global pointer.
        std::unique_ptr<Ref> ref(std::exchange(leakedRef, nullptr));
        QVERIFY(ref->mounted());
        QVERIFY(ref->read(accountProvider)); // read is fine later on
        // read still works outside the factory, but watch throws because no build is running to
        // record a dependency.
        QVERIFY_THROWS_EXCEPTION(std::logic_error, ref->watch(accountProvider));
        container.dispose();
        // After dispose() the Ref reports that it is no longer mounted.
        QVERIFY(!ref->mounted());
    }

    void disposeRunsHooksInReverseCreationOrder()
    {
        QStringList order;
        // second watches first, so first is created before second, and third is created last.
        // Disposal runs the hooks in the reverse order: third, second, first.
        const Provider<int> first{"first", [&](Ref& ref) {
            ref.onDispose([&] { order << "first"; });
            return std::make_shared<int>(1);
        }};
        const Provider<int> second{"second", [&](Ref& ref) {
            ref.onDispose([&] { order << "second"; });
            return std::make_shared<int>(*ref.watch(first) + 1);
        }};
        const Provider<int> third{"third", [&](Ref& ref) {
            // A hook may still read values that are being disposed.
            ref.onDispose([&order, &second, ref] { order << "third sees " + QString::number(*ref.read(second)); });
            return std::make_shared<int>(3);
        }};
        {
            ProviderContainer container;
            container.read(second);
            container.read(third);
            container.dispose();
            QCOMPARE(order, (QStringList{"third sees 2", "second", "first"}));
            QVERIFY(container.isDisposed());
            // After dispose() reads throw, and a second dispose() runs no hook again.
            QVERIFY_THROWS_EXCEPTION(std::logic_error, container.read(first));
            container.dispose(); // idempotent
            QCOMPARE(order.size(), 3);
        }
        order.clear();
        {
            // Destroying a container without calling dispose() still runs the hooks in reverse
            // creation order.
            ProviderContainer container;
            container.read(second);
        }
        QCOMPARE(order, (QStringList{"second", "first"}));
    }
};

QTEST_GUILESS_MAIN(TestProviders)
#include "tst_providers.moc"
