/*
 * Converts between JSON text and the application's values. Date-times are read as UTC microsecond
 * Instants, honouring a Z or numeric offset or else the local zone, and written back as UTC text
 * ending in Z with 3 or 6 fraction digits. The jsonfield getters check members of an already
 * parsed Json document. JsonReader is a pull reader that walks the text without building a tree;
 * its caller peeks at a kind, reads or skips the value, loops with beginObject/nextKey or
 * beginArray/nextElement, and calls finish at the end, with jsontext getters on top. JsonWriter
 * appends compact JSON in call order, using one comma flag, and all decoding failures surface as
 * DecodeError.
 */
#include "app/features/lists/json_codec.h"

#include <QDateTime>

#include <array>
#include <charconv>
#include <cstring>

namespace kg {

namespace {

using namespace std::chrono;

// Days since 1970-01-01 of a proleptic Gregorian date.
constexpr std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d)
{
    // Counts years from March so the leap day falls at the end of a counted year: January and
    // February belong to the previous year, so 1970-01-01 is handled as a month of 1969. Traced,
    // (1970,1,1) gives 0 and (2000,3,1) gives 11017.
    y -= m <= 2;
    // Floor division into 400-year eras, so negative years round toward minus infinity rather than
    // zero; a 400-year Gregorian cycle always has 146097 days.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Day of the year counted from March 1: (153*mp+2)/5 gives the days of the months before, so
    // for January (mp 10) it is 306.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// A calendar date as computed by civilFromDays, with m in 1-12 and d in 1-31.
struct Civil {
    std::int64_t y;
    unsigned m;
    unsigned d;
};

// Inverse of daysFromCivil with the same March-based year: 0 gives 1970-01-01 and -1 gives
// 1969-12-31. The returned year adds one back for January and February.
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

// m must be 1-12; parse checks the month before calling. February has 29 days in leap years, as in
// 2024 and 2000 but not 1900.
constexpr unsigned daysInMonth(std::int64_t y, unsigned m)
{
    constexpr std::array<unsigned, 12> days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

// Instants we can write back as four-digit years.
constexpr std::int64_t kMinMicros = daysFromCivil(0, 1, 1) * 86400LL * 1000000LL;
// The last microsecond of 9999-12-31 UTC; parse refuses anything after it or before
// 0000-01-01T00:00Z.
constexpr std::int64_t kMaxMicros = (daysFromCivil(10000, 1, 1) * 86400LL) * 1000000LL - 1;

// Forward-only reader over the text; peek gives '\0' past the end, so comparisons with digits or
// letters fail there instead of reading out of range.
class Cursor {
public:
    explicit Cursor(std::string_view s) : s_(s) {}
    bool atEnd() const { return pos_ >= s_.size(); }
    char peek() const { return atEnd() ? '\0' : s_[pos_]; }
    void skip() { ++pos_; }
    bool eat(char c)
    {
        // The atEnd test keeps eat('\0') from succeeding past the end.
        if (peek() != c || atEnd())
            return false;
        ++pos_;
        return true;
    }
    // Exactly n decimal digits.
    bool digits(int n, int& out)
    {
        // Digits are consumed as they are read; on failure the cursor is left after the last good
        // digit, and parse then refuses the whole text.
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

// Accepts "YYYY-MM-DD", optionally followed by T, t or a space and hh:mm, an optional :ss, an
// optional fraction after the seconds, and an optional Z, z, ±hh, ±hhmm or ±hh:mm. Any other
// trailing text fails. A date alone is read as local midnight, and "2024-05-01T10:00+02:00" gives
// 08:00 UTC.
std::optional<Instant> parse(std::string_view text)
{
    Cursor c(text);
    int year = 0, month = 0, day = 0;
    if (!c.digits(4, year) || !c.eat('-') || !c.digits(2, month) || !c.eat('-') || !c.digits(2, day))
        return std::nullopt;
    // The calendar check comes before any time is read: "2023-02-29" and "2024-04-31" fail, while
    // "2024-02-29" passes.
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
            // Both '.' and ',' start the fraction. A fraction without seconds, as in "10:30.5", is
            // left unread and fails at the end-of-text check.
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
                // Pads to six digits, so ".5" gives 500000 microseconds and ".1234567" gives
                // 123456, with extra digits dropped and not rounded.
                for (; n < 6; ++n)
                    micros *= 10;
            }
        }
        // The range checks come after the fraction is read; 24:00 and a leap second :60 both fail.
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
            // The offset is subtracted below: +02:00 is 120 minutes, so a local 10:00 becomes
            // 08:00 UTC, and -05:30 gives -330.
            offsetMinutes = sign * (oh * 60 + om);
        }
        if (!c.atEnd())
            return std::nullopt;
    }

    std::int64_t secs = 0;
    if (hasZone) {
        // With an explicit zone the instant is pure arithmetic and does not depend on the
        // machine's zone.
        secs = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400LL + hour * 3600LL
            + minute * 60LL + second - offsetMinutes * 60LL;
    } else {
        // Local wall time; the platform knows the zone rules (DST included).
        const QDate date(year, month, day);
        if (!date.isValid())
            return std::nullopt;
        // Qt applies the local zone rules; an invalid result fails the parse.
        const QDateTime local(date, QTime(hour, minute, second), Qt::LocalTime);
        if (!local.isValid())
            return std::nullopt;
        secs = local.toSecsSinceEpoch();
    }
    // Checking the combined microseconds bounds the local-time path to years 0000-9999 as well; no
    // four-digit year makes secs * 1000000 overflow.
    const std::int64_t total = secs * 1000000LL + micros;
    if (total < kMinMicros || total > kMaxMicros)
        return std::nullopt;
    return Instant(Micros(total));
}

// Splits JSON numbers into integer and float, so messages match JsonReader::kindName; other kinds
// use the library's own names.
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
    // A null member counts as missing, so the optional getters return nullopt for both.
    // requiredMember below does not, so a required member set to null fails with "got null".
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
    // Callers check is_string first; get_ref would throw the library's own error for any other
    // kind.
    const auto& s = v.get_ref<const std::string&>();
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

std::int64_t toInt(const Json& v, const char* key, const char* what)
{
    // Non-negative literals can come as unsigned; values above INT64_MAX, such as
    // 9223372036854775808, are refused rather than wrapped. Floats fail even when whole, so 3.0
    // gives "must be an integer, got float".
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

// The throwing counterpart of tryParseDateTime; the message quotes at most 64 bytes of the text.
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

namespace {

// Writes "YYYY-MM-DDThh:mm:ss.fffZ" (or 6 fraction digits) into buf; returns the length.
std::size_t formatInto(Instant t, char* buf)
{
    // Splits the microseconds into days and time of day with floor semantics: -1 microsecond gives
    // days -1 and rest 86399999999, that is 1969-12-31T23:59:59.999999Z.
    const std::int64_t total = t.time_since_epoch().count();
    std::int64_t days = total / 86400000000LL;
    std::int64_t rest = total % 86400000000LL;
    if (rest < 0) {
        rest += 86400000000LL;
        --days;
    }
    const Civil c = civilFromDays(days);
    const auto secOfDay = static_cast<unsigned>(rest / 1000000);
    const auto micros = static_cast<unsigned>(rest % 1000000);
    // Writes v right-aligned with leading zeros in exactly `digits` places; higher digits are
    // dropped.
    auto put = [&](std::size_t pos, unsigned v, int digits) {
        for (int i = digits - 1; i >= 0; --i) {
            buf[pos + static_cast<std::size_t>(i)] = static_cast<char>('0' + v % 10);
            v /= 10;
        }
    };
    // Instants outside years 0000-9999 cannot be parsed back; clamp the year
    // digits rather than write a malformed text.
    const auto year = static_cast<unsigned>(c.y < 0 ? 0 : c.y > 9999 ? 9999 : c.y);
    put(0, year, 4);
    buf[4] = '-';
    put(5, c.m, 2);
    buf[7] = '-';
    put(8, c.d, 2);
    buf[10] = 'T';
    put(11, secOfDay / 3600, 2);
    buf[13] = ':';
    put(14, secOfDay / 60 % 60, 2);
    buf[16] = ':';
    put(17, secOfDay % 60, 2);
    buf[19] = '.';
    // Whole milliseconds use three fraction digits: 1.5 s after the epoch prints
    // "1970-01-01T00:00:01.500Z" (24 chars), while 1.000123 s needs six digits and 27 chars. parse
    // reads either form back.
    if (micros % 1000 == 0) {
        put(20, micros / 1000, 3);
        buf[23] = 'Z';
        return 24;
    }
    put(20, micros, 6);
    buf[26] = 'Z';
    return 27;
}

} // namespace

std::string formatDateTimeUtf8(Instant t)
{
    // 32 bytes hold the longest form, which is 27 characters.
    char buf[32];
    return std::string(buf, formatInto(t, buf));
}

// The output holds only ASCII digits and separators, so Latin-1 decoding is exact.
QString formatDateTime(Instant t) { return QString::fromLatin1(formatDateTimeUtf8(t)); }

namespace jsonfield {

void requireObject(const Json& j, const char* what)
{
    if (!j.is_object())
        throw DecodeError(std::string(what) + ": expected a JSON object, got " + typeName(j));
}

// The required getters throw DecodeError when the member is missing or of the wrong kind, naming
// `what` and the key.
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

// Accepts any text parse takes, including local-time forms. A string parse refuses throws, quoting
// at most 64 bytes.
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

// Json holds strings as UTF-8 bytes.
Json str(const QString& s)
{
    const QByteArray utf8 = s.toUtf8();
    return Json(std::string(utf8.constData(), static_cast<std::size_t>(utf8.size())));
}

Json str(const std::optional<QString>& s) { return s ? str(*s) : Json(nullptr); }

// Writes the UTC Z form from formatDateTimeUtf8, or null.
Json dateTime(const std::optional<Instant>& t) { return t ? Json(formatDateTimeUtf8(*t)) : Json(nullptr); }

} // namespace jsonfield

// JsonReader

JsonReader::JsonReader(std::string_view text) : text_(text)
{
    // A byte order mark is tolerated, as the document parser does.
    if (text_.size() >= 3 && text_.substr(0, 3) == "\xEF\xBB\xBF")
        pos_ = 3;
}

// pos_ is a byte offset into the whole text, BOM included.
void JsonReader::syntaxError(const char* message) const
{
    throw DecodeError(std::string("Invalid JSON at byte ") + std::to_string(pos_) + ": " + message);
}

// Only the four JSON whitespace characters are skipped; any other, such as a form feed, reaches
// the caller as an unexpected character.
void JsonReader::skipSpace()
{
    while (pos_ < text_.size()) {
        const char c = text_[pos_];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
            return;
        ++pos_;
    }
}

// '\0' stands for the end of the text, so lookahead comparisons need no bounds check.
char JsonReader::next() { return pos_ < text_.size() ? text_[pos_] : '\0'; }

void JsonReader::expect(char c, const char* message)
{
    skipSpace();
    if (pos_ >= text_.size() || text_[pos_] != c)
        syntaxError(message);
    ++pos_;
}

// Does not consume the value. Literals are told apart by their first letter only; readBool or
// readNull checks the whole word. A number is scanned whole and the position restored, so peek
// already rejects a malformed or overflowing number.
JsonReader::Kind JsonReader::peek()
{
    skipSpace();
    switch (next()) {
    case '{': return Kind::Object;
    case '[': return Kind::Array;
    case '"': return Kind::String;
    case 't':
    case 'f': return Kind::Boolean;
    case 'n': return Kind::Null;
    case '-':
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9': {
        // The kind of a number needs a look at all of it.
        const std::size_t save = pos_;
        Number n;
        scanNumber(&n);
        pos_ = save;
        return n.kind;
    }
    default: syntaxError(pos_ >= text_.size() ? "unexpected end" : "unexpected character");
    }
}

const char* JsonReader::kindName(Kind kind)
{
    switch (kind) {
    case Kind::Null: return "null";
    case Kind::Boolean: return "boolean";
    case Kind::Integer:
    case Kind::Unsigned: return "integer";
    case Kind::Float: return "float";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
    }
    return "?";
}

// Consumes the '{'. The caller then loops while (nextKey(key)), reading or skipping exactly one
// value each time; the loop ends once the closing '}' is consumed.
void JsonReader::beginObject(const char* what)
{
    const Kind k = peek();
    if (k != Kind::Object)
        throw DecodeError(std::string(what) + ": expected a JSON object, got " + kindName(k));
    ++pos_;
    // One flag serves every nesting level: when a nested container closes, its last nextKey or
    // nextElement clears the flag, so the enclosing loop then requires a comma.
    first_ = true;
}

// The key view points into the input or into keyScratch_, a buffer apart from readString's, so
// reading a string value leaves the key intact. It lasts until the next key with escapes.
// Duplicate keys are not detected, and a trailing comma as in {"a":1,} fails with "expected a
// member name".
bool JsonReader::nextKey(std::string_view& key)
{
    skipSpace();
    if (next() == '}') {
        ++pos_;
        first_ = false;
        return false;
    }
    if (!first_)
        expect(',', "expected ',' or '}'");
    first_ = false;
    skipSpace();
    if (next() != '"')
        syntaxError("expected a member name");
    key = scanString(&keyScratch_);
    expect(':', "expected ':'");
    return true;
}

// Same protocol as beginObject, with nextElement in place of nextKey.
void JsonReader::beginArray(const char* what)
{
    const Kind k = peek();
    if (k != Kind::Array)
        throw DecodeError(std::string(what) + ": expected a JSON array, got " + kindName(k));
    ++pos_;
    first_ = true;
}

// After a comma the caller reads the element; in [1,] that read meets ']' and fails.
bool JsonReader::nextElement()
{
    skipSpace();
    if (next() == ']') {
        ++pos_;
        first_ = false;
        return false;
    }
    if (!first_)
        expect(',', "expected ',' or ']'");
    first_ = false;
    return true;
}

// substr clamps at the end, so a cut-off word such as "tru" fails instead of reading past the
// text.
void JsonReader::scanLiteral(const char* word)
{
    const std::size_t n = std::strlen(word);
    if (text_.substr(pos_, n) != word)
        syntaxError("invalid literal");
    pos_ += n;
}

void JsonReader::readNull()
{
    skipSpace();
    scanLiteral("null");
}

// Anything that does not start with 't' is checked against "false".
bool JsonReader::readBool()
{
    skipSpace();
    if (next() == 't') {
        scanLiteral("true");
        return true;
    }
    scanLiteral("false");
    return false;
}

// When the string has escapes, the view points into scratch_ and is overwritten by the next
// readString, so it must be copied first if kept.
std::string_view JsonReader::readString()
{
    skipSpace();
    if (next() != '"')
        syntaxError("expected a string");
    return scanString(&scratch_);
}

namespace {

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// cp is at most 0x10FFFF here, because surrogate pairs are combined before the call. U+00E9 gives
// C3 A9, and U+1F600 gives F0 9F 98 80.
void appendUtf8(std::string& out, std::uint32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Length of the valid UTF-8 sequence starting at s[0] (a byte >= 0x80), or 0.
std::size_t utf8Sequence(const unsigned char* s, std::size_t avail)
{
    const unsigned char c = s[0];
    auto cont = [&](std::size_t i) { return i < avail && (s[i] & 0xC0) == 0x80; };
    // Follows the well-formed UTF-8 byte ranges. C0, C1 and F5 and above are refused. The
    // second-byte limits for E0, ED, F0 and F4 refuse overlong forms, surrogates and code points
    // above U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF)
        return cont(1) ? 2 : 0;
    if (c == 0xE0)
        return avail > 1 && s[1] >= 0xA0 && s[1] <= 0xBF && cont(2) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF)
        return cont(1) && cont(2) ? 3 : 0;
    if (c == 0xED)
        return avail > 1 && s[1] >= 0x80 && s[1] <= 0x9F && cont(2) ? 3 : 0;
    if (c == 0xF0)
        return avail > 1 && s[1] >= 0x90 && s[1] <= 0xBF && cont(2) && cont(3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3)
        return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (c == 0xF4)
        return avail > 1 && s[1] >= 0x80 && s[1] <= 0x8F && cont(2) && cont(3) ? 4 : 0;
    return 0;
}

// For a number text that a double cannot hold: true when it is too small
// (it becomes 0), false when it is too large.
bool isTiny(const char* first, const char* last)
{
    // Called only after from_chars reports out of range. Adds the decimal position of the first
    // non-zero digit to the exponent: "1e400" gives 1 + 400 (too large), "1e-400" gives 1 - 400
    // (tiny) and "0.001e-400" gives -3 - 400 (tiny).
    const char* p = first;
    if (p != last && *p == '-')
        ++p;
    long long magnitude = 0; // decimal exponent of the first significant digit
    bool seenSignificant = false;
    bool afterPoint = false;
    long long position = 0;
    for (; p != last && *p != 'e' && *p != 'E'; ++p) {
        if (*p == '.') {
            afterPoint = true;
            continue;
        }
        if (!seenSignificant && *p != '0') {
            seenSignificant = true;
            magnitude = afterPoint ? -(position + 1) : 0;
        }
        if (afterPoint)
            ++position;
        else if (seenSignificant)
            ++magnitude;
    }
    // A mantissa made only of zeros is zero whatever the exponent.
    if (!seenSignificant)
        return true;
    long long exponent = 0;
    if (p != last) {
        ++p;
        bool negative = false;
        if (p != last && (*p == '+' || *p == '-'))
            negative = *p++ == '-';
        // Accumulation stops at 100000, far past any double's range, so the exponent cannot
        // overflow.
        for (; p != last && exponent < 100000; ++p)
            exponent = exponent * 10 + (*p - '0');
        if (negative)
            exponent = -exponent;
    }
    return magnitude + exponent < 0;
}

} // namespace

// At the opening quote. Validates the string; with a scratch buffer, returns
// its unescaped text (a view into the input when there are no escapes, else
// into the buffer).
std::string_view JsonReader::scanString(std::string* scratch)
{
    // Without a scratch buffer the string is only validated, which is what skipValue needs.
    const bool keep = scratch != nullptr;
    std::string unused;
    std::string& buf = keep ? *scratch : unused;
    ++pos_;
    const std::size_t start = pos_;
    bool escaped = false;
    const auto* data = reinterpret_cast<const unsigned char*>(text_.data());
    const std::size_t size = text_.size();
    while (true) {
        if (pos_ >= size)
            syntaxError("unterminated string");
        const unsigned char c = data[pos_];
        if (c == '"')
            break;
        if (c < 0x20)
            syntaxError("control character in string");
        if (c == '\\') {
            // On the first escape the plain prefix is copied into the buffer, and from then on
            // every character is appended: "a\nb" gives "a", then a newline, then "b".
            if (!escaped && keep)
                buf.assign(text_.data() + start, pos_ - start);
            escaped = true;
            ++pos_;
            // A backslash at the very end reads '\0' and fails as an invalid escape.
            const char e = next();
            ++pos_;
            switch (e) {
            case '"': if (keep) buf += '"'; break;
            case '\\': if (keep) buf += '\\'; break;
            case '/': if (keep) buf += '/'; break;
            case 'b': if (keep) buf += '\b'; break;
            case 'f': if (keep) buf += '\f'; break;
            case 'n': if (keep) buf += '\n'; break;
            case 'r': if (keep) buf += '\r'; break;
            case 't': if (keep) buf += '\t'; break;
            case 'u': {
                auto hex4 = [&]() -> std::uint32_t {
                    std::uint32_t v = 0;
                    for (int i = 0; i < 4; ++i) {
                        const int d = hexDigit(next());
                        if (d < 0)
                            syntaxError("invalid \\u escape");
                        v = v * 16 + static_cast<std::uint32_t>(d);
                        ++pos_;
                    }
                    return v;
                };
                std::uint32_t cp = hex4();
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (next() != '\\' || pos_ + 1 >= size || text_[pos_ + 1] != 'u')
                        syntaxError("unpaired surrogate");
                    pos_ += 2;
                    const std::uint32_t low = hex4();
                    if (low < 0xDC00 || low > 0xDFFF)
                        syntaxError("unpaired surrogate");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    syntaxError("unpaired surrogate");
                }
                if (keep)
                    appendUtf8(buf, cp);
                break;
            }
            default: syntaxError("invalid escape");
            }
            continue;
        }
        // Bytes 0x20-0x7F pass unchanged; 0x7F is not a control character for JSON.
        if (c < 0x80) {
            if (escaped && keep)
                buf += static_cast<char>(c);
            ++pos_;
            continue;
        }
        // Raw non-ASCII bytes must form a well-formed UTF-8 sequence, which is then copied as is.
        const std::size_t n = utf8Sequence(data + pos_, size - pos_);
        if (n == 0)
            syntaxError("invalid UTF-8");
        if (escaped && keep)
            buf.append(text_.data() + pos_, n);
        pos_ += n;
    }
    const std::size_t end = pos_;
    ++pos_;
    if (!keep)
        return {};
    // Without escapes the result is a slice of the input, so nothing is copied.
    return escaped ? std::string_view(buf) : text_.substr(start, end - start);
}

