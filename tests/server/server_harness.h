/*
 * Starts a reference server on a loopback port with its SQLite file in a temporary folder, and
 * sends it HTTP requests for the server tests. Each request opens its own client, puts /api before
 * the path, can add a bearer token, and returns a Reply holding the status, the raw body and the
 * body parsed as JSON. The set-up helpers pass their replies through expect, which throws on any
 * other status, so a failed preparation stops the test loudly. restart stops the server and starts
 * it again on the same database file, possibly with another configuration, and keeps the port it
 * returns.
 */
#pragma once

// A fresh reference server on a free loopback port with its database in a
// temporary folder, and a small HTTP client to talk to it.

#include "server/test_server.h"

#include <QTemporaryDir>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>

namespace kg::test {

using nlohmann::json;

// The outcome of one request; the accessors below read their fields from value.
struct Reply {
    int status = 0;
    std::string body;
    json value; // the parsed body; null when empty or not JSON

    // Returns the error object's code, or an empty string when the body is not an object holding
    // an error object or that object has no code; successful replies therefore compare equal to an
    // empty code.
    std::string errorCode() const
    {
        if (value.is_object() && value.contains("error") && value["error"].is_object())
            return value["error"].value("code", "");
        return {};
    }
    std::string errorMessage() const
    {
        if (value.is_object() && value.contains("error") && value["error"].is_object())
            return value["error"].value("message", "");
        return {};
    }
    // at throws when the field is missing, and get throws when its type differs, so these suit
    // only replies known to describe a record.
    std::string id() const { return value.at("id").get<std::string>(); }
    std::int64_t version() const { return value.at("version").get<std::int64_t>(); }
};

class ServerHarness {
    // Declared first so that the folder outlives the server using it.
    QTemporaryDir m_dir;

public:
    // Throws before starting the server when the temporary folder could not be made; the port is
    // whatever start returns.
    explicit ServerHarness(server::ServerConfig config = server::TestServer::defaultConfig())
    {
        if (!m_dir.isValid())
            throw std::runtime_error("no temporary folder");
        m_port = server.start(databasePath(), std::move(config));
    }

    // The same path for the life of the harness, so a restart reopens the data written before it.
    std::string databasePath() const { return m_dir.filePath("server.sqlite").toStdString(); }

    // The server is stopped before it is started again on the same file, and m_port takes the port
    // the new start returns.
    void restart(server::ServerConfig config = server::TestServer::defaultConfig())
    {
        server.stop();
        m_port = server.start(databasePath(), std::move(config));
    }

    // `path` is below "/api"; `token` empty sends no Authorization header.
    Reply request(const std::string &method, const std::string &path,
                  const std::optional<std::string> &body = std::nullopt,
                  const std::string &token = {}, httplib::Headers headers = {}) const
    {
        // A new client per call, so requests share no connection state; the 30 s read time-out
        // bounds a server that never answers.
        httplib::Client client("127.0.0.1", m_port);
        client.set_read_timeout(30, 0);
        if (!token.empty())
            headers.emplace("Authorization", "Bearer " + token);
        const std::string full = "/api" + path;
        // Starts as a failed result, so a method outside the five handled below leaves it failed
        // and ends in the exception that follows.
        httplib::Result result{nullptr, httplib::Error::Unknown};
        const std::string content = body.value_or(std::string());
        if (method == "GET")
            result = client.Get(full, headers);
        else if (method == "POST")
            result = client.Post(full, headers, content, "application/json");
        else if (method == "PATCH")
            result = client.Patch(full, headers, content, "application/json");
        else if (method == "DELETE")
            result = client.Delete(full, headers);
        else if (method == "PUT")
            result = client.Put(full, headers, content, "application/json");
        // A refused or broken connection, or a time-out, throws with the method, path and library
        // error instead of returning a status.
        if (!result)
            throw std::runtime_error(method + " " + path + ": no answer ("
                                     + httplib::to_string(result.error()) + ")");
        Reply reply;
        reply.status = result->status;
        reply.body = result->body;
        // Parsed without exceptions: invalid JSON comes back as discarded and is turned into null,
        // the same as an empty body.
        if (!reply.body.empty())
            reply.value = json::parse(reply.body, nullptr, false);
        if (reply.value.is_discarded())
            reply.value = nullptr;
        return reply;
    }

