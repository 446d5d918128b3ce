/*
 * Keeps string and string-list preferences in an in-memory map that answers reads at once, and
 * mirrors every change into a SQLite table through a single worker thread. open() loads all rows
 * on the worker and falls back to a memory-only store when the file cannot be opened. Setters
 * update the map first, then queue a write whose future resolves on the owner thread once the
 * worker has run it. Completions pass through one queued drain, so they finish in worker order,
 * and per-key sequence numbers let a computed value reach the map only when no later write to that
 * key was issued.
 */
#include "platform/preferences.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QObject>
#include <QPromise>

#include <qcoro/qcorofuture.h>

#include <sqlite3.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>

namespace kg {

namespace {

// Stored in the kind column; rows with any other kind are ignored on load.
enum Kind : int { TextKind = 0, ListKind = 1 };

using Value = std::variant<QString, QStringList>;
using ValueMap = QHash<QString, Value>;

// Lists are stored as compact JSON array text, so {"a","b"} becomes ["a","b"].
QString encodeList(const QStringList& list)
{
    return QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(list)).toJson(QJsonDocument::Compact));
}

// Returns nullopt for invalid JSON, for a non-array or for any non-string element, so a partly bad
// list is dropped whole.
std::optional<QStringList> decodeList(const QString& text)
{
    QJsonParseError error{};
    const auto doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray())
        return std::nullopt;
    QStringList out;
    for (const auto& v : doc.array()) {
        if (!v.isString())
            return std::nullopt;
        out << v.toString();
    }
    return out;
}

// Prefers the connection's last error message, and falls back to the generic text for the code
// when there is no handle.
QString sqliteMessage(sqlite3* db, int rc)
{
    if (db)
        return QString::fromUtf8(sqlite3_errmsg(db));
    return QString::fromUtf8(sqlite3_errstr(rc));
}

// The connection and its prepared statements; touched on the worker only.
struct Db {
    sqlite3* handle = nullptr;
    sqlite3_stmt* upsert = nullptr;
    sqlite3_stmt* remove = nullptr;

    // Statements are finalized before the connection is closed; finalizing a null statement is a
    // no-op.
    void close()
    {
        sqlite3_finalize(upsert);
        sqlite3_finalize(remove);
        upsert = remove = nullptr;
        if (handle)
            sqlite3_close_v2(handle);
        handle = nullptr;
    }
};

// The one thread that touches the database. Jobs run in the order posted;
// stopping runs every job still queued first.
class Worker {
public:
    using Job = std::function<void(Db&)>;

    Worker() : thread_([this] { loop(); }) {}

    // stopping_ is set under the lock, and loop() returns only once the queue is empty, so every
    // queued job runs before join returns. The database is closed after the join because only the
    // worker thread touches it.
    ~Worker()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        thread_.join();
        db_.close();
    }

    // idle_ is read under the same lock the worker holds while it checks its wait predicate. A
    // busy worker therefore sees the new job on its next check, and skipping the notify loses
    // nothing.
    void post(Job job)
    {
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
            wake = idle_;
        }
        // Only an idle worker needs the (system call) wake-up.
        if (wake)
            wake_.notify_one();
    }

private:
    void loop()
    {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(mutex_);
                idle_ = true;
                wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                idle_ = false;
                // The queue can only be empty here when stopping_ is set.
                if (jobs_.empty())
                    return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            // The job runs outside the lock, so post() never waits on database work.
            job(db_);
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    bool stopping_ = false;
    bool idle_ = false;
    Db db_;
    std::thread thread_; // last: starts after the members above exist
};

struct LoadResult {
    bool ok = false;
    QString error;
    ValueMap values;
};

// On failure, error receives SQLite's message, or the generic text for the code when there is
// none; pass null to test a statement only.
bool exec(sqlite3* db, const char* sql, QString* error)
{
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        if (error)
            *error = message ? QString::fromUtf8(message) : QString::fromUtf8(sqlite3_errstr(rc));
        sqlite3_free(message);
        return false;
    }
    return true;
}

