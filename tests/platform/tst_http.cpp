/*
 * Tests kg::QNetworkHttpClient end to end against real loopback peers. EchoServer runs a
 * cpp-httplib server on its own thread and records the last request under a mutex, so a test can
 * compare what arrived with what was sent. RawServer is a Qt TCP listener on the test thread that
 * misbehaves on purpose, by closing, going silent or trickling bytes. Each test builds an
 * HttpRequest, passes it through send(), and checks status, error, tooLarge, body and headers.
 * Status 0 with a non-empty error means no complete HTTP answer arrived, and it is kept apart from
 * every real status.
 */
#include "platform/http.h"

#include <QCoroTask>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <httplib.h>

#include <mutex>
#include <thread>

using kg::HttpRequest;
using kg::HttpResponse;
using namespace std::chrono_literals;

namespace {

// What the loopback server received last.
struct Seen {
    // Guards every field below, because the server thread writes them and the test thread reads
    // them.
    std::mutex mutex;
    std::string method, target, body;
    httplib::Headers headers;
};

// A cpp-httplib server on a free loopback port, on its own thread.
class EchoServer {
public:
    EchoServer()
    {
        // This handler serves every echo route. It records the request under the lock, replies
        // with the status named in X-Want-Status (200 when that header is absent), adds X-Reply,
        // and returns the request body with "echo:" in front. For example, a PUT with body "put
        // body" comes back as "echo:put body".
        auto echo = [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lock(seen.mutex);
                seen.method = req.method;
                seen.target = req.target;
                seen.body = req.body;
                seen.headers = req.headers;
            }
            res.status = req.has_header("X-Want-Status") ? std::stoi(req.get_header_value("X-Want-Status")) : 200;
            res.set_header("X-Reply", "yes");
            res.set_content("echo:" + req.body, "application/octet-stream");
        };
        // The route is a pattern, so every path that starts with /echo matches, for example
        // /echo/auth/login or /echo/lists/3.
        server.Get("/echo.*", echo);
        server.Post("/echo.*", echo);
        server.Put("/echo.*", echo);
        server.Patch("/echo.*", echo);
        server.Delete("/echo.*", echo);
        // 2 MiB with a declared Content-Length. It is larger than the 1 MiB limit and smaller than
        // the 4 MiB limit used in anOversizeAnswerIsCutOff.
        server.Get("/big", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(2 * 1024 * 1024, 'x'), "text/plain");
        });
        server.Get("/big-chunked", [](const httplib::Request&, httplib::Response& res) {
            // This answer has no declared length. It writes 64 KiB chunks until the offset reaches
            // 2 MiB, which takes 32 chunks, and then calls done(). The result of sink.write is
            // returned so that streaming stops once writing fails.
            res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
                if (offset >= 2 * 1024 * 1024) {
                    sink.done();
                    return true;
                }
                const std::string chunk(64 * 1024, 'y');
                return sink.write(chunk.data(), chunk.size());
            });
        });
        server.Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
            // The Location header points at another loopback address. The test expects the 302 and
            // this header back unchanged.
            res.set_redirect("http://127.0.0.2:9/elsewhere", 302);
        });
        // The port is bound on this thread before the listener thread starts, so url() is usable
        // as soon as the constructor returns.
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        // Connections made before the accept loop runs wait in the backlog.
    }
    ~EchoServer()
    {
        // stop() makes listen_after_bind() return. Without it, join() would wait forever.
        server.stop();
        thread.join();
    }
    QUrl url(const QString& pathAndQuery) const
    {
        // pathAndQuery is appended right after the port, so it must begin with "/".
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(pathAndQuery));
    }

    httplib::Server server;
    int port = 0;
    std::thread thread;
    Seen seen;
};

// A raw TCP peer for answers no HTTP server would give.
class RawServer : public QObject {
public:
    enum Behaviour { CloseAtOnce, CloseMidBody, Silent, Trickle };
    explicit RawServer(Behaviour b) : behaviour(b)
    {
        // Port 0 by default, so the system picks a free port; url() reads it back through
        // serverPort().
        QVERIFY(tcp.listen(QHostAddress::LocalHost));
        connect(&tcp, &QTcpServer::newConnection, this, [this] {
            // Drains every pending connection. Each socket is parented to this object, so it is
            // destroyed along with the server.
            while (auto* s = tcp.nextPendingConnection()) {
                s->setParent(this);
                // The server answers once request bytes arrive. answer() reads and discards the
                // whole request.
                connect(s, &QTcpSocket::readyRead, s, [this, s] { answer(s); });
            }
        });
    }
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/x").arg(tcp.serverPort())); }

private:
    void answer(QTcpSocket* s)
    {
        s->readAll();
        switch (behaviour) {
        case CloseAtOnce:
            s->close();
            break;
        case CloseMidBody:
            // The header promises 100 bytes but only 10 follow before the disconnect, so the
            // client holds a truncated body and must not report 200.
            s->write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b");
            s->flush();
            s->disconnectFromHost();
            break;
        // Never replies but keeps the connection open, so only the client's stall timeout can end
        // the wait.
        case Silent:
            break;
        case Trickle: {
            // The header promises 1000 bytes and the timer sends one byte every 50 ms, so the full
            // body would take 50 s. The timer is parented to the socket and dies with it.
            s->write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
            auto* t = new QTimer(s);
            connect(t, &QTimer::timeout, s, [s] { s->write("z"); });
            t->start(50);
            break;
        }
        }
    }
    Behaviour behaviour;
    QTcpServer tcp;
};

