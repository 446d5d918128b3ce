/*
 * Serves a JSON HTTP API on top of httplib. open builds the SQLite storage, the Service over it
 * and the HTTP server with its thread pool and routes, then binds the port. serve blocks in the
 * listen loop, and stop, which may run from another thread, ends it. Every route is wrapped by
 * guarded, which turns thrown errors into the {"error": {...}} envelope. A typical handler
 * authenticates through the bearer token, reads members via Body, calls one Service method and
 * writes the result with a wire_format append function.
 */
#include "server/api_server.h"

#include "server/api_error.h"
#include "server/sqlite_storage.h"
#include "server/wire_format.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <malloc.h>
#include <stdexcept>
#include <thread>

namespace kg::server {

namespace {

using nlohmann::json;
using Request = httplib::Request;
using Response = httplib::Response;

// The content type of every answer with a body, error envelopes included.
constexpr const char *kJson = "application/json";

// The path as it may go into the log: decoded paths can hold line breaks
// that would forge log lines.
std::string printable(const std::string &text)
{
    // Each control byte (below 0x20, or DEL) becomes \x plus two lowercase hex digits; a newline,
    // 0x0A, becomes "\x0a". Bytes of 0x80 and above pass through unchanged.
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 0x0F];
        } else {
            out += c;
        }
    }
    return out;
}

// Builds the envelope by hand; both texts go through appendJsonString rather than being pasted in
// raw.
std::string errorJson(const std::string &code, const std::string &message)
{
    std::string out = "{\"error\":{\"code\":";
    appendJsonString(out, code);
    out += ",\"message\":";
    appendJsonString(out, message);
    out += "}}";
    return out;
}

void sendError(Response &res, int status, const std::string &code, const std::string &message)
{
    res.status = status;
    res.set_content(errorJson(code, message), kJson);
}

void send(Response &res, int status, std::string body)
{
    res.status = status;
    res.set_content(std::move(body), kJson);
}

void sendEmpty(Response &res)
{
    // Sets only the status: a 204 answer carries no body and no content type.
    res.status = 204;
}

// A decimal id; anything else matches no record.
std::int64_t idFrom(std::string_view text)
{
    // from_chars must consume the whole text and the value must not be negative. So "12" gives 12,
    // while "12a", "-3", "" and a number beyond int64 all give -1.
    std::int64_t value = -1;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec != std::errc() || result.ptr != text.data() + text.size() || value < 0)
        return -1;
    return value;
}

std::int64_t pathId(const Request &req, std::size_t index)
{
    // The route pattern only captures \d+, so only an overflowing number, such as a 20-digit id,
    // fails here and becomes 404.
    const std::int64_t id = idFrom(req.matches[static_cast<int>(index)].str());
    if (id < 0)
        throw notFound("There is nothing at this address.");
    return id;
}

std::int64_t versionParam(const Request &req)
{
    // A missing parameter is a 400, unlike a bad path id, which is a 404.
    if (!req.has_param("version"))
        throw badRequest("The query must give \"version\".");
    const std::string text = req.get_param_value("version");
    std::int64_t value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    // Unlike idFrom, a negative version such as "-5" is accepted; text with trailing characters,
    // or a value that overflows int64, gives 400.
    if (text.empty() || result.ec != std::errc() || result.ptr != text.data() + text.size())
        throw badRequest("\"version\" must be a whole number.");
    return value;
}

std::string bearerToken(const Request &req)
{
    const std::string header = req.get_header_value("Authorization");
    constexpr std::string_view scheme = "bearer ";
    // The header must be longer than "bearer ", so an empty or bare "Bearer " header gives an
    // empty token.
    if (header.size() <= scheme.size())
        return {};
    // The scheme is matched without regard to case, so "Bearer abc" and "BEARER abc" both give
    // "abc"; anything after the space is returned as it stands.
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(header[i])) != scheme[i])
            return {};
    }
    return header.substr(scheme.size());
}