// Opens the file and reads every row. On failure the handle is closed and the
// file is left as it was.
LoadResult openAndLoad(Db& target, const QString& path)
{
    sqlite3* db = nullptr;
    LoadResult result;
    const QByteArray file = path.toUtf8();
    // CREATE makes a missing file, and NOMUTEX drops SQLite's per-connection locking because this
    // connection is used from the worker thread.
    int rc = sqlite3_open_v2(file.constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    // Closes the handle and clears any rows already read, so a failed load never hands back a
    // partial map.
    auto fail = [&](QString error) {
        result.ok = false;
        result.error = std::move(error);
        result.values.clear();
        if (db) {
            sqlite3_close_v2(db);
            db = nullptr;
        }
        return result;
    };
    if (rc != SQLITE_OK)
        return fail(sqliteMessage(db, rc));
    // Waits up to 2000 ms for locks held by other connections before a statement fails as busy.
    sqlite3_busy_timeout(db, 2000);
    QString error;
    // The first statement reads the header: a file that is not a database
    // fails here, before anything is written.
    if (!exec(db, "PRAGMA journal_mode=WAL", &error))
        return fail(error);
    if (!exec(db, "PRAGMA synchronous=NORMAL", &error))
        return fail(error);
    if (!exec(db,
              "CREATE TABLE IF NOT EXISTS preferences("
              "key TEXT PRIMARY KEY NOT NULL, kind INTEGER NOT NULL, value TEXT NOT NULL)",
              &error)) {
        // A read-only file that already has the table can still be read.
        if (!exec(db, "SELECT 1 FROM preferences LIMIT 1", nullptr))
            return fail(error);
    }
    sqlite3_stmt* stmt = nullptr;
    rc = sqlite3_prepare_v2(db, "SELECT key, kind, value FROM preferences", -1, &stmt, nullptr);
    if (rc != SQLITE_OK)
        return fail(sqliteMessage(db, rc));
    // Columns are read as 0 key, 1 kind and 2 value.
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        const auto text = [&](int col) {
            return QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(stmt, col)),
                                     sqlite3_column_bytes(stmt, col));
        };
        const QString key = text(0);
        const int kind = sqlite3_column_int(stmt, 1);
        if (kind == TextKind) {
            result.values.insert(key, text(2));
        } else if (kind == ListKind) {
            if (auto list = decodeList(text(2)))
                result.values.insert(key, *list);
            else
                qWarning("Preferences: the list stored under \"%s\" is unreadable and was skipped", qPrintable(key));
        }
    }
    // The loop ends with SQLITE_DONE only after the last row; any other code means reading stopped
    // early, and the whole load fails.
    const int stepRc = rc;
    sqlite3_finalize(stmt);
    if (stepRc != SQLITE_DONE)
        return fail(sqliteMessage(db, stepRc));
    result.ok = true;
    // The handle is kept in Db only on success, so later writes see a null handle after a failed
    // open.
    target.handle = db;
    return result;
}

// What a write does to the file. Bound parameters only.
struct Write {
    // Nothing is what flush queues: it touches no row and only completes after the writes queued
    // before it.
    enum Op { Set, Remove, Nothing } op = Nothing;
    QString key;
    int kind = TextKind;
    QString text;
};

bool applyWrite(Db& db, const Write& w, QString* error)
{
    if (w.op == Write::Nothing)
        return true;
    if (!db.handle) {
        *error = QStringLiteral("no database");
        return false;
    }
    // A reference into Db, so a statement prepared here stays cached for later writes of the same
    // op.
    sqlite3_stmt*& stmt = w.op == Write::Set ? db.upsert : db.remove;
    int rc = SQLITE_OK;
    if (!stmt) {
        const char* sql = w.op == Write::Set
            ? "INSERT INTO preferences(key, kind, value) VALUES(?1, ?2, ?3) "
              "ON CONFLICT(key) DO UPDATE SET kind = excluded.kind, value = excluded.value"
            : "DELETE FROM preferences WHERE key = ?1";
        rc = sqlite3_prepare_v2(db.handle, sql, -1, &stmt, nullptr);
        if (rc != SQLITE_OK) {
            *error = sqliteMessage(db.handle, rc);
            stmt = nullptr;
            return false;
        }
    }
    const QByteArray key = w.key.toUtf8();
    const QByteArray text = w.text.toUtf8();
    // SQLITE_STATIC is enough because key and text outlive the step below.
    sqlite3_bind_text(stmt, 1, key.constData(), static_cast<int>(key.size()), SQLITE_STATIC);
    if (w.op == Write::Set) {
        sqlite3_bind_int(stmt, 2, w.kind);
        sqlite3_bind_text(stmt, 3, text.constData(), static_cast<int>(text.size()), SQLITE_STATIC);
    }
    rc = sqlite3_step(stmt);
    if (rc != SQLITE_DONE)
        *error = sqliteMessage(db.handle, rc);
    // Reset and cleared on success and on failure alike, so the cached statement is ready for the
    // next write.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    return rc == SQLITE_DONE;
}

} // namespace

