/*
 * Turns the program's arguments into a CommandLine and supplies the helpers main needs around it:
 * HOST:PORT parsing, telling loopback hosts from others, the help text and the default database
 * location. parseCommandLine walks the arguments once and hands listen addresses to
 * parseListenAddress and counts to parseCount, so every malformed argument ends in a UsageError
 * with a readable message. defaultDatabasePath reads the environment and creates a folder, and it
 * reports its failures as std::runtime_error instead.
 */
#include "server/command_line.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace kg::server {

namespace {

// Accepts only a whole decimal number from 0 to 65535, with 0 kept as is. from_chars must use up
// the entire text, so "80x", " 80" and "+80" fail. "-1" parses but fails the range check, and an
// overflow sets result.ec.
int parsePort(const std::string &text)
{
    int port = -1;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), port);
    if (text.empty() || result.ec != std::errc() || result.ptr != text.data() + text.size()
        || port < 0 || port > 65535) {
        throw UsageError("invalid port \"" + text + "\"");
    }
    return port;
}

// Uses the same strict whole-text parse as parsePort, limited to 1..1024, and names the option in
// the message, e.g. "--threads needs a number from 1 to 1024". An explicit 0 is therefore refused,
// although ServerConfig reads 0 as "choose for me".
int parseCount(const std::string &option, const std::string &text)
{
    int value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || result.ec != std::errc() || result.ptr != text.data() + text.size()
        || value < 1 || value > 1024) {
        throw UsageError(option + " needs a number from 1 to 1024");
    }
    return value;
}

// An unset variable and one set to an empty text both give "", and callers treat both as missing.
std::string envText(const char *name)
{
    const char *value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

} // namespace

// The bracketed form carries IPv6 hosts: "[::1]:0" gives host "::1" and port 0. Without brackets
// exactly one colon is allowed, so "::1:80" is refused. Every error is thrown before host or port
// is assigned, so on failure both keep their earlier values. "localhost" is stored as
// kDefaultHost.
void parseListenAddress(const std::string &text, std::string &host, int &port)
{
    std::string hostPart;
    std::string portPart;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        // Needs a ':' right after ']': "[::1]" fails here, and "[::1]:" gets through with an empty
        // port text, which parsePort then refuses.
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            throw UsageError("invalid address \"" + text + "\"; expected [host]:port");
        hostPart = text.substr(1, close - 1);
        portPart = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        // rfind and find give different positions exactly when the text holds more than one colon.
        if (colon == std::string::npos || text.find(':') != colon)
            throw UsageError("invalid address \"" + text + "\"; expected host:port");
        hostPart = text.substr(0, colon);
        portPart = text.substr(colon + 1);
    }
    if (hostPart.empty())
        throw UsageError("invalid address \"" + text + "\": the host is missing");
    port = parsePort(portPart);
    host = hostPart == "localhost" ? std::string(kDefaultHost) : hostPart;
}

// Any IPv4 address whose top octet is 127 counts, after ntohl puts it in host order. For IPv6 only
// ::1 counts. Names are not resolved: apart from the literal "localhost", a hostname is treated as
// remote even if it points to loopback.
bool isLoopbackHost(const std::string &host)
{
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6);
    return host == "localhost";
}

std::string usageText()
{
    return "Usage: grocerly-server [options]\n"
           "\n"
           "The Kestova Grocerly reference service. Serves its REST API under /api.\n"
           "\n"
           "Options:\n"
           "  --listen HOST:PORT  address to serve (default 127.0.0.1:8787; port 0 picks a\n"
           "                      free port; the address served is printed at start)\n"
           "  --db PATH           database file (default: kestova-grocerly-server/server.sqlite\n"
           "                      in $XDG_DATA_HOME or ~/.local/share)\n"
           "  --allow-remote      also listen on addresses other than loopback; the service\n"
           "                      speaks plain HTTP, so only do this behind a TLS proxy\n"
           "  --full-sync         write every change through to the disk before answering\n"
           "  --threads N         worker threads; each open connection holds one while it\n"
           "                      is open (default: 32 or four per core)\n"
           "  --quiet             do not log requests\n"
           "  --help              show this text\n";
}

// An option can be written "--opt=value" or "--opt value". Only arguments that start with "--" are
// split at '=', so "-h=x" stays whole and is reported as an unknown option. A repeated option
// overrides the earlier one. takeValue takes the next argument whatever it looks like, so "--db
// --quiet" uses "--quiet" as the path.
CommandLine parseCommandLine(const std::vector<std::string> &args)
{
    CommandLine result;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string option = args[i];
        std::string value;
        bool hasValue = false;
        if (const auto eq = option.find('='); option.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = option.substr(eq + 1);
            option = option.substr(0, eq);
            hasValue = true;
        }
        auto takeValue = [&]() -> std::string {
            if (hasValue)
                return value;
            if (i + 1 >= args.size())
                throw UsageError(option + " needs a value");
            // Advancing i here makes the for loop skip the argument that was used as the value.
            return args[++i];
        };
        auto noValue = [&] {
            if (hasValue)
                throw UsageError(option + " takes no value");
        };
        if (option == "--help" || option == "-h") {
            noValue();
            result.help = true;
        } else if (option == "--listen") {
            parseListenAddress(takeValue(), result.host, result.port);
        } else if (option == "--db") {
            result.databasePath = takeValue();
            if (result.databasePath.empty())
                throw UsageError("--db needs a path");
        } else if (option == "--allow-remote") {
            noValue();
            result.allowRemote = true;
        } else if (option == "--full-sync") {
            noValue();
            result.fullSync = true;
        } else if (option == "--quiet") {
            noValue();
            result.quiet = true;
        } else if (option == "--threads") {
            // takeValue() runs before parseCount, and option is already cut at '=', so the message
            // names "--threads" either way.
            result.threads = parseCount(option, takeValue());
        } else {
            throw UsageError("unknown option \"" + option + "\"");
        }
    }
    return result;
}

// Outside Windows, XDG_DATA_HOME is used only when it is an absolute path. An empty or relative
// one falls back to $HOME/.local/share, and if HOME is unset too there is no default.
std::string defaultDatabasePath()
{
    namespace fs = std::filesystem;
    fs::path base;
#ifdef _WIN32
    base = envText("LOCALAPPDATA");
#else
    base = envText("XDG_DATA_HOME");
    if (base.empty() || !base.is_absolute()) {
        const std::string home = envText("HOME");
        if (home.empty())
            throw std::runtime_error("neither XDG_DATA_HOME nor HOME is set; pass --db PATH");
        base = fs::path(home) / ".local" / "share";
    }
#endif
    const fs::path folder = base / "kestova-grocerly-server";
    std::error_code error;
    // An existing folder is not an error for create_directories, so later starts reuse it.
    fs::create_directories(folder, error);
    if (error)
        throw std::runtime_error("cannot create " + folder.string() + ": " + error.message());
    // The database holds password hashes: keep the folder to its owner.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, error);
    return (folder / "server.sqlite").string();
}

} // namespace kg::server
