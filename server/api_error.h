#pragma once

#include <stdexcept>
#include <string>

namespace kg::server {

// A refusal that reaches the client as {"error": {"code", "message"}} with
// the given HTTP status. The message is shown to users, so it must read well
// on its own and never carry a password or a token.
class ApiError : public std::runtime_error {
public:
    ApiError(int status, std::string code, std::string message)
        : std::runtime_error(message), m_status(status), m_code(std::move(code))
    {
    }

    int status() const { return m_status; }
    const std::string &code() const { return m_code; }
    std::string message() const { return what(); }

private:
    int m_status;
    std::string m_code;
};

inline ApiError badRequest(std::string message)
{
    return ApiError(400, "bad_request", std::move(message));
}

inline ApiError notFound(std::string message)
{
    return ApiError(404, "not_found", std::move(message));
}

inline ApiError versionConflict(std::string message)
{
    return ApiError(409, "version_conflict", std::move(message));
}

inline ApiError forbidden(std::string message)
{
    return ApiError(403, "forbidden", std::move(message));
}

} // namespace kg::server
