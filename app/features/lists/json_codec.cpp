#include "app/features/lists/json_codec.h"

#include <QDateTime>

#include <array>
#include <cstdio>

namespace kg {

namespace {

using namespace std::chrono;

// Days since 1970-01-01 of a proleptic Gregorian date.
constexpr std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d)
{
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
    std::int64_t y;
    unsigned m;
    unsigned d;
};

constexpr Civil civilFromDays(std::int64_t z)
{
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {y + (m <= 2), m, d};
}

constexpr bool isLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

constexpr unsigned daysInMonth(std::int64_t y, unsigned m)
{
    constexpr std::array<unsigned, 12> days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

// Instants we can write back as four-digit years.
constexpr std::int64_t kMinMicros = daysFromCivil(0, 1, 1) * 86400LL * 1000000LL;
constexpr std::int64_t kMaxMicros = (daysFromCivil(10000, 1, 1) * 86400LL) * 1000000LL - 1;

class Cursor {
public:
    explicit Cursor(std::string_view s) : s_(s) {}
    bool atEnd() const { return pos_ >= s_.size(); }
    char peek() const { return atEnd() ? '\0' : s_[pos_]; }
    void skip() { ++pos_; }
    bool eat(char c)
    {
        if (peek() != c || atEnd())
            return false;
        ++pos_;
        return true;
    }
    // Exactly n decimal digits.
    bool digits(int n, int& out)
    {
        int v = 0;
        for (int i = 0; i < n; ++i) {
            const char c = peek();
            if (atEnd() || c < '0' || c > '9')
                return false;
            v = v * 10 + (c - '0');
            ++pos_;
        }
        out = v;
        return true;
    }
    bool isDigit() const { return !atEnd() && peek() >= '0' && peek() <= '9'; }

private:
    std::string_view s_;
    std::size_t pos_ = 0;
};

std::optional<Instant> parse(std::string_view text)
{
    Cursor c(text);
    int year = 0, month = 0, day = 0;
    if (!c.digits(4, year) || !c.eat('-') || !c.digits(2, month) || !c.eat('-') || !c.digits(2, day))
        return std::nullopt;
    if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > daysInMonth(year, static_cast<unsigned>(month)))
        return std::nullopt;

    int hour = 0, minute = 0, second = 0;
    std::int64_t micros = 0;
    bool hasZone = false;
    int offsetMinutes = 0;
    if (!c.atEnd()) {
        const char sep = c.peek();
        if (sep != 'T' && sep != 't' && sep != ' ')
            return std::nullopt;
        c.skip();
        if (!c.digits(2, hour) || !c.eat(':') || !c.digits(2, minute))
            return std::nullopt;
        if (c.eat(':')) {
            if (!c.digits(2, second))
                return std::nullopt;
            if (c.peek() == '.' || c.peek() == ',') {
                c.skip();
                if (!c.isDigit())
                    return std::nullopt;
                // Any number of digits; the first six are the microseconds.
                int n = 0;
                while (c.isDigit()) {
                    if (n < 6)
                        micros = micros * 10 + (c.peek() - '0');
                    ++n;
                    c.skip();
                }
                for (; n < 6; ++n)
                    micros *= 10;
            }
        }
        if (hour > 23 || minute > 59 || second > 59)
            return std::nullopt;
        if (c.eat('Z') || c.eat('z')) {
            hasZone = true;
        } else if (c.peek() == '+' || c.peek() == '-') {
            const int sign = c.peek() == '-' ? -1 : 1;
            c.skip();
            int oh = 0, om = 0;
            if (!c.digits(2, oh))
                return std::nullopt;
            if (c.eat(':')) {
                if (!c.digits(2, om))
                    return std::nullopt;
            } else if (c.isDigit()) {
                if (!c.digits(2, om))
                    return std::nullopt;
            }
            if (oh > 23 || om > 59)
                return std::nullopt;
            hasZone = true;
            offsetMinutes = sign * (oh * 60 + om);
        }
        if (!c.atEnd())
            return std::nullopt;
    }

    std::int64_t secs = 0;
    if (hasZone) {
        secs = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400LL + hour * 3600LL
            + minute * 60LL + second - offsetMinutes * 60LL;
    } else {
        // Local wall time; the platform knows the zone rules (DST included).
        const QDate date(year, month, day);
        if (!date.isValid())
            return std::nullopt;
        const QDateTime local(date, QTime(hour, minute, second), Qt::LocalTime);
        if (!local.isValid())
            return std::nullopt;
        secs = local.toSecsSinceEpoch();
    }
    const std::int64_t total = secs * 1000000LL + micros;
    if (total < kMinMicros || total > kMaxMicros)
        return std::nullopt;
    return Instant(Micros(total));
}

const char* typeName(const Json& v)
{
    if (v.is_number_integer())
        return "integer";
    if (v.is_number_float())
        return "float";
    return v.type_name();
}

[[noreturn]] void fail(const char* what, const char* key, const char* expected, const Json& got)
{
    throw DecodeError(std::string(what) + ": member \"" + key + "\" must be " + expected + ", got " + typeName(got));
}

// The member, or nullptr when it is missing or null.
const Json* member(const Json& j, const char* key)
{
    const auto it = j.find(key);
    if (it == j.end() || it->is_null())
        return nullptr;
    return &*it;
}

const Json& requiredMember(const Json& j, const char* key, const char* what)
{
    const auto it = j.find(key);
    if (it == j.end())
        throw DecodeError(std::string(what) + ": missing member \"" + key + "\"");
    return *it;
}

QString toQString(const Json& v)
{
    const auto& s = v.get_ref<const std::string&>();
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

std::int64_t toInt(const Json& v, const char* key, const char* what)
{
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX))
            throw DecodeError(std::string(what) + ": member \"" + key + "\" is out of range");
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer())
        return v.get<std::int64_t>();
    fail(what, key, "an integer", v);
}

} // namespace

