/*
 * Builds the ApiExceptions. The constructor prepares the what() text once, fromResponse reads the
 * server's error envelope and accepts partial or broken bodies, and network and insecureConnection
 * make the status-0 failures.
 */
#include "shared_core/api_exception.h"

#include <nlohmann/json.hpp>

#include <optional>

namespace kg {

ApiException::ApiException(int statusCode, QString code, QString message)
    : statusCode_(statusCode), code_(std::move(code)), message_(std::move(message))
{
    // Kept in a member so that what() returns a pointer that lives as long as the exception, for
    // example "invalid_token (401): Session expired".
    what_ = QStringLiteral("%1 (%2): %3").arg(code_).arg(statusCode_).arg(message_).toStdString();
}

ApiException ApiException::fromResponse(int statusCode, const QString& body)
{
    const QByteArray utf8 = body.toUtf8();
    // Parsing without exceptions means a malformed body gives a discarded value, which is not an
    // object, so it falls through to the generic failure.
    const auto json = nlohmann::json::parse(utf8.begin(), utf8.end(), nullptr, /*allow_exceptions=*/false);
    if (json.is_object()) {
        const auto error = json.find("error");
        if (error != json.end() && error->is_object()) {
            const auto text = [&](const char* key) -> std::optional<QString> {
                const auto it = error->find(key);
                if (it == error->end() || !it->is_string())
                    return std::nullopt;
                return QString::fromStdString(it->get<std::string>());
            };
            // For example, {"error":{"code":5}} gives the code "error" and the message "Request
            // failed".
            return ApiException(statusCode, text("code").value_or(QStringLiteral("error")),
                                text("message").value_or(QStringLiteral("Request failed")));
        }
    }
    // For example, a 502 with an HTML body gives "Request failed (502)".
    return ApiException(statusCode, QStringLiteral("error"), QStringLiteral("Request failed (%1)").arg(statusCode));
}

const ApiException& ApiException::network()
{
    // A single instance, built on first use and shared by every caller.
    static const ApiException instance(0, QStringLiteral("network"),
                                       QStringLiteral("Could not reach the server. Check your connection."));
    return instance;
}

ApiException ApiException::insecureConnection(const QString& message)
{
    return ApiException(0, QStringLiteral("insecure_connection"), message);
}

} // namespace kg