// At '-' or a digit. JSON's number grammar; integers that fit are integers
// (negative: Integer, else Unsigned), everything else is Float.
void JsonReader::scanNumber(Number* out)
{
    const std::size_t start = pos_;
    auto digit = [&] { return next() >= '0' && next() <= '9'; };
    bool negative = false;
    if (next() == '-') {
        negative = true;
        ++pos_;
    }
    // A leading zero ends the integer part: in "012" only "0" is scanned, and the following "1"
    // fails in whatever reads next.
    if (next() == '0') {
        ++pos_;
    } else if (digit()) {
        while (digit())
            ++pos_;
    } else {
        syntaxError("invalid number");
    }
    bool isFloat = false;
    if (next() == '.') {
        ++pos_;
        if (!digit())
            syntaxError("invalid number");
        while (digit())
            ++pos_;
        isFloat = true;
    }
    if (next() == 'e' || next() == 'E') {
        ++pos_;
        if (next() == '+' || next() == '-')
            ++pos_;
        if (!digit())
            syntaxError("invalid number");
        while (digit())
            ++pos_;
        isFloat = true;
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    const auto checkFinite = [&] {
        // The document parser refuses numbers beyond the range of a double.
        double d = 0;
        const auto r = std::from_chars(first, last, d);
        // Only magnitudes that are too large are refused; too small ones read as zero.
        if (r.ec == std::errc::result_out_of_range && !isTiny(first, last))
            syntaxError("number overflow");
    };
    if (isFloat) {
        checkFinite();
        if (out)
            out->kind = Kind::Float;
        return;
    }
    // Even when the caller passes no Number the kind is needed to decide the range check, so a
    // local one is filled in.
    Number scratch;
    Number* n = out ? out : &scratch;
    n->kind = Kind::Float;
    out = n;
    // from_chars must consume the whole text. "-5" is Integer and "5" is Unsigned, while
    // 18446744073709551616 or -9223372036854775809 stay Float and go through the range check. "-0"
    // is Integer 0.
    if (negative) {
        std::int64_t v = 0;
        const auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) {
            out->kind = Kind::Integer;
            out->integer = v;
        }
    } else {
        std::uint64_t v = 0;
        const auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) {
            out->kind = Kind::Unsigned;
            out->unsignedValue = v;
        }
    }
    if (out->kind == Kind::Float)
        checkFinite();
}

