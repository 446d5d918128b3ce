#pragma once

// The device's key-value preferences store: texts and lists of texts.
//
// Backed by one SQLite file (WAL) with a single table. Everything is loaded
// into memory when the store opens, so reads are synchronous and cheap (the
// returned QStrings share their data). Writes update the in-memory copy at
// once and are applied in the order they were issued on one worker thread,
// each in its own transaction.
//
// Every write returns a QFuture<bool>: `co_await` it (QCoro) or drop it.
// It completes on the thread that owns the store (the UI thread) once the
// write has been applied, in issue order, with true when it reached the file
// and false when it did not (full disk, read-only file, locked database, the
// store running in memory after a failed open). A failure never undoes the
// in-memory copy: the value serves for the rest of the run. Completion needs
// the owning thread's event loop; await the future, never block on it there.
//
// If the file cannot be opened or is not a valid database, the store prints
// one warning, runs in memory for this run (isPersistent() is false, writes
// complete with false) and leaves the file exactly as it was.
//
// Use from one thread (the one that opened it). Destroying the store waits
// until every queued write has been applied.

#include <QFuture>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace kg {

class Preferences final {
public:
    // Opens (creating if needed, with its folder) the database at `path` and
    // loads it. The file work runs on the worker thread; never throws.
    static QCoro::Task<std::shared_ptr<Preferences>> open(QString path);

    // A store that keeps everything in memory; its writes complete with true.
    static std::shared_ptr<Preferences> inMemory();

    ~Preferences();
    Preferences(const Preferences&) = delete;
    Preferences& operator=(const Preferences&) = delete;

    // False for inMemory() and for a file that could not be opened.
    bool isPersistent() const;
    // The database file given to open(); empty for inMemory().
    QString path() const;

    // None when the key is absent or holds the other kind of value.
    std::optional<QString> getString(const QString& key) const;
    std::optional<QStringList> getStringList(const QString& key) const;
    bool containsKey(const QString& key) const;
    // All keys, sorted.
    QStringList keys() const;

    QFuture<bool> setString(QString key, QString value);
    QFuture<bool> setStringList(QString key, QStringList value);
    QFuture<bool> remove(QString key);

    // The value is produced on the worker thread when the write runs (hand the
    // producer immutable data only). The in-memory copy changes when the write
    // completes, unless a later write to the same key was issued meanwhile.
    // A producer that throws completes the write with false and stores nothing.
    QFuture<bool> setStringComputed(QString key, std::function<QString()> producer);

    // Completes (true) once every write issued before it has completed.
    QFuture<bool> flush();

private:
    struct Impl;
    explicit Preferences(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> d;
};

} // namespace kg