HttpResponse send(HttpRequest request)
{
    // Uses a new client for each call. QCoro::waitFor runs the event loop while it waits, which
    // lets RawServer, on this same thread, accept the connection and answer.
    auto client = std::make_shared<kg::QNetworkHttpClient>();
    return QCoro::waitFor(client->send(std::move(request)));
}

} // namespace

class TestHttp : public QObject {
    Q_OBJECT
private slots:
    void requestArrivesAsSentAndTheAnswerComesBack_data()
    {
        // Each row gives a method, a target, a body and the status the server is told to return
        // through X-Want-Status.
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("target");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::newRow("GET with query") << QByteArray("GET") << "/echo/lists?since=12&q=a%20b" << QByteArray() << 200;
        QTest::newRow("POST json") << QByteArray("POST") << "/echo/auth/login" << QByteArray(R"({"email":"a@b.c"})")
                                   << 201;
        QTest::newRow("POST empty") << QByteArray("POST") << "/echo/auth/logout" << QByteArray() << 200;
        QTest::newRow("PUT") << QByteArray("PUT") << "/echo/x" << QByteArray("put body") << 200;
        QTest::newRow("PATCH") << QByteArray("PATCH") << "/echo/lists/3" << QByteArray(R"({"name":"Ä"})") << 409;
        QTest::newRow("DELETE with body") << QByteArray("DELETE") << "/echo/lists/3" << QByteArray("{}") << 204;
        QTest::newRow("DELETE") << QByteArray("DELETE") << "/echo/lists/4" << QByteArray() << 500;
        // Qt reports these statuses as errors of its own; they are still answers.
        for (int s : {401, 403, 404, 407, 418, 503})
            QTest::addRow("GET %d", s) << QByteArray("GET") << "/echo/me" << QByteArray() << s;
        // The explicit size of 5 keeps the leading NUL byte, together with 0xff and CR LF, inside
        // the body.
        QTest::newRow("binary body") << QByteArray("POST") << "/echo/bin" << QByteArray("\0\x01\xff\r\n", 5) << 400;
    }

    void requestArrivesAsSentAndTheAnswerComesBack()
    {
        QFETCH(QByteArray, method);
        QFETCH(QString, target);
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        EchoServer server;
        HttpRequest request;
        request.method = method;
        request.url = server.url(target);
        request.body = body;
        // The double space in the value checks that whitespace inside a header value is not
        // collapsed.
        request.headers = {{"Authorization", "Bearer abc.def"},
                           {"X-Custom-Header", "Value  with spaces"},
                           {"X-Want-Status", QByteArray::number(status)}};
        // Content-Type is sent only with a body, and it is checked under the same condition at the
        // end of the test.
        if (!body.isEmpty())
            request.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
        const HttpResponse response = send(request);

        QCOMPARE(response.status, status);
        // An error text is allowed only for statuses of 400 and above. For example, a 201 must
        // arrive with an empty error.
        QVERIFY2(response.error.isEmpty() || status >= 400, qPrintable(response.error));
        QVERIFY(!response.tooLarge);
        // HTTP gives a 204 no body, so the echo body is compared only for the other statuses.
        if (status != 204)
            QCOMPARE(response.body, "echo:" + body);
        // The lowercase name checks that header lookup ignores case.
        QCOMPARE(response.header("x-reply"), std::optional<QByteArray>("yes"));

        // The lock is held for the rest of the test, because the server thread writes seen.
        std::lock_guard lock(server.seen.mutex);
        QCOMPARE(QByteArray::fromStdString(server.seen.method), method);
        // The target, query and escapes included, must arrive unchanged, for example
        // "/echo/lists?since=12&q=a%20b".
        QCOMPARE(QString::fromStdString(server.seen.target), target);
        QCOMPARE(QByteArray::fromStdString(server.seen.body), body);
        auto headerValue = [&](const char* name) {
            auto it = server.seen.headers.find(name);
            return it == server.seen.headers.end() ? QByteArray("<none>") : QByteArray::fromStdString(it->second);
        };
        QCOMPARE(headerValue("Authorization"), QByteArray("Bearer abc.def"));
        QCOMPARE(headerValue("X-Custom-Header"), QByteArray("Value  with spaces"));
        if (!body.isEmpty())
            QCOMPARE(headerValue("Content-Type"), QByteArray("application/json"));
    }