// Memory comes from inMemory(), File from a successful open, and FailedFile from a failed one.
// Writes reach applyWrite in both non-memory modes; in FailedFile there is no handle, so their
// futures resolve false, with no warning since noteOutcome warns only in File mode.
struct Preferences::Impl {
    enum class Mode { Memory, File, FailedFile };

    Mode mode = Mode::Memory;
    QString path;
    ValueMap values;
    // Per key, the sequence number of the last write issued.
    QHash<QString, quint64> lastIssued;
    quint64 nextSeq = 1;

    // Completions are finished on the owner thread in the order the worker
    // produced them.
    std::unique_ptr<QObject> receiver = std::make_unique<QObject>();
    std::mutex doneMutex;
    std::deque<std::function<void()>> done;
    // Keeps at most one queued drain outstanding, however many completions arrive.
    bool drainPosted = false;

    bool writeFailing = false; // for warning once per run of failures
    std::unique_ptr<Worker> worker = std::make_unique<Worker>();

    // Destroying the worker runs every queued job, and the drain then finishes the completions
    // those jobs queued. A drain already posted to receiver is discarded along with receiver.
    ~Impl()
    {
        worker.reset(); // runs what is queued
        drain();
    }

    // Called on the worker thread; only the first completion after an empty queue posts a drain.
    void complete(std::function<void()> completion)
    {
        bool post = false;
        {
            std::lock_guard lock(doneMutex);
            done.push_back(std::move(completion));
            post = !drainPosted;
            drainPosted = true;
        }
        if (post)
            QMetaObject::invokeMethod(receiver.get(), [this] { drain(); }, Qt::QueuedConnection);
    }

    // Swapping keeps the lock short. The loop picks up completions queued while a batch ran, and
    // clears drainPosted only when it finds the queue empty.
    void drain()
    {
        for (;;) {
            std::deque<std::function<void()>> batch;
            {
                std::lock_guard lock(doneMutex);
                batch.swap(done);
                if (batch.empty()) {
                    drainPosted = false;
                    return;
                }
            }
            for (auto& c : batch)
                c();
        }
    }

    // Warns on the first failure of a run in File mode; any success resets the run.
    void noteOutcome(bool ok, const QString& key, const QString& error)
    {
        if (ok) {
            writeFailing = false;
            return;
        }
        if (mode == Mode::File && !writeFailing)
            qWarning("Preferences: could not save \"%s\" to %s: %s", qPrintable(key), qPrintable(path),
                     qPrintable(error));
        writeFailing = true;
    }

    // flush's null key takes a number but leaves no per-key entry.
    quint64 issue(const QString& key)
    {
        const quint64 seq = nextSeq++;
        if (!key.isNull())
            lastIssued.insert(key, seq);
        return seq;
    }

    // Queues `write` (its value computed on the worker when `producer` is set)
    // and returns the future of its completion.
    QFuture<bool> enqueue(Write write, std::function<QString()> producer, bool updateMemoryOnCompletion)
    {
        auto promise = std::make_shared<QPromise<bool>>();
        promise->start();
        QFuture<bool> future = promise->future();
        // Numbered on the owner thread at call time, so the order of calls decides which write
        // counts as last.
        const quint64 seq = issue(write.key);
        // The mode is read at enqueue time.
        const bool persistent = mode != Mode::Memory;
        worker->post([this, promise, write = std::move(write), producer = std::move(producer), seq, persistent,
                      updateMemoryOnCompletion](Db& db) mutable {
            bool ok = true;
            bool produced = true;
            QString error;
            // A throwing producer fails only this write: the worker thread survives and the future
            // resolves false.
            if (producer) {
                try {
                    write.text = producer();
                } catch (const std::exception& e) {
                    produced = false;
                    error = QStringLiteral("the value could not be produced: ") + QString::fromUtf8(e.what());
                } catch (...) {
                    produced = false;
                    error = QStringLiteral("the value could not be produced");
                }
                ok = produced;
            }
            if (produced && persistent)
                ok = applyWrite(db, write, &error);
            complete([this, promise, ok, produced, error, seq, updateMemoryOnCompletion,
                      write = std::move(write)]() {
                // A computed value enters the map only if it is still the latest write for its
                // key. If setStringComputed("k") takes 5 and setString("k") then takes 6,
                // lastIssued["k"] is 6 when 5 completes, so the older value is not stored. A
                // remove also takes a number, so a computed value cannot bring back a removed key.
                if (updateMemoryOnCompletion && produced && lastIssued.value(write.key) == seq)
                    values.insert(write.key, write.text);
                // flush completions leave the failure warning state alone.
                if (write.op != Write::Nothing)
                    noteOutcome(ok, write.key, error);
                promise->addResult(ok);
                promise->finish();
            });
        });
        return future;
    }
};

