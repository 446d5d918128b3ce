/*
 * Runs a cpp-httplib server on a background thread and answers each request from scripts set by
 * the test thread. Every route leads into State::handle, which copies the request into a
 * RecordedRequest and asks answerFor for a queued, standing or handler-built answer. It then waits
 * if a delay is set and writes a plain, streamed or deliberately cut-off body. All scripts and
 * recordings live in one State, guarded by one mutex, which the test thread's setters and the
 * server's worker threads share. The constructor returns only once the accept loop runs, and the
 * destructor sets stopping before stopping the server so delayed and streaming answers end.
 */
#include "support/scripted_server.h"

#include <httplib.h>


#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace kg::test {

namespace {
// Size of each filler write when streaming, so a streamed answer of any length needs only this
// much filler, shared by all streams.
constexpr qint64 streamChunk = 64 * 1024;
}

ScriptedAnswer ScriptedAnswer::json(int status, const nlohmann::ordered_json& body)
{
    ScriptedAnswer answer;
    answer.status = status;
    answer.body = QByteArray::fromStdString(body.dump());
    return answer;
}

ScriptedAnswer ScriptedAnswer::error(int status, const QString& code, const QString& message)
{
    // Goes through json(), so the answer keeps the default "application/json" content type.
    return json(status, {{"error", {{"code", code.toStdString()}, {"message", message.toStdString()}}}});
}

ScriptedAnswer ScriptedAnswer::empty(int status)
{
    ScriptedAnswer answer;
    answer.status = status;
    // An empty contentType makes handle remove the Content-Type header altogether.
    answer.contentType.clear();
    return answer;
}

ScriptedAnswer ScriptedAnswer::raw(int status, QByteArray body, QByteArray contentType)
{
    ScriptedAnswer answer;
    answer.status = status;
    answer.body = std::move(body);
    answer.contentType = std::move(contentType);
    return answer;
}

