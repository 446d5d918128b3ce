/*
 * Builds on libsodium for the service's credentials. PasswordHasher produces and checks Argon2id
 * password strings at a chosen cost. Bearer tokens are 32 random bytes sent to the client as
 * unpadded URL-safe base64. tokenHash is the only way from a token text to the BLAKE2b digest the
 * service stores, and sameHash compares such digests in constant time.
 */
#include "server/credentials.h"

#include <sodium.h>

#include <stdexcept>
#include <vector>

namespace kg::server {

namespace {

constexpr std::size_t kTokenBytes = 32;

} // namespace

PasswordCost PasswordCost::interactive()
{
    return {crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE};
}

PasswordCost PasswordCost::minimal()
{
    return {crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN};
}

void initCrypto()
{
    if (sodium_init() < 0)
        throw std::runtime_error("libsodium could not be initialised");
}

// initCrypto must run before randombytes_buf and hashing. The decoy is made once per hasher at the
// same cost, so verifyNothing later costs as much as a real check.
PasswordHasher::PasswordHasher(PasswordCost cost) : m_cost(cost)
{
    initCrypto();
    // A hash of a random password at the same cost, to verify against when
    // an address has no password.
    unsigned char random[16];
    randombytes_buf(random, sizeof random);
    m_decoy = hash(std::string_view(reinterpret_cast<const char *>(random), sizeof random));
}

std::string PasswordHasher::hash(std::string_view password) const
{
    // crypto_pwhash_STRBYTES has room for the terminating NUL, and std::string(out) stops at it.
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(out, password.data(), password.size(), m_cost.opsLimit,
                          m_cost.memLimit)
        != 0) {
        throw std::runtime_error("password hashing ran out of memory");
    }
    return std::string(out);
}

bool PasswordHasher::verify(const std::string &hash, std::string_view password) const
{
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

bool PasswordHasher::needsRehash(const std::string &hash) const
{
    // libsodium also returns -1 for a text it cannot read as a hash, so a malformed stored hash
    // counts as needing a rehash.
    return crypto_pwhash_str_needs_rehash(hash.c_str(), m_cost.opsLimit, m_cost.memLimit) != 0;
}

void PasswordHasher::verifyNothing(std::string_view password) const
{
    (void)verify(m_decoy, password);
}

std::string newToken()
{
    unsigned char bytes[kTokenBytes];
    randombytes_buf(bytes, sizeof bytes);
    // Encoding 32 bytes without padding gives 43 characters, and ENCODED_LEN adds one for the NUL,
    // so length is 44 and std::string(text.data()) stops before that NUL.
    const std::size_t length =
        sodium_base64_ENCODED_LEN(kTokenBytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    std::vector<char> text(length);
    sodium_bin2base64(text.data(), length, bytes, sizeof bytes,
                      sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    sodium_memzero(bytes, sizeof bytes);
    return std::string(text.data());
}

std::string tokenHash(std::string_view token)
{
    unsigned char bytes[kTokenBytes];
    std::size_t decoded = 0;
    const char *end = nullptr;
    // Only text that decodes to exactly 32 bytes with nothing left over gets through. A shorter
    // decode fails the count, trailing characters leave end short, and a longer text makes
    // base642bin fail because the buffer is full. Callers read the empty result as "not a token".
    if (token.empty()
        || sodium_base642bin(bytes, sizeof bytes, token.data(), token.size(), nullptr, &decoded,
                             &end, sodium_base64_VARIANT_URLSAFE_NO_PADDING)
            != 0
        || decoded != kTokenBytes || end != token.data() + token.size()) {
        return {};
    }
    unsigned char digest[crypto_generichash_BYTES];
    crypto_generichash(digest, sizeof digest, bytes, sizeof bytes, nullptr, 0);
    sodium_memzero(bytes, sizeof bytes);
    return std::string(reinterpret_cast<const char *>(digest), sizeof digest);
}

bool sameHash(std::string_view a, std::string_view b)
{
    // sodium_memcmp's running time depends only on the length. The size test comes first and shows
    // only whether the lengths differ.
    return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace kg::server
