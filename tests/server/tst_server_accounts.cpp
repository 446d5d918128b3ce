// Accounts and tokens of the reference server, over real HTTP.

#include "server/server_harness.h"

#include <QtTest>

#include <sqlite3.h>

#include <chrono>
#include <memory>

using kg::test::json;
using kg::test::Reply;
using kg::test::ServerHarness;

namespace {

// Every value of one column of the server's database, as raw bytes.
std::vector<std::string> columnValues(const std::string &path, const char *sql)
{
    // Opens the database the running server uses, read-only; when opening fails the handle is
    // still closed and an empty list returned, so a test sees zero rows.
    sqlite3 *db = nullptr;
    std::vector<std::string> values;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return values;
    }
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK) {
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            // Reads each value as a blob, so hashes holding any byte, zeros included, keep the
            // full length that sqlite3_column_bytes reports; a NULL column gives an empty string.
            const auto *data = static_cast<const char *>(sqlite3_column_blob(stmt, 0));
            values.emplace_back(data ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
        }
    }
    // Runs even when prepare failed, since finalize accepts a null statement.
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return values;
}

} // namespace

class TestServerAccounts : public QObject {
    Q_OBJECT

private:
    // A fresh harness per test: init starts a server on an empty database and cleanup destroys it,
    // so no account, token or failure count carries over.
    std::unique_ptr<ServerHarness> h;

private slots:
    void init() { h = std::make_unique<ServerHarness>(); }
    void cleanup() { h.reset(); }

    void registerAnswersTokenAndUser()
    {
        // The address is sent with spaces around it and capitals in it; the answer shows it
        // trimmed with its case kept.
        const Reply reply =
            h->post("/v1/auth/register", {{"email", "  Anna@Example.org "}, {"password", "password1"}});
        QCOMPARE(reply.status, 201);
        const std::string token = reply.value.at("token").get<std::string>();
        // 32 random bytes as base64url without padding.
        QCOMPARE(token.size(), std::size_t(43));
        // 32 bytes are 256 bits and base64url carries 6 bits per character: 256 / 6 is about 42.7,
        // rounded up to 43 with no padding; only letters, digits, '-' and '_' may occur.
        QVERIFY(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_")
                == std::string::npos);
        const json user = reply.value.at("user");
        QCOMPARE(user.at("email").get<std::string>(), std::string("Anna@Example.org"));
        QVERIFY(user.at("displayName").is_null());
        QVERIFY(user.at("id").is_string());

        const Reply me = h->get("/v1/me", token);
        QCOMPARE(me.status, 200);
        // The profile from /v1/me must equal the user from registration exactly and carry no
        // password field in either spelling.
        QCOMPARE(me.value, user);
        QVERIFY(!me.value.contains("password"));
        QVERIFY(!me.value.contains("passwordHash"));

        // Each sign-up and sign-in hands out a new token.
        const Reply login =
            h->post("/v1/auth/login", {{"email", "anna@example.org"}, {"password", "password1"}});
        // The sign-in used the address in lower case and still found the account registered with
        // capitals.
        QCOMPARE(login.status, 200);
        QVERIFY(login.value.at("token") != reply.value.at("token"));
        QCOMPARE(login.value.at("user"), user);
    }

    void registerRefusals_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("code");

