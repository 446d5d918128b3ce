#pragma once

// The serial chain of snapshot writes. Writes run strictly one after another;
// a write still waiting for its turn is replaced by a newer write of the same
// owner, whose completion then answers both callers. So a burst of edits
// costs a few writes, and an older state never lands after a newer one.

#include "app/features/offline/cache_store.h"

#include <coroutine>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace kg {

// A one-shot completion that coroutines can await (UI thread only).
class Completion {
public:
    static std::shared_ptr<Completion> done(bool ok);

    bool isDone() const { return done_; }
    bool ok() const { return ok_; }
    void finish(bool ok);

    auto operator co_await()
    {
        struct Awaiter {
            Completion* c;
            bool await_ready() const noexcept { return c->done_; }
            void await_suspend(std::coroutine_handle<> h) { c->waiters_.push_back(h); }
            bool await_resume() const noexcept { return c->ok_; }
        };
        return Awaiter{this};
    }

private:
    bool done_ = false;
    bool ok_ = false;
    std::vector<std::coroutine_handle<>> waiters_;
};

// Awaits a completion while keeping it alive.
QCoro::Task<bool> awaitCompletion(std::shared_ptr<Completion> completion);

class PersistChain : public std::enable_shared_from_this<PersistChain> {
public:
    explicit PersistChain(std::shared_ptr<CacheStore> store);

    // Queues a write of `snapshot` under `owner`; `onDone(ok)` runs when the
    // write that carries it (this one or a newer one) has finished.
    std::shared_ptr<Completion> write(const QString& owner, std::shared_ptr<const CacheSnapshot> snapshot,
                                      std::function<void(bool)> onDone = {});
    // Queues removing the guest's snapshot after everything queued before.
    std::shared_ptr<Completion> clear();
    // Completes when everything queued so far has finished.
    std::shared_ptr<Completion> tail() const;

    bool idle() const { return !running_ && waiting_.empty(); }
    // Writes handed to the store so far (coalesced writes count once).
    int writesStarted() const { return writesStarted_; }

private:
    struct Entry {
        enum Kind { Write, Clear } kind;
        QString owner;
        std::shared_ptr<const CacheSnapshot> snapshot;
        std::shared_ptr<Completion> done;
        std::vector<std::function<void(bool)>> callbacks;
    };
    std::shared_ptr<Completion> enqueue(Entry entry);
    static QCoro::Task<void> run(std::shared_ptr<PersistChain> self);

    std::shared_ptr<CacheStore> store_;
    std::deque<Entry> waiting_;
    bool running_ = false;
    std::shared_ptr<Completion> current_;
    int writesStarted_ = 0;
};

} // namespace kg
