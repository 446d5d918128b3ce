/*
 * Tests ApiClient against a ScriptedServer on loopback. Each slot scripts the server's answers,
 * runs a client call to completion through await or run, and then checks both what the server
 * recorded (method, target, body, headers) and what the call yielded. The call yields a value, an
 * ApiException or a ResponseFormatError. init builds a fresh server, an in-memory token store and
 * a client before every slot, and counts runs of the client's invalid-token hook in
 * invalidTokenRuns. Tests that write a token do so before the call, because the client reads the
 * store at each request.
 */
#include "platform/http.h"
#include "platform/providers.h"
#include "platform/secure_storage.h"
#include "shared_core/api_client.h"
#include "shared_core/api_config.h"
#include "shared_core/token_store.h"
#include "support/scripted_server.h"

#include <QCoroTask>
#include <QNetworkInterface>
#include <QStringEncoder>
#include <QTcpServer>
#include <QTest>

#include <memory>

using kg::ApiClient;
using kg::ApiException;
using kg::Json;
using kg::ResponseFormatError;
using kg::test::RecordedRequest;
using kg::test::ScriptedAnswer;
using kg::test::ScriptedServer;
using namespace std::chrono_literals;

namespace {

// What a call ended with, so that table rows can compare it.
struct Outcome {
    // Left empty both when the call failed and when it succeeded without a body. Tests therefore
    // tell those cases apart through api and formatError.
    std::optional<Json> value;
    std::optional<ApiException> api;
    std::optional<QString> formatError;
};

// QCoro 0.8's waitFor never returns when the task throws, so the failure is
// caught inside a coroutine and rethrown here.
QCoro::Task<bool> capture(QCoro::Task<std::optional<Json>> task, std::optional<Json>* value, std::exception_ptr* error)
{
    // Any exception is caught and stored instead of leaving the coroutine. The coroutine then
    // always finishes with true, so waitFor returns.
    try {
        *value = co_await std::move(task);
    } catch (...) {
        *error = std::current_exception();
    }
    co_return true;
}

// Blocks until the task is done, then rethrows a stored failure on the caller's stack. try/catch
// blocks in the slots and in run therefore see the client's own exception types.
std::optional<Json> await(QCoro::Task<std::optional<Json>> task)
{
    std::optional<Json> value;
    std::exception_ptr error;
    QCoro::waitFor(capture(std::move(task), &value, &error));
    if (error)
        std::rethrow_exception(error);
    return value;
}

// Same as capture, for calls that return the raw body instead of parsed JSON.
QCoro::Task<bool> captureText(QCoro::Task<std::optional<QByteArray>> task, std::optional<QByteArray>* value,
                              std::exception_ptr* error)
{
    try {
        *value = co_await std::move(task);
    } catch (...) {
        *error = std::current_exception();
    }
    co_return true;
}

std::optional<QByteArray> awaitText(QCoro::Task<std::optional<QByteArray>> task)
{
    std::optional<QByteArray> value;
    std::exception_ptr error;
    QCoro::waitFor(captureText(std::move(task), &value, &error));
    if (error)
        std::rethrow_exception(error);
    return value;
}

// Only the two failure types a call is meant to produce are caught. Any other exception leaves run
// and fails the slot.
Outcome run(QCoro::Task<std::optional<Json>> task)
{
    Outcome outcome;
    try {
        outcome.value = await(std::move(task));
    } catch (const ApiException& e) {
        outcome.api = e;
    } catch (const ResponseFormatError& e) {
        outcome.formatError = e.message();
    }
    return outcome;
}

// Backs the store with in-memory secure storage, so no token outlives the test. If a token is
// given, it is written before the store is returned.
std::shared_ptr<kg::TokenStore> memoryTokens(std::optional<QString> token = std::nullopt)
{
    auto store = std::make_shared<kg::SecureTokenStore>(QStringLiteral("grocerly.auth_token"),
                                                        kg::SecureStorage::inMemory());
    if (token)
        QCoro::waitFor(store->write(*token));
    return store;
}

// QCOMPARE cannot take Json values (its conversions are too eager).
QByteArray text(const Json& value)
{
    // Compact text from dump() is compared instead of the Json value itself.
    return QByteArray::fromStdString(value.dump());
}

// A port on which nothing listens.
int closedPort()
{
    // The OS picks a free loopback port. Its number is returned after probe closes it, so a
    // connection there is refused. If listening fails, port 1 is used instead.
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost))
        return 1;
    return probe.serverPort(); // closed again when probe goes
}

} // namespace

class TestApiClient : public QObject {
    Q_OBJECT

