/*
 * Writes the service's records as JSON by appending to one output string, with no document built
 * in between. Ids go out as quoted decimal strings, versions as plain numbers and instants as ISO
 * 8601 UTC text. Absent optional values become null, except a removal's listId, which is left out.
 * changesJson() builds the change-feed body by passing each record writer to appendArray().
 */
#include "server/wire_format.h"

#include <charconv>
#include <cstdio>

namespace kg::server {

namespace {

void appendInt(std::string &out, std::int64_t value)
{
    // 24 bytes hold any int64 in decimal, the longest being 20 characters with its minus sign, so
    // to_chars always has room.
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

// Ids travel as decimal text.
void appendId(std::string &out, std::int64_t id)
{
    out += '"';
    appendInt(out, id);
    out += '"';
}

void appendOptionalId(std::string &out, const std::optional<std::int64_t> &id)
{
    if (id)
        appendId(out, *id);
    else
        out += "null";
}

void appendOptionalString(std::string &out, const std::optional<std::string> &text)
{
    if (text)
        appendJsonString(out, *text);
    else
        out += "null";
}

void appendOptionalInstant(std::string &out, const std::optional<Micros> &instant)
{
    if (instant)
        appendJsonString(out, formatInstant(*instant));
    else
        out += "null";
}

} // namespace

std::string formatInstant(Micros instant)
{
    constexpr std::int64_t perDay = 86'400'000'000LL;
    // Division truncates toward zero, so a negative instant leaves a negative remainder, and the
    // correction moves it into the day before. For example, -1 gives days -1 and rest
    // 86,399,999,999, which is written as 1969-12-31T23:59:59.999999Z.
    std::int64_t days = instant / perDay;
    std::int64_t rest = instant % perDay;
    if (rest < 0) {
        rest += perDay;
        days -= 1;
    }
    // Civil date from days since 1970-01-01 (proleptic Gregorian calendar).
    const std::int64_t z = days + 719468;
    // Subtracting before the division makes it round down for negative z, so dates before the
    // start of an era land in the era before.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    // Months are counted from March, with mp 0 as March, so January and February come out as
    // months 1 and 2 of the following year; hence the year gets one more for them.
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

    const std::int64_t micros = rest % 1'000'000;
    const std::int64_t seconds = rest / 1'000'000;
    char buffer[40];
    char *p = buffer;
    // Writes `count` zero-padded digits from right to left, then moves p past them.
    auto digits = [&p](std::int64_t value, int count) {
        for (int i = count - 1; i >= 0; --i) {
            p[i] = static_cast<char>('0' + value % 10);
            value /= 10;
        }
        p += count;
    };
    // A year outside 0 to 9999 is written with as many digits as it needs, and a minus sign when
    // negative, instead of four.
    if (year < 0 || year > 9999) {
        // Outside what four digits hold; not an instant this service makes.
        const int length = std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(year));
        p = buffer + length;
    } else {
        digits(year, 4);
    }
    *p++ = '-';
    digits(month, 2);
    *p++ = '-';
    digits(day, 2);
    *p++ = 'T';
    digits(seconds / 3600, 2);
    *p++ = ':';
    digits(seconds / 60 % 60, 2);
    *p++ = ':';
    digits(seconds % 60, 2);
    *p++ = '.';
    // Milliseconds are always written. The microsecond digits follow only when they are not zero,
    // so 123 µs gives ".000123" and 5,000 µs gives ".005".
    digits(micros / 1000, 3);
    if (micros % 1000 != 0)
        digits(micros % 1000, 3);
    *p++ = 'Z';
    return std::string(buffer, p);
}

void appendJsonString(std::string &out, std::string_view text)
{
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (byte < 0x20) {
                out += "\\u00";
                out += hex[byte >> 4];
                out += hex[byte & 0x0F];
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

void appendUser(std::string &out, const UserRow &user)
{
    out += "{\"id\":";
    appendId(out, user.id);
    out += ",\"email\":";
    appendJsonString(out, user.email);
    out += ",\"displayName\":";
    appendOptionalString(out, user.displayName);
    out += '}';
}

void appendList(std::string &out, const ListView &view)
{
    out += "{\"id\":";
    appendId(out, view.list.id);
    out += ",\"name\":";
    appendJsonString(out, view.list.name);
    out += ",\"role\":";
    appendJsonString(out, view.role);
    out += ",\"version\":";
    appendInt(out, view.list.version);
    out += '}';
}

void appendItem(std::string &out, const ItemRow &item)
{
    out += "{\"id\":";
    appendId(out, item.id);
    out += ",\"listId\":";
    appendId(out, item.listId);
    out += ",\"name\":";
    appendJsonString(out, item.name);
    out += ",\"notes\":";
    appendOptionalString(out, item.notes);
    // Keys are written in a fixed order. checkedAt is null while unset, and updatedAt is always
    // present.
    out += item.checked ? ",\"checked\":true" : ",\"checked\":false";
    out += ",\"version\":";
    appendInt(out, item.version);
    out += ",\"checkedAt\":";
    appendOptionalInstant(out, item.checkedAt);
    out += ",\"updatedAt\":";
    appendJsonString(out, formatInstant(item.updatedAt));
    out += ",\"storeId\":";
    appendOptionalId(out, item.storeId);
    out += ",\"sectionId\":";
    appendOptionalId(out, item.sectionId);
    out += '}';
}

void appendStore(std::string &out, const StoreRow &store)
{
    out += "{\"id\":";
    appendId(out, store.id);
    out += ",\"name\":";
    appendJsonString(out, store.name);
    out += ",\"version\":";
    appendInt(out, store.version);
    out += ",\"listId\":";
    appendId(out, store.listId);
    out += '}';
}

void appendSection(std::string &out, const SectionRow &section)
{
    out += "{\"id\":";
    appendId(out, section.id);
    out += ",\"storeId\":";
    appendId(out, section.storeId);
    out += ",\"name\":";
    appendJsonString(out, section.name);
    out += ",\"version\":";
    appendInt(out, section.version);
    out += ",\"listId\":";
    appendId(out, section.listId);
    out += '}';
}

void appendMember(std::string &out, const MemberRow &member)
{
    out += "{\"userId\":";
    appendId(out, member.userId);
    out += ",\"email\":";
    appendJsonString(out, member.email);
    out += ",\"role\":";
    appendJsonString(out, member.role);
    out += ",\"displayName\":";
    appendOptionalString(out, member.displayName);
    out += '}';
}

void appendRemoval(std::string &out, const Removal &removal)
{
    out += "{\"kind\":";
    appendJsonString(out, removal.kind);
    out += ",\"id\":";
    appendId(out, removal.id);
    // Unlike the other optional fields, an absent listId leaves the key out instead of writing
    // null.
    if (removal.listId) {
        out += ",\"listId\":";
        appendId(out, *removal.listId);
    }
    out += '}';
}

std::string changesJson(const Changes &changes)
{
    std::string out;
    // The reservation only estimates the size from the record counts to cut down on reallocations;
    // the output does not depend on it.
    out.reserve(256 + changes.items.size() * 220 + changes.stores.size() * 80
                + changes.sections.size() * 100);
    out += "{\"version\":";
    appendInt(out, changes.version);
    // The remaining keys are always present, each as an array that may be empty, written in the
    // order lists, items, stores, sections, removed.
    out += changes.full ? ",\"full\":true" : ",\"full\":false";
    out += ",\"lists\":";
    appendArray(out, changes.lists, appendList);
    out += ",\"items\":";
    appendArray(out, changes.items, appendItem);
    out += ",\"stores\":";
    appendArray(out, changes.stores, appendStore);
    out += ",\"sections\":";
    appendArray(out, changes.sections, appendSection);
    out += ",\"removed\":";
    appendArray(out, changes.removed, appendRemoval);
    out += '}';
    return out;
}

} // namespace kg::server