// The members of a JSON request body, with the type checks that turn a
// wrong body into 400 "bad_request".
class Body {
public:
    explicit Body(const std::string &text)
    {
        // A body of only whitespace counts as {}, so routes whose members are all optional accept
        // an empty request.
        if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
            m_json = json::object(); // an empty body is an empty object
            return;
        }
        // With exceptions turned off, a parse error gives a discarded value instead of throwing;
        // it is checked on the next line.
        m_json = json::parse(text, nullptr, false);
        if (m_json.is_discarded())
            throw badRequest("The request body is not valid JSON.");
        if (!m_json.is_object())
            throw badRequest("The request body must be a JSON object.");
    }

    std::string text(const char *key) const
    {
        // Absent and null both end up as "is missing"; a member of the wrong type gives "must be a
        // text" from optionalText.
        auto value = optionalText(key);
        if (!value)
            throw badRequest(std::string("\"") + key + "\" is missing.");
        return *value;
    }

    // Absent or null gives none.
    std::optional<std::string> optionalText(const char *key) const
    {
        const json *value = member(key);
        if (!value)
            return std::nullopt;
        if (!value->is_string())
            throw badRequest(std::string("\"") + key + "\" must be a text.");
        return value->get<std::string>();
    }

    std::int64_t integer(const char *key) const
    {
        const json *value = member(key);
        if (!value)
            throw badRequest(std::string("\"") + key + "\" is missing.");
        // is_number_integer is true for signed and unsigned values but false for 1.0, which is
        // refused as not a whole number.
        if (!value->is_number_integer())
            throw badRequest(std::string("\"") + key + "\" must be a whole number.");
        // An unsigned value such as 9223372036854775808 would not fit in int64_t, so it is refused
        // instead of being converted.
        if (value->is_number_unsigned() && value->get<std::uint64_t>() > INT64_MAX)
            throw badRequest(std::string("\"") + key + "\" is too large.");
        return value->get<std::int64_t>();
    }

    std::optional<bool> optionalFlag(const char *key) const
    {
        const json *value = member(key);
        if (!value)
            return std::nullopt;
        if (!value->is_boolean())
            throw badRequest(std::string("\"") + key + "\" must be true or false.");
        return value->get<bool>();
    }

    // Present, also as null.
    bool present(const char *key) const { return m_json.contains(key); }

    // The member, or nullptr when it is absent or null.
    const json *member(const char *key) const
    {
        // find on a non-object would not apply here; the constructor only keeps an object.
        auto found = m_json.find(key);
        if (found == m_json.end() || found->is_null())
            return nullptr;
        return &*found;
    }

private:
    json m_json;
};

std::optional<std::int64_t> placementId(const json &placement, const char *key)
{
    // Ids in placement come as JSON text. Absent or null gives none, meaning no id, while text
    // that is not a decimal id gives -1 through idFrom.
    auto found = placement.find(key);
    if (found == placement.end() || found->is_null())
        return std::nullopt;
    if (!found->is_string())
        throw badRequest(std::string("\"placement.") + key + "\" must be a text or null.");
    // For example, "abc" yields an optional holding -1, which is present but matches no record.
    return idFrom(found->get<std::string>());
}

template <typename Row, typename Append>
std::string arrayJson(const std::vector<Row> &rows, Append append)
{
    std::string out;
    // appendArray fills out with one element per row, each written by append.
    appendArray(out, rows, append);
    return out;
}

template <typename Row, typename Append>
std::string rowJson(const Row &row, Append append)
{
    std::string out;
    append(out, row);
    return out;
}

std::string authJson(const AuthResult &result)
{
    // The answer to register and login: {"token":..., "user":{...}}.
    std::string out = "{\"token\":";
    appendJsonString(out, result.token);
    out += ",\"user\":";
    appendUser(out, result.user);
    out += '}';
    return out;
}

} // namespace

// Only stores the config; nothing is opened or bound until open().
ApiServer::ApiServer(ServerConfig config) : m_config(std::move(config)) {}

ApiServer::~ApiServer()
{
    // Stops the listen loop before the members are destroyed, so the handlers that refer to
    // m_service no longer run.
    stop();
}

