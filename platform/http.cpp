#include "platform/http.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QPromise>
#include <QTimer>

#include <qcoro/qcorofuture.h>

namespace kg {

std::optional<QByteArray> HttpResponse::header(const QByteArray& name) const
{
    for (const auto& [key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    return std::nullopt;
}

namespace {

struct DeleteLater {
    void operator()(QObject* object) const
    {
        if (object)
            object->deleteLater();
    }
};

// Errors that mean no complete answer arrived: the network-layer codes, the
// proxy connection codes and protocol failures. The others are how Qt also
// reports an answer's HTTP status (400 comes as ProtocolInvalidOperationError,
// 407 as ProxyAuthenticationRequiredError, ...), and that answer is complete.
bool isTransportFailure(QNetworkReply::NetworkError error)
{
    const int code = static_cast<int>(error);
    return (code >= 1 && code <= 99) || (code >= 101 && code <= 104) || code == QNetworkReply::UnknownProxyError
        || code == QNetworkReply::ProtocolUnknownError || code == QNetworkReply::ProtocolFailure;
}

enum class Abort { None, Stalled, TimedOut, TooLarge };

} // namespace

QNetworkHttpClient::QNetworkHttpClient() : manager_(std::make_unique<QNetworkAccessManager>()) {}

QNetworkHttpClient::~QNetworkHttpClient() = default;

QCoro::Task<HttpResponse> QNetworkHttpClient::send(HttpRequest request)
{
    auto self = weak_from_this().lock(); // keep the manager while the reply runs

    QNetworkRequest req(request.url);
    // A 3xx comes back to the caller instead of being followed.
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    bool hasContentLength = false;
    for (const auto& [name, value] : request.headers) {
        req.setRawHeader(name, value);
        hasContentLength = hasContentLength || name.compare("Content-Length", Qt::CaseInsensitive) == 0;
    }

    const QByteArray method = request.method;
    const bool bodyless = (method == "GET" || method == "HEAD") && request.body.isEmpty();
    // Servers wait for a body on POST/PUT/PATCH/DELETE unless told its length.
    if (!bodyless && !hasContentLength)
        req.setHeader(QNetworkRequest::ContentLengthHeader, request.body.size());

    QNetworkReply* raw = nullptr;
    if (method == "GET" && bodyless)
        raw = manager_->get(req);
    else if (method == "HEAD" && bodyless)
        raw = manager_->head(req);
    else
        raw = manager_->sendCustomRequest(req, method, request.body);
    std::unique_ptr<QNetworkReply, DeleteLater> reply(raw);
    QPointer<QNetworkReply> alive(raw);

    struct State {
        QByteArray body;
        Abort abort = Abort::None;
    };
    auto state = std::make_shared<State>();
    const qint64 maxBytes = request.maxResponseBytes;

    auto stop = [state, raw](Abort why) {
        if (state->abort != Abort::None || raw->isFinished())
            return;
        state->abort = why;
        raw->abort();
    };

    // The timers belong to the reply, as do the connections that use them.
    auto* stallTimer = new QTimer(raw);
    stallTimer->setSingleShot(true);
    const bool watchStalls = request.stallTimeout.count() > 0;
    QObject::connect(stallTimer, &QTimer::timeout, raw, [stop] { stop(Abort::Stalled); });
    auto progress = [stallTimer, watchStalls, timeout = request.stallTimeout] {
        if (watchStalls)
            stallTimer->start(timeout);
    };
    auto* totalTimer = new QTimer(raw);
    totalTimer->setSingleShot(true);
    QObject::connect(totalTimer, &QTimer::timeout, raw, [stop] { stop(Abort::TimedOut); });

    QObject::connect(raw, &QNetworkReply::metaDataChanged, raw, [raw, stop, maxBytes] {
        const QVariant length = raw->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > maxBytes)
            stop(Abort::TooLarge);
    });
    QObject::connect(raw, &QNetworkReply::readyRead, raw, [raw, state, stop, maxBytes, progress] {
        progress();
        state->body += raw->readAll();
        if (state->body.size() > maxBytes)
            stop(Abort::TooLarge);
    });
    QObject::connect(raw, &QNetworkReply::uploadProgress, raw, [progress] { progress(); });
    QObject::connect(raw, &QNetworkReply::downloadProgress, raw, [progress] { progress(); });

    // Resumed through the event loop, never from inside a reply or timer
    // signal. If the reply is destroyed unfinished, the promise goes with the
    // connection and the wait ends as well.
    QFuture<void> finished;
    {
        auto promise = std::make_shared<QPromise<void>>();
        promise->start();
        finished = promise->future();
        if (raw->isFinished())
            promise->finish();
        else
            QObject::connect(raw, &QNetworkReply::finished, raw, [promise] { promise->finish(); });
    }
    progress();
    if (request.totalTimeout)
        totalTimer->start(*request.totalTimeout);

    co_await finished;

    HttpResponse response;
    if (!alive) {
        reply.release(); // already deleted with its manager
        response.error = QStringLiteral("The HTTP client was destroyed");
        co_return response;
    }
    stallTimer->stop();
    totalTimer->stop();
    if (state->abort == Abort::None) {
        state->body += reply->readAll();
        if (state->body.size() > maxBytes)
            state->abort = Abort::TooLarge;
    }
    switch (state->abort) {
    case Abort::TooLarge:
        response.tooLarge = true;
        response.error = QStringLiteral("The answer is larger than %1 bytes").arg(maxBytes);
        co_return response;
    case Abort::Stalled:
        response.error = QStringLiteral("No progress for %1 ms").arg(request.stallTimeout.count());
        co_return response;
    case Abort::TimedOut:
        response.error = QStringLiteral("No answer within %1 ms").arg(request.totalTimeout->count());
        co_return response;
    case Abort::None:
        break;
    }
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid() || isTransportFailure(reply->error())) {
        response.error = reply->errorString();
        co_return response;
    }
    response.status = status.toInt();
    response.headers = reply->rawHeaderPairs();
    response.body = std::move(state->body);
    co_return response;
}

} // namespace kg
