#pragma once

// The JSON edge of the records: date-time text, typed member readers and the
// decoding error. Everything that turns UTF-8 JSON into QStrings and back goes
// through here.

#include "platform/clock.h"

#include <QString>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kg {

using Json = nlohmann::ordered_json;

// A JSON document that does not have the shape a record or an operation
// needs. Not a server failure: the caller decides what it means.
class DecodeError : public std::runtime_error {
public:
    explicit DecodeError(const std::string& message) : std::runtime_error(message) {}
    explicit DecodeError(const QString& message) : std::runtime_error(message.toStdString()) {}
    QString message() const { return QString::fromUtf8(what()); }
};

// Parses an ISO 8601 date-time: a date (2024-05-01), optionally 'T' (or a
// space) and a time hh:mm with optional :ss and a fraction of any length
// (kept to the microsecond), optionally 'Z' or an offset +hh:mm, +hhmm or
// +hh. A text without a zone is local time. Throws DecodeError.
Instant parseDateTime(std::string_view text);
Instant parseDateTime(const QString& text);
std::optional<Instant> tryParseDateTime(std::string_view text);

// UTC, milliseconds, 'Z'; six fraction digits when the microseconds are not
// zero: 2024-05-01T09:30:00.000Z, 2024-05-01T09:30:00.000123Z.
std::string formatDateTimeUtf8(Instant t);
QString formatDateTime(Instant t);

// Typed member readers. `what` names the record in error messages. Required
// readers fail on a missing member or null; optional readers accept both.
namespace jsonfield {

void requireObject(const Json& j, const char* what);
QString requiredString(const Json& j, const char* key, const char* what);
std::optional<QString> optionalString(const Json& j, const char* key, const char* what);
std::int64_t requiredInt(const Json& j, const char* key, const char* what);
std::optional<std::int64_t> optionalInt(const Json& j, const char* key, const char* what);
bool requiredBool(const Json& j, const char* key, const char* what);
std::optional<bool> optionalBool(const Json& j, const char* key, const char* what);
std::optional<Instant> optionalDateTime(const Json& j, const char* key, const char* what);

// Writers: QString to UTF-8, absent to null.
Json str(const QString& s);
Json str(const std::optional<QString>& s);
Json dateTime(const std::optional<Instant>& t);

} // namespace jsonfield

} // namespace kg
