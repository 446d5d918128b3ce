#pragma once

#include "server/records.h"

#include <string>
#include <string_view>

namespace kg::server {

// ISO 8601 in UTC with milliseconds and "Z"; three more digits when the
// instant has a non-zero microsecond part (2024-05-01T09:30:00.000123Z).
std::string formatInstant(Micros instant);

// The JSON forms the client reads. Records are written straight into a text
// buffer: the change feed of a large account holds tens of thousands of them.
void appendJsonString(std::string &out, std::string_view text);
void appendUser(std::string &out, const UserRow &user);
void appendList(std::string &out, const ListView &list);
void appendItem(std::string &out, const ItemRow &item);
void appendStore(std::string &out, const StoreRow &store);
void appendSection(std::string &out, const SectionRow &section);
void appendMember(std::string &out, const MemberRow &member);
void appendRemoval(std::string &out, const Removal &removal);

template <typename Row, typename Append>
void appendArray(std::string &out, const std::vector<Row> &rows, Append append)
{
    out += '[';
    bool first = true;
    for (const Row &row : rows) {
        if (!first)
            out += ',';
        first = false;
        append(out, row);
    }
    out += ']';
}

std::string changesJson(const Changes &changes);

} // namespace kg::server
