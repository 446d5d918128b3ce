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
    explicit DecodeError(const char* message) : std::runtime_error(message) {}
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

// A forward-only reader of JSON text, for bulk decoding (cache snapshots,
// long item lists) without building a document first. It accepts exactly
// what nlohmann::json::parse accepts and reports everything else, syntax
// included, as DecodeError.
class JsonReader {
public:
    enum class Kind { Null, Boolean, Integer, Unsigned, Float, String, Array, Object };

    explicit JsonReader(std::string_view text);

    // The kind of the next value (whitespace skipped).
    Kind peek();
    static const char* kindName(Kind kind);

    // Objects: beginObject(), then while (nextKey(key)) read or skip the value.
    void beginObject(const char* what);
    // The key stays valid until the next nextKey().
    bool nextKey(std::string_view& key);
    // Arrays: beginArray(), then while (nextElement()) read the element.
    void beginArray(const char* what);
    bool nextElement();

    void readNull();
    bool readBool();
    // The unescaped UTF-8 text; valid until the next call on the reader.
    std::string_view readString();
    struct Number {
        Kind kind; // Integer (negative), Unsigned (non-negative) or Float
        std::int64_t integer = 0;
        std::uint64_t unsignedValue = 0;
    };
    Number readNumber();
    // Skips one value (of any depth) and returns its text.
    std::string_view skipValue();
    // Only white space may follow.
    void finish();

    [[noreturn]] void syntaxError(const char* message) const;

private:
    void skipSpace();
    char next(); // '\0' at the end
    void expect(char c, const char* message);
    std::string_view scanString(std::string* scratch);
    void scanNumber(Number* out);
    void scanLiteral(const char* word);

    std::string_view text_;
    std::size_t pos_ = 0;
    // After '{' or '[' no comma is due before the first member or element.
    bool first_ = true;
    std::string scratch_;    // unescaped string values
    std::string keyScratch_; // unescaped member names
};

// Typed member readers for JsonReader, after nextKey() gave `key`; the same
// rules and messages as jsonfield.
namespace jsontext {

QString requiredString(JsonReader& r, std::string_view key, const char* what);
std::optional<QString> optionalString(JsonReader& r, std::string_view key, const char* what);
std::int64_t requiredInt(JsonReader& r, std::string_view key, const char* what);
std::optional<std::int64_t> optionalInt(JsonReader& r, std::string_view key, const char* what);
bool requiredBool(JsonReader& r, std::string_view key, const char* what);
std::optional<bool> optionalBool(JsonReader& r, std::string_view key, const char* what);
std::optional<Instant> optionalDateTime(JsonReader& r, std::string_view key, const char* what);
[[noreturn]] void missingMember(const char* key, const char* what);

} // namespace jsontext

// Appends compact JSON text, byte for byte as Json::dump() writes it.
class JsonWriter {
public:
    explicit JsonWriter(std::string& out) : out_(out) {}

    void beginObject();
    void endObject();
    void beginArray();
    void endArray();
    // An object member's key (ASCII without characters that need escaping).
    void key(std::string_view asciiKey);
    // A key of any text (escaped as needed).
    void keyText(const QString& key);

    void value(const QString& s);
    void value(const std::optional<QString>& s);
    void value(bool b);
    void value(std::int64_t n);
    void value(int n) { value(static_cast<std::int64_t>(n)); }
    void nullValue();
    void dateTime(const std::optional<Instant>& t);
    // Already encoded JSON.
    void raw(std::string_view json);

private:
    void separate();
    void writeEscaped(const char* data, std::size_t size);

    std::string& out_;
    bool needComma_ = false;
};

} // namespace kg