std::optional<QByteArray> RecordedRequest::header(const QByteArray& name) const
{
    // Scans in the order the headers were sent and returns the first match, so later duplicates
    // show up only in headerCount.
    for (const auto& [key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    return std::nullopt;
}

int RecordedRequest::headerCount(const QByteArray& name) const
{
    return int(std::count_if(headers.begin(), headers.end(),
                             [&](const auto& h) { return h.first.compare(name, Qt::CaseInsensitive) == 0; }));
}

nlohmann::ordered_json RecordedRequest::json() const
{
    // An empty or non-JSON body makes parse throw.
    return nlohmann::ordered_json::parse(body.toStdString());
}

struct ScriptedServer::State {
    using Key = std::pair<QByteArray, QByteArray>; // method, path

    httplib::Server server;
    std::thread thread;
    int port = 0;

    mutable std::mutex mutex;
    std::condition_variable wake; // ends delays when the server stops
    bool stopping = false;
    // Queued answers for one key are used first-in, first-out. on() and onCall() each erase the
    // other's entry, so a key has either a standing answer or a handler, not both.
    std::map<Key, std::deque<ScriptedAnswer>> queued;
    std::map<Key, ScriptedAnswer> standing;
    std::map<Key, Handler> handlers;
    std::vector<RecordedRequest> recorded;

    // Records the request before matching, so unmatched requests are recorded too and appear in
    // arrival order.
    ScriptedAnswer answerFor(const RecordedRequest& request)
    {
        const Key key{request.method, request.path};
        // The handler is copied under the lock, so an onCall() that replaces it meanwhile cannot
        // destroy the function while it runs.
        Handler handler;
        {
            std::lock_guard lock(mutex);
            recorded.push_back(request);
            if (auto it = queued.find(key); it != queued.end() && !it->second.empty()) {
                ScriptedAnswer answer = std::move(it->second.front());
                it->second.pop_front();
                return answer;
            }
            if (auto it = standing.find(key); it != standing.end())
                return it->second;
            if (auto it = handlers.find(key); it != handlers.end())
                handler = it->second;
        }
        if (handler)
            return handler(request); // outside the lock: it may take its time
        return ScriptedAnswer::error(404, QStringLiteral("not_scripted"),
                                     QStringLiteral("No answer scripted for %1 %2")
                                         .arg(QString::fromLatin1(request.method), QString::fromUtf8(request.path)));
    }

    // False when the server stopped during the wait.
    bool sleep(std::chrono::milliseconds delay)
    {
        std::unique_lock lock(mutex);
        // wait_for returns the predicate's value: true when stopping was set, at once if it
        // already was. Negating it gives true when the full delay passed.
        return !wake.wait_for(lock, delay, [this] { return stopping; });
    }

    bool stopped() const
    {
        std::lock_guard lock(mutex);
        return stopping;
    }

    void handle(const httplib::Request& req, httplib::Response& res)
    {
        RecordedRequest request;
        request.method = QByteArray::fromStdString(req.method);
        request.target = QByteArray::fromStdString(req.target);
        // For "/a/b?x=1", q is 4, path is "/a/b" and query is "x=1". For "/a?", hasQuery is true
        // and query is empty.
        const qsizetype q = request.target.indexOf('?');
        request.hasQuery = q >= 0;
        request.path = request.hasQuery ? request.target.left(q) : request.target;
        request.query = request.hasQuery ? request.target.mid(q + 1) : QByteArray();
        for (const auto& [name, value] : req.headers) {
            // cpp-httplib adds these itself; they were not sent.
            if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT")
                continue;
            request.headers.append({QByteArray::fromStdString(name), QByteArray::fromStdString(value)});
        }
        request.body = QByteArray::fromStdString(req.body);

        const ScriptedAnswer answer = answerFor(request);
        // If the server stops during the delay, the scripted answer is dropped and a bare 503 is
        // sent instead.
        if (answer.delay.count() > 0 && !sleep(answer.delay)) {
            res.status = 503;
            return;
        }

        res.status = answer.status;
        for (const auto& [name, value] : answer.headers)
            res.set_header(name.toStdString(), value.toStdString());
        const std::string type = answer.contentType.toStdString();

        if (answer.dropConnection) {
            // The announced length is at least 1, so the client always waits for body bytes. The
            // provider returns false at once, which aborts the answer before any body is written.
            const size_t length = std::max<size_t>(size_t(answer.body.size()), 1);
            res.set_content_provider(length, type, [](size_t, size_t, httplib::DataSink&) { return false; });
        } else if (answer.streamBytes >= 0) {
            const qint64 total = answer.streamBytes;
            // Writes at most one chunk per call and returns false once the server is stopping,
            // which aborts the stream instead of holding up the shutdown.
            auto write = [this](qint64 bytes, httplib::DataSink& sink) {
                static const std::string filler(size_t(streamChunk), 'x');
                return !stopped() && sink.write(filler.data(), size_t(std::min(bytes, streamChunk)));
            };
            if (answer.chunked) {
                // offset counts the bytes written so far. For total 100000, the first call writes
                // 65536, the second writes 34464, and the third sees offset 100000 and ends the
                // chunked body.
                res.set_chunked_content_provider(type, [total, write](size_t offset, httplib::DataSink& sink) {
                    if (qint64(offset) >= total) {
                        sink.done();
                        return true;
                    }
                    return write(total - qint64(offset), sink);
                });
            } else {
                // The announced Content-Length is total. Each call gets the bytes still to send as
                // length and writes up to one chunk of them.
                res.set_content_provider(size_t(total), type,
                                         [write](size_t, size_t length, httplib::DataSink& sink) {
                                             return write(qint64(length), sink);
                                         });
            }
        } else {
            res.body = answer.body.toStdString();
            if (!type.empty())
                res.set_header("Content-Type", type);
        }
        // Removes any Content-Type set along the way, including one from the scripted headers, so
        // an empty contentType sends none.
        if (type.empty())
            res.headers.erase("Content-Type");
    }
};

ScriptedServer::ScriptedServer(const QString& bindAddress) : state_(std::make_shared<State>())
{
    State* state = state_.get();
    // A raw pointer is enough here: the destructor joins the server thread before state_ is
    // released.
    auto handler = [state](const httplib::Request& req, httplib::Response& res) { state->handle(req, res); };
    // The pattern ".*" routes every path for these six methods to the same handler.
    state->server.Get(".*", handler);
    state->server.Post(".*", handler);
    state->server.Put(".*", handler);
    state->server.Patch(".*", handler);
    state->server.Delete(".*", handler);
    state->server.Options(".*", handler);
    // A client that keeps its connection open must not hold up the end.
    state->server.set_keep_alive_timeout(1);
    // Lets the system pick a free port; a result of zero or below means binding failed.
    state->port = state->server.bind_to_any_port(bindAddress.toStdString());
    if (state->port <= 0)
        throw std::runtime_error("ScriptedServer: could not bind a port on " + bindAddress.toStdString());
    state->thread = std::thread([state] { state->server.listen_after_bind(); });
    // stop() does nothing to a server whose accept loop has not started yet,
    // which would leave the destructor waiting for ever.
    while (!state->server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ScriptedServer::~ScriptedServer()
{
    {
        std::lock_guard lock(state_->mutex);
        // stopping is set under the lock, so a sleeper cannot check the predicate and then miss
        // the notification.
        state_->stopping = true;
    }
    state_->wake.notify_all();
    // The sleepers are woken first, so handlers stuck in a delay return and the server's threads
    // can finish.
    state_->server.stop();
    if (state_->thread.joinable())
        state_->thread.join();
}

int ScriptedServer::port() const
{
    return state_->port;
}

QString ScriptedServer::baseUrl(const QString& prefix) const
{
    return QStringLiteral("http://127.0.0.1:%1%2").arg(state_->port).arg(prefix);
}

void ScriptedServer::on(const QByteArray& method, const QByteArray& path, ScriptedAnswer answer)
{
    std::lock_guard lock(state_->mutex);
    state_->handlers.erase({method, path});
    // Replaces any earlier standing answer or handler for this key; queued answers are kept.
    state_->standing[{method, path}] = std::move(answer);
}

void ScriptedServer::onCall(const QByteArray& method, const QByteArray& path, Handler handler)
{
    std::lock_guard lock(state_->mutex);
    state_->standing.erase({method, path});
    state_->handlers[{method, path}] = std::move(handler);
}

void ScriptedServer::enqueue(const QByteArray& method, const QByteArray& path, ScriptedAnswer answer)
{
    std::lock_guard lock(state_->mutex);
    // operator[] creates the queue on the first enqueue for a key.
    state_->queued[{method, path}].push_back(std::move(answer));
}

void ScriptedServer::reset()
{
    std::lock_guard lock(state_->mutex);
    state_->queued.clear();
    state_->standing.clear();
    state_->handlers.clear();
    // Handlers already running on server threads are not affected.
    state_->recorded.clear();
}

std::vector<RecordedRequest> ScriptedServer::requests() const
{
    std::lock_guard lock(state_->mutex);
    // Returns a copy, so the caller can inspect it while the server keeps recording.
    return state_->recorded;
}

RecordedRequest ScriptedServer::lastRequest() const
{
    std::lock_guard lock(state_->mutex);
    if (state_->recorded.empty())
        throw std::logic_error("ScriptedServer: no request was received");
    return state_->recorded.back();
}

int ScriptedServer::requestCount() const
{
    std::lock_guard lock(state_->mutex);
    return int(state_->recorded.size());
}

void ScriptedServer::clearRequests()
{
    std::lock_guard lock(state_->mutex);
    state_->recorded.clear();
}

} // namespace kg::test
