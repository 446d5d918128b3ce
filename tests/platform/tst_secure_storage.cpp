/*
 * Tests SecureStorage with an in-memory backend, two fake keychains and the system keychain,
 * running each coroutine to its end with QCoro::waitFor. A message handler installed once collects
 * every console line into a list that init empties before each test, so tests can count warnings
 * and check that no stored text appears in them. One fake keychain fails every call and the other
 * never answers, which exercises the time-out. HOME and the XDG folders point into a temporary
 * folder, so the last test can scan it for leaked secrets.
 */
#include "platform/secure_storage.h"

#include <QCoroFuture>
#include <QCoroTask>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QPromise>
#include <QTemporaryDir>
#include <QTest>

using kg::SecureStorage;
using kg::SecureStorageBackend;
using Result = SecureStorageBackend::Result;
using namespace std::chrono_literals;

namespace {

// Records every console message so a test can check what was (not) said.
QStringList messages;
// Saved by initTestCase so that recording still passes each line on to whatever handler was
// installed before.
QtMessageHandler previousHandler = nullptr;
void recordMessage(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    messages << text;
    if (previousHandler)
        previousHandler(type, context, text);
}

// Mixes non-ASCII letters and an emoji, so the value must survive more than plain ASCII; its UTF-8
// bytes are what the file scan searches for.
const QString secret = QStringLiteral("tok-Ünïcode-🔑-4f9a7c");

// A keychain that answers every call with an error.
class FailingBackend final : public SecureStorageBackend {
public:
    // Points at a counter owned by the test, so the count can still be read after the storage has
    // taken ownership of the backend.
    int* calls;
    explicit FailingBackend(int* c) : calls(c) {}
    QCoro::Task<Result> read(QString) override { co_return fail(); }
    QCoro::Task<Result> write(QString, QString) override { co_return fail(); }
    QCoro::Task<Result> remove(QString) override { co_return fail(); }
    // Read, write and remove all come here: one increment per call that reaches the backend, and
    // an error result with no value.
    Result fail()
    {
        ++*calls;
        return Result{false, std::nullopt, "The name org.freedesktop.secrets was not provided"};
    }
};

// A keychain that never answers (until it is destroyed).
class SilentBackend final : public SecureStorageBackend {
public:
    // Completes each promise still pending, so coroutines suspended in never() resume with an
    // error instead of staying suspended after the backend is gone.
    ~SilentBackend() override
    {
        for (auto& p : pending) {
            p->addResult(Result{false, std::nullopt, "gone"});
            p->finish();
        }
    }
    QCoro::Task<Result> read(QString) override { return never(); }
    QCoro::Task<Result> write(QString, QString) override { return never(); }
    QCoro::Task<Result> remove(QString) override { return never(); }

private:
    // Makes a started promise that only the destructor fulfils, keeps it in pending and suspends
    // on its future, so the storage's own time-out is the only way out.
    QCoro::Task<Result> never()
    {
        auto p = std::make_shared<QPromise<Result>>();
        p->start();
        pending.push_back(p);
        auto future = p->future();
        co_return co_await future;
    }
    std::vector<std::shared_ptr<QPromise<Result>>> pending;
};

// Blocks until the storage's read coroutine finishes and returns its value, or nullopt when the
// key is absent.
std::optional<QString> readKey(const std::shared_ptr<SecureStorage>& s, const QString& key)
{
    return QCoro::waitFor(s->read(key));
}

// Exercises the storage as the token store does.
void roundTrip(const std::shared_ptr<SecureStorage>& storage)
{
    const QString key = "grocerly.auth_token";
    // Starts from an empty key; the second write of the same key must replace "first", and a key
    // never written reads as absent.
    QCOMPARE(readKey(storage, key), std::nullopt);
    QCoro::waitFor(storage->write(key, "first"));
    QCoro::waitFor(storage->write(key, secret));
    QCOMPARE(readKey(storage, key), std::optional<QString>(secret));
    QCOMPARE(readKey(storage, "other"), std::nullopt);
    QCoro::waitFor(storage->remove(key));
    QCOMPARE(readKey(storage, key), std::nullopt);
    QCoro::waitFor(storage->remove(key)); // removing nothing is fine
}

// Also looks for "first", the other value roundTrip writes, so neither stored text may leak into
// any recorded message.
bool anyMessageMentionsTheSecret()
{
    for (const auto& m : messages)
        if (m.contains(secret) || m.contains("first"))
            return true;
    return false;
}

} // namespace

