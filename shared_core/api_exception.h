#pragma once

// How a call to the REST service fails. Screens catch ApiException and show
// its message unchanged; everything else is a program fault or a malformed
// answer and goes to general error handling.

#include <QString>

#include <exception>
#include <stdexcept>
#include <string>

namespace kg {

class ApiException : public std::exception {
public:
    ApiException(int statusCode, QString code, QString message);

    // The HTTP status of the failed answer; 0 when no answer was received.
    int statusCode() const { return statusCode_; }
    // Machine-readable reason, e.g. "network", "invalid_token", "error".
    const QString& code() const { return code_; }
    // A sentence for the user.
    const QString& message() const { return message_; }

    const char* what() const noexcept override { return what_.c_str(); }

    // The failure for an answer with status 400 or above, from its body text.
    // The server's envelope is {"error": {"code": "...", "message": "..."}},
    // both members optional; a member that is present but not a text counts
    // as absent.
    static ApiException fromResponse(int statusCode, const QString& body);

    // No answer from the server (offline, refused, name or TLS failure,
    // time-out): status 0, "network".
    static const ApiException& network();

    // The request would have gone over plain HTTP to a host that is not this
    // machine, so it was not sent at all: status 0, "insecure_connection".
    // `message` explains which address is at fault.
    static ApiException insecureConnection(const QString& message);

private:
    int statusCode_;
    QString code_;
    QString message_;
    std::string what_;
};

// A success answer that cannot be read: not JSON, not decodable in its
// charset, or larger than the client accepts. Deliberately not an
// ApiException: callers that handle only server failures let it pass.
class ResponseFormatError : public std::runtime_error {
public:
    explicit ResponseFormatError(const QString& message) : std::runtime_error(message.toStdString()) {}
    QString message() const { return QString::fromUtf8(what()); }
};

} // namespace kg
