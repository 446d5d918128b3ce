#pragma once

// A small HTTP client interface, so that callers can be tested against a real
// loopback server and swapped for another transport.

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace kg {

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

struct HttpRequest {
    QByteArray method = "GET";  // any method, e.g. "PATCH"; sent as given
    QUrl url;
    HttpHeaders headers;        // names and values sent as given
    QByteArray body;            // sent with every method that has one (also DELETE)
    // Abort when nothing was sent or received for this long.
    std::chrono::milliseconds stallTimeout{30000};
    // Abort when the whole exchange takes longer than this.
    std::optional<std::chrono::milliseconds> totalTimeout;
    // Abort when the answer's body would grow beyond this many bytes.
    qint64 maxResponseBytes = 64 * 1024 * 1024;
};

struct HttpResponse {
    int status = 0;      // the HTTP status; 0 when no complete answer arrived
    HttpHeaders headers; // as received
    QByteArray body;
    QString error;       // why status is 0 (or a transport remark); empty on success
    bool tooLarge = false; // aborted because the body exceeded maxResponseBytes (status 0)

    // The first header with this name, compared case-insensitively.
    std::optional<QByteArray> header(const QByteArray& name) const;
};

class HttpClient {
public:
    virtual ~HttpClient() = default;
    // Never throws for transport failures: they come back as status 0.
    virtual QCoro::Task<HttpResponse> send(HttpRequest request) = 0;
};

// On QNetworkAccessManager. Redirects are not followed: a 3xx answer comes
// back as it is (with its Location header), so a request never ends up at
// another host unseen. Create it with std::make_shared; a running send()
// keeps the client alive. Use from the thread that created it.
class QNetworkHttpClient final : public HttpClient, public std::enable_shared_from_this<QNetworkHttpClient> {
public:
    QNetworkHttpClient();
    ~QNetworkHttpClient() override;
    QNetworkHttpClient(const QNetworkHttpClient&) = delete;
    QNetworkHttpClient& operator=(const QNetworkHttpClient&) = delete;

    QCoro::Task<HttpResponse> send(HttpRequest request) override;

private:
    std::unique_ptr<QNetworkAccessManager> manager_;
};

} // namespace kg
