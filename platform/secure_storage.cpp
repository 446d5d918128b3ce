/*
 * Stores small secrets through a pluggable backend and falls back to an in-memory table when the
 * backend fails or stalls. SecureStorage's read, write and remove each pass the backend call
 * through ask, which races it against a single-shot timer. Whichever finishes the shared Once
 * first decides the result. Any failure calls fallBack, which sets fallback_ for the rest of the
 * run, and later calls then go straight to memory_. Keychain calls go through runJob, which turns
 * a QtKeychain job's finished signal into a Once result.
 */
#include "platform/secure_storage.h"

#include <QDebug>
#include <QPromise>
#include <QTimer>

#include <qcoro/qcorofuture.h>
#include <qt6keychain/keychain.h>

namespace kg {

namespace {

using Result = SecureStorageBackend::Result;

// A failed Result: ok is false, there is no value, and the reason goes in error.
Result failure(QString error)
{
    return Result{false, std::nullopt, std::move(error)};
}

// Completes a future exactly once. If nobody completes it (the job or the
// timer went away), it completes as a failure when released, so an awaiting
// coroutine always gets a result.
class Once {
public:
    Once() { promise_.start(); }
    // When done_ is already true, finish returns at once, so this adds no second result.
    ~Once() { finish(failure(QStringLiteral("the call ended without an answer"))); }
    QFuture<Result> future() { return promise_.future(); }
    void finish(Result result)
    {
        // Later calls are dropped, so when both the timer and the backend report, only the first
        // answer reaches the awaiting coroutine.
        if (done_)
            return;
        done_ = true;
        promise_.addResult(std::move(result));
        promise_.finish();
    }

private:
    QPromise<Result> promise_;
    bool done_ = false;
};

// Drops its own reference before suspending. If every completer then goes away without finishing,
// the Once destructor delivers the failure and this await still resumes.
QCoro::Task<Result> awaitOnce(std::shared_ptr<Once> once)
{
    auto future = once->future();
    once.reset(); // only the completers keep it alive
    co_return co_await future;
}

// Feeds the outcome of a backend call into `once`; runs detached.
QCoro::Task<void> forwardTo(QCoro::Task<Result> call, std::shared_ptr<Once> once)
{
    try {
        once->finish(co_await std::move(call));
    } catch (const std::exception& e) {
        once->finish(failure(QString::fromUtf8(e.what())));
    } catch (...) {
        once->finish(failure(QStringLiteral("unknown error")));
    }
}

// Starts a keychain job (which deletes itself when done) and waits for it.
QCoro::Task<Result> runJob(QKeychain::Job* job, QString key)
{
    job->setAutoDelete(true);
    job->setInsecureFallback(false); // never a plain file
    job->setKey(key);
    auto once = std::make_shared<Once>();
    // The lambda holds a copy of once. Auto-delete destroys the job together with this connection
    // and releases that copy, so a job that is deleted without reporting still ends in a failure
    // through ~Once.
    QObject::connect(job, &QKeychain::Job::finished, job, [once](QKeychain::Job* j) {
        Result result;
        // NoError on a read job yields its text; write and delete jobs leave value empty.
        if (j->error() == QKeychain::NoError) {
            result.ok = true;
            if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(j))
                result.value = read->textData();
        } else if (j->error() == QKeychain::EntryNotFound) {
            result.ok = true; // absent is an answer
        } else {
            // ok stays false, so SecureStorage falls back with this error text.
            result.error = j->errorString();
        }
        once->finish(std::move(result));
    });
    job->start();
    co_return co_await awaitOnce(std::move(once));
}

} // namespace

// --- MemorySecureStorageBackend ---

QCoro::Task<Result> MemorySecureStorageBackend::read(QString key)
{
    // An absent key still gives ok true, with no value.
    auto it = secrets_.constFind(key);
    co_return Result{true, it == secrets_.cend() ? std::nullopt : std::optional<QString>(*it), {}};
}

QCoro::Task<Result> MemorySecureStorageBackend::write(QString key, QString value)
{
    // insert replaces any earlier value under the same key.
    secrets_.insert(key, value);
    co_return Result{true, std::nullopt, {}};
}

QCoro::Task<Result> MemorySecureStorageBackend::remove(QString key)
{
    // Removing an absent key changes nothing and still succeeds.
    secrets_.remove(key);
    co_return Result{true, std::nullopt, {}};
}

// --- KeychainSecureStorageBackend ---

KeychainSecureStorageBackend::KeychainSecureStorageBackend(QString service) : service_(std::move(service)) {}

