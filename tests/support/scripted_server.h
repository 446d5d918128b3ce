#pragma once

// A scripted HTTP server on a free loopback port, for tests of code that
// talks to the REST service over real HTTP.
//
//   kg::test::ScriptedServer server;                  // listening at once
//   server.on("GET", "/api/v1/lists", ScriptedAnswer::json(200, Json::array()));
//   server.on("DELETE", "/api/v1/lists/7", ScriptedAnswer::empty(204));
//   server.enqueue("POST", "/api/v1/lists", ScriptedAnswer::error(409, "conflict", "Try again"));
//   auto api = std::make_shared<kg::ApiClient>(server.baseUrl(), ...);   // "http://127.0.0.1:<port>/api"
//   ... call the client (QCoro::waitFor) ...
//   QCOMPARE(server.requests().size(), 1);
//   QCOMPARE(server.lastRequest().method, QByteArray("DELETE"));
//
// Matching: by method and by the request's path exactly as sent (percent
// escapes kept, the query not included). For each request the server takes,
// in this order: the next answer queued with enqueue() for that method and
// path (each is used once), the answer set with on() or the handler set with
// onCall(), and otherwise a 404 whose JSON error has the code "not_scripted".
// Every request is recorded, matched or not.
//
// Awaiting calls that may fail: QCoro 0.8's QCoro::waitFor never returns
// when the awaited task throws (and needs a default-constructible result).
// Await such calls inside a small coroutine that catches the exception and
// rethrow it after waitFor (see await() in tests/features/lists/
// tst_list_repository.cpp).
//
// Threads: the server answers on its own threads. on(), enqueue(), onCall(),
// requests() and the other members may be called from the test thread at any
// time. A handler given to onCall() runs on a server thread: it must not touch
// Qt objects of the test thread.

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kg::test {

struct ScriptedAnswer {
    int status = 200;
    // The Content-Type header; none when empty (for a non-empty body,
    // cpp-httplib may then send its own default).
    QByteArray contentType = "application/json";
    QList<QPair<QByteArray, QByteArray>> headers; // further headers
    QByteArray body;
    // Wait this long before answering (the wait ends early when the server
    // stops, so a "hanging" answer never holds up the end of a test).
    std::chrono::milliseconds delay{0};
    // Send the status line and headers (announcing the body's length), then
    // close the connection without the body: the client gets no complete
    // answer.
    bool dropConnection = false;
    // When >= 0: instead of `body`, stream this many filler bytes ('x'),
    // chunked (no Content-Length) or with the length announced. Nothing of
    // that size is held in memory.
    qint64 streamBytes = -1;
    bool chunked = true;

    // `status` with the JSON text of `body`.
    static ScriptedAnswer json(int status, const nlohmann::ordered_json& body);
    // `status` with the service's error envelope {"error":{"code","message"}}.
    static ScriptedAnswer error(int status, const QString& code, const QString& message);
    // `status` with no body and no content type.
    static ScriptedAnswer empty(int status = 204);
    // `status` with these exact bytes and content type (none when empty).
    static ScriptedAnswer raw(int status, QByteArray body, QByteArray contentType);
};

struct RecordedRequest {
    QByteArray method;
    QByteArray target; // path and query as sent
    QByteArray path;   // `target` before '?'
    QByteArray query;  // `target` after '?', empty when none
    bool hasQuery = false;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

    // The first header of that name (case-insensitive), or none.
    std::optional<QByteArray> header(const QByteArray& name) const;
    // How many headers of that name were sent.
    int headerCount(const QByteArray& name) const;
    // The body parsed as JSON; throws when it is not JSON.
    nlohmann::ordered_json json() const;
};

class ScriptedServer {
public:
    using Handler = std::function<ScriptedAnswer(const RecordedRequest&)>;

    // Starts listening on a free port of `bindAddress` (loopback by default;
    // "0.0.0.0" also answers on this machine's other addresses).
    explicit ScriptedServer(const QString& bindAddress = QStringLiteral("127.0.0.1"));
    ~ScriptedServer(); // stops, ending any delayed answer at once
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    int port() const;
    // "http://127.0.0.1:<port>" followed by `prefix`.
    QString baseUrl(const QString& prefix = QStringLiteral("/api")) const;

    // The standing answer for this method and path (replaces an earlier one).
    void on(const QByteArray& method, const QByteArray& path, ScriptedAnswer answer);
    // A standing handler that builds the answer from the request.
    void onCall(const QByteArray& method, const QByteArray& path, Handler handler);
    // An answer used once, before the standing one; several queue up in order.
    void enqueue(const QByteArray& method, const QByteArray& path, ScriptedAnswer answer);
    // Forgets every answer and every recorded request.
    void reset();

    std::vector<RecordedRequest> requests() const;
    RecordedRequest lastRequest() const; // throws when there was none
    int requestCount() const;
    void clearRequests();

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace kg::test
