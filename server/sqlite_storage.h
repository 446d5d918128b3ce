#pragma once

#include "server/storage.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kg::server {

class SqliteConnection;

// Storage on one SQLite file in WAL mode: one writer connection that writers
// take in turn (BEGIN IMMEDIATE, so other processes on the same file are
// excluded too), and a pool of reader connections that read in parallel.
// The schema is versioned with PRAGMA user_version and migrated on opening.
class SqliteStorage : public Storage {
public:
    struct Options {
        // Wait this long for a lock held by another connection or process.
        std::chrono::milliseconds busyTimeout{5000};
        // synchronous=FULL: every commit reaches the disk before the answer.
        // The default (NORMAL in WAL mode) survives a crash of the process
        // but may lose the last commits on a power failure.
        bool fullSync = false;
    };

    // Opens (creating if needed) and migrates the database; throws
    // std::runtime_error with a readable message when it cannot.
    explicit SqliteStorage(std::string path);
    SqliteStorage(std::string path, Options options);
    ~SqliteStorage() override;

    void read(const std::function<void(StorageTx &)> &work) override;
    void write(const std::function<void(StorageTx &)> &work) override;

    // The schema version this program writes.
    static int schemaVersion();
    // The schema version of an open database.
    int databaseVersion();

private:
    std::unique_ptr<SqliteConnection> openConnection(bool reader) const;
    void migrate();

    std::string m_path;
    Options m_options;
    std::mutex m_writeMutex;
    std::unique_ptr<SqliteConnection> m_writer;
    std::mutex m_poolMutex;
    std::vector<std::unique_ptr<SqliteConnection>> m_readers;
};

} // namespace kg::server