        // 242 times 'a' plus the 12 characters of "@example.org" make exactly 254; one more "b" in
        // front gives the 255 that is refused.
        const std::string local254 = std::string(254 - 12, 'a') + "@example.org";
        auto body = [](const std::string &email, const std::string &password) {
            return QByteArray::fromStdString(json{{"email", email}, {"password", password}}.dump());
        };
        // Rows pair each limit with its neighbour: 254 and 255 characters for the address, 7 and 8
        // for the shortest password, 1,024 and 1,025 for the longest.
        QTest::newRow("no @") << body("anna.example.org", "password1") << 400 << "invalid_email";
        QTest::newRow("only @") << body("@", "password1") << 400 << "invalid_email";
        QTest::newRow("blank") << body("   ", "password1") << 400 << "invalid_email";
        QTest::newRow("255 characters") << body("b" + local254, "password1") << 400 << "invalid_email";
        QTest::newRow("254 characters") << body(local254, "password1") << 201 << "";
        QTest::newRow("password of 7") << body("a@b.c", "1234567") << 400 << "invalid_password";
        QTest::newRow("password of 8") << body("a@b.c", "12345678") << 201 << "";
        QTest::newRow("password of 8 characters in 16 bytes")
            << body("a@b.c", "\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4")
            << 201 << "";
        QTest::newRow("password of 1,024") << body("a@b.c", std::string(1024, 'x')) << 201 << "";
        QTest::newRow("password of 1,025") << body("a@b.c", std::string(1025, 'x')) << 400
                                           << "invalid_password";
        // Missing fields and wrong types answer bad_request, not the validation codes above.
        QTest::newRow("password missing") << QByteArray(R"({"email":"a@b.c"})") << 400 << "bad_request";
        QTest::newRow("email a number") << QByteArray(R"({"email":5,"password":"password1"})") << 400
                                        << "bad_request";
    }

    void registerRefusals()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        QFETCH(QString, code);
        // Sends the raw body through request, so malformed shapes reach the server unchanged;
        // success rows expect an empty code because errorCode finds no error object.
        const Reply reply = h->request("POST", "/v1/auth/register", body.toStdString());
        QCOMPARE(reply.status, status);
        QCOMPARE(QString::fromStdString(reply.errorCode()), code);
        // Every refusal must also carry a non-empty message.
        if (status >= 400)
            QVERIFY(!reply.errorMessage().empty());
    }

    void takenAddressComparesWithoutCase()
    {
        h->signUp("anna@example.org");
        const Reply again =
            h->post("/v1/auth/register", {{"email", "ANNA@Example.ORG"}, {"password", "another1"}});
        // Only the case differs from the registered address, yet the server refuses it as taken.
        QCOMPARE(again.status, 409);
        QCOMPARE(again.errorCode(), std::string("email_taken"));
        // The first password still holds.
        QCOMPARE(h->post("/v1/auth/login", {{"email", "anna@example.org"}, {"password", "password1"}}).status,
                 200);
        QCOMPARE(h->post("/v1/auth/login", {{"email", "anna@example.org"}, {"password", "another1"}}).status,
                 401);
    }

    void wrongPasswordAndUnknownAddressAnswerAlike()
    {
        h->signUp("anna@example.org");
        const Reply wrong =
            h->post("/v1/auth/login", {{"email", "anna@example.org"}, {"password", "password2"}});
        const Reply unknown =
            h->post("/v1/auth/login", {{"email", "nobody@example.org"}, {"password", "password1"}});
        QCOMPARE(wrong.status, 401);
        QCOMPARE(wrong.errorCode(), std::string("invalid_credentials"));
        QCOMPARE(unknown.status, wrong.status);
        // Comparing whole bodies, not only codes, checks that nothing in the answer tells a wrong
        // password from an unknown address.
        QCOMPARE(unknown.body, wrong.body);
    }

    void tooManyFailuresLockTheAddressFor15Minutes()
    {
        h->signUp("anna@example.org");
        h->signUp("bert@example.org");
        const json wrong{{"email", "anna@example.org"}, {"password", "wrong-password"}};
        // The right attempt differs in case from the wrong ones, so the lock follows the address
        // regardless of case.
        const json right{{"email", "Anna@example.org"}, {"password", "password1"}};
        for (int i = 0; i < 10; ++i)
            QCOMPARE(h->post("/v1/auth/login", wrong).status, 401);
        // The eleventh attempt is refused even with the right password.
        const Reply locked = h->post("/v1/auth/login", right);
        QCOMPARE(locked.status, 429);
        // The lock answers too_many_attempts; bert, never refused, still signs in below while anna
        // is locked.
        QCOMPARE(locked.errorCode(), std::string("too_many_attempts"));
        // Other addresses are not affected; nor are unknown addresses told apart.
        QCOMPARE(h->post("/v1/auth/login", {{"email", "bert@example.org"}, {"password", "password1"}}).status,
                 200);

        // After 14 minutes the 15-minute lock still holds; 2 more make 16, past it, and the right
        // password is accepted again.
        h->server.advanceClock(std::chrono::minutes(14));
        QCOMPARE(h->post("/v1/auth/login", right).status, 429);
        h->server.advanceClock(std::chrono::minutes(2));
        QCOMPARE(h->post("/v1/auth/login", right).status, 200);
    }

    void unknownAddressesAreThrottledToo()
    {
        const json attempt{{"email", "ghost@example.org"}, {"password", "password1"}};
        for (int i = 0; i < 10; ++i)
            QCOMPARE(h->post("/v1/auth/login", attempt).status, 401);
        // An address with no account is refused on the eleventh attempt as well, so counting does
        // not depend on the account existing.
        QCOMPARE(h->post("/v1/auth/login", attempt).status, 429);
    }

    void successfulSignInClearsFailures()
    {
        h->signUp("anna@example.org");
        const json wrong{{"email", "anna@example.org"}, {"password", "wrong-password"}};
        const json right{{"email", "anna@example.org"}, {"password", "password1"}};
        // Nine failures stay one below the ten that lock; were the count not cleared by the
        // success, the next nine would reach 18 and the last sign-in would be refused.
        for (int i = 0; i < 9; ++i)
            QCOMPARE(h->post("/v1/auth/login", wrong).status, 401);
        QCOMPARE(h->post("/v1/auth/login", right).status, 200);
        for (int i = 0; i < 9; ++i)
            QCOMPARE(h->post("/v1/auth/login", wrong).status, 401);
        QCOMPARE(h->post("/v1/auth/login", right).status, 200);
    }

    void logoutRevokesOnlyThatToken()
    {
        const std::string first = h->signUp("anna@example.org");
        const std::string second =
            h->post("/v1/auth/login", {{"email", "anna@example.org"}, {"password", "password1"}})
                .value.at("token")
                .get<std::string>();
        // Logout answers 204 with an empty body, and afterwards only the token it was sent with
        // stops working.
        const Reply out = h->post("/v1/auth/logout", json::object(), first);
        QCOMPARE(out.status, 204);
        QVERIFY(out.body.empty());
        const Reply after = h->get("/v1/me", first);
        QCOMPARE(after.status, 401);
        QCOMPARE(after.errorCode(), std::string("invalid_token"));
        QCOMPARE(h->get("/v1/me", second).status, 200);
        // Logging out again with the revoked token is refused like any use of it.
        QCOMPARE(h->post("/v1/auth/logout", json::object(), first).errorCode(), std::string("invalid_token"));
    }

    void tokensThatAreNotAccepted_data()
    {
        QTest::addColumn<QString>("authorization");
        // Each row is tried on four GET paths and one POST, from no header at all to a different
        // scheme; none may pass.
        QTest::newRow("none") << QString();
        QTest::newRow("empty bearer") << "Bearer ";
        QTest::newRow("not base64url") << "Bearer not a token!";
        QTest::newRow("well-formed but unknown") << "Bearer AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
        QTest::newRow("too short") << "Bearer AAAA";
        QTest::newRow("other scheme") << "Basic YW5uYTpwYXNzd29yZDE=";
    }

    void tokensThatAreNotAccepted()
    {
        QFETCH(QString, authorization);
        h->signUp("anna@example.org");
        // The header travels in headers with an empty token argument, so request adds no bearer of
        // its own.
        httplib::Headers headers;
        if (!authorization.isEmpty())
            headers.emplace("Authorization", authorization.toStdString());
        // /v1/lists/1/items names a list that does not exist; answering 401 there shows the token
        // refusal comes before any missing-list answer.
        for (const char *path : {"/v1/me", "/v1/lists", "/v1/sync", "/v1/lists/1/items"}) {
            const Reply reply = h->request("GET", path, std::nullopt, {}, headers);
            QCOMPARE(reply.status, 401);
            QCOMPARE(reply.errorCode(), std::string("invalid_token"));
        }
        const Reply create = h->request("POST", "/v1/lists", R"({"name":"x"})", {}, headers);
        QCOMPARE(create.status, 401);
    }

    void bearerSchemeIgnoresCase()
    {
        const std::string token = h->signUp("anna@example.org");
        // A lower-case "bearer" is accepted like "Bearer".
        QCOMPARE(h->request("GET", "/v1/me", std::nullopt, {}, {{"Authorization", "bearer " + token}}).status,
                 200);
    }

    void secretsAreStoredOnlyAsHashes()
    {
        const std::string token = h->signUp("anna@example.org", "correct horse battery");
        // A single sign-up leaves exactly one token row; its 32 raw bytes cannot equal the
        // 43-character token sent to the client.
        const auto hashes = columnValues(h->databasePath(), "SELECT token_hash FROM tokens");
        QCOMPARE(hashes.size(), std::size_t(1));
        QCOMPARE(hashes.front().size(), std::size_t(32));
        QVERIFY(hashes.front() != token);
        const auto passwords = columnValues(h->databasePath(), "SELECT password_hash FROM users");
        QCOMPARE(passwords.size(), std::size_t(1));
        // The stored password starts with the argon2id marker and holds no part of the password
        // text.
        QVERIFY(passwords.front().rfind("$argon2id$", 0) == 0);
        QVERIFY(passwords.front().find("correct horse") == std::string::npos);
    }

    void noSecretInAnyLogLine()
    {
        // Shared pointers keep the list and the mutex alive for every copy of the log callback the
        // server holds; the mutex guards pushes that may come from other threads.
        auto lines = std::make_shared<std::vector<std::string>>();
        auto mutex = std::make_shared<std::mutex>();
        kg::server::ServerConfig config = kg::server::TestServer::defaultConfig();
        config.log = [lines, mutex](const std::string &line) {
            std::lock_guard lock(*mutex);
            lines->push_back(line);
        };
        // Restarting applies the config carrying the log callback while reusing the database made
        // in init.
        h->restart(config);
        const std::string token = h->signUp("anna@example.org", "secret-password-1");
        h->post("/v1/auth/login", {{"email", "anna@example.org"}, {"password", "wrong-secret-2"}});
        const std::string list = h->createList(token, "Secret list name");
        h->get("/v1/sync?version=0", token);
        // A line break in the path must not forge a line of its own.
        h->get("/v1/lists%0Aforged%20line", token);
        h->post("/v1/auth/logout", json::object(), token);
        // Lines are written after the answers went out; stopping waits for them.
        h->server.stop();

        std::lock_guard lock(*mutex);
        // Six requests follow the restart; at least five of them must have been logged.
        QVERIFY(lines->size() >= 5);
        for (const std::string &line : *lines) {
            // Lower-case "secret" matches both passwords sent, "Secret" the list name, and the
            // token is searched for whole.
            QVERIFY2(line.find("secret") == std::string::npos, line.c_str());
            QVERIFY2(line.find(token) == std::string::npos, line.c_str());
            QVERIFY2(line.find("Secret") == std::string::npos, line.c_str());
            QVERIFY2(line.find('\n') == std::string::npos, line.c_str());
            // No line may start with "forged", which would mean the encoded break in the path
            // split one log line into two.
            QVERIFY2(line.rfind("forged", 0) != 0, line.c_str());
        }
    }

    void sharedAddressIsClaimedByTheFirstRegistration()
    {
        const std::string owner = h->signUp("owner@example.org");
        const std::string list = h->createList(owner, "Shared");
        // Sharing with an address that has no account yet creates one that has no password to sign
        // in with.
        h->share(owner, list, "New.Person@example.org");
        // The account made by sharing has no password to sign in with.
        QCOMPARE(h->post("/v1/auth/login", {{"email", "new.person@example.org"}, {"password", "password1"}}).status,
                 401);

        // Registering that address, in lower case, takes over the account and with it the editor
        // membership made by sharing.
        const Reply claimed = h->post("/v1/auth/register",
                                      {{"email", "new.person@example.org"}, {"password", "password1"}});
        QCOMPARE(claimed.status, 201);
        const std::string token = claimed.value.at("token").get<std::string>();
        const Reply lists = h->get("/v1/lists", token);
        QCOMPARE(lists.value.size(), std::size_t(1));
        QCOMPARE(lists.value[0].at("id").get<std::string>(), list);
        QCOMPARE(lists.value[0].at("role").get<std::string>(), std::string("editor"));

        const Reply second = h->post("/v1/auth/register",
                                     {{"email", "new.person@example.org"}, {"password", "password2"}});
        // Once claimed, the address counts as taken like any other.
        QCOMPARE(second.status, 409);
        QCOMPARE(second.errorCode(), std::string("email_taken"));
    }

    void productionCostIsInteractiveArgon2id()
    {
        // Made with the cheap test cost, then signed in at the real default:
        // the stored hash is brought up to the current cost.
        h->signUp("anna@example.org", "password1");
        // Keeps the test configuration but takes the password cost of a default-built
        // ServerConfig.
        kg::server::ServerConfig config = kg::server::TestServer::defaultConfig();
        config.passwordCost = kg::server::ServerConfig{}.passwordCost;
        h->restart(config);

        QCOMPARE(h->post("/v1/auth/login", {{"email", "anna@example.org"}, {"password", "password1"}}).status,
                 200);
        // The sign-in above rewrote the stored hash: its prefix now carries the default parameters
        // m=65536 and t=2.
        auto stored = columnValues(h->databasePath(), "SELECT password_hash FROM users");
        QCOMPARE(stored.size(), std::size_t(1));
        QVERIFY2(stored.front().rfind("$argon2id$v=19$m=65536,t=2,", 0) == 0, stored.front().c_str());

        // An account made directly at the default cost must accept its password and refuse
        // another.
        const Reply fresh = h->post("/v1/auth/register", {{"email", "bert@example.org"}, {"password", "password2"}});
        QCOMPARE(fresh.status, 201);
        QCOMPARE(h->post("/v1/auth/login", {{"email", "bert@example.org"}, {"password", "password2"}}).status,
                 200);
        QCOMPARE(h->post("/v1/auth/login", {{"email", "bert@example.org"}, {"password", "password3"}}).status,
                 401);
        // Ordered by id, the last row is the new account's hash, made at the default cost from the
        // start.
        stored = columnValues(h->databasePath(), "SELECT password_hash FROM users ORDER BY id");
        QCOMPARE(stored.size(), std::size_t(2));
        QVERIFY(stored.back().rfind("$argon2id$v=19$m=65536,t=2,", 0) == 0);
    }
};

QTEST_GUILESS_MAIN(TestServerAccounts)
#include "tst_server_accounts.moc"