QCoro::Task<Result> KeychainSecureStorageBackend::read(QString key)
{
    // Each call makes a new job on service_; runJob sets the key and lets auto-delete free the
    // job.
    return runJob(new QKeychain::ReadPasswordJob(service_), std::move(key));
}

QCoro::Task<Result> KeychainSecureStorageBackend::write(QString key, QString value)
{
    auto* job = new QKeychain::WritePasswordJob(service_);
    job->setTextData(value);
    return runJob(job, std::move(key));
}

QCoro::Task<Result> KeychainSecureStorageBackend::remove(QString key)
{
    return runJob(new QKeychain::DeletePasswordJob(service_), std::move(key));
}

// --- SecureStorage ---

SecureStorage::SecureStorage(std::unique_ptr<SecureStorageBackend> backend, std::chrono::milliseconds answerTimeout,
                             bool warnOnFallback)
    : backend_(std::move(backend)), answerTimeout_(answerTimeout), warnOnFallback_(warnOnFallback)
{
}

SecureStorage::~SecureStorage() = default;

std::shared_ptr<SecureStorage> SecureStorage::system(QString service)
{
    return withBackend(std::make_unique<KeychainSecureStorageBackend>(std::move(service)));
}

std::shared_ptr<SecureStorage> SecureStorage::inMemory()
{
    // backend_ is null here, but fallback_ is set before any caller sees the object, so read,
    // write and remove never reach backend_.
    auto storage = std::shared_ptr<SecureStorage>(new SecureStorage(nullptr, defaultAnswerTimeout, false));
    storage->fallback_ = true;
    return storage;
}

std::shared_ptr<SecureStorage> SecureStorage::withBackend(std::unique_ptr<SecureStorageBackend> backend,
                                                          std::chrono::milliseconds answerTimeout)
{
    // warnOnFallback is true, so the first switch to memory prints one warning.
    return std::shared_ptr<SecureStorage>(new SecureStorage(std::move(backend), answerTimeout, true));
}

bool SecureStorage::usesMemoryFallback() const
{
    return fallback_;
}

void SecureStorage::fallBack(const QString& reason)
{
    // Only the first failure switches to memory and warns; later failures return here.
    if (fallback_)
        return;
    fallback_ = true;
    if (warnOnFallback_)
        qWarning("Secure storage: the system keychain is not available (%s); sign-in data is kept in memory for "
                 "this run only",
                 qPrintable(reason));
}

// Runs a backend call, giving up after the answer time-out.
QCoro::Task<Result> SecureStorage::ask(QCoro::Task<Result> call)
{
    // The timer lives in this coroutine frame until awaitOnce returns. An answer that arrives
    // after the time-out hits done_ and is dropped. For example, with the default 5000 ms, a
    // keychain that answers at 6 s yields the time-out failure.
    auto once = std::make_shared<Once>();
    QTimer timer;
    timer.setSingleShot(true);
    const auto timeout = answerTimeout_;
    QObject::connect(&timer, &QTimer::timeout, [once, timeout] {
        once->finish(failure(QStringLiteral("no answer within %1 ms").arg(timeout.count())));
    });
    timer.start(timeout);
    // Runs detached: the backend call keeps going after a time-out and holds its own reference to
    // once.
    forwardTo(std::move(call), once);
    co_return co_await awaitOnce(std::move(once));
}

QCoro::Task<std::optional<QString>> SecureStorage::read(QString key)
{
    // Keeps the storage alive across the suspensions below. This needs the object to be owned by a
    // shared_ptr, which each factory ensures because the constructor is private.
    auto self = shared_from_this();
    if (!fallback_) {
        const Result result = co_await ask(backend_->read(key));
        // fallback_ is checked again because another call may have switched to memory while this
        // one waited. In that case memory_ is the source of truth and the backend answer is not
        // used.
        if (result.ok && !fallback_)
            co_return result.value;
        fallBack(result.error);
    }
    // After a switch, a key that was written only to the keychain earlier reads as none here.
    co_return (co_await memory_.read(key)).value;
}

QCoro::Task<void> SecureStorage::write(QString key, QString value)
{
    auto self = shared_from_this();
    if (!fallback_) {
        const Result result = co_await ask(backend_->write(key, value));
        // A backend write that succeeded after another call switched to memory is repeated in
        // memory_, so later reads, which now go to memory, see it.
        if (result.ok && !fallback_)
            co_return;
        fallBack(result.error);
    }
    co_await memory_.write(key, value);
}

QCoro::Task<void> SecureStorage::remove(QString key)
{
    auto self = shared_from_this();
    if (!fallback_) {
        const Result result = co_await ask(backend_->remove(key));
        if (result.ok && !fallback_)
            co_return;
        fallBack(result.error);
    }
    co_await memory_.remove(key);
}

} // namespace kg
