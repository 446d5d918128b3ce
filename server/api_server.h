#pragma once

#include "server/credentials.h"
#include "server/service.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace httplib {
class Server;
}

namespace kg::server {

class SqliteStorage;

inline constexpr std::size_t kMaxBodyBytes = 1024 * 1024;

struct ServerConfig {
    std::string host = "127.0.0.1";
    int port = 8787; // 0 picks a free port
    std::string databasePath;
    PasswordCost passwordCost = PasswordCost::interactive();
    Clock clock = systemNow;
    std::chrono::seconds removalRetention = std::chrono::hours(24 * 30);
    // Worker threads; each open keep-alive connection holds one until it has
    // been idle for keepAliveTimeout. 0: 32, or four per core if more.
    int threads = 0;
    bool fullSync = false;
    // How long a request waits for a lock that another process holds on the
    // database before it is answered 503 "busy".
    std::chrono::milliseconds busyTimeout{5000};
    // Idle keep-alive connections are closed after this long; stop() may
    // wait for it.
    std::chrono::seconds keepAliveTimeout{5};
    // Receives one line per request (method, path without query, status).
    // Headers and bodies are never logged: they carry passwords and tokens.
    std::function<void(const std::string &)> log;
};

// The HTTP face of the service: every route under "/api", JSON in and out,
// errors as {"error": {"code", "message"}}.
class ApiServer {
public:
    explicit ApiServer(ServerConfig config);
    ~ApiServer();
    ApiServer(const ApiServer &) = delete;
    ApiServer &operator=(const ApiServer &) = delete;

    // Opens (and migrates) the database and binds the address. Throws
    // std::runtime_error with a readable message when either fails.
    void open();
    // Serves requests until stop(); call after open().
    void serve();
    // Stops serving; safe from any thread, also before serve() started.
    void stop();

    bool running() const;
    int port() const { return m_port; }
    const std::string &host() const { return m_config.host; }
    // "http://host:port/api"
    std::string baseUrl() const;

    Service &service() { return *m_service; }

private:
    void addRoutes();

    ServerConfig m_config;
    std::unique_ptr<SqliteStorage> m_storage;
    std::unique_ptr<Service> m_service;
    std::unique_ptr<httplib::Server> m_http;
    int m_port = 0;
    std::atomic<bool> m_serving{false};
    std::atomic<bool> m_stopRequested{false};
};

} // namespace kg::server