Preferences::Preferences(std::unique_ptr<Impl> impl) : d(std::move(impl)) {}

Preferences::~Preferences() = default;

// The file is loaded on the worker, and the coroutine resumes on the owner thread before the mode
// and map are set. An empty path or a folder that cannot be created leads to FailedFile, like a
// failed open.
QCoro::Task<std::shared_ptr<Preferences>> Preferences::open(QString path)
{
    auto impl = std::make_unique<Impl>();
    impl->path = path;
    auto promise = std::make_shared<QPromise<LoadResult>>();
    promise->start();
    QFuture<LoadResult> loaded = promise->future();
    impl->worker->post([promise, path](Db& db) {
        LoadResult result;
        if (path.isEmpty()) {
            result.error = QStringLiteral("no location for the file");
        } else {
            const QString dir = QFileInfo(path).absolutePath();
            if (!QDir().mkpath(dir))
                result.error = QStringLiteral("cannot create the folder ") + dir;
            else
                result = openAndLoad(db, path);
        }
        promise->addResult(std::move(result));
        promise->finish();
    });
    LoadResult result = co_await loaded;
    if (result.ok) {
        impl->mode = Impl::Mode::File;
        impl->values = std::move(result.values);
    } else {
        impl->mode = Impl::Mode::FailedFile;
        qWarning("Preferences: cannot open %s (%s); settings are kept in memory for this run and the file is left "
                 "as it is",
                 qPrintable(path), qPrintable(result.error));
    }
    co_return std::shared_ptr<Preferences>(new Preferences(std::move(impl)));
}

std::shared_ptr<Preferences> Preferences::inMemory()
{
    return std::shared_ptr<Preferences>(new Preferences(std::make_unique<Impl>()));
}

bool Preferences::isPersistent() const
{
    return d->mode == Impl::Mode::File;
}

QString Preferences::path() const
{
    return d->path;
}

// A key that holds a list reads as absent here, and getStringList treats a text value the same
// way.
std::optional<QString> Preferences::getString(const QString& key) const
{
    auto it = d->values.constFind(key);
    if (it == d->values.cend())
        return std::nullopt;
    if (const auto* text = std::get_if<QString>(&*it))
        return *text;
    return std::nullopt;
}

std::optional<QStringList> Preferences::getStringList(const QString& key) const
{
    auto it = d->values.constFind(key);
    if (it == d->values.cend())
        return std::nullopt;
    if (const auto* list = std::get_if<QStringList>(&*it))
        return *list;
    return std::nullopt;
}

bool Preferences::containsKey(const QString& key) const
{
    return d->values.contains(key);
}

QStringList Preferences::keys() const
{
    // Sorted, so the order does not depend on hash order.
    QStringList out = d->values.keys();
    out.sort();
    return out;
}

QFuture<bool> Preferences::setString(QString key, QString value)
{
    // The map changes before the write is queued, so reads see the new value at once, even if the
    // file write later fails.
    d->values.insert(key, value);
    return d->enqueue(Write{Write::Set, std::move(key), TextKind, std::move(value)}, {}, false);
}

QFuture<bool> Preferences::setStringList(QString key, QStringList value)
{
    // Encoded before the list is moved into the map.
    QString encoded = encodeList(value);
    d->values.insert(key, std::move(value));
    return d->enqueue(Write{Write::Set, std::move(key), ListKind, std::move(encoded)}, {}, false);
}

QFuture<bool> Preferences::remove(QString key)
{
    d->values.remove(key);
    return d->enqueue(Write{Write::Remove, std::move(key), TextKind, {}}, {}, false);
}

// The map is not touched now; reads keep returning the previous value until the worker has
// produced the new one and it completes as the latest write for the key.
QFuture<bool> Preferences::setStringComputed(QString key, std::function<QString()> producer)
{
    return d->enqueue(Write{Write::Set, std::move(key), TextKind, {}}, std::move(producer), true);
}

// Jobs run in order and completions finish in order, so this resolves only after every earlier
// write has completed.
QFuture<bool> Preferences::flush()
{
    return d->enqueue(Write{}, {}, false);
}

} // namespace kg
