#pragma once

// Every call to the REST service goes through one ApiClient: it adds the JSON
// and authorisation headers, writes the request body as JSON, reads the JSON
// answer and turns every failure into an ApiException.
//
//   auto api = std::make_shared<ApiClient>(baseUrl, std::make_shared<QNetworkHttpClient>(), tokens,
//                                          [] { /* end the session */ });
//   std::optional<Json> lists = co_await api->get("/v1/lists");
//
// Results: the decoded JSON value of the answer, or std::nullopt when the
// answer's body is empty (a 204, for example). A body that is literally
// `null` gives a Json null inside the optional.
//
// Failures, thrown through co_await:
// - ApiException for every answer with status 400 or above (the server's
//   code and message, see ApiException::fromResponse), and with status 0 for
//   no usable answer: "network" for transport failures, time-outs and
//   answers that are neither a success nor an error (a 1xx or 3xx: a proxy or
//   portal answered, not the service); "insecure_connection" when the
//   address would carry the request unencrypted to another machine (nothing
//   is sent then, so neither the token nor a password leaves the machine).
// - ResponseFormatError (not an ApiException) for a success answer that is
//   not JSON, and for any answer larger than maxResponseBytes(), which is cut
//   off instead of being held in memory.
// When an error answer carries the code "invalid_token", onInvalidToken runs
// first, synchronously, then the call fails.

#include "platform/providers.h"
#include "shared_core/api_exception.h"

#include <QByteArray>
#include <QString>
#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace kg {

using Json = nlohmann::ordered_json;

class HttpClient;
class TokenStore;

// Options of a single call.
struct ApiCallOptions {
    // Fail with "network" when the whole exchange takes longer than this
    // (the session check uses 5 s). None: only the client's stall time-out.
    std::optional<std::chrono::milliseconds> totalTimeout;
};

class ApiClient {
public:
    static constexpr std::chrono::milliseconds defaultStallTimeout{30000};
    static constexpr qint64 defaultMaxResponseBytes = 64 * 1024 * 1024;

    // `baseUrl` includes the path prefix ("https://host/api"); request paths
    // such as "/v1/lists" are appended to it as they are. `client` is used
    // for every request of this ApiClient. `onInvalidToken` may be empty.
    ApiClient(QString baseUrl, std::shared_ptr<HttpClient> client, std::shared_ptr<TokenStore> tokenStore,
              std::function<void()> onInvalidToken = {});

    const QString& baseUrl() const { return baseUrl_; }
    const std::shared_ptr<HttpClient>& client() const { return client_; }
    const std::shared_ptr<TokenStore>& tokenStore() const { return tokenStore_; }

    // Replaces the invalid-token action; calls started before keep the old one.
    void setOnInvalidToken(std::function<void()> action) { onInvalidToken_ = std::move(action); }

    // A request fails with "network" when nothing was sent or received for
    // this long (default 30 s), so one hung connection cannot stall its
    // caller for good. Zero or less: no limit.
    std::chrono::milliseconds stallTimeout() const { return stallTimeout_; }
    void setStallTimeout(std::chrono::milliseconds timeout) { stallTimeout_ = timeout; }

    // Answers larger than this fail with ResponseFormatError (default 64 MB).
    qint64 maxResponseBytes() const { return maxResponseBytes_; }
    void setMaxResponseBytes(qint64 bytes) { maxResponseBytes_ = bytes; }

    // One request: `method` as sent ("GET", "PATCH", ...), `path` appended to
    // the base URL (may carry a query), `body` written as JSON with the
    // content type "application/json" when given. Safe to call on a client
    // that is destroyed before the call completes: the call keeps what it
    // needs.
    QCoro::Task<std::optional<Json>> send(QByteArray method, QString path, std::optional<Json> body = std::nullopt,
                                          ApiCallOptions options = {});

    // Like send(), but completes with the success answer's body as UTF-8
    // text instead of a parsed value (none when empty), for callers that read
    // large answers with a streamed reader. The text is not checked to be
    // JSON: the caller's reader must refuse what is not.
    QCoro::Task<std::optional<QByteArray>> sendForText(QByteArray method, QString path,
                                                       std::optional<Json> body = std::nullopt,
                                                       ApiCallOptions options = {});

    QCoro::Task<std::optional<Json>> get(QString path, ApiCallOptions options = {});
    QCoro::Task<std::optional<QByteArray>> getText(QString path, ApiCallOptions options = {});
    // Without a body, the empty object {} is sent.
    QCoro::Task<std::optional<Json>> post(QString path, std::optional<Json> body = std::nullopt,
                                          ApiCallOptions options = {});
    QCoro::Task<std::optional<Json>> patch(QString path, Json body, ApiCallOptions options = {});
    // DELETE ("delete" is taken by the language). Sends no body.
    QCoro::Task<std::optional<Json>> del(QString path, ApiCallOptions options = {});

private:
    QString baseUrl_;
    std::shared_ptr<HttpClient> client_;
    std::shared_ptr<TokenStore> tokenStore_;
    std::function<void()> onInvalidToken_;
    std::chrono::milliseconds stallTimeout_ = defaultStallTimeout;
    qint64 maxResponseBytes_ = defaultMaxResponseBytes;
};

// What the API client does when the server rejects the token. Defaults to
// nothing; the account session overrides this provider with an action that
// ends the session. The API client reads it only when the rejection arrives,
// so the action may depend on values that themselves use the API client
// without forming a dependency cycle.
using InvalidTokenHandler = std::function<void()>;
extern const Provider<InvalidTokenHandler> invalidTokenHandlerProvider;

// The ApiClient for the current base URL (apiBaseUrlProvider) and token store
// (tokenStoreProvider), with a new QNetworkHttpClient; recomputed when either
// changes. Its invalid-token action runs invalidTokenHandlerProvider's value.
extern const Provider<ApiClient> apiClientProvider;

} // namespace kg