class TestSecureStorage : public QObject {
    Q_OBJECT
    QTemporaryDir home;

private slots:
    void initTestCase()
    {
        // Anything written to disk by accident would land here.
        qputenv("HOME", home.path().toUtf8());
        qputenv("XDG_CONFIG_HOME", home.filePath("config").toUtf8());
        qputenv("XDG_DATA_HOME", home.filePath("data").toUtf8());
        previousHandler = qInstallMessageHandler(recordMessage);
    }

    void init() { messages.clear(); }

    void memoryStorageKeepsOneTextPerKey()
    {
        auto storage = SecureStorage::inMemory();
        roundTrip(storage);
        // inMemory reports the fallback as in use, yet, unlike a fallback after failure, it logs
        // nothing.
        QVERIFY(storage->usesMemoryFallback());
        QVERIFY(messages.isEmpty()); // memory by choice says nothing

        // The backend itself answers a missing key with ok set and no value, a success rather than
        // an error.
        kg::MemorySecureStorageBackend backend;
        const auto r = QCoro::waitFor(backend.read("absent"));
        QVERIFY(r.ok);
        QCOMPARE(r.value, std::nullopt);
    }

    void aFailingKeychainFallsBackToMemoryAndSaysSoOnce()
    {
        int calls = 0;
        auto storage = SecureStorage::withBackend(std::make_unique<FailingBackend>(&calls));
        QVERIFY(!storage->usesMemoryFallback());
        roundTrip(storage);
        QVERIFY(storage->usesMemoryFallback());
        // roundTrip makes eight storage calls; only the first reaches the backend, and the other
        // seven are served from memory.
        QCOMPARE(calls, 1); // not asked again after the first failure
        QCOMPARE(messages.size(), 1);
        QVERIFY(messages[0].contains("kept in memory"));
        QVERIFY(!anyMessageMentionsTheSecret());
    }

    void aSilentKeychainDoesNotHang()
    {
        auto storage = SecureStorage::withBackend(std::make_unique<SilentBackend>(), 200ms);
        QElapsedTimer clock;
        clock.start();
        QCoro::waitFor(storage->write("k", secret));
        // The write waits out the 200 ms time-out; 150 leaves room for timer slack, and 3000
        // catches a hang.
        QVERIFY(clock.elapsed() >= 150);
        QVERIFY(clock.elapsed() < 3000);
        QVERIFY(storage->usesMemoryFallback());
        QCOMPARE(readKey(storage, "k"), std::optional<QString>(secret)); // from memory, at once
        QVERIFY(clock.elapsed() < 3000);
        QCOMPARE(messages.size(), 1);
        QVERIFY(messages[0].contains("no answer within 200 ms"));
        QVERIFY(!anyMessageMentionsTheSecret());
    }

    // This machine has no secret service: the real keychain path must answer
    // within the time-out, keep the value for the run, and write no file.
    void theSystemKeychainOrItsFallbackWorksAndWritesNoFile()
    {
        auto storage = SecureStorage::system("Kestova Grocerly Test");
        QElapsedTimer clock;
        clock.start();
        roundTrip(storage);
        // Allows four default time-outs for all of roundTrip, whether the keychain answers or the
        // first call times out and memory takes over.
        QVERIFY(clock.elapsed() < 4 * SecureStorage::defaultAnswerTimeout.count());
        // Exactly one fallback message when memory took over, none when the keychain answered.
        QCOMPARE(messages.filter("kept in memory").size(), storage->usesMemoryFallback() ? 1 : 0);
        QVERIFY(!anyMessageMentionsTheSecret());

        QCoro::waitFor(storage->write("grocerly.auth_token", secret));
        // Walks every file, hidden ones included, under the temporary home, and fails naming the
        // first file that holds the secret's UTF-8 bytes.
        QDirIterator it(home.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile f(it.next());
            QVERIFY(f.open(QIODevice::ReadOnly));
            const QByteArray content = f.readAll();
            QVERIFY2(!content.contains(secret.toUtf8()), qPrintable(f.fileName()));
        }
        QCOMPARE(readKey(storage, "grocerly.auth_token"), std::optional<QString>(secret));
        QCoro::waitFor(storage->remove("grocerly.auth_token"));
    }
};

QTEST_GUILESS_MAIN(TestSecureStorage)
#include "tst_secure_storage.moc"
