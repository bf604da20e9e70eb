/*
 * Makes and checks the stored form of a password with PBKDF2 over HMAC-SHA-256 from OpenSSL. Hash
 * draws a salt, derives the key and writes count, salt and key into one text. Verify takes that
 * text apart again, checks each part, and repeats the derivation with the stored salt and count,
 * so hashes made with different counts stay valid side by side.
 */
#include "PasswordHash.h"

#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "NumberText.h"

namespace password {

// About 0.25 s per verification on the development machine (bench/password_bench.cpp).
const int kIterations = 1000000;

namespace {

constexpr std::string_view kMarker = "pbkdf2-sha256$";
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kKeyBytes = 32;
// A stored count beyond this is not one this system wrote; refuse it rather than spin for minutes.
constexpr long long kMaxIterations = 20000000;

// Two lower-case digits per byte, high half first: 0xA7 becomes "a7". FromHex reads them back in
// either letter case.
std::string ToHex(const unsigned char *bytes, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0F];
    }
    return out;
}

// On false, out may keep the bytes decoded before the bad digit, so callers look at it only after
// true.
bool FromHex(const std::string &hex, std::vector<unsigned char> &out) {
    if (hex.size() % 2 != 0)
        return false;
    out.clear();
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = number_text::HexDigit(hex[i]), low = number_text::HexDigit(hex[i + 1]);
        if (high < 0 || low < 0)
            return false;
        out.push_back(static_cast<unsigned char>(high << 4 | low));
    }
    return true;
}

bool Derive(const std::string &password, const unsigned char *salt, int iterations, unsigned char *key) {
    // The salt length is not passed in: salt must point to kSaltBytes bytes and key to room for
    // kKeyBytes.
    return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt,
                             static_cast<int>(kSaltBytes), iterations, EVP_sha256(),
                             static_cast<int>(kKeyBytes), key) == 1;
}

} // namespace

bool IsHashed(const std::string &stored) {
    return std::string_view(stored).substr(0, kMarker.size()) == kMarker;
}

// Verify accepts counts up to kMaxIterations, so a larger one here would give a text that never
// verifies.
std::string Hash(const std::string &password, int iterations) {
    if (iterations < 1)
        throw std::invalid_argument("iteration count must be positive");
    unsigned char salt[kSaltBytes];
    if (RAND_bytes(salt, static_cast<int>(kSaltBytes)) != 1)
        throw std::runtime_error("No random bytes for the password salt");
    unsigned char key[kKeyBytes];
    if (!Derive(password, salt, iterations, key))
        throw std::runtime_error("Unable to derive the password key");
    return std::string(kMarker) + std::to_string(iterations) + "$" + ToHex(salt, kSaltBytes) + "$" +
           ToHex(key, kKeyBytes);
}

bool Verify(const std::string &stored, const std::string &entry) {
    // Without the marker the stored text is the password itself.
    if (!IsHashed(stored))
        return stored == entry;

    const std::string rest = stored.substr(kMarker.size());
    const std::size_t first = rest.find('$');
    if (first == std::string::npos)
        return false;
    const std::size_t second = rest.find('$', first + 1);
    // Exactly two separators may follow the marker: count$salt$key.
    if (second == std::string::npos || rest.find('$', second + 1) != std::string::npos)
        return false;
    const std::string countText = rest.substr(0, first);
    // Nine digits at most keep the sum below one thousand million, so it cannot overflow while it
    // is read, before the range is checked.
    if (countText.empty() || countText.size() > 9)
        return false;
    long long count = 0;
    for (char c : countText) {
        if (c < '0' || c > '9')
            return false;
        count = count * 10 + (c - '0');
    }
    // Checked before the derivation, whose running time grows with the count; it also makes the
    // cast to int below lossless.
    if (count < 1 || count > kMaxIterations)
        return false;
    std::vector<unsigned char> salt, key;
    if (!FromHex(rest.substr(first + 1, second - first - 1), salt) || salt.size() != kSaltBytes)
        return false;
    // The comparison reads kKeyBytes from key, so a shorter one must not get past this line.
    if (!FromHex(rest.substr(second + 1), key) || key.size() != kKeyBytes)
        return false;

    unsigned char derived[kKeyBytes];
    if (!Derive(entry, salt.data(), static_cast<int>(count), derived))
        return false;
    return CRYPTO_memcmp(derived, key.data(), kKeyBytes) == 0;
}

} // namespace password