std::string ApiServer::baseUrl() const
{
    const bool v6 = m_config.host.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + m_config.host + "]" : m_config.host) + ":"
        + std::to_string(m_port) + "/api";
}

void ApiServer::open()
{
#ifdef M_TRIM_THRESHOLD
    // SQLite's page caches of the reader connections are dropped and filled
    // again after every commit; without this glibc hands the memory back to
    // the system and takes it again on every request (madvise and page
    // faults cost about a tenth of an update).
    mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
    // Large answers (the change feed of a big account is megabytes) would
    // otherwise be mapped and unmapped, page by page, on every request.
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
#endif
    // Order matters: Service takes a reference to *m_storage, and addRoutes dereferences
    // m_service, so both must exist first.
    SqliteStorage::Options storageOptions;
    storageOptions.fullSync = m_config.fullSync;
    storageOptions.busyTimeout = m_config.busyTimeout;
    m_storage = std::make_unique<SqliteStorage>(m_config.databasePath, storageOptions);

    ServiceOptions serviceOptions;
    serviceOptions.passwordCost = m_config.passwordCost;
    // Without a configured clock, the service reads systemNow.
    serviceOptions.clock = m_config.clock ? m_config.clock : Clock(systemNow);
    serviceOptions.removalRetention = m_config.removalRetention;
    m_service = std::make_unique<Service>(*m_storage, serviceOptions);

    m_http = std::make_unique<httplib::Server>();
    // A positive configured count is used as it is. Otherwise the count is four per hardware
    // thread with a floor of 32: 4 threads give 32, 16 give 64, and an unknown count (0) gives 32.
    const int threads = m_config.threads > 0
        ? m_config.threads
        : static_cast<int>(std::max(32u, 4 * std::thread::hardware_concurrency()));
    // httplib calls this factory to build its worker pool, so the pool size is fixed here.
    m_http->new_task_queue = [threads] {
        return new httplib::ThreadPool(static_cast<std::size_t>(threads));
    };
    // A larger body never reaches a handler; the error handler answers it with 413 "too_large".
    m_http->set_payload_max_length(kMaxBodyBytes);
    m_http->set_tcp_nodelay(true);
    m_http->set_keep_alive_max_count(100000);
    m_http->set_keep_alive_timeout(m_config.keepAliveTimeout.count());
    addRoutes();

    // Port 0 lets the system choose, and bind_to_any_port returns the chosen port. bind_to_port
    // only reports success, so on failure m_port becomes -1.
    if (m_config.port == 0) {
        m_port = m_http->bind_to_any_port(m_config.host);
    } else {
        m_port = m_http->bind_to_port(m_config.host, m_config.port) ? m_config.port : -1;
    }
    // Both failure cases arrive here as a non-positive m_port.
    if (m_port <= 0) {
        throw std::runtime_error("cannot listen on " + m_config.host + ":"
                                 + std::to_string(m_config.port)
                                 + " (is the address in use or not on this machine?)");
    }
}

void ApiServer::serve()
{
    // open() must come first, because it creates m_http and binds the port.
    if (!m_http)
        throw std::logic_error("ApiServer::serve() before open()");
    // Set before the stop check so that a concurrent stop() waits for the loop instead of calling
    // stop too early.
    m_serving = true;
    // A stop requested before serve() began skips listening altogether, so serve returns at once.
    if (!m_stopRequested)
        m_http->listen_after_bind();
    m_serving = false;
}

bool ApiServer::running() const
{
    return m_http && m_http->is_running();
}