JsonReader::Number JsonReader::readNumber()
{
    skipSpace();
    if (next() != '-' && !(next() >= '0' && next() <= '9'))
        syntaxError("expected a number");
    Number n;
    scanNumber(&n);
    return n;
}

// Walks one value of any depth with an explicit stack instead of recursion, validating it, and
// returns its exact source text without the leading whitespace. For [1,{"a":2}], '[' is pushed, 1
// scanned, the ',' continues, '{' is pushed after "a":, 2 is scanned, then '}' and ']' pop and the
// empty stack ends the walk.
std::string_view JsonReader::skipValue()
{
    skipSpace();
    const std::size_t start = pos_;
    std::string stack; // open containers, '{' or '['
    while (true) {
        // A value.
        skipSpace();
        bool opened = false;
        switch (next()) {
        case '{':
            ++pos_;
            skipSpace();
            // Empty containers are complete values and push nothing.
            if (next() == '}') {
                ++pos_;
                break;
            }
            // An object's first key and colon are consumed here, so the loop always arrives at a
            // value.
            stack += '{';
            if (next() != '"')
                syntaxError("expected a member name");
            scanString(nullptr);
            expect(':', "expected ':'");
            opened = true;
            break;
        case '[':
            ++pos_;
            skipSpace();
            if (next() == ']') {
                ++pos_;
                break;
            }
            stack += '[';
            opened = true;
            break;
        case '"': scanString(nullptr); break;
        case 't': scanLiteral("true"); break;
        case 'f': scanLiteral("false"); break;
        case 'n': scanLiteral("null"); break;
        default:
            if (next() == '-' || (next() >= '0' && next() <= '9'))
                scanNumber(nullptr);
            else
                syntaxError(pos_ >= text_.size() ? "unexpected end" : "unexpected character");
        }
        if (opened)
            continue;
        // After a value: close containers until one continues.
        while (true) {
            if (stack.empty())
                return text_.substr(start, pos_ - start);
            skipSpace();
            const char c = next();
            if (c == ',') {
                ++pos_;
                // After a comma inside an object the next key and colon are consumed for the same
                // reason.
                if (stack.back() == '{') {
                    skipSpace();
                    if (next() != '"')
                        syntaxError("expected a member name");
                    scanString(nullptr);
                    expect(':', "expected ':'");
                }
                break;
            }
            // A closer must match the innermost open container, so [1} fails.
            if ((c == '}' && stack.back() == '{') || (c == ']' && stack.back() == '[')) {
                ++pos_;
                stack.pop_back();
                continue;
            }
            syntaxError("expected ',' or the end of a container");
        }
    }
}