Instant parseDateTime(std::string_view text)
{
    if (auto t = parse(text))
        return *t;
    throw DecodeError("Invalid date-time: \"" + std::string(text.substr(0, 64)) + "\"");
}

Instant parseDateTime(const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    return parseDateTime(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
}

std::optional<Instant> tryParseDateTime(std::string_view text) { return parse(text); }

std::string formatDateTimeUtf8(Instant t)
{
    const std::int64_t total = t.time_since_epoch().count();
    std::int64_t days = total / 86400000000LL;
    std::int64_t rest = total % 86400000000LL;
    if (rest < 0) {
        rest += 86400000000LL;
        --days;
    }
    const Civil c = civilFromDays(days);
    const auto secOfDay = rest / 1000000;
    const auto micros = rest % 1000000;
    char buf[48];
    const int h = static_cast<int>(secOfDay / 3600), mi = static_cast<int>(secOfDay / 60 % 60),
              s = static_cast<int>(secOfDay % 60);
    int n = 0;
    if (micros % 1000 == 0)
        n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<long long>(c.y), c.m, c.d,
                          h, mi, s, static_cast<int>(micros / 1000));
    else
        n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d.%06dZ", static_cast<long long>(c.y), c.m, c.d,
                          h, mi, s, static_cast<int>(micros));
    return std::string(buf, static_cast<std::size_t>(n));
}

QString formatDateTime(Instant t) { return QString::fromLatin1(formatDateTimeUtf8(t)); }

namespace jsonfield {

void requireObject(const Json& j, const char* what)
{
    if (!j.is_object())
        throw DecodeError(std::string(what) + ": expected a JSON object, got " + typeName(j));
}

QString requiredString(const Json& j, const char* key, const char* what)
{
    const Json& v = requiredMember(j, key, what);
    if (!v.is_string())
        fail(what, key, "a string", v);
    return toQString(v);
}

std::optional<QString> optionalString(const Json& j, const char* key, const char* what)
{
    const Json* v = member(j, key);
    if (!v)
        return std::nullopt;
    if (!v->is_string())
        fail(what, key, "a string", *v);
    return toQString(*v);
}

std::int64_t requiredInt(const Json& j, const char* key, const char* what)
{
    return toInt(requiredMember(j, key, what), key, what);
}

std::optional<std::int64_t> optionalInt(const Json& j, const char* key, const char* what)
{
    const Json* v = member(j, key);
    if (!v)
        return std::nullopt;
    return toInt(*v, key, what);
}

bool requiredBool(const Json& j, const char* key, const char* what)
{
    const Json& v = requiredMember(j, key, what);
    if (!v.is_boolean())
        fail(what, key, "a boolean", v);
    return v.get<bool>();
}

std::optional<bool> optionalBool(const Json& j, const char* key, const char* what)
{
    const Json* v = member(j, key);
    if (!v)
        return std::nullopt;
    if (!v->is_boolean())
        fail(what, key, "a boolean", *v);
    return v->get<bool>();
}

std::optional<Instant> optionalDateTime(const Json& j, const char* key, const char* what)
{
    const Json* v = member(j, key);
    if (!v)
        return std::nullopt;
    if (!v->is_string())
        fail(what, key, "a date-time string", *v);
    const auto& s = v->get_ref<const std::string&>();
    if (auto t = parse(s))
        return t;
    throw DecodeError(std::string(what) + ": member \"" + key + "\" is not a valid date-time: \"" + s.substr(0, 64)
                      + "\"");
}

Json str(const QString& s)
{
    const QByteArray utf8 = s.toUtf8();
    return Json(std::string(utf8.constData(), static_cast<std::size_t>(utf8.size())));
}

Json str(const std::optional<QString>& s) { return s ? str(*s) : Json(nullptr); }

Json dateTime(const std::optional<Instant>& t) { return t ? Json(formatDateTimeUtf8(*t)) : Json(nullptr); }

} // namespace jsonfield

} // namespace kg
