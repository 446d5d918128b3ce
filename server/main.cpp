// grocerly-server: the reference REST service of Kestova Grocerly.

#include "server/api_server.h"
#include "server/command_line.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

namespace {

std::mutex logMutex;

void logLine(const std::string &line)
{
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &parts);
    std::lock_guard lock(logMutex);
    std::cerr << stamp << ' ' << line << '\n';
}

} // namespace

int main(int argc, char **argv)
{
    using namespace kg::server;

    // SIGINT and SIGTERM are taken by one thread with sigwait, so that the
    // server is stopped from ordinary code instead of a signal handler. They
    // are blocked before any other thread exists, and so in all of them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A client that goes away mid-answer must not end the process.
    signal(SIGPIPE, SIG_IGN);
    // The database holds password hashes: files it creates are the owner's.
    umask(077);

    CommandLine options;
    try {
        options = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const UsageError &error) {
        std::cerr << "grocerly-server: " << error.what() << "\nTry grocerly-server --help.\n";
        return 2;
    }
    if (options.help) {
        std::cout << usageText();
        return 0;
    }
    if (!isLoopbackHost(options.host) && !options.allowRemote) {
        std::cerr << "grocerly-server: refusing to listen on " << options.host
                  << ", which is not a loopback address: the service speaks plain HTTP, so "
                     "passwords and tokens would cross the network readable. Put it behind a "
                     "TLS proxy and pass --allow-remote if you mean it.\n";
        return 2;
    }

    ServerConfig config;
    config.host = options.host;
    config.port = options.port;
    config.fullSync = options.fullSync;
    config.threads = options.threads;
    config.log = [quiet = options.quiet](const std::string &line) {
        if (!quiet || line.rfind("error", 0) == 0)
            logLine(line);
    };

    std::unique_ptr<ApiServer> serverHolder;
    try {
        config.databasePath =
            options.databasePath.empty() ? defaultDatabasePath() : options.databasePath;
        serverHolder = std::make_unique<ApiServer>(config);
        serverHolder->open();
    } catch (const std::exception &error) {
        std::cerr << "grocerly-server: " << error.what() << '\n';
        return 1;
    }
    ApiServer &server = *serverHolder;

    std::cout << "grocerly-server: serving " << server.baseUrl() << std::endl;
    logLine("database " + config.databasePath);

    std::thread signalWaiter([&server, stopSignals] {
        int received = 0;
        sigwait(&stopSignals, &received);
        server.stop();
    });

    server.serve();

    // serve() also ends without a signal when listening fails; wake the
    // waiter so that it can be joined.
    kill(getpid(), SIGTERM);
    signalWaiter.join();
    logLine("stopped");
    return 0;
}
