/*
 * Reads the service base URL fixed by the build and checks a candidate base URL before it is used.
 * apiBaseUrlProblem runs its checks in order and returns the sentence for the first one that
 * fails: an absolute URL with a host, then an http or https scheme, then a path ending in "/api",
 * then a loopback host for plain http. The provider throws unless the app overrides it.
 */
#include "shared_core/api_config.h"

#include <QHostAddress>
#include <QUrl>

#include <stdexcept>

#ifndef KG_API_BASE_URL
#error "KG_API_BASE_URL must be set by the build"
#endif

namespace kg {

QString resolveApiBaseUrl()
{
    return QStringLiteral(KG_API_BASE_URL);
}

const QString& apiBaseUrl()
{
    // A function-local static, so the URL is computed on the first call only, and that first
    // initialisation is thread-safe.
    static const QString url = resolveApiBaseUrl();
    return url;
}

std::optional<QString> apiBaseUrlProblem(const QString& text)
{
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.isRelative() || url.host().isEmpty())
        return QStringLiteral("The service address \"%1\" is not an absolute URL.").arg(text);
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("https") && scheme != QLatin1String("http"))
        return QStringLiteral("The service address \"%1\" must use https.").arg(text);
    if (!url.path().endsWith(QLatin1String("/api")))
        return QStringLiteral("The service address \"%1\" must end in /api.").arg(text);
    if (scheme == QLatin1String("http")) {
        const QString host = url.host();
        const QHostAddress address(host);
        const bool loopback = host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0
            || (!address.isNull() && address.isLoopback());
        if (!loopback)
            return QStringLiteral("The service address \"%1\" uses plain http to a host that is not this machine; "
                                  "the sign-in token would travel unencrypted.").arg(text);
    }
    return std::nullopt;
}

const Provider<QString> apiBaseUrlProvider{QStringLiteral("apiBaseUrlProvider"), [](Ref&) -> std::shared_ptr<QString> {
    throw std::logic_error("The app must override apiBaseUrlProvider.");
}, std::equal_to<QString>{}};

} // namespace kg
