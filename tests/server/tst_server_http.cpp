// The reference server as an HTTP service: limits, malformed requests,
// unknown routes, concurrent writers, restarts, the program and its options.

#include "server/command_line.h"
#include "server/server_harness.h"
#include "server/sqlite_storage.h"

#include <QtTest>

#include <sqlite3.h>

#include <signal.h>

#include <atomic>
#include <memory>
#include <thread>

using kg::test::json;
using kg::test::Reply;
using kg::test::ServerHarness;

namespace {

int userVersion(const std::string &path)
{
    sqlite3 *db = nullptr;
    int version = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *stmt = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &stmt, nullptr) == SQLITE_OK
            && sqlite3_step(stmt) == SQLITE_ROW)
            version = sqlite3_column_int(stmt, 0);
        // sqlite3_finalize accepts a null statement, so this runs whether or not prepare
        // succeeded.
        sqlite3_finalize(stmt);
    }
    // Closing sits outside the if because sqlite3_open_v2 can hand back a handle even when opening
    // fails.
    sqlite3_close(db);
    return version;
}

// KG_BIN_DIR overrides the location. Otherwise the program is looked up in a bin folder beside the
// test's own directory: a test run from build/tests resolves to
// build/tests/../bin/grocerly-server.
QString serverProgram()
{
    QString dir = qEnvironmentVariable("KG_BIN_DIR");
    if (dir.isEmpty())
        dir = QCoreApplication::applicationDirPath() + "/../bin";
    return dir + "/grocerly-server";
}

} // namespace

// Every test function and every data row gets a fresh harness from init, which cleanup drops, so
// no server state carries between tests. At the start anna owns one list holding one item at
// version 1.
class TestServerHttp : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<ServerHarness> h;
    // The value signUp returns, sent as the Bearer credential in Authorization headers.
    std::string anna;
    std::string list;
    std::string item;

