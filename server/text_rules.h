#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kg::server {

// Limits of the texts the service accepts, in characters (code points).
inline constexpr std::size_t kMaxListNameLength = 100;
inline constexpr std::size_t kMaxStoreNameLength = 100;
inline constexpr std::size_t kMaxSectionNameLength = 100;
inline constexpr std::size_t kMaxItemNameLength = 200;
inline constexpr std::size_t kMaxNotesLength = 500;
inline constexpr std::size_t kMaxEmailLength = 254;
inline constexpr std::size_t kMinPasswordLength = 8;
inline constexpr std::size_t kMaxPasswordLength = 1024;
inline constexpr std::size_t kMaxClientIdLength = 100;

// Removes white space (ASCII and the Unicode space characters) at both ends.
std::string trimmed(std::string_view text);

// Number of characters of valid UTF-8 text.
std::size_t characterCount(std::string_view text);

// The key under which e-mail addresses are compared: without case.
std::string emailKey(std::string_view email);

// The trimmed name, or ApiError 400 "invalid_name".
std::string checkedName(std::string_view raw, std::size_t maxLength);

// Trimmed notes; an empty text means "no notes". ApiError 400 "invalid_notes"
// when they are too long.
std::optional<std::string> checkedNotes(std::string_view raw);

// The trimmed address, or ApiError 400 "invalid_email".
std::string checkedEmail(std::string_view raw);

// ApiError 400 "invalid_password" unless 8 to 1,024 characters.
void checkPassword(std::string_view password);

} // namespace kg::server
