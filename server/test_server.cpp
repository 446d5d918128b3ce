/*
 * Runs an ApiServer on a background thread for tests, on a loopback port that the system picks.
 * start() opens the server, runs serve() on m_thread and waits until it is up, and stop() undoes
 * this; the destructor also calls stop(). The server's clock adds the offset that advanceClock()
 * moves, so the server and now() agree.
 */
#include "server/test_server.h"

#include <stdexcept>

namespace kg::server {

// The offset is shared so that each server's clock lambda holds its own reference to it.
TestServer::TestServer() : m_offset(std::make_shared<std::atomic<Micros>>(0)) {}

TestServer::~TestServer()
{
    stop();
}

ServerConfig TestServer::defaultConfig()
{
    ServerConfig config;
    config.passwordCost = PasswordCost::minimal();
    config.keepAliveTimeout = std::chrono::seconds(1);
    config.threads = 16;
    return config;
}

int TestServer::start(const std::string &databasePath)
{
    return start(databasePath, defaultConfig());
}

int TestServer::start(const std::string &databasePath, ServerConfig config)
{
    if (m_server)
        throw std::logic_error("TestServer::start() while running");
    config.host = "127.0.0.1";
    // Port 0 lets the system choose a free port, which port() then reports.
    config.port = 0;
    config.databasePath = databasePath;
    auto offset = m_offset;
    config.clock = [offset] { return systemNow() + offset->load(); };
    auto server = std::make_unique<ApiServer>(std::move(config));
    server->open();
    m_server = std::move(server);
    ApiServer *raw = m_server.get();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    m_thread = std::thread([raw, finished] {
        raw->serve();
        *finished = true;
    });
    // Polls every millisecond until serve() is up or has already returned; `finished` tells a
    // start that failed apart from a slow one.
    while (!raw->running() && !*finished)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (*finished) {
        stop();
        throw std::runtime_error("the test server stopped at once");
    }
    return m_server->port();
}

void TestServer::stop()
{
    if (!m_server)
        return;
    // Stopping first lets serve() return, so the join can end. The reset comes after the join
    // because the thread uses the server through a raw pointer.
    m_server->stop();
    if (m_thread.joinable())
        m_thread.join();
    m_server.reset();
}

int TestServer::port() const
{
    return m_server ? m_server->port() : 0;
}

std::string TestServer::baseUrl() const
{
    return m_server ? m_server->baseUrl() : std::string();
}

Service &TestServer::service()
{
    if (!m_server)
        throw std::logic_error("TestServer is not running");
    return m_server->service();
}

void TestServer::advanceClock(std::chrono::microseconds by)
{
    m_offset->fetch_add(by.count());
}

Micros TestServer::now() const
{
    return systemNow() + m_offset->load();
}

} // namespace kg::server