private slots:
    void init()
    {
        // A new harness per test and per data row, so version counts and list counts always start
        // from the same point.
        h = std::make_unique<ServerHarness>();
        anna = h->signUp("anna@example.org");
        list = h->createList(anna, "Weekly");
        // Tests such as malformedRequests rely on this item still being at version 1 after their
        // request.
        item = h->addItem(anna, list, "Milk").id();
    }
    void cleanup() { h.reset(); }

    void bodiesOverOneMegabyteAreRefused()
    {
        // The name alone is kMaxBodyBytes long, so with the JSON around it the body is strictly
        // over the limit. It must be refused as 413 before any parsing.
        const std::string huge = "{\"name\":\"" + std::string(kg::server::kMaxBodyBytes, 'a') + "\"}";
        const Reply refused = h->request("POST", "/v1/lists", huge, anna);
        QCOMPARE(refused.status, 413);
        QCOMPARE(refused.errorCode(), std::string("too_large"));
        QVERIFY(!refused.errorMessage().empty());
        // Just under the limit the body is read, and the name is what is wrong.
        const std::string big = "{\"name\":\"" + std::string(kg::server::kMaxBodyBytes - 20, 'a') + "\"}";
        // The name is kMaxBodyBytes - 20 bytes and the wrapper adds 11 bytes, so the body is 9
        // bytes under the limit. It is parsed, and the far too long name gives invalid_name.
        const Reply read = h->request("POST", "/v1/lists", big, anna);
        QCOMPARE(read.status, 400);
        QCOMPARE(read.errorCode(), std::string("invalid_name"));
        // Only the list made in init exists, so neither oversized request created one.
        QCOMPARE(h->get("/v1/lists", anna).value.size(), std::size_t(1));
    }

    // Each row is a request whose body is unparseable, of the wrong JSON type, or lacking a
    // required member. LIST and ITEM are replaced at run time because the ids exist only after
    // init.
    void malformedRequests_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("not JSON") << "POST" << "/v1/lists" << QByteArray("{\"name\":");
        QTest::newRow("an array") << "POST" << "/v1/lists" << QByteArray("[]");
        QTest::newRow("a text") << "POST" << "/v1/lists" << QByteArray("\"Weekly\"");
        QTest::newRow("empty body") << "POST" << "/v1/lists" << QByteArray();
        QTest::newRow("name a number") << "POST" << "/v1/lists" << QByteArray(R"({"name":5})");
        QTest::newRow("name null") << "POST" << "/v1/lists" << QByteArray(R"({"name":null})");
        QTest::newRow("invalid UTF-8") << "POST" << "/v1/lists" << QByteArray("{\"name\":\"\xC3\x28\"}");
        QTest::newRow("clientId a number") << "POST" << "/v1/lists/LIST/items" << QByteArray(R"({"name":"x","clientId":7})");
        QTest::newRow("version missing") << "PATCH" << "/v1/lists/LIST/items/ITEM" << QByteArray(R"({"checked":true})");
        QTest::newRow("version a text") << "PATCH" << "/v1/lists/LIST/items/ITEM" << QByteArray(R"({"checked":true,"version":"1"})");
        // Versions must be integers; a fraction is refused rather than rounded.
        QTest::newRow("version a fraction") << "PATCH" << "/v1/lists/LIST/items/ITEM" << QByteArray(R"({"checked":true,"version":1.5})");
        QTest::newRow("checked a text") << "PATCH" << "/v1/lists/LIST/items/ITEM" << QByteArray(R"({"checked":"yes","version":1})");
        QTest::newRow("notes a number") << "PATCH" << "/v1/lists/LIST/items/ITEM" << QByteArray(R"({"notes":3,"version":1})");
        QTest::newRow("placement a text") << "PATCH" << "/v1/lists/LIST/items/ITEM" << QByteArray(R"({"placement":"x","version":1})");
        QTest::newRow("placement id a number") << "PATCH" << "/v1/lists/LIST/items/ITEM" << QByteArray(R"({"placement":{"storeId":5,"sectionId":null},"version":1})");
        // A move without targetListId is a bad request, not a conflict.
        QTest::newRow("target missing") << "POST" << "/v1/lists/LIST/items/ITEM/move" << QByteArray(R"({"version":1})");
        QTest::newRow("rename without version") << "PATCH" << "/v1/lists/LIST" << QByteArray(R"({"name":"x"})");
    }

    void malformedRequests()
    {
        QFETCH(QString, method);
        QFETCH(QString, path);
        QFETCH(QByteArray, body);
        // Placeholders become the real ids created by init for this row.
        path.replace("LIST", QString::fromStdString(list));
        path.replace("ITEM", QString::fromStdString(item));
        const Reply reply = h->request(method.toStdString(), path.toStdString(), body.toStdString(), anna);
        QCOMPARE(reply.status, 400);
        QCOMPARE(reply.errorCode(), std::string("bad_request"));
        QVERIFY(!reply.errorMessage().empty());
        // Nothing changed.
        QCOMPARE(h->get("/v1/lists", anna).value.size(), std::size_t(1));
        // The item is still at version 1, so none of the malformed PATCH rows touched it.
        QCOMPARE(h->get("/v1/lists/" + list + "/items", anna).value[0].at("version"), json(1));
    }

    // Every row must give 404 not_found. This covers non-numeric, oversized and local ids, a
    // method the route does not serve, and section deletion, which has no route.
    void unknownAddressesAreNotFound_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("path");
        QTest::newRow("unknown route") << "GET" << "/v1/nothing";
        QTest::newRow("id not a number") << "GET" << "/v1/lists/abc/items";
        QTest::newRow("local id") << "PATCH" << "/v1/lists/LIST/items/local-0123";
        // An id beyond the 64-bit range is treated as an address that does not exist, not as a bad
        // request.
        QTest::newRow("id too large") << "GET" << "/v1/lists/99999999999999999999999/items";
        QTest::newRow("method not served") << "PUT" << "/v1/lists";
        QTest::newRow("no section deletion") << "DELETE" << "/v1/lists/LIST/sections/1?version=1";
    }

    void unknownAddressesAreNotFound()
    {
        QFETCH(QString, method);
        QFETCH(QString, path);
        path.replace("LIST", QString::fromStdString(list));
        // A body of {} goes with every method, so the 404 cannot come from a missing body.
        const Reply reply = h->request(method.toStdString(), path.toStdString(), std::string("{}"), anna);
        QCOMPARE(reply.status, 404);
        QCOMPARE(reply.errorCode(), std::string("not_found"));
        QVERIFY(!reply.errorMessage().empty());
        // Outside "/api" too.
        httplib::Client client("127.0.0.1", h->port());
        // The harness is given paths without /api, while raw clients use /api/v1/...; asking for
        // bare /v1/lists shows the routes answer only under /api, with a JSON error.
        auto outside = client.Get("/v1/lists");
        QVERIFY(outside);
        QCOMPARE(outside->status, 404);
        QCOMPARE(json::parse(outside->body).at("error").at("code"), json("not_found"));
    }

    // Both a successful answer and a refusal for missing credentials are labelled
    // application/json.
    void answersAreJson()
    {
        httplib::Client client("127.0.0.1", h->port());
        auto ok = client.Get("/api/v1/lists", {{"Authorization", "Bearer " + anna}});
        QVERIFY(ok);
        QCOMPARE(ok->get_header_value("Content-Type"), std::string("application/json"));
        // No Authorization header here, so this is the refused case.
        auto refused = client.Get("/api/v1/lists");
        QVERIFY(refused);
        QCOMPARE(refused->get_header_value("Content-Type"), std::string("application/json"));
        // Not compressed, whatever the client accepts.
        client.set_decompress(false);
        // With decompression off, any encoding the server chose would be visible. Several
        // encodings are offered, yet the answer must carry no Content-Encoding. A first sync
        // without state is expected to be full.
        auto plain = client.Get("/api/v1/sync", {{"Authorization", "Bearer " + anna}, {"Accept-Encoding", "br, gzip, deflate"}});
        QVERIFY(plain);
        QVERIFY(!plain->has_header("Content-Encoding"));
        QCOMPARE(json::parse(plain->body).at("full"), json(true));
    }

    // Writers that race on one item, each retrying on a conflict, end with
    // exactly one version step per accepted write.
    void concurrentWritersLoseNothing()
    {
        // 6 writers times 20 accepted writes makes 120 version steps, so the item must end at
        // version 1 + 120 = 121.
        constexpr int writers = 6;
        constexpr int writesEach = 20;
        // Atomic because all writer threads increment these.
        std::atomic<int> failures{0};
        std::atomic<int> conflicts{0};
        std::vector<std::thread> threads;
        const std::string path = "/api/v1/lists/" + list + "/items/" + item;
        // The port is read once here so the threads do not touch the harness.
        const int port = h->port();
        for (int w = 0; w < writers; ++w) {
            // w is captured by value because the loop variable changes while the threads run.
            threads.emplace_back([&, w] {
                httplib::Client client("127.0.0.1", port);
                // One connection per thread, reused for its reads and writes.
                client.set_keep_alive(true);
                const httplib::Headers auth{{"Authorization", "Bearer " + anna}};
                // done advances only on a 200. A 409 loops back to read the current version and
                // try again.
                for (int done = 0; done < writesEach;) {
                    auto current = client.Get("/api/v1/lists/" + list + "/items", auth);
                    if (!current || current->status != 200) {
                        ++failures;
                        return;
                    }
                    // The list holds only this item, so the first element is the one being
                    // written.
                    const auto version = json::parse(current->body)[0].at("version").get<std::int64_t>();
                    // Each name differs from all earlier ones, so every accepted write is a real
                    // change that steps the version. Without this, unchanged writes could leave
                    // the count below 121.
                    const json body{{"name", "w" + std::to_string(w) + "-" + std::to_string(done)}, {"version", version}};
                    auto written = client.Patch(path, auth, body.dump(), "application/json");
                    if (!written) {
                        ++failures;
                        return;
                    }
                    if (written->status == 200)
                        ++done;
                    else if (written->status == 409)
                        ++conflicts;
                    else {
                        // Any status other than 200 or 409 ends this writer, and the failure count
                        // fails the test.
                        ++failures;
                        return;
                    }
                }
            });
        }
        // All threads must finish before the counts and the final version are checked.
        for (auto &thread : threads)
            thread.join();
        QCOMPARE(failures.load(), 0);
        const json items = h->get("/v1/lists/" + list + "/items", anna).value;
        QCOMPARE(items[0].at("version").get<int>(), 1 + writers * writesEach);
        // The number of conflicts depends on timing, so it is only logged.
        qInfo("conflicts met and retried: %d", conflicts.load());
    }

    // Another process holding the write lock: writes wait for the busy
    // time-out and are answered 503, reads go on; afterwards all is well.
    void lockedDatabase()
    {
        // A 200 ms busy time-out keeps the wait for the locked write short.
        kg::server::ServerConfig config = kg::server::TestServer::defaultConfig();
        config.busyTimeout = std::chrono::milliseconds(200);
        h->restart(config);
        sqlite3 *other = nullptr;
        QCOMPARE(sqlite3_open(h->databasePath().c_str(), &other), SQLITE_OK);
        // BEGIN IMMEDIATE takes SQLite's write lock at once from a second connection. Server
        // writes wait up to busyTimeout and then fail as busy, while readers are not blocked.
        QCOMPARE(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

        // Version 1 is current; the write fails only because of the lock.
        const Reply busy = h->patch("/v1/lists/" + list + "/items/" + item, {{"checked", true}, {"version", 1}}, anna);
        QCOMPARE(busy.status, 503);
        QCOMPARE(busy.errorCode(), std::string("busy"));
        QCOMPARE(h->get("/v1/lists/" + list + "/items", anna).status, 200);

        // Rolling back releases the lock. Version 1 is still accepted afterwards, which shows the
        // 503 write did not apply.
        QCOMPARE(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(other);
        const Reply done = h->patch("/v1/lists/" + list + "/items/" + item, {{"checked", true}, {"version", 1}}, anna);
        QCOMPARE(done.status, 200);
        QCOMPARE(done.version(), 2);
    }

    void restartKeepsEverything()
    {
        // The store is added so the snapshot compared across the restart holds a store as well as
        // the list and item.
        h->addStore(anna, list, "Market");
        const json before = h->sync(anna);
        h->restart();
        // The full sync after the restart must equal the one taken before it.
        QCOMPARE(h->sync(anna), before);
        // The database file carries the storage's current schema version.
        QCOMPARE(userVersion(h->databasePath()), kg::server::SqliteStorage::schemaVersion());
        // Ids go on from where they were.
        const std::string next = h->addItem(anna, list, "Bread").id();
        // Ids are decimal strings; a larger new id shows the counter did not start over after the
        // restart.
        QVERIFY(std::stoll(next) > std::stoll(item));
    }

    void databaseOfANewerServerIsRefused()
    {
        // The directory and the database in it are removed when the test ends.
        QTemporaryDir dir;
        const std::string path = dir.filePath("newer.sqlite").toStdString();
        sqlite3 *db = nullptr;
        QCOMPARE(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        // 99 marks a schema newer than this server knows.
        QCOMPARE(sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);

        kg::server::TestServer server;
        try {
            // Starting must throw a runtime_error whose message contains "newer"; reaching QFAIL
            // means it did not throw.
            server.start(path);
            QFAIL("the server started on a database it does not know");
        } catch (const std::runtime_error &error) {
            QVERIFY2(std::string(error.what()).find("newer") != std::string::npos, error.what());
        }
        // The refused start left the file's version as it was.
        QCOMPARE(userVersion(path), 99);
    }

    // host, port and db are compared only for rows where valid is true.
    void commandLine_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("db");
        QTest::addColumn<bool>("valid");
        QTest::newRow("defaults") << QStringList{} << "127.0.0.1" << 8787 << "" << true;
        QTest::newRow("listen and db") << QStringList{"--listen", "127.0.0.1:9000", "--db", "/tmp/x.sqlite"}
                                       << "127.0.0.1" << 9000 << "/tmp/x.sqlite" << true;
        // The --name=value form is accepted, and a space inside the value is kept.
        QTest::newRow("with =") << QStringList{"--listen=127.0.0.2:0", "--db=a b.sqlite"} << "127.0.0.2" << 0
                                << "a b.sqlite" << true;
        // Brackets around an IPv6 host are removed from the parsed host.
        QTest::newRow("IPv6") << QStringList{"--listen", "[::1]:8080"} << "::1" << 8080 << "" << true;
        // localhost is parsed to 127.0.0.1.
        QTest::newRow("localhost") << QStringList{"--listen", "localhost:8080"} << "127.0.0.1" << 8080 << "" << true;
        QTest::newRow("no port") << QStringList{"--listen", "127.0.0.1"} << "" << 0 << "" << false;
        // 65536 is one more than the largest port number.
        QTest::newRow("port too large") << QStringList{"--listen", "127.0.0.1:65536"} << "" << 0 << "" << false;
        QTest::newRow("port not a number") << QStringList{"--listen", "127.0.0.1:http"} << "" << 0 << "" << false;
        QTest::newRow("missing value") << QStringList{"--db"} << "" << 0 << "" << false;
        QTest::newRow("unknown option") << QStringList{"--port", "80"} << "" << 0 << "" << false;
        // --threads takes a value and --quiet and --full-sync are flags; none of them changes host
        // or port.
        QTest::newRow("threads") << QStringList{"--threads", "8", "--quiet", "--full-sync"} << "127.0.0.1" << 8787 << "" << true;
        // A thread count of zero is a usage error.
        QTest::newRow("threads zero") << QStringList{"--threads", "0"} << "" << 0 << "" << false;
        QTest::newRow("flag with a value") << QStringList{"--quiet=yes"} << "" << 0 << "" << false;
        // Without brackets the colons of an IPv6 address cannot be told apart from the port
        // separator, so the value is refused.
        QTest::newRow("bare IPv6") << QStringList{"--listen", "::1:80"} << "" << 0 << "" << false;
    }

    void commandLine()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(QString, db);
        QFETCH(bool, valid);
        // This local vector shadows the member list id; it only carries the arguments.
        std::vector<std::string> list;
        for (const QString &arg : args)
            list.push_back(arg.toStdString());
        try {
            // Parsing must succeed exactly for valid rows. A UsageError is accepted only for
            // invalid ones, and any other exception escapes and fails the test.
            const auto parsed = kg::server::parseCommandLine(list);
            QVERIFY(valid);
            QCOMPARE(QString::fromStdString(parsed.host), host);
            QCOMPARE(parsed.port, port);
            QCOMPARE(QString::fromStdString(parsed.databasePath), db);
        } catch (const kg::server::UsageError &error) {
            QVERIFY2(!valid, error.what());
        }
    }

    void loopbackAddresses_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("loopback");
        QTest::newRow("127.0.0.1") << "127.0.0.1" << true;
        QTest::newRow("127.8.9.10") << "127.8.9.10" << true;
        QTest::newRow("::1") << "::1" << true;
        QTest::newRow("0.0.0.0") << "0.0.0.0" << false;
        QTest::newRow("::") << "::" << false;
        QTest::newRow("192.168.1.5") << "192.168.1.5" << false;
        QTest::newRow("128.0.0.1") << "128.0.0.1" << false;
        QTest::newRow("a name") << "example.org" << false;
    }

    void loopbackAddresses()
    {
        QFETCH(QString, host);
        QFETCH(bool, loopback);
        QCOMPARE(kg::server::isLoopbackHost(host.toStdString()), loopback);
    }

    void defaultDatabaseLivesInTheDataFolder()
    {
        QTemporaryDir dir;
        // The old value is kept so it can be restored, including the case where the variable was
        // unset.
        const QByteArray saved = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", dir.path().toUtf8());
        const std::string path = kg::server::defaultDatabasePath();
        // The environment is restored before any check, because a failing QCOMPARE returns at once
        // and would leave XDG_DATA_HOME changed for later tests.
        if (saved.isNull())
            qunsetenv("XDG_DATA_HOME");
        else
            qputenv("XDG_DATA_HOME", saved);
        QCOMPARE(QString::fromStdString(path), dir.path() + "/kestova-grocerly-server/server.sqlite");
        // The folder for the database exists after the call, not only the path string.
        QVERIFY(QFileInfo(dir.path() + "/kestova-grocerly-server").isDir());
    }

    // The program itself: prints the address it serves, serves it, and
    // stops cleanly on SIGTERM and on SIGINT.
    void programRunsAndStopsOnASignal_data()
    {
        // Stored as int so the row can carry the signal number to ::kill.
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
    }

    void programRunsAndStopsOnASignal()
    {
        QFETCH(int, signal);
        const QString program = serverProgram();
        // Fails with the expected path when the program has not been built.
        QVERIFY2(QFileInfo(program).isExecutable(),
                 qPrintable("build grocerly-server first: " + program));
        QTemporaryDir dir;
        QProcess process;
        // Port 0 lets the system choose a free port, which the program prints. The database goes
        // into a temporary folder.
        process.start(program, {"--listen", "127.0.0.1:0", "--db", dir.filePath("child.sqlite")});
        QVERIFY(process.waitForStarted());
        QString line;
        // Waits up to 100 times 100 ms, about 10 seconds, for a first complete output line.
        for (int i = 0; i < 100 && !line.contains('\n'); ++i) {
            process.waitForReadyRead(100);
            line += QString::fromUtf8(process.readAllStandardOutput());
        }
        const QRegularExpression served("serving http://127\\.0\\.0\\.1:(\\d+)/api");
        const auto match = served.match(line);
        QVERIFY2(match.hasMatch(), qPrintable(line));
        const int port = match.captured(1).toInt();
        // The printed port must be a real one and not the default 8787, which shows --listen was
        // used.
        QVERIFY(port > 0 && port != 8787);

        httplib::Client client("127.0.0.1", port);
        // A real request to the child, so its log has a line to check.
        auto registered = client.Post("/api/v1/auth/register", R"({"email":"a@b.c","password":"password1"})",
                                      "application/json");
        QVERIFY(registered);
        QCOMPARE(registered->status, 201);

        // The signal goes straight to the child's process id.
        QCOMPARE(::kill(static_cast<pid_t>(process.processId()), signal), 0);
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        // A clean stop means a normal exit with code 0 for both SIGTERM and SIGINT.
        QCOMPARE(process.exitCode(), 0);
        const QString log = QString::fromUtf8(process.readAllStandardError());
        // The request log on stderr must name method, path and status. The password sent in the
        // body must not appear in it.
        QVERIFY2(log.contains("POST /api/v1/auth/register 201"), qPrintable(log));
        QVERIFY(!log.contains("password1"));
        // The child created its database with the current schema version.
        QCOMPARE(userVersion(dir.filePath("child.sqlite").toStdString()), kg::server::SqliteStorage::schemaVersion());
    }

    // Expected exit codes: 0 for help, 2 for usage errors such as a bad option or a non-loopback
    // address, and 1 when the database cannot be opened.
    void programRefusals_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("output");
        QTest::newRow("help") << QStringList{"--help"} << 0 << "Usage: grocerly-server";
        QTest::newRow("not loopback") << QStringList{"--listen", "0.0.0.0:0"} << 2 << "not a loopback address";
        QTest::newRow("bad option") << QStringList{"--nope"} << 2 << "unknown option";
        // A file under /proc/nope cannot be created, so opening the database fails.
        QTest::newRow("database not writable") << QStringList{"--listen", "127.0.0.1:0", "--db", "/proc/nope/x.sqlite"} << 1
                                               << "cannot open the database";
    }

    void programRefusals()
    {
        QFETCH(QStringList, args);
        QFETCH(int, exitCode);
        QFETCH(QString, output);
        const QString program = serverProgram();
        QVERIFY2(QFileInfo(program).isExecutable(), qPrintable("build grocerly-server first: " + program));
        QProcess process;
        process.start(program, args);
        // Every row must exit by itself within 10 seconds.
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitCode(), exitCode);
        // Both streams are joined because the expected text may go to either.
        const QString all = QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError());
        QVERIFY2(all.contains(output), qPrintable(all));
    }
};

QTEST_GUILESS_MAIN(TestServerHttp)
#include "tst_server_http.moc"
