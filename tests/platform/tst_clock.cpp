/*
 * Checks the clock and random helpers: a manual clock changes only through advance() or set(), the
 * system clock reads between two standard-library readings taken around it, and 100 draws of 16
 * random bytes are all different.
 */
#include "platform/clock.h"
#include "platform/random.h"

#include <QSet>
#include <QTest>

using namespace std::chrono;

class TestClock : public QObject {
    Q_OBJECT
private slots:
    void manualClockMovesOnlyWhenTold()
    {
        kg::ManualClock clock(kg::Instant(microseconds(1'000'000)));
        QCOMPARE(clock.now().time_since_epoch().count(), 1'000'000);
        clock.advance(microseconds(7));
        QCOMPARE(clock.now().time_since_epoch().count(), 1'000'007);
        clock.set(kg::Instant(microseconds(5)));
        QCOMPARE(clock.now().time_since_epoch().count(), 5);
    }

    void systemClockIsNearTheSystemTime()
    {
        const auto before = system_clock::now();
        const auto now = kg::systemClock()->now();
        const auto after = system_clock::now();
        // Both bounds are truncated to microseconds, so the extra microsecond on the upper bound
        // lets a reading that rounds up instead of down still pass.
        QVERIFY(now >= time_point_cast<microseconds>(before));
        QVERIFY(now <= time_point_cast<microseconds>(after) + microseconds(1));
    }

    void randomBytesDiffer()
    {
        QSet<QByteArray> seen;
        for (int i = 0; i < 100; ++i) {
            const auto b = kg::secureRandomBytes(16);
            QCOMPARE(b.size(), 16);
            seen.insert(b);
        }
        // A set of 100 entries means no two of the 100 draws were equal.
        QCOMPARE(seen.size(), 100);
    }
};

QTEST_GUILESS_MAIN(TestClock)
#include "tst_clock.moc"
