#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace kg::server {

inline constexpr const char *kDefaultHost = "127.0.0.1";
inline constexpr int kDefaultPort = 8787;

struct CommandLine {
    bool help = false;
    std::string host = kDefaultHost;
    int port = kDefaultPort;
    std::string databasePath; // empty: defaultDatabasePath()
    bool allowRemote = false;
    bool fullSync = false;
    bool quiet = false;
    int threads = 0;
};

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The arguments after the program name. Throws UsageError.
CommandLine parseCommandLine(const std::vector<std::string> &args);
std::string usageText();

// "127.0.0.1:8787", "localhost:8787", "[::1]:0" (port 0: any free port).
void parseListenAddress(const std::string &text, std::string &host, int &port);
bool isLoopbackHost(const std::string &host);

// $XDG_DATA_HOME/kestova-grocerly-server/server.sqlite, else the same under
// ~/.local/share (%LOCALAPPDATA% on Windows). Creates the folder.
std::string defaultDatabasePath();

} // namespace kg::server
