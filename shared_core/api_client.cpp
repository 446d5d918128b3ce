#include "shared_core/api_client.h"

#include "platform/http.h"
#include "shared_core/api_config.h"
#include "shared_core/token_store.h"

#include <QHostAddress>
#include <QStringDecoder>
#include <QUrl>

#include <stdexcept>

namespace kg {

namespace {

// Everything one request needs, copied at the start so that nothing refers
// back to the ApiClient while the request waits.
struct Call {
    QString baseUrl;
    std::shared_ptr<HttpClient> client;
    std::shared_ptr<TokenStore> tokenStore;
    std::function<void()> onInvalidToken;
    std::chrono::milliseconds stallTimeout;
    qint64 maxResponseBytes;
    QByteArray method;
    QString path;
    std::optional<Json> body;
    ApiCallOptions options;
};

// The token and the user's data may leave this machine only encrypted.
bool travelsSafely(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https"))
        return true;
    if (scheme != QLatin1String("http"))
        return false;
    const QString host = url.host();
    const QHostAddress address(host);
    return host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0
        || (!address.isNull() && address.isLoopback());
}

// The charset to read an answer in: the declared one; UTF-8 for
// application/json without one; Latin-1 otherwise.
QByteArray charsetOf(const std::optional<QByteArray>& contentType)
{
    if (!contentType)
        return QByteArrayLiteral("ISO-8859-1");
    const QList<QByteArray> parts = contentType->split(';');
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QByteArray param = parts[i].trimmed();
        const qsizetype eq = param.indexOf('=');
        if (eq < 0 || param.left(eq).trimmed().toLower() != "charset")
            continue;
        QByteArray value = param.mid(eq + 1).trimmed();
        if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
            value = value.mid(1, value.size() - 2);
        if (!value.isEmpty())
            return value;
    }
    return parts.value(0).trimmed().toLower() == "application/json" ? QByteArrayLiteral("UTF-8")
                                                                      : QByteArrayLiteral("ISO-8859-1");
}

bool isUtf8(const QByteArray& charset)
{
    const QByteArray name = charset.toLower();
    return name == "utf-8" || name == "utf8";
}

// The body as text; none when its bytes are not valid in the charset. A
// charset this platform does not know is read as Latin-1, which maps every
// byte, rather than refusing an answer whose JSON is most likely plain ASCII.
std::optional<QString> decodeText(const QByteArray& body, const QByteArray& charset)
{
    QStringDecoder decoder(charset.constData());
    if (!decoder.isValid())
        decoder = QStringDecoder(QStringDecoder::Latin1);
    QString text = decoder.decode(body);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// The success body as UTF-8 text; none when it is empty.
std::optional<QByteArray> successText(const QByteArray& body, const QByteArray& charset)
{
    QByteArray utf8;
    if (isUtf8(charset)) {
        utf8 = body; // JSON readers check UTF-8 themselves
    } else {
        const std::optional<QString> text = decodeText(body, charset);
        if (!text)
            throw ResponseFormatError(
                QStringLiteral("The server's answer is not valid %1 text.").arg(QString::fromLatin1(charset)));
        utf8 = text->toUtf8();
    }
    if (utf8.isEmpty())
        return std::nullopt;
    return utf8;
}

std::optional<Json> parseJson(const std::optional<QByteArray>& text)
{
    if (!text)
        return std::nullopt;
    try {
        return Json::parse(text->cbegin(), text->cend());
    } catch (const Json::exception& e) {
        throw ResponseFormatError(QStringLiteral("The server's answer is not valid JSON: %1")
                                      .arg(QString::fromUtf8(e.what())));
    }
}

// Error answers are read leniently: a malformed byte must not hide the status.
QString decodeErrorText(const QByteArray& body, const QByteArray& charset)
{
    if (isUtf8(charset))
        return QString::fromUtf8(body);
    QStringDecoder decoder(charset.constData());
    if (!decoder.isValid())
        decoder = QStringDecoder(QStringDecoder::Latin1);
    return decoder.decode(body);
}

QCoro::Task<std::optional<QByteArray>> exchange(Call call)
{
    const QString address = call.baseUrl + call.path;
    const QUrl url(address);
    if (!url.isValid() || url.isRelative() || url.host().isEmpty())
        throw std::invalid_argument("Not an absolute URL: " + address.toStdString());
    // Checked before the token is even read: nothing goes on the wire.
    if (!travelsSafely(url))
        throw ApiException::insecureConnection(apiBaseUrlProblem(call.baseUrl).value_or(
            QStringLiteral("The service address \"%1\" is not encrypted, so nothing was sent.").arg(call.baseUrl)));

    const std::optional<QString> token = co_await call.tokenStore->read();

    HttpRequest request;
    request.method = call.method;
    request.url = url;
    request.headers.append({QByteArrayLiteral("Accept"), QByteArrayLiteral("application/json")});
    if (token)
        request.headers.append({QByteArrayLiteral("Authorization"), "Bearer " + token->toUtf8()});
    if (call.body) {
        request.headers.append({QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json")});
        request.body = QByteArray::fromStdString(call.body->dump());
    }
    request.stallTimeout = call.stallTimeout;
    request.totalTimeout = call.options.totalTimeout;
    request.maxResponseBytes = call.maxResponseBytes;

    const HttpResponse response = co_await call.client->send(std::move(request));

    if (response.tooLarge)
        throw ResponseFormatError(
            QStringLiteral("The server's answer is larger than %1 bytes.").arg(call.maxResponseBytes));
    // No answer, or one from something that is not the service (a 1xx that
    // never ended, a redirect from a proxy or portal): the service was not
    // reached, and treating it as success could lose a change.
    if (response.status < 200 || (response.status >= 300 && response.status < 400))
        throw ApiException::network();

    const QByteArray charset = charsetOf(response.header(QByteArrayLiteral("Content-Type")));
    if (response.status < 300)
        co_return successText(response.body, charset);

    ApiException failure = ApiException::fromResponse(response.status, decodeErrorText(response.body, charset));
    if (failure.code() == QLatin1String("invalid_token") && call.onInvalidToken)
        call.onInvalidToken();
    throw failure;
}

QCoro::Task<std::optional<Json>> perform(Call call)
{
    co_return parseJson(co_await exchange(std::move(call)));
}

} // namespace

ApiClient::ApiClient(QString baseUrl, std::shared_ptr<HttpClient> client, std::shared_ptr<TokenStore> tokenStore,
                     std::function<void()> onInvalidToken)
    : baseUrl_(std::move(baseUrl)), client_(std::move(client)), tokenStore_(std::move(tokenStore)),
      onInvalidToken_(std::move(onInvalidToken))
{
    if (!client_ || !tokenStore_)
        throw std::invalid_argument("ApiClient needs an HTTP client and a token store");
}

QCoro::Task<std::optional<Json>> ApiClient::send(QByteArray method, QString path, std::optional<Json> body,
                                                 ApiCallOptions options)
{
    return perform(Call{baseUrl_, client_, tokenStore_, onInvalidToken_, stallTimeout_, maxResponseBytes_,
                        std::move(method), std::move(path), std::move(body), options});
}

QCoro::Task<std::optional<Json>> ApiClient::get(QString path, ApiCallOptions options)
{
    return send(QByteArrayLiteral("GET"), std::move(path), std::nullopt, options);
}

QCoro::Task<std::optional<QByteArray>> ApiClient::sendForText(QByteArray method, QString path,
                                                              std::optional<Json> body, ApiCallOptions options)
{
    return exchange(Call{baseUrl_, client_, tokenStore_, onInvalidToken_, stallTimeout_, maxResponseBytes_,
                         std::move(method), std::move(path), std::move(body), options});
}

QCoro::Task<std::optional<QByteArray>> ApiClient::getText(QString path, ApiCallOptions options)
{
    return sendForText(QByteArrayLiteral("GET"), std::move(path), std::nullopt, options);
}

QCoro::Task<std::optional<Json>> ApiClient::post(QString path, std::optional<Json> body, ApiCallOptions options)
{
    return send(QByteArrayLiteral("POST"), std::move(path), body ? std::move(body) : Json::object(), options);
}

QCoro::Task<std::optional<Json>> ApiClient::patch(QString path, Json body, ApiCallOptions options)
{
    return send(QByteArrayLiteral("PATCH"), std::move(path), std::move(body), options);
}

QCoro::Task<std::optional<Json>> ApiClient::del(QString path, ApiCallOptions options)
{
    return send(QByteArrayLiteral("DELETE"), std::move(path), std::nullopt, options);
}

const Provider<InvalidTokenHandler> invalidTokenHandlerProvider{
    QStringLiteral("invalidTokenHandlerProvider"),
    [](Ref&) { return std::make_shared<InvalidTokenHandler>([] {}); }};

const Provider<ApiClient> apiClientProvider{QStringLiteral("apiClientProvider"), [](Ref& ref) {
    const auto baseUrl = ref.watch(apiBaseUrlProvider);
    auto tokens = ref.watch(tokenStoreProvider);
    // Looked up when a rejection arrives, not now: the handler belongs to the
    // account session, which itself is built on this client.
    auto onInvalidToken = [hook = ref] {
        std::shared_ptr<InvalidTokenHandler> handler;
        try {
            handler = hook.read(invalidTokenHandlerProvider);
        } catch (const std::logic_error&) {
            return; // the container has been disposed: no session left to end
        }
        if (handler && *handler)
            (*handler)();
    };
    return std::make_shared<ApiClient>(*baseUrl, std::make_shared<QNetworkHttpClient>(), std::move(tokens),
                                       std::move(onInvalidToken));
}};

} // namespace kg
