#include "app/features/offline/persist_chain.h"

namespace kg {

std::shared_ptr<Completion> Completion::done(bool ok)
{
    auto c = std::make_shared<Completion>();
    c->done_ = true;
    c->ok_ = ok;
    return c;
}

void Completion::finish(bool ok)
{
    if (done_)
        return;
    done_ = true;
    ok_ = ok;
    // A resumed waiter may queue more work; it finds this one finished.
    auto waiters = std::move(waiters_);
    waiters_.clear();
    for (auto h : waiters)
        h.resume();
}

QCoro::Task<bool> awaitCompletion(std::shared_ptr<Completion> completion)
{
    co_return co_await *completion;
}

PersistChain::PersistChain(std::shared_ptr<CacheStore> store) : store_(std::move(store)) {}

std::shared_ptr<Completion> PersistChain::write(const QString& owner, std::shared_ptr<const CacheSnapshot> snapshot,
                                                std::function<void(bool)> onDone)
{
    if (!waiting_.empty()) {
        Entry& last = waiting_.back();
        if (last.kind == Entry::Write && last.owner == owner) {
            // Not started yet: the newer state replaces it.
            last.snapshot = std::move(snapshot);
            if (onDone)
                last.callbacks.push_back(std::move(onDone));
            return last.done;
        }
    }
    Entry e{Entry::Write, owner, std::move(snapshot), std::make_shared<Completion>(), {}};
    if (onDone)
        e.callbacks.push_back(std::move(onDone));
    return enqueue(std::move(e));
}

std::shared_ptr<Completion> PersistChain::clear()
{
    return enqueue(Entry{Entry::Clear, {}, nullptr, std::make_shared<Completion>(), {}});
}

std::shared_ptr<Completion> PersistChain::tail() const
{
    if (!waiting_.empty())
        return waiting_.back().done;
    if (current_)
        return current_;
    return Completion::done(true);
}

std::shared_ptr<Completion> PersistChain::enqueue(Entry entry)
{
    auto done = entry.done;
    waiting_.push_back(std::move(entry));
    if (!running_) {
        running_ = true;
        run(shared_from_this());
    }
    return done;
}

QCoro::Task<void> PersistChain::run(std::shared_ptr<PersistChain> self)
{
    // `self` keeps the chain (and its store) alive until the queue is drained,
    // even when the engine that queued the writes is gone.
    while (!self->waiting_.empty()) {
        Entry e = std::move(self->waiting_.front());
        self->waiting_.pop_front();
        self->current_ = e.done;
        bool ok = false;
        try {
            if (e.kind == Entry::Write) {
                ++self->writesStarted_;
                // (A named task: GCC 12 may destroy temporaries inside a
                // co_await expression twice.)
                auto writing = self->store_->write(e.owner, e.snapshot);
                ok = co_await writing;
            } else {
                auto clearing = self->store_->clear();
                ok = co_await clearing;
            }
        } catch (...) {
            ok = false;
        }
        self->current_.reset();
        for (auto& callback : e.callbacks)
            callback(ok);
        e.done->finish(ok);
    }
    self->running_ = false;
}

} // namespace kg