// Called after the top-level value: only whitespace may follow.
void JsonReader::finish()
{
    skipSpace();
    if (pos_ != text_.size())
        syntaxError("unexpected text after the document");
}

// jsontext

namespace jsontext {

namespace {

[[noreturn]] void wrongKind(std::string_view key, const char* what, const char* expected, JsonReader::Kind got)
{
    throw DecodeError(std::string(what) + ": member \"" + std::string(key) + "\" must be " + expected + ", got "
                      + JsonReader::kindName(got));
}

// k comes from peek, so the kind is checked before anything is consumed and the message can name
// it; 3.0 is Float and fails. Unsigned values above INT64_MAX are refused.
std::int64_t readInt(JsonReader& r, JsonReader::Kind k, std::string_view key, const char* what)
{
    if (k != JsonReader::Kind::Integer && k != JsonReader::Kind::Unsigned)
        wrongKind(key, what, "an integer", k);
    const auto n = r.readNumber();
    if (n.kind == JsonReader::Kind::Integer)
        return n.integer;
    if (n.unsignedValue > static_cast<std::uint64_t>(INT64_MAX))
        throw DecodeError(std::string(what) + ": member \"" + std::string(key) + "\" is out of range");
    return static_cast<std::int64_t>(n.unsignedValue);
}

QString toQString(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

} // namespace

// Same message as jsonfield's missing member; the reader getters below only see values that are
// present, so absence is reported separately.
void missingMember(const char* key, const char* what)
{
    throw DecodeError(std::string(what) + ": missing member \"" + key + "\"");
}

// key is used only in messages; the getter reads the value at the current position. Among the
// getters below, the optional ones map only a null value to nullopt.
QString requiredString(JsonReader& r, std::string_view key, const char* what)
{
    const auto k = r.peek();
    if (k != JsonReader::Kind::String)
        wrongKind(key, what, "a string", k);
    return toQString(r.readString());
}

std::optional<QString> optionalString(JsonReader& r, std::string_view key, const char* what)
{
    const auto k = r.peek();
    if (k == JsonReader::Kind::Null) {
        r.readNull();
        return std::nullopt;
    }
    if (k != JsonReader::Kind::String)
        wrongKind(key, what, "a string", k);
    return toQString(r.readString());
}

std::int64_t requiredInt(JsonReader& r, std::string_view key, const char* what)
{
    return readInt(r, r.peek(), key, what);
}

std::optional<std::int64_t> optionalInt(JsonReader& r, std::string_view key, const char* what)
{
    const auto k = r.peek();
    if (k == JsonReader::Kind::Null) {
        r.readNull();
        return std::nullopt;
    }
    return readInt(r, k, key, what);
}

bool requiredBool(JsonReader& r, std::string_view key, const char* what)
{
    const auto k = r.peek();
    if (k != JsonReader::Kind::Boolean)
        wrongKind(key, what, "a boolean", k);
    return r.readBool();
}

std::optional<bool> optionalBool(JsonReader& r, std::string_view key, const char* what)
{
    const auto k = r.peek();
    if (k == JsonReader::Kind::Null) {
        r.readNull();
        return std::nullopt;
    }
    if (k != JsonReader::Kind::Boolean)
        wrongKind(key, what, "a boolean", k);
    return r.readBool();
}

std::optional<Instant> optionalDateTime(JsonReader& r, std::string_view key, const char* what)
{
    const auto k = r.peek();
    if (k == JsonReader::Kind::Null) {
        r.readNull();
        return std::nullopt;
    }
    if (k != JsonReader::Kind::String)
        wrongKind(key, what, "a date-time string", k);
    // s may point into the reader's buffer; it is used before any further read.
    const std::string_view s = r.readString();
    if (auto t = parse(s))
        return t;
    throw DecodeError(std::string(what) + ": member \"" + std::string(key) + "\" is not a valid date-time: \""
                      + std::string(s.substr(0, 64)) + "\"");
}

} // namespace jsontext

// JsonWriter

void JsonWriter::separate()
{
    // needComma_ is true right after a complete value and false after an opening bracket or a key,
    // so commas appear only between siblings.
    if (needComma_)
        out_ += ',';
}

void JsonWriter::beginObject()
{
    separate();
    out_ += '{';
    needComma_ = false;
}

void JsonWriter::endObject()
{
    out_ += '}';
    needComma_ = true;
}

void JsonWriter::beginArray()
{
    separate();
    out_ += '[';
    needComma_ = false;
}

void JsonWriter::endArray()
{
    out_ += ']';
    needComma_ = true;
}

void JsonWriter::key(std::string_view asciiKey)
{
    // The key is written without escaping, so asciiKey must not contain '"', '\\' or control
    // characters.
    separate();
    out_ += '"';
    out_ += asciiKey;
    out_ += "\":";
    needComma_ = false;
}

void JsonWriter::keyText(const QString& key)
{
    separate();
    // value() escapes the key but sets needComma_; clearing it before and after keeps a comma away
    // from both the key and the value after the colon.
    needComma_ = false;
    value(key);
    out_ += ':';
    needComma_ = false;
}

void JsonWriter::writeEscaped(const char* data, std::size_t size)
{
    static const char* hex = "0123456789abcdef";
    out_ += '"';
    std::size_t plain = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const auto c = static_cast<unsigned char>(data[i]);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        out_.append(data + plain, i - plain);
        plain = i + 1;
        switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\b': out_ += "\\b"; break;
        case '\f': out_ += "\\f"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        default:
            out_ += "\\u00";
            out_ += hex[c >> 4];
            out_ += hex[c & 0xF];
        }
    }
    out_.append(data + plain, size - plain);
    out_ += '"';
}

