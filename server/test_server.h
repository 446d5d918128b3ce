#pragma once

#include "server/api_server.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace kg::server {

// The service started in this process on a free loopback port, for tests
// that talk to it over real HTTP. Password hashing uses the cheapest cost
// unless the config says otherwise; the clock is the real one plus an offset
// that tests can move forward.
class TestServer {
public:
    TestServer();
    ~TestServer();
    TestServer(const TestServer &) = delete;
    TestServer &operator=(const TestServer &) = delete;

    // Starts on 127.0.0.1 with the database at `databasePath` (created when
    // missing); gives the port. Throws std::runtime_error when it cannot.
    int start(const std::string &databasePath);
    // The same with other settings; host, port, database path and clock are
    // set by the test server.
    int start(const std::string &databasePath, ServerConfig config);
    void stop();

    int port() const;
    // "http://127.0.0.1:<port>/api"
    std::string baseUrl() const;
    Service &service();

    void advanceClock(std::chrono::microseconds by);
    Micros now() const;

    // The default config of start(): cheapest hashing, quiet, short keep-alive.
    static ServerConfig defaultConfig();

private:
    std::unique_ptr<ApiServer> m_server;
    std::thread m_thread;
    std::shared_ptr<std::atomic<Micros>> m_offset;
};

} // namespace kg::server