void ApiServer::stop()
{
    // Set first so that a serve() that has not reached its check yet will not start listening.
    m_stopRequested = true;
    if (!m_http)
        return;
    // The HTTP server ignores a stop that comes before it has started its
    // loop; wait for that moment when serve() is on its way.
    while (m_serving && !m_http->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Makes listen_after_bind return, which ends serve().
    m_http->stop();
}

void ApiServer::addRoutes()
{
    // The handlers capture a reference to *m_service, so the service must outlive every request
    // that m_http can still run.
    httplib::Server &http = *m_http;
    Service &service = *m_service;
    auto log = m_config.log;

    // Every handler runs through this: refusals become the error envelope,
    // anything unexpected a 500 without details for the client.
    auto guarded = [log](auto action) {
        return [log, action](const Request &req, Response &res) {
            try {
                action(req, res);
            } catch (const ApiError &error) {
                sendError(res, error.status(), error.code(), error.message());
            } catch (const StorageBusy &) {
                sendError(res, 503, "busy", "The server is busy. Try again in a moment.");
            } catch (const std::exception &error) {
                if (log)
                    log(std::string("error: ") + req.method + " " + printable(req.path) + ": " + error.what());
                sendError(res, 500, "internal_error",
                          "Something went wrong on the server. Try again later.");
            }
        };
    };
    // Handlers call this before parsing the body, so the authentication check comes before any
    // body error.
    auto user = [&service](const Request &req) {
        return service.authenticate(bearerToken(req));
    };

    // Accounts.
    http.Post("/api/v1/auth/register", guarded([&service](const Request &req, Response &res) {
        const Body body(req.body);
        send(res, 201, authJson(service.registerAccount(body.text("email"), body.text("password"))));
    }));
    http.Post("/api/v1/auth/login", guarded([&service](const Request &req, Response &res) {
        const Body body(req.body);
        send(res, 200, authJson(service.login(body.text("email"), body.text("password"))));
    }));
    http.Post("/api/v1/auth/logout", guarded([&service, user](const Request &req, Response &res) {
        // The id is not needed; the call only runs authentication before the token is revoked.
        user(req);
        service.logout(bearerToken(req));
        sendEmpty(res);
    }));
    http.Get("/api/v1/me", guarded([&service, user](const Request &req, Response &res) {
        send(res, 200, rowJson(service.user(user(req)), appendUser));
    }));

    // Lists.
    http.Get("/api/v1/lists", guarded([&service, user](const Request &req, Response &res) {
        send(res, 200, arrayJson(service.lists(user(req)), appendList));
    }));
    http.Post("/api/v1/lists", guarded([&service, user](const Request &req, Response &res) {
        const std::int64_t me = user(req);
        const Body body(req.body);
        send(res, 201, rowJson(service.createList(me, body.text("name")), appendList));
    }));
    // The body members are read before the path id, so a request with both a bad body and an
    // overflowing id gets the 400 first.
    http.Patch(R"(/api/v1/lists/(\d+))", guarded([&service, user](const Request &req, Response &res) {
        const std::int64_t me = user(req);
        const Body body(req.body);
        const std::string name = body.text("name");
        const std::int64_t version = body.integer("version");
        send(res, 200, rowJson(service.renameList(me, pathId(req, 1), name, version), appendList));
    }));
    http.Delete(R"(/api/v1/lists/(\d+))", guarded([&service, user](const Request &req, Response &res) {
        const std::int64_t me = user(req);
        service.deleteList(me, pathId(req, 1), versionParam(req));
        sendEmpty(res);
    }));

    // Items.
    http.Get(R"(/api/v1/lists/(\d+)/items)", guarded([&service, user](const Request &req, Response &res) {
        send(res, 200, arrayJson(service.items(user(req), pathId(req, 1)), appendItem));
    }));
    http.Post(R"(/api/v1/lists/(\d+)/items)", guarded([&service, user](const Request &req, Response &res) {
        const std::int64_t me = user(req);
        const Body body(req.body);
        const std::string name = body.text("name");
        const auto clientId = body.optionalText("clientId");
        auto created = service.addItem(me, pathId(req, 1), name, clientId);
        // 201 when the service reports the row as new, 200 when isNew is false.
        send(res, created.isNew ? 201 : 200, rowJson(created.row, appendItem));
    }));
    http.Patch(R"(/api/v1/lists/(\d+)/items/(\d+))", guarded([&service, user](const Request &req, Response &res) {
        const std::int64_t me = user(req);
        const Body body(req.body);
        ItemChanges changes;
        changes.name = body.optionalText("name");
        // An absent "notes" leaves changes.notes untouched, so the notes stay as they are.
        if (body.present("notes")) // "notes": null removes them, like ""
            changes.notes = body.optionalText("notes").value_or(std::string());
        changes.checked = body.optionalFlag("checked");
        // member gives nullptr for null as well as absent, so "placement": null is ignored; an
        // object supplies both optional ids.
        if (const json *placement = body.member("placement")) {
            if (!placement->is_object())
                throw badRequest("\"placement\" must be an object.");
            changes.placement = ItemChanges::Placement{placementId(*placement, "storeId"),
                                                       placementId(*placement, "sectionId")};
        }
        const std::int64_t version = body.integer("version");
        send(res, 200,
             rowJson(service.updateItem(me, pathId(req, 1), pathId(req, 2), changes, version),
                     appendItem));
    }));
    http.Delete(R"(/api/v1/lists/(\d+)/items/(\d+))", guarded([&service, user](const Request &req, Response &res) {
        const std::int64_t me = user(req);
        service.deleteItem(me, pathId(req, 1), pathId(req, 2), versionParam(req));
        sendEmpty(res);
    }));
    http.Post(R"(/api/v1/lists/(\d+)/items/(\d+)/move)", guarded([&service, user](const Request &req, Response &res) {
        const std::int64_t me = user(req);
        const Body body(req.body);
        // The target list id comes as text; a value that is not a decimal id becomes -1 and
        // matches no list.
        const std::int64_t target = idFrom(body.text("targetListId"));
        const std::int64_t version = body.integer("version");
        send(res, 200,
             rowJson(service.moveItem(me, pathId(req, 1), pathId(req, 2), target, version),
                     appendItem));
    }));

    // Stores.
    http.Get(R"(/api/v1/lists/(\d+)/stores)", guarded([&service, user](const Request &req, Response &res) {
        send(res, 200, arrayJson(service.stores(user(req), pathId(req, 1)), appendStore));
    }));
    http.Post(R"(/api/v1/lists/(\d+)/stores)", guarded([&service, user](const Request &req, Response &res) {
        const std::int64_t me = user(req);
        const Body body(req.body);
        const std::string name = body.text("name");
        const auto clientId = body.optionalText("clientId");
        auto created = service.addStore(me, pathId(req, 1), name, clientId);
        send(res, created.isNew ? 201 : 200, rowJson(created.row, appendStore));
    }));
    http.Patch(R"(/api/v1/lists/(\d+)/stores/(\d+))", guarded([&service, user](const Request &req, Response &res) {
        const std::int64_t me = user(req);
        const Body body(req.body);
        const std::string name = body.text("name");
        const std::int64_t version = body.integer("version");
        send(res, 200,
             rowJson(service.renameStore(me, pathId(req, 1), pathId(req, 2), name, version),
                     appendStore));
    }));
    http.Delete(R"(/api/v1/lists/(\d+)/stores/(\d+))", guarded([&service, user](const Request &req, Response &res) {
        const std::int64_t me = user(req);
        service.deleteStore(me, pathId(req, 1), pathId(req, 2), versionParam(req));
        sendEmpty(res);
    }));

    // Sections.
    http.Get(R"(/api/v1/lists/(\d+)/sections)", guarded([&service, user](const Request &req, Response &res) {
        send(res, 200, arrayJson(service.sections(user(req), pathId(req, 1)), appendSection));
    }));
    http.Post(R"(/api/v1/lists/(\d+)/sections)", guarded([&service, user](const Request &req, Response &res) {
        const std::int64_t me = user(req);
        const Body body(req.body);
        // As with targetListId, text that is not a decimal id becomes -1 instead of a 400.
        const std::int64_t storeId = idFrom(body.text("storeId"));
        const std::string name = body.text("name");
        const auto clientId = body.optionalText("clientId");
        auto created = service.addSection(me, pathId(req, 1), storeId, name, clientId);
        send(res, created.isNew ? 201 : 200, rowJson(created.row, appendSection));
    }));
    http.Patch(R"(/api/v1/lists/(\d+)/sections/(\d+))", guarded([&service, user](const Request &req, Response &res) {
        const std::int64_t me = user(req);
        const Body body(req.body);
        const std::string name = body.text("name");
        const std::int64_t version = body.integer("version");
        send(res, 200,
             rowJson(service.renameSection(me, pathId(req, 1), pathId(req, 2), name, version),
                     appendSection));
    }));

    // Members.
    http.Get(R"(/api/v1/lists/(\d+)/members)", guarded([&service, user](const Request &req, Response &res) {
        send(res, 200, arrayJson(service.members(user(req), pathId(req, 1)), appendMember));
    }));
    http.Post(R"(/api/v1/lists/(\d+)/members)", guarded([&service, user](const Request &req, Response &res) {
        const std::int64_t me = user(req);
        const Body body(req.body);
        auto created = service.addMember(me, pathId(req, 1), body.text("email"));
        // As with items and stores, the status tells a newly added member (201) from one where
        // isNew is false (200).
        send(res, created.isNew ? 201 : 200, rowJson(created.row, appendMember));
    }));
    http.Delete(R"(/api/v1/lists/(\d+)/members/(\d+))", guarded([&service, user](const Request &req, Response &res) {
        const std::int64_t me = user(req);
        service.removeMember(me, pathId(req, 1), pathId(req, 2));
        sendEmpty(res);
    }));

    // The change feed.
    http.Get("/api/v1/sync", guarded([&service, user](const Request &req, Response &res) {
        const std::int64_t me = user(req);
        std::optional<std::int64_t> version;
        // Without a version the service gets none; a version that is present must still parse, or
        // the answer is 400.
        if (req.has_param("version"))
            version = versionParam(req);
        send(res, 200, changesJson(service.changes(me, version)));
    }));

    // Answers go out uncompressed. The HTTP library would compress JSON for
    // any client that accepts it, with brotli at its slowest setting: seconds
    // for a large change feed. Compression belongs to a proxy in front, if
    // the service is ever reached over a slow network. The request object
    // is the library's own non-const one; only this header is taken out.
    http.set_pre_routing_handler([](const Request &req, Response &) {
        // The handler is handed a const reference, so only the cast lets the header be removed
        // before the response is built.
        const_cast<Request &>(req).headers.erase("Accept-Encoding");
        // Unhandled lets routing continue to the normal handlers.
        return httplib::Server::HandlerResponse::Unhandled;
    });

    // Answers that no handler wrote (unknown paths, bodies over the limit,
    // requests that cannot be read) get the error envelope too.
    http.set_error_handler(httplib::Server::HandlerWithResponse([](const Request &, Response &res) {
        // A body that is already set means a handler such as guarded wrote the envelope, as for a
        // 404 from pathId, so it is left as it is.
        if (!res.body.empty())
            return httplib::Server::HandlerResponse::Unhandled;
        switch (res.status) {
        case 404:
            sendError(res, 404, "not_found", "There is nothing at this address.");
            break;
        case 413:
            sendError(res, 413, "too_large", "The request is too large; the limit is 1 MB.");
            break;
        case 400:
            sendError(res, 400, "bad_request", "The request could not be read.");
            break;
        default:
            sendError(res, res.status, "error", "The request failed.");
        }
        return httplib::Server::HandlerResponse::Handled;
    }));
    // Catches whatever escapes a handler, such as a throw that is not a std::exception, which
    // guarded does not catch; nothing about it reaches the client or the log line.
    http.set_exception_handler([log](const Request &req, Response &res, std::exception_ptr) {
        if (log)
            log(std::string("error: ") + req.method + " " + printable(req.path));
        sendError(res, 500, "internal_error",
                  "Something went wrong on the server. Try again later.");
    });
    if (log) {
        // Installed only when a log callback exists, so without one no request is logged.
        http.set_logger([log](const Request &req, const Response &res) {
            // Method, path and status only: never headers, query or body.
            log(req.method + " " + printable(req.path) + " " + std::to_string(res.status));
        });
    }
}

} // namespace kg::server