    void noAnswerGivesStatusZero_data()
    {
        QTest::addColumn<int>("behaviour");
        QTest::newRow("closes at once") << int(RawServer::CloseAtOnce);
        QTest::newRow("closes mid body") << int(RawServer::CloseMidBody);
    }

    void noAnswerGivesStatusZero()
    {
        QFETCH(int, behaviour);
        RawServer server{static_cast<RawServer::Behaviour>(behaviour)};
        HttpRequest request;
        request.url = server.url();
        // The request has only a URL set and uses the default method.
        const HttpResponse response = send(request);
        QCOMPARE(response.status, 0);
        QVERIFY(!response.error.isEmpty());
        QVERIFY(!response.tooLarge);
    }

    void aRefusedConnectionGivesStatusZero()
    {
        quint16 port = 0;
        {
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost));
            port = probe.serverPort();
        }
        HttpRequest request;
        request.url = QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(port));
        const HttpResponse response = send(request);
        QCOMPARE(response.status, 0);
        QVERIFY(!response.error.isEmpty());
    }

    void aStalledServerIsGivenUpAfterTheStallTimeout()
    {
        RawServer server(RawServer::Silent);
        HttpRequest request;
        request.url = server.url();
        // Nothing arrives, so after 300 ms without progress the request ends with that figure in
        // its error. The bounds allow about 50 ms of timer slack and show that the stall timeout
        // ended the wait, not a longer limit.
        request.stallTimeout = 300ms;
        QElapsedTimer clock;
        clock.start();
        const HttpResponse response = send(request);
        QCOMPARE(response.status, 0);
        QVERIFY(response.error.contains("No progress for 300 ms"));
        QVERIFY(clock.elapsed() >= 250);
        QVERIFY(clock.elapsed() < 5000);
    }

    void aTrickleIsNotAStallButTheTotalTimeoutEndsIt()
    {
        RawServer server(RawServer::Trickle); // one byte per 50 ms
        HttpRequest request;
        request.url = server.url();
        // A byte arrives every 50 ms, well inside the 300 ms stall window, so only the 900 ms
        // total limit can end the request, after about 18 bytes.
        request.stallTimeout = 300ms;
        request.totalTimeout = 900ms;
        QElapsedTimer clock;
        clock.start();
        const HttpResponse response = send(request);
        QCOMPARE(response.status, 0);
        QVERIFY2(response.error.contains("No answer within 900 ms"), qPrintable(response.error));
        QVERIFY(clock.elapsed() >= 850);
    }

    void anOversizeAnswerIsCutOff_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("declared length") << "/big";
        QTest::newRow("chunked") << "/big-chunked";
    }

    // Both rows serve 2 MiB. With a 1 MiB limit the client reports tooLarge with status 0 and an
    // empty body. This holds for a declared length and for a chunked answer, whose size becomes
    // known only while reading.
    void anOversizeAnswerIsCutOff()
    {
        QFETCH(QString, path);
        EchoServer server;
        HttpRequest request;
        request.url = server.url(path);
        request.maxResponseBytes = 1024 * 1024;
        const HttpResponse response = send(request);
        QVERIFY(response.tooLarge);
        QCOMPARE(response.status, 0);
        QVERIFY(response.body.isEmpty());

        request.maxResponseBytes = 4 * 1024 * 1024; // the same answer fits a larger limit
        const HttpResponse fits = send(request);
        QCOMPARE(fits.status, 200);
        QVERIFY(!fits.tooLarge);
        QCOMPARE(fits.body.size(), 2 * 1024 * 1024);
    }

    void redirectsAreNotFollowed()
    {
        EchoServer server;
        HttpRequest request;
        request.url = server.url("/redirect");
        // Expects the 302 itself rather than an answer from the Location target.
        const HttpResponse response = send(request);
        QCOMPARE(response.status, 302);
        QCOMPARE(response.header("Location"), std::optional<QByteArray>("http://127.0.0.2:9/elsewhere"));
    }
};

QTEST_GUILESS_MAIN(TestHttp)
#include "tst_http.moc"
