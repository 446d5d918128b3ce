#pragma once

// Protected storage for small secrets (one text under a key).
//
// The system keychain (QtKeychain: Windows Credential Manager, the secret
// service on Linux) is used when it answers. When it does not (no keychain,
// an error, or no answer within the time-out) the storage switches to memory
// for the rest of the run and says so once on the console. A secret is never
// written to a plain file and never logged.
//
// Use through std::shared_ptr from the UI thread; a running operation keeps
// the storage alive.

#include <QHash>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>
#include <optional>

namespace kg {

// Where secrets actually go. Injectable so that tests run without a keychain.
class SecureStorageBackend {
public:
    struct Result {
        bool ok = false;               // false: the backend failed (error text in `error`)
        std::optional<QString> value;  // read: the stored text, none when the key is absent
        QString error;                 // never contains the secret
    };

    virtual ~SecureStorageBackend() = default;
    virtual QCoro::Task<Result> read(QString key) = 0;
    virtual QCoro::Task<Result> write(QString key, QString value) = 0;
    // Removing an absent key succeeds.
    virtual QCoro::Task<Result> remove(QString key) = 0;
};

// Values live in this object only. Its calls complete without suspending.
class MemorySecureStorageBackend final : public SecureStorageBackend {
public:
    QCoro::Task<Result> read(QString key) override;
    QCoro::Task<Result> write(QString key, QString value) override;
    QCoro::Task<Result> remove(QString key) override;

private:
    QHash<QString, QString> secrets_;
};

// The system keychain through QtKeychain, entries under `service`.
class KeychainSecureStorageBackend final : public SecureStorageBackend {
public:
    explicit KeychainSecureStorageBackend(QString service);
    QCoro::Task<Result> read(QString key) override;
    QCoro::Task<Result> write(QString key, QString value) override;
    QCoro::Task<Result> remove(QString key) override;

private:
    QString service_;
};

class SecureStorage final : public std::enable_shared_from_this<SecureStorage> {
public:
    static constexpr std::chrono::milliseconds defaultAnswerTimeout{5000};

    // The system keychain with the memory fallback.
    static std::shared_ptr<SecureStorage> system(QString service = QStringLiteral("Kestova Grocerly"));
    // Memory only, by choice (tests, composition without a keychain); no warning.
    static std::shared_ptr<SecureStorage> inMemory();
    // Any backend; a backend call that fails or takes longer than
    // `answerTimeout` switches the storage to memory for the run.
    static std::shared_ptr<SecureStorage> withBackend(std::unique_ptr<SecureStorageBackend> backend,
                                                      std::chrono::milliseconds answerTimeout = defaultAnswerTimeout);

    // None when nothing is stored under the key. Never fails.
    QCoro::Task<std::optional<QString>> read(QString key);
    // Never fails: if the backend does not take it, memory does.
    QCoro::Task<void> write(QString key, QString value);
    QCoro::Task<void> remove(QString key);

    // True once the backend failed and values live in memory for this run.
    bool usesMemoryFallback() const;

    SecureStorage(const SecureStorage&) = delete;
    SecureStorage& operator=(const SecureStorage&) = delete;
    ~SecureStorage();

private:
    SecureStorage(std::unique_ptr<SecureStorageBackend> backend, std::chrono::milliseconds answerTimeout,
                  bool warnOnFallback);
    QCoro::Task<SecureStorageBackend::Result> ask(QCoro::Task<SecureStorageBackend::Result> call);
    void fallBack(const QString& reason);

    std::unique_ptr<SecureStorageBackend> backend_;
    MemorySecureStorageBackend memory_;
    std::chrono::milliseconds answerTimeout_;
    bool warnOnFallback_;
    bool fallback_ = false;
};

} // namespace kg
