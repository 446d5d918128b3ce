// A process killed while it writes snapshots leaves the previous snapshot or
// the new one, never a torn one, and never loses a write it reported done.
//
// The test runs its own binary as the writer ("--snapshot-writer <file>"): a
// guest engine that adds items in a loop and prints "stored <n>" once the
// snapshot holding items 1..n is stored. The parent kills it at random
// moments and checks what the file holds.

#include "app/features/offline/cache_store.h"
#include "app/features/offline/offline_sync.h"
#include "platform/preferences.h"

#include <QCoreApplication>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <qcoro/qcorotask.h>

#include <cstdio>
#include <cstring>

using namespace kg;
using namespace std::chrono;

namespace {

const QString kKey = QStringLiteral("grocerly.cache.v1.guest");

// "Item 1", "Item 2", ... in order: how many, or -1 when they are not that.
int countContiguous(const std::vector<ListItem>& items)
{
    std::vector<int> numbers;
    for (const auto& item : items) {
        if (!item.name().startsWith("Item "))
            return -1;
        numbers.push_back(item.name().mid(5).toInt());
    }
    std::sort(numbers.begin(), numbers.end());
    for (std::size_t i = 0; i < numbers.size(); ++i)
        if (numbers[i] != static_cast<int>(i) + 1)
            return -1;
    return static_cast<int>(numbers.size());
}

QCoro::Task<void> writeForever(QString path)
{
    auto opening = Preferences::open(path);
    auto prefs = co_await opening;
    auto engine = std::make_shared<OfflineSync>(nullptr, std::make_shared<SharedPrefsCacheStore>(prefs), seconds(20),
                                                QStringLiteral("guest"));
    auto starting = engine->start();
    co_await starting;
    int n = countContiguous(engine->itemsFor("local"));
    if (n < 0) {
        std::fprintf(stdout, "torn state at start\n");
        std::fflush(stdout);
        co_return;
    }
    const QString filler(300, QLatin1Char('x')); // makes each write take a while
    while (true) {
        ++n;
        const auto id = engine->addItem("local", QStringLiteral("Item %1").arg(n));
        if (!id)
            co_return;
        for (const auto& item : engine->itemsFor("local")) {
            if (item.id() == *id) {
                engine->setNotes("local", item, filler);
                // Checked, so the list never reaches its limit of unchecked items.
                engine->setChecked("local", item, true);
                break;
            }
        }
        auto persisting = engine->persist();
        if (co_await persisting) {
            std::fprintf(stdout, "stored %d\n", n);
            std::fflush(stdout);
        }
    }
}

int runWriter(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoro::waitFor(writeForever(QString::fromLocal8Bit(argv[2])));
    return 0;
}

} // namespace

class TestSnapshotCrash : public QObject {
    Q_OBJECT
private slots:
    void killedWritersLeaveWholeSnapshots()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath("prefs.sqlite");
        const quint32 seed = QRandomGenerator::global()->generate();
        qInfo("seed %u", seed);
        QRandomGenerator rng(seed);
        const ManualClock clock(Instant{});

        int lastReported = 0;
        int kills = 0;
        for (int round = 0; round < 25; ++round) {
            QProcess writer;
            writer.setProcessChannelMode(QProcess::SeparateChannels);
            writer.start(QCoreApplication::applicationFilePath(), {"--snapshot-writer", path});
            QVERIFY(writer.waitForStarted());
            // Let it write for a random while (at least until it stored once),
            // then kill it without warning.
            QVERIFY2(writer.waitForReadyRead(20000), "the writer stored nothing");
            QTest::qWait(static_cast<int>(rng.bounded(5, 250)));
            writer.kill();
            QVERIFY(writer.waitForFinished(10000));
            ++kills;
            const QString out = QString::fromUtf8(writer.readAllStandardOutput());
            QVERIFY2(!out.contains("torn"), qPrintable(out));
            const auto reports = QRegularExpression("stored (\\d+)").globalMatch(out);
            auto it = reports;
            while (it.hasNext())
                lastReported = std::max(lastReported, it.next().captured(1).toInt());

            // What a restarted application finds.
            auto prefs = QCoro::waitFor(Preferences::open(path));
            QVERIFY(prefs->isPersistent());
            const auto text = prefs->getString(kKey);
            QVERIFY(text);
            const QByteArray utf8 = text->toUtf8();
            CacheSnapshot snapshot = CacheSnapshot::fromJsonText(std::string_view(utf8.constData(), utf8.size()), clock);
            OfflineSync engine(nullptr, std::make_shared<TestStoreless>(), seconds(20), "guest");
            engine.applyState(snapshot);
            const int stored = countContiguous(engine.itemsFor("local"));
            QVERIFY2(stored >= 0, "the stored items are not a whole state");
            QVERIFY2(stored >= lastReported,
                     qPrintable(QString("stored %1 items, but %2 were reported stored").arg(stored).arg(lastReported)));
        }
        qInfo("%d kills; the last writer had stored %d items", kills, lastReported);
        QCOMPARE(kills, 25);
        QVERIFY(lastReported > 25);
    }

private:
    // The reopened state is inspected only; nothing is written.
    class TestStoreless final : public CacheStore {
    public:
        QCoro::Task<std::optional<CacheSnapshot>> read(QString) override { co_return std::nullopt; }
        QCoro::Task<bool> write(QString, std::shared_ptr<const CacheSnapshot>) override { co_return false; }
        QCoro::Task<bool> clear() override { co_return false; }
    };
};

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--snapshot-writer") == 0)
        return runWriter(argc, argv);
    QCoreApplication app(argc, argv);
    TestSnapshotCrash test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_snapshot_crash.moc"