    Reply get(const std::string &path, const std::string &token = {}) const
    {
        return request("GET", path, std::nullopt, token);
    }
    Reply post(const std::string &path, const json &body, const std::string &token = {}) const
    {
        return request("POST", path, body.dump(), token);
    }
    Reply patch(const std::string &path, const json &body, const std::string &token = {}) const
    {
        return request("PATCH", path, body.dump(), token);
    }
    Reply del(const std::string &path, const std::string &token = {}) const
    {
        return request("DELETE", path, std::nullopt, token);
    }

    // Helpers for the set-up of a test; they throw when the server refuses.
    std::string signUp(const std::string &email, const std::string &password = "password1") const
    {
        // Registers the address and returns the token from the 201 answer; a refusal throws with
        // the server's body.
        return expect(post("/v1/auth/register", {{"email", email}, {"password", password}}), 201)
            .value.at("token")
            .get<std::string>();
    }
    std::string userId(const std::string &token) const
    {
        return expect(get("/v1/me", token), 200).id();
    }
    std::string createList(const std::string &token, const std::string &name = "Groceries") const
    {
        return expect(post("/v1/lists", {{"name", name}}, token), 201).id();
    }
    Reply addItem(const std::string &token, const std::string &listId, const std::string &name,
                  const std::string &clientId = {}) const
    {
        json body{{"name", name}};
        if (!clientId.empty())
            body["clientId"] = clientId;
        return expect(post("/v1/lists/" + listId + "/items", body, token), 201);
    }
    Reply addStore(const std::string &token, const std::string &listId,
                   const std::string &name) const
    {
        return expect(post("/v1/lists/" + listId + "/stores", {{"name", name}}, token), 201);
    }
    Reply addSection(const std::string &token, const std::string &listId,
                     const std::string &storeId, const std::string &name) const
    {
        return expect(post("/v1/lists/" + listId + "/sections",
                           {{"storeId", storeId}, {"name", name}}, token),
                      201);
    }
    // Sharing counts as done on 201 or 200; any other status throws.
    void share(const std::string &token, const std::string &listId, const std::string &email) const
    {
        const Reply reply = post("/v1/lists/" + listId + "/members", {{"email", email}}, token);
        if (reply.status != 201 && reply.status != 200)
            throw std::runtime_error("sharing failed: " + reply.body);
    }
    // Without a version this asks for /v1/sync; with one, for example 5, it asks for
    // /v1/sync?version=5.
    json sync(const std::string &token, std::optional<std::int64_t> version = std::nullopt) const
    {
        const std::string path =
            version ? "/v1/sync?version=" + std::to_string(*version) : std::string("/v1/sync");
        return expect(get(path, token), 200).value;
    }

    // Returns the very reference it was given; with a temporary Reply, as in the helpers above, it
    // stays valid only to the end of that full expression, so the helpers copy out what they need
    // within it.
    static const Reply &expect(const Reply &reply, int status)
    {
        if (reply.status != status) {
            throw std::runtime_error("expected status " + std::to_string(status) + ", got "
                                     + std::to_string(reply.status) + ": " + reply.body);
        }
        return reply;
    }

    int port() const { return m_port; }

    // Public so tests can stop it or move its clock directly.
    server::TestServer server;

private:
    int m_port = 0;
};

// The ids of the records in a JSON array, in order.
inline std::vector<std::string> idsOf(const json &array, const char *key = "id")
{
    // Throws through at when a row lacks the key; an empty array gives an empty list.
    std::vector<std::string> ids;
    for (const json &row : array)
        ids.push_back(row.at(key).get<std::string>());
    return ids;
}

} // namespace kg::test