    std::unique_ptr<ScriptedServer> server;
    // Shared with the client, so writes in a slot change the Authorization header of that client's
    // next request.
    std::shared_ptr<kg::TokenStore> tokens;
    std::shared_ptr<ApiClient> api;
    int invalidTokenRuns = 0;

private slots:
    void init()
    {
        server = std::make_unique<ScriptedServer>();
        tokens = memoryTokens();
        invalidTokenRuns = 0;
        // The hook captures this and only counts its runs. errorAnswers compares the count with
        // each row's hookRuns.
        api = std::make_shared<ApiClient>(server->baseUrl(), std::make_shared<kg::QNetworkHttpClient>(), tokens,
                                          [this] { ++invalidTokenRuns; });
    }
    void cleanup()
    {
        // The client is dropped before the server it talks to.
        api.reset();
        server.reset();
    }

    void headersAndBody_data()
    {
        QTest::addColumn<QString>("call");
        QTest::addColumn<QString>("token");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("body");        // exact bytes on the wire
        QTest::addColumn<bool>("jsonContentType");

        // The exact bytes expected on the wire: keys in the order written, no spaces, and
        // non-ASCII text as raw UTF-8. A post without a payload sends "{}" with a JSON
        // Content-Type. GET and DELETE send no body and no Content-Type.
        const QByteArray milk = QStringLiteral(R"({"name":"Müsli ☕","qty":2,"a":null})").toUtf8();
        QTest::newRow("get, no token") << "get" << QString() << QByteArray("GET") << QByteArray() << false;
        QTest::newRow("get, token") << "get" << "tok-123" << QByteArray("GET") << QByteArray() << false;
        QTest::newRow("post with body") << "post" << "tok-123" << QByteArray("POST") << milk << true;
        QTest::newRow("post without body") << "post-empty" << QString() << QByteArray("POST") << QByteArray("{}")
                                           << true;
        QTest::newRow("patch") << "patch" << "tok-123" << QByteArray("PATCH") << milk << true;
        QTest::newRow("delete") << "delete" << "tok-123" << QByteArray("DELETE") << QByteArray() << false;
        QTest::newRow("send, custom method") << "send" << QString() << QByteArray("PUT") << milk << true;
    }
    void headersAndBody()
    {
        QFETCH(QString, call);
        QFETCH(QString, token);
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, body);
        QFETCH(bool, jsonContentType);

        if (!token.isEmpty())
            QCoro::waitFor(tokens->write(token));
        server->on(method, "/api/v1/thing", ScriptedAnswer::json(200, {{"ok", true}}));
        // Key order as written; non-ASCII text as UTF-8.
        const Json payload = Json{{"name", "Müsli ☕"}, {"qty", 2}, {"a", nullptr}};

        // The lambda is called at once to pick the call for this row. Every branch returns the
        // same task type.
        QCoro::Task<std::optional<Json>> task = [&] {
            if (call == "get")
                return api->get(QStringLiteral("/v1/thing"));
            if (call == "post")
                return api->post(QStringLiteral("/v1/thing"), payload);
            if (call == "post-empty")
                return api->post(QStringLiteral("/v1/thing"));
            if (call == "patch")
                return api->patch(QStringLiteral("/v1/thing"), payload);
            if (call == "delete")
                return api->del(QStringLiteral("/v1/thing"));
            return api->send("PUT", QStringLiteral("/v1/thing"), payload);
        }();
        const Outcome outcome = run(std::move(task));
        QVERIFY(outcome.value);
        QCOMPARE(text(*outcome.value), QByteArray(R"({"ok":true})"));

