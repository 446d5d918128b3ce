#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kg::server {

// Argon2id cost. The default is libsodium's interactive setting; tests pass
// the cheapest one so that hundreds of sign-ups stay fast.
struct PasswordCost {
    unsigned long long opsLimit;
    std::size_t memLimit;

    static PasswordCost interactive();
    static PasswordCost minimal();
};

class PasswordHasher {
public:
    explicit PasswordHasher(PasswordCost cost = PasswordCost::interactive());

    // The self-describing Argon2id string (algorithm, cost, salt and hash).
    std::string hash(std::string_view password) const;
    bool verify(const std::string &hash, std::string_view password) const;
    // Whether a stored hash was made with another cost than the current one.
    bool needsRehash(const std::string &hash) const;
    // Spends the time of one verification; used for unknown addresses so that
    // the answer time does not tell which addresses have accounts.
    void verifyNothing(std::string_view password) const;

    PasswordCost cost() const { return m_cost; }

private:
    PasswordCost m_cost;
    std::string m_decoy;
};

// Bearer tokens: 32 random bytes given to the client once as base64url text;
// the service keeps only their BLAKE2b-256 hash.
std::string newToken();
// The hash under which a token is stored, or an empty text when the text
// cannot be a token of ours.
std::string tokenHash(std::string_view token);
// Comparison that takes the same time wherever the texts differ.
bool sameHash(std::string_view a, std::string_view b);

// Throws if libsodium cannot be initialised.
void initCrypto();

} // namespace kg::server