void JsonWriter::value(const QString& s)
{
    separate();
    needComma_ = true;
    // ASCII text (the common case) converts without a temporary.
    const char16_t* u = reinterpret_cast<const char16_t*>(s.utf16());
    const auto n = static_cast<std::size_t>(s.size());
    bool ascii = true;
    for (std::size_t i = 0; i < n; ++i) {
        if (u[i] >= 0x80) {
            ascii = false;
            break;
        }
    }
    if (ascii) {
        // One buffer per thread, reused across calls; each UTF-16 unit below 0x80 is the same byte
        // in UTF-8.
        thread_local std::string buf;
        buf.resize(n);
        for (std::size_t i = 0; i < n; ++i)
            buf[i] = static_cast<char>(u[i]);
        writeEscaped(buf.data(), n);
        return;
    }
    const QByteArray utf8 = s.toUtf8();
    writeEscaped(utf8.constData(), static_cast<std::size_t>(utf8.size()));
}

void JsonWriter::value(const std::optional<QString>& s)
{
    if (s)
        value(*s);
    else
        nullValue();
}

void JsonWriter::value(bool b)
{
    separate();
    out_ += b ? "true" : "false";
    needComma_ = true;
}

void JsonWriter::value(std::int64_t n)
{
    separate();
    // 24 bytes hold the longest int64, "-9223372036854775808", which is 20 characters.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
    needComma_ = true;
}

void JsonWriter::nullValue()
{
    separate();
    out_ += "null";
    needComma_ = true;
}

void JsonWriter::dateTime(const std::optional<Instant>& t)
{
    if (!t) {
        nullValue();
        return;
    }
    // Formats straight into the output, giving the same text as formatDateTimeUtf8.
    separate();
    char buf[32];
    out_ += '"';
    out_.append(buf, formatInto(*t, buf));
    out_ += '"';
    needComma_ = true;
}

void JsonWriter::raw(std::string_view json)
{
    // The text is appended unchecked, so it must be one complete JSON value, such as a slice
    // returned by JsonReader::skipValue.
    separate();
    out_ += json;
    needComma_ = true;
}

} // namespace kg