        QCOMPARE(server->requestCount(), 1);
        const RecordedRequest seen = server->lastRequest();
        QCOMPARE(seen.method, method);
        QCOMPARE(seen.target, QByteArray("/api/v1/thing"));
        QCOMPARE(seen.body, body);
        // Exactly one Accept header, so the client must not add it twice.
        QCOMPARE(seen.headerCount("Accept"), 1);
        QCOMPARE(seen.header("Accept"), std::optional<QByteArray>("application/json"));
        // Without a token, the Authorization header must be absent, not sent empty.
        if (token.isEmpty())
            QCOMPARE(seen.headerCount("Authorization"), 0);
        else
            QCOMPARE(seen.header("Authorization"), std::optional<QByteArray>("Bearer " + token.toUtf8()));
        if (jsonContentType) {
            QCOMPARE(seen.headerCount("Content-Type"), 1);
            QCOMPARE(seen.header("Content-Type"), std::optional<QByteArray>("application/json"));
        } else {
            QCOMPARE(seen.headerCount("Content-Type"), 0);
        }
    }

    // The token is read for every request, so a sign-in or sign-out takes
    // effect with the next one.
    void tokenIsReadForEveryRequest()
    {
        // An answer set with on serves every matching request, here all four. enqueue, used in
        // textAnswers, serves one answer per request in order.
        server->on("GET", "/api/v1/me", ScriptedAnswer::empty(204));
        run(api->get(QStringLiteral("/v1/me")));
        QCoro::waitFor(tokens->write(QStringLiteral("first")));
        run(api->get(QStringLiteral("/v1/me")));
        QCoro::waitFor(tokens->write(QStringLiteral("second")));
        run(api->get(QStringLiteral("/v1/me")));
        QCoro::waitFor(tokens->clear());
        run(api->get(QStringLiteral("/v1/me")));

        const auto seen = server->requests();
        QCOMPARE(seen.size(), size_t(4));
        // The first request is sent before any token exists, and the last after clear(), so
        // neither carries the header.
        QCOMPARE(seen[0].header("Authorization"), std::nullopt);
        QCOMPARE(seen[1].header("Authorization"), std::optional<QByteArray>("Bearer first"));
        QCOMPARE(seen[2].header("Authorization"), std::optional<QByteArray>("Bearer second"));
        QCOMPARE(seen[3].header("Authorization"), std::nullopt);
    }

    void pathAndQueryAreAppended()
    {
        server->on("GET", "/api/v1/sync", ScriptedAnswer::json(200, Json::object()));
        // The path, query included, is appended to the base URL's path: base ".../api" plus
        // "/v1/sync?version=12" gives target "/api/v1/sync?version=12".
        QVERIFY(run(api->get(QStringLiteral("/v1/sync?version=12"))).value);
        QCOMPARE(server->lastRequest().target, QByteArray("/api/v1/sync?version=12"));
    }

    void successAnswers_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("none");
        QTest::addColumn<QByteArray>("expected"); // JSON text of the value

        // The value keeps the server's key order ("b" before "a"). The array row shows that
        // whitespace in the body is gone after parsing.
        QTest::newRow("object") << 200 << QByteArray("application/json") << QByteArray(R"({"b":1,"a":[true,null]})")
                                << false << QByteArray(R"({"b":1,"a":[true,null]})");
        QTest::newRow("array, 201") << 201 << QByteArray("application/json") << QByteArray("[1, 2.5, \"x\"]")
                                    << false << QByteArray("[1,2.5,\"x\"]");
        QTest::newRow("text") << 200 << QByteArray("application/json") << QByteArray("\"hello\"") << false
                              << QByteArray("\"hello\"");
        QTest::newRow("number") << 200 << QByteArray("application/json") << QByteArray("42") << false
                                << QByteArray("42");
        QTest::newRow("flag") << 200 << QByteArray("application/json") << QByteArray("false") << false
                              << QByteArray("false");
        // A JSON null body is a present value. Only a 204 or an empty body gives nullopt.
        QTest::newRow("json null is a value") << 200 << QByteArray("application/json") << QByteArray("null")
                                              << false << QByteArray("null");
        QTest::newRow("204, empty") << 204 << QByteArray() << QByteArray() << true << QByteArray();
        QTest::newRow("200, empty body") << 200 << QByteArray("application/json") << QByteArray() << true
                                         << QByteArray();
    }
    void successAnswers()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        QFETCH(bool, none);
        QFETCH(QByteArray, expected);

        server->on("GET", "/api/x", ScriptedAnswer::raw(status, body, contentType));
        const Outcome outcome = run(api->get(QStringLiteral("/x")));
        // On failure the message shows the unexpected error's text.
        QVERIFY2(!outcome.api && !outcome.formatError,
                 qPrintable(outcome.api ? outcome.api->message() : outcome.formatError.value_or(QString())));
        if (none) {
            QCOMPARE(outcome.value, std::nullopt);
        } else {
            QVERIFY(outcome.value);
            QCOMPARE(text(*outcome.value), expected);
        }
    }

    // The text form hands over the body as UTF-8, unparsed, with the same
    // failures.
    void textAnswers()
    {
        // The body is decoded with its declared Latin-1 charset, so byte E9 arrives as the UTF-8
        // form of é. " trailing" is kept because the text form does not parse.
        server->enqueue("GET", "/api/x", ScriptedAnswer::raw(200, "{\"n\":\"Caf\xE9\"} trailing", "application/json; charset=latin1"));
        server->enqueue("GET", "/api/x", ScriptedAnswer::empty(204));
        server->enqueue("GET", "/api/x", ScriptedAnswer::error(409, QStringLiteral("conflict"), QStringLiteral("No")));
        QCOMPARE(awaitText(api->getText(QStringLiteral("/x"))),
                 std::optional<QByteArray>(QStringLiteral("{\"n\":\"Café\"} trailing").toUtf8()));
        QCOMPARE(awaitText(api->getText(QStringLiteral("/x"))), std::nullopt);
        try {
            // sendForText with an explicit method fails the same way as the JSON calls: a 409
            // becomes an ApiException carrying status and code.
            awaitText(api->sendForText("GET", QStringLiteral("/x")));
            QFAIL("expected an ApiException");
        } catch (const ApiException& e) {
            QCOMPARE(e.statusCode(), 409);
            QCOMPARE(e.code(), QStringLiteral("conflict"));
        }
    }

    void charsetOfAnswers_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("expected"); // the "name" member, or the error message

        const QString cafe = QStringLiteral("Café ☕");
        // The same object written as UTF-8, reused by three rows and re-encoded as UTF-16LE by a
        // fourth.
        const QByteArray utf8 = (R"({"name":")" + cafe + R"("})").toUtf8();
        const QByteArray latin1 = QByteArray("{\"name\":\"Caf\xE9\"}");
        QTest::newRow("json without charset: UTF-8") << 200 << QByteArray("application/json") << utf8 << cafe;
        QTest::newRow("declared utf-8") << 200 << QByteArray("application/json; charset=utf-8") << utf8 << cafe;
        QTest::newRow("declared latin-1") << 200 << QByteArray("application/json; charset=ISO-8859-1") << latin1
                                          << QStringLiteral("Café");
        // No space after the semicolon and a quoted charset value: both must still be recognised.
        QTest::newRow("declared, quoted utf-16le")
            << 200 << QByteArray("application/json;charset=\"UTF-16LE\"")
            << QByteArray(QStringEncoder(QStringEncoder::Utf16LE).encode(QString::fromUtf8(utf8))) << cafe;
        // Not JSON and no charset: every byte is one Latin-1 character, so
        // UTF-8 bytes show as two characters each.
        QTest::newRow("text/plain without charset: Latin-1")
            << 200 << QByteArray("text/plain") << QByteArray("{\"name\":\"Caf\xC3\xA9\"}")
            << QStringLiteral("CafÃ©");
        // Error bodies are decoded by the same charset rules before their message is read.
        QTest::newRow("error answer, declared latin-1")
            << 400 << QByteArray("application/json; charset=iso-8859-1")
            << QByteArray("{\"error\":{\"code\":\"bad\",\"message\":\"Caf\xE9 ferm\xE9\"}}")
            << QStringLiteral("Café fermé");
        QTest::newRow("error answer, json without charset")
            << 409 << QByteArray("application/json")
            << QStringLiteral(R"({"error":{"code":"x","message":"Schon da ✓"}})").toUtf8()
            << QStringLiteral("Schon da ✓");
    }
    void charsetOfAnswers()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        QFETCH(QString, expected);

        server->on("GET", "/api/x", ScriptedAnswer::raw(status, body, contentType));
        const Outcome outcome = run(api->get(QStringLiteral("/x")));
        // Rows with a status of 400 or above check the error message, the others the "name" member
        // of the value.
        if (status >= 400) {
            QVERIFY(outcome.api);
            QCOMPARE(outcome.api->message(), expected);
        } else {
            QVERIFY2(outcome.value, qPrintable(outcome.formatError.value_or(QString())));
            QCOMPARE(QString::fromStdString(outcome.value->at("name").get<std::string>()), expected);
        }
    }

    // A success whose body cannot be read is a format error, which callers
    // that handle only server failures let pass.
    void unreadableSuccessIsFormatError_data()
    {
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("body");
        // A success that is HTML is not taken as a value.
        QTest::newRow("html") << QByteArray("text/html") << QByteArray("<html>portal</html>");
        QTest::newRow("truncated json") << QByteArray("application/json") << QByteArray(R"({"a":[1,2)");
        // Without a declared charset, JSON is read as UTF-8, where a lone E9 byte is invalid.
        QTest::newRow("invalid utf-8") << QByteArray("application/json") << QByteArray("\"caf\xE9\"");
        // Rejected although the first document is complete.
        QTest::newRow("two documents") << QByteArray("application/json") << QByteArray("{} {}");
        // Whitespace alone is a format error, while a body with no bytes at all gives nullopt.
        QTest::newRow("whitespace only") << QByteArray("application/json") << QByteArray("  \n");
    }
    void unreadableSuccessIsFormatError()
    {
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        server->on("GET", "/api/x", ScriptedAnswer::raw(200, body, contentType));
        const Outcome outcome = run(api->get(QStringLiteral("/x")));
        // Neither a server failure nor a value: only the format error is set.
        QVERIFY(!outcome.api);
        QVERIFY(!outcome.value);
        QVERIFY(outcome.formatError);
    }

    void errorAnswers_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("hookRuns");

        const QByteArray json = "application/json";
        // The invalid_token code runs the hook once, on 401 or 403 alike. Other rows expect 0
        // runs.
        QTest::newRow("401 invalid_token") << 401 << json
                                           << QByteArray(R"({"error":{"code":"invalid_token","message":"Signed out"}})")
                                           << "invalid_token" << "Signed out" << 1;
        QTest::newRow("403 invalid_token runs the hook too")
            << 403 << json << QByteArray(R"({"error":{"code":"invalid_token"}})") << "invalid_token"
            << "Request failed" << 1;
        // When no error object can be read, the code falls back to "error" and the message to
        // "Request failed (status)". An error object present but lacking a usable message gives
        // "Request failed" without the status.
        QTest::newRow("401 without body") << 401 << QByteArray() << QByteArray() << "error"
                                          << "Request failed (401)" << 0;
        QTest::newRow("400 without message") << 400 << json << QByteArray(R"({"error":{"code":"bad_name"}})")
                                             << "bad_name" << "Request failed" << 0;
        QTest::newRow("400 without code") << 400 << json << QByteArray(R"({"error":{"message":"Name is empty"}})")
                                          << "error" << "Name is empty" << 0;
        QTest::newRow("409 with both")
            << 409 << json << QByteArray(R"({"error":{"code":"version_conflict","message":"Changed elsewhere"}})")
            << "version_conflict" << "Changed elsewhere" << 0;
        QTest::newRow("422 store_count_limit")
            << 422 << json << QByteArray(R"({"error":{"code":"store_count_limit","message":"Too many stores"}})")
            << "store_count_limit" << "Too many stores" << 0;
        QTest::newRow("404 html") << 404 << QByteArray("text/html") << QByteArray("<h1>Not found</h1>") << "error"
                                  << "Request failed (404)" << 0;
        QTest::newRow("500 array") << 500 << json << QByteArray("[1]") << "error" << "Request failed (500)" << 0;
        QTest::newRow("409 object without error") << 409 << json << QByteArray(R"({"message":"x"})") << "error"
                                                  << "Request failed (409)" << 0;
        // "error" must be an object. As a text it counts as no error object, so the hook does not
        // run even though its text is invalid_token.
        QTest::newRow("400 error is a text") << 400 << json << QByteArray(R"({"error":"invalid_token"})")
                                             << "error" << "Request failed (400)" << 0;
        QTest::newRow("400 empty error object") << 400 << json << QByteArray(R"({"error":{}})") << "error"
                                                << "Request failed" << 0;
        // Members of the wrong type count as absent.
        QTest::newRow("400 code not a text") << 400 << json << QByteArray(R"({"error":{"code":7,"message":"Hm"}})")
                                             << "error" << "Hm" << 0;
        QTest::newRow("400 message not a text")
            << 400 << json << QByteArray(R"({"error":{"code":"c","message":{"t":1}}})") << "c" << "Request failed"
            << 0;
        QTest::newRow("503 plain text") << 503 << QByteArray("text/plain") << QByteArray("Service Unavailable")
                                        << "error" << "Request failed (503)" << 0;
    }
    void errorAnswers()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        QFETCH(QString, code);
        QFETCH(QString, message);
        QFETCH(int, hookRuns);

        // A stored token makes the request carry one; the hook count depends only on each row's
        // code.
        QCoro::waitFor(tokens->write(QStringLiteral("tok")));
        server->on("POST", "/api/v1/lists", ScriptedAnswer::raw(status, body, contentType));
        int runsWhenFailed = -1;
        try {
            await(api->post(QStringLiteral("/v1/lists"), Json{{"name", "x"}}));
            QFAIL("expected an ApiException");
        } catch (const ApiException& e) {
            // Read inside the catch, so the count shows the hook had already run when the
            // exception arrived.
            runsWhenFailed = invalidTokenRuns;
            QCOMPARE(e.statusCode(), status);
            QCOMPARE(e.code(), code);
            QCOMPARE(e.message(), message);
        }
        // The hook has run (once) by the time the failure arrives.
        QCOMPARE(runsWhenFailed, hookRuns);
        QCOMPARE(invalidTokenRuns, hookRuns);
    }

    void fromResponseWithoutHttp()
    {
        // Builds the exception from a status and body text alone. An empty body gives the same
        // fallbacks as an unreadable error answer, here with 418 in the message.
        const ApiException e = ApiException::fromResponse(418, QString());
        QCOMPARE(e.statusCode(), 418);
        QCOMPARE(e.code(), QStringLiteral("error"));
        QCOMPARE(e.message(), QStringLiteral("Request failed (418)"));
        const ApiException f = ApiException::fromResponse(
            400, QStringLiteral(R"({"error":{"code":"ü","message":"Grüße"}})"));
        QCOMPARE(f.code(), QStringLiteral("ü"));
        QCOMPARE(f.message(), QStringLiteral("Grüße"));
    }

    // No usable answer: status 0, "network", the fixed message.
    void transportFailures_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("refused") << "refused";
        QTest::newRow("dropped before the body") << "dropped";
        QTest::newRow("dropped after a delay") << "dropped-late";
        QTest::newRow("redirect from a portal") << "redirect";
        QTest::newRow("304") << "304";
    }
    void transportFailures()
    {
        QFETCH(QString, how);
        // Defaults to the slot's client. The refused case builds a client without a hook that
        // points at a port nobody listens on.
        auto target = api;
        if (how == "refused") {
            target = std::make_shared<ApiClient>(QStringLiteral("http://127.0.0.1:%1/api").arg(closedPort()),
                                                 std::make_shared<kg::QNetworkHttpClient>(), tokens);
        } else if (how.startsWith("dropped")) {
            ScriptedAnswer drop = ScriptedAnswer::json(200, {{"a", 1}});
            drop.dropConnection = true;
            if (how == "dropped-late")
                drop.delay = 200ms;
            server->on("GET", "/api/x", drop);
        } else if (how == "redirect") {
            ScriptedAnswer redirect = ScriptedAnswer::empty(302);
            // A 302 is not followed and, like the 304 row, counts as no usable answer.
            redirect.headers.append(qMakePair(QByteArray("Location"), QByteArray("http://127.0.0.1:9/login")));
            server->on("GET", "/api/x", redirect);
        } else {
            server->on("GET", "/api/x", ScriptedAnswer::empty(304));
        }

        const Outcome outcome = run(target->get(QStringLiteral("/x")));
        QVERIFY(outcome.api);
        QCOMPARE(outcome.api->statusCode(), 0);
        QCOMPARE(outcome.api->code(), QStringLiteral("network"));
        QCOMPARE(outcome.api->message(), QStringLiteral("Could not reach the server. Check your connection."));
        // The same message as ApiException::network(), so callers can compare against it.
        QCOMPARE(ApiException::network().message(), outcome.api->message());
    }

    // A server that stops sending: the stall time-out ends the request as a
    // transport failure. The scripted answer would be a success, had it come.
    void stalledAnswerFailsAsNetwork()
    {
        ScriptedAnswer late = ScriptedAnswer::json(200, {{"a", 1}});
        late.delay = 20s;
        server->on("GET", "/api/x", late);
        // The default stall time-out is 30 s; lowering it to 300 ms lets the 20 s delay trip it. A
        // request count of 1 shows the client did not retry.
        QCOMPARE(api->stallTimeout(), 30000ms);
        api->setStallTimeout(300ms);
        const Outcome outcome = run(api->get(QStringLiteral("/x")));
        QVERIFY(outcome.api);
        QCOMPARE(outcome.api->statusCode(), 0);
        QCOMPARE(outcome.api->code(), QStringLiteral("network"));
        QCOMPARE(server->requestCount(), 1);
    }

    // Long before the stall time-out, the total time-out of one call ends it.
    void totalTimeoutOfOneCall()
    {
        ScriptedAnswer late = ScriptedAnswer::json(200, {{"a", 1}});
        late.delay = 20s;
        server->on("GET", "/api/v1/me", late);
        server->on("GET", "/api/v1/lists", ScriptedAnswer::json(200, Json::array()));
        // ApiCallOptions sets a 300 ms total time-out for this call only. The next call, made
        // without options, waits for its answer.
        const Outcome outcome = run(api->get(QStringLiteral("/v1/me"), kg::ApiCallOptions{300ms}));
        QVERIFY(outcome.api);
        QCOMPARE(outcome.api->code(), QStringLiteral("network"));
        // Other calls are not limited by it.
        QVERIFY(run(api->get(QStringLiteral("/v1/lists"))).value);
    }

    void oversizeAnswers_data()
    {
        QTest::addColumn<qint64>("limit");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("chunked");
        QTest::addColumn<bool>("fits");
        // The default limit is 64 MiB. A row limit of 0 keeps the default.
        const qint64 mb64 = 64 * 1024 * 1024;
        QTest::newRow("default limit, chunked") << qint64(0) << mb64 + 1 << true << false;
        QTest::newRow("default limit, length announced") << qint64(0) << mb64 + 1 << false << false;
        QTest::newRow("exactly at a small limit") << qint64(1000) << qint64(1000) << false << true;
        QTest::newRow("one byte over a small limit") << qint64(1000) << qint64(1001) << true << false;
    }
    void oversizeAnswers()
    {
        QFETCH(qint64, limit);
        QFETCH(qint64, size);
        QFETCH(bool, chunked);
        QFETCH(bool, fits);

        QCOMPARE(api->maxResponseBytes(), qint64(64 * 1024 * 1024));
        if (limit > 0)
            api->setMaxResponseBytes(limit);
        ScriptedAnswer big;
        if (fits) {
            // A JSON text of exactly `size` bytes.
            big = ScriptedAnswer::raw(200, '"' + QByteArray(size - 2, 'x') + '"', "application/json");
            big.chunked = chunked;
        } else {
            // The server streams size bytes, either chunked or with the length announced. Both
            // forms over the limit end as a format error, not an ApiException.
            big.streamBytes = size;
            big.chunked = chunked;
        }
        server->on("GET", "/api/big", big);
        const Outcome outcome = run(api->get(QStringLiteral("/big")));
        if (fits) {
            QVERIFY(outcome.value);
            QCOMPARE(qint64(outcome.value->get<std::string>().size()), size - 2);
        } else {
            QVERIFY(!outcome.api);
            QVERIFY(outcome.formatError);
        }
    }

    // Plain http to any host but this machine is refused before anything is
    // sent, with or without a token.
    void insecureAddressesAreRefused_data()
    {
        QTest::addColumn<QString>("baseUrl");
        // The rows are a remote host, a private address, two names that only begin like a local
        // one, and a scheme that is not http.
        QTest::newRow("remote host") << "http://example.com/api";
        QTest::newRow("private address") << "http://10.1.2.3:8787/api";
        QTest::newRow("name made to look local") << "http://127.0.0.1.example.com/api";
        QTest::newRow("localhost as a prefix") << "http://localhost.example.com/api";
        QTest::newRow("other scheme") << "ftp://127.0.0.1/api";
    }
    void insecureAddressesAreRefused()
    {
        QFETCH(QString, baseUrl);
        QCoro::waitFor(tokens->write(QStringLiteral("secret-token")));
        ApiClient insecure(baseUrl, std::make_shared<kg::QNetworkHttpClient>(), tokens);
        const Outcome outcome = run(insecure.post(QStringLiteral("/v1/lists"), Json{{"name", "x"}}));
        QVERIFY(outcome.api);
        QCOMPARE(outcome.api->statusCode(), 0);
        QCOMPARE(outcome.api->code(), QStringLiteral("insecure_connection"));
        // The refusal has status 0 and its own code, and its message is not empty. The stored
        // token is never sent.
        QVERIFY(!outcome.api->message().isEmpty());
    }

    // The same server, reached once through loopback (allowed) and once
    // through this machine's network address (refused): the token never
    // arrives there.
    void tokenNeverTravelsUnencrypted()
    {
        QHostAddress external;
        // The first non-loopback IPv4 address of this machine is used. Without one, the slot is
        // skipped.
        for (const QHostAddress& a : QNetworkInterface::allAddresses())
            if (a.protocol() == QAbstractSocket::IPv4Protocol && !a.isLoopback()) {
                external = a;
                break;
            }
        if (external.isNull())
            QSKIP("This machine has no network address besides loopback");

        // Bound to all interfaces, so the same server answers on loopback and on the external
        // address.
        ScriptedServer everywhere(QStringLiteral("0.0.0.0"));
        everywhere.on("GET", "/api/v1/lists", ScriptedAnswer::json(200, Json::array()));
        const QString remoteBase = QStringLiteral("http://%1:%2/api").arg(external.toString()).arg(everywhere.port());

        // That address does lead to the server.
        auto http = std::make_shared<kg::QNetworkHttpClient>();
        // A plain request through the bare HTTP client, without ApiClient, proves the address
        // reaches the server. The later count of 0 therefore comes from the refusal, not from an
        // unreachable address. clearRequests resets the count.
        kg::HttpRequest probe;
        probe.url = QUrl(remoteBase + "/v1/lists");
        QCOMPARE(QCoro::waitFor(http->send(probe)).status, 200);
        QCOMPARE(everywhere.requestCount(), 1);
        everywhere.clearRequests();

        QCoro::waitFor(tokens->write(QStringLiteral("secret-token")));
        ApiClient remote(remoteBase, http, tokens);
        const Outcome refused = run(remote.get(QStringLiteral("/v1/lists")));
        QVERIFY(refused.api);
        QCOMPARE(refused.api->code(), QStringLiteral("insecure_connection"));
        // The exception's message is the text apiBaseUrlProblem gives for that base URL.
        QCOMPARE(refused.api->message(), kg::apiBaseUrlProblem(remoteBase).value());
        QCOMPARE(everywhere.requestCount(), 0);

        // The name localhost is allowed over plain http. The same HTTP client and token store
        // reach the same server there, and the token arrives.
        ApiClient local(QStringLiteral("http://localhost:%1/api").arg(everywhere.port()), http, tokens);
        QVERIFY(run(local.get(QStringLiteral("/v1/lists"))).value);
        QCOMPARE(everywhere.requestCount(), 1);
        QCOMPARE(everywhere.lastRequest().header("Authorization"), std::optional<QByteArray>("Bearer secret-token"));
    }

    // A call keeps what it needs: dropping the client meanwhile is safe.
    void clientMayGoWhileACallRuns()
    {
        ScriptedAnswer slow = ScriptedAnswer::json(200, {{"a", 1}});
        slow.delay = 100ms;
        server->on("GET", "/api/x", slow);
        // The task is created while the client exists, and the client is reset before the task is
        // awaited. The call must still return the server's value.
        auto task = api->get(QStringLiteral("/x"));
        api.reset();
        const auto value = await(std::move(task));
        QVERIFY(value);
        QCOMPARE(text(*value), QByteArray(R"({"a":1})"));
    }

    // The container's client: base URL and token store from their providers,
    // the invalid-token action from invalidTokenHandlerProvider when the
    // rejection arrives.
    void providerWiresTheInvalidTokenHandler()
    {
        server->on("GET", "/api/v1/me",
                   ScriptedAnswer::error(401, QStringLiteral("invalid_token"), QStringLiteral("Expired")));
        server->on("GET", "/api/v1/lists", ScriptedAnswer::json(200, Json::array()));
        QCoro::waitFor(tokens->write(QStringLiteral("t1")));
        // The counter is held by a shared_ptr, so the handler's copy keeps it alive after the
        // container is gone.
        auto handled = std::make_shared<int>(0);
        {
            // The container's client takes its base URL, token store and invalid-token handler
            // from these three overrides.
            kg::ProviderContainer container(
                {kg::apiBaseUrlProvider.overrideWithValue(std::make_shared<QString>(server->baseUrl())),
                 kg::tokenStoreProvider.overrideWithValue(tokens),
                 kg::invalidTokenHandlerProvider.overrideWithValue(
                     std::make_shared<kg::InvalidTokenHandler>([handled] { ++*handled; }))});
            auto client = container.read(kg::apiClientProvider);
            QCOMPARE(client->baseUrl(), server->baseUrl());
            QCOMPARE(client->tokenStore(), tokens);
            // A successful call leaves the handler untouched. The 401 invalid_token answer that
            // follows runs it exactly once.
            QVERIFY(run(client->get(QStringLiteral("/v1/lists"))).value);
            QCOMPARE(*handled, 0);
            const Outcome outcome = run(client->get(QStringLiteral("/v1/me")));
            QVERIFY(outcome.api);
            QCOMPARE(outcome.api->code(), QStringLiteral("invalid_token"));
            QCOMPARE(*handled, 1);
            QCOMPARE(server->lastRequest().header("Authorization"), std::optional<QByteArray>("Bearer t1"));
        }
        // Without an override the action does nothing; the call still fails.
        kg::ProviderContainer plain(
            {kg::apiBaseUrlProvider.overrideWithValue(std::make_shared<QString>(server->baseUrl())),
             kg::tokenStoreProvider.overrideWithValue(tokens)});
        const Outcome outcome = run(plain.read(kg::apiClientProvider)->get(QStringLiteral("/v1/me")));
        QVERIFY(outcome.api);
        QCOMPARE(outcome.api->statusCode(), 401);
        QCOMPARE(*handled, 1);
    }
};

QTEST_GUILESS_MAIN(TestApiClient)
#include "tst_api_client.moc"
