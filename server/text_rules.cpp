/*
 * Trims, counts and checks the user texts the service stores, working on UTF-8 byte strings.
 * trimmed() walks whole characters from both ends with decodeAt() and isSpace(). The checked
 * functions trim first, then apply the header's limits in characters, and throw ApiError 400 on
 * bad input.
 */
#include "server/text_rules.h"

#include "server/api_error.h"

#include <cstdint>

namespace kg::server {

namespace {

bool isSpace(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F
        || c == 0x205F || c == 0x3000;
}

bool isContinuation(unsigned char byte)
{
    // Continuation bytes have the form 10xxxxxx. Every other byte starts a character, which is
    // what characterCount() counts.
    return (byte & 0xC0) == 0x80;
}

// Decodes the character that starts at `pos`; `length` receives its size.
// Texts come from the JSON parser, which accepts only valid UTF-8.
char32_t decodeAt(std::string_view text, std::size_t pos, std::size_t &length)
{
    const auto lead = static_cast<unsigned char>(text[pos]);
    std::size_t size = 1;
    char32_t c = lead;
    // The lead byte gives the size: 11110xxx for four bytes, 1110xxxx for three and 110xxxxx for
    // two. Its payload bits start the code point, and continuation bytes are taken without
    // checking.
    if (lead >= 0xF0) {
        size = 4;
        c = lead & 0x07;
    } else if (lead >= 0xE0) {
        size = 3;
        c = lead & 0x0F;
    } else if (lead >= 0xC0) {
        size = 2;
        c = lead & 0x1F;
    }
    // A sequence cut off by the end of the text is read as its lead byte alone, so callers always
    // move on by at least one byte.
    if (pos + size > text.size()) {
        length = 1;
        return lead;
    }
    for (std::size_t i = 1; i < size; ++i)
        c = (c << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
    length = size;
    return c;
}

} // namespace

std::string trimmed(std::string_view text)
{
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t length = 0;
        if (!isSpace(decodeAt(text, begin, length)))
            break;
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Steps back over continuation bytes to the lead byte of the last character, but never
        // before `begin`, so the front trim is not undone.
        std::size_t start = end - 1;
        while (start > begin && isContinuation(static_cast<unsigned char>(text[start])))
            --start;
        std::size_t length = 0;
        if (!isSpace(decodeAt(text, start, length)))
            break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

std::size_t characterCount(std::string_view text)
{
    std::size_t count = 0;
    // For example, "é1" is three bytes, and two of them are not continuations, giving 2.
    for (char c : text) {
        if (!isContinuation(static_cast<unsigned char>(c)))
            ++count;
    }
    return count;
}

std::string emailKey(std::string_view email)
{
    // Only ASCII A to Z are folded; every other byte, including non-ASCII letters, stays as it is.
    std::string key(email);
    for (char &c : key) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return key;
}

std::string checkedName(std::string_view raw, std::size_t maxLength)
{
    std::string name = trimmed(raw);
    if (name.empty())
        throw ApiError(400, "invalid_name", "Enter a name.");
    if (characterCount(name) > maxLength) {
        throw ApiError(400, "invalid_name",
                       "A name can be at most " + std::to_string(maxLength) + " characters long.");
    }
    return name;
}

std::optional<std::string> checkedNotes(std::string_view raw)
{
    std::string notes = trimmed(raw);
    if (notes.empty())
        return std::nullopt;
    if (characterCount(notes) > kMaxNotesLength) {
        throw ApiError(400, "invalid_notes",
                       "Notes can be at most " + std::to_string(kMaxNotesLength)
                           + " characters long.");
    }
    return notes;
}

std::string checkedEmail(std::string_view raw)
{
    std::string email = trimmed(raw);
    const auto at = email.find('@');
    // Needs a first '@' with at least one byte before it and one after it, and a length of at most
    // the maximum in characters.
    bool valid = at != std::string::npos && at > 0 && at + 1 < email.size()
        && characterCount(email) <= kMaxEmailLength;
    for (char c : email) {
        const auto byte = static_cast<unsigned char>(c);
        // A space, a control byte or DEL anywhere makes the address invalid; bytes above 0x7F are
        // allowed.
        if (byte <= 0x20 || byte == 0x7F)
            valid = false;
    }
    if (!valid)
        throw ApiError(400, "invalid_email", "Enter a valid e-mail address.");
    return email;
}

void checkPassword(std::string_view password)
{
    // The password is not trimmed, and its length is counted in characters, not bytes.
    const std::size_t length = characterCount(password);
    if (length < kMinPasswordLength || length > kMaxPasswordLength) {
        throw ApiError(400, "invalid_password",
                       "The password must be 8 to 1,024 characters long.");
    }
}

} // namespace kg::server
