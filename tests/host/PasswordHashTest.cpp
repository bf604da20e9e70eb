/*
 * Pins down the stored form of passwords and what counts as a match. Hash output is fed back into
 * Verify, and one fixed derivation checks the algorithm itself, since a round trip alone would
 * pass with a wrong one. A stored value is either hashed, marked by its prefix, or clear text
 * compared byte by byte. The malformed cases guard the border between the two.
 */
#include <regex>

#include <gtest/gtest.h>

#include "PasswordHash.h"

namespace {

TEST(PasswordHashTest, HashHasTheStoredForm) {
    const std::string stored = password::Hash("Secret", 1000);
    // A 16-byte salt gives 32 hex digits and a 32-byte key gives 64, in lower case.
    EXPECT_TRUE(std::regex_match(stored, std::regex(R"(pbkdf2-sha256\$1000\$[0-9a-f]{32}\$[0-9a-f]{64})")))
        << stored;
    EXPECT_TRUE(password::IsHashed(stored));
    EXPECT_NE(password::Hash("Secret", 1000), stored); // fresh salt each time
    EXPECT_THROW(password::Hash("Secret", 0), std::invalid_argument);
}

TEST(PasswordHashTest, VerifiesAKnownDerivation) {
    // PBKDF2-HMAC-SHA-256("password", salt 00..0f, 1000 rounds), computed independently.
    const std::string stored = "pbkdf2-sha256$1000$000102030405060708090a0b0c0d0e0f$"
                               "25eb86acc76e43018f18b9a8f90c2fed462d1c799e83d48ae3d7c69046a60b67";
    EXPECT_TRUE(password::Verify(stored, "password"));
    EXPECT_FALSE(password::Verify(stored, "Password"));
    EXPECT_FALSE(password::Verify(stored, "password "));
    std::string upper = stored;
    for (char &c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Only the hex digits may change case, so the 13 characters of the prefix go back to lower
    // case.
    upper.replace(0, 13, "pbkdf2-sha256");
    EXPECT_TRUE(password::Verify(upper, "password"));
}

TEST(PasswordHashTest, VerifiesHashesOfAnyCountAndGbkBytes) {
    // The literal is split because a hex escape takes in the hex digits that follow it: \xF888
    // would be one value too large for a char.
    const std::string gbkWord = "\xC3\xC5\xCB\xF8"
                                "88";
    for (int count : {1, 1000, 4321}) {
        const std::string stored = password::Hash(gbkWord, count);
        EXPECT_TRUE(password::Verify(stored, gbkWord)) << count;
        EXPECT_FALSE(password::Verify(stored, "88")) << count;
    }
}

TEST(PasswordHashTest, DefaultCountRoundTrips) {
    const std::string stored = password::Hash("Admin01");
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(stored.rfind("pbkdf2-sha256$" + std::to_string(password::kIterations) + "$", 0), 0u);
    EXPECT_TRUE(password::Verify(stored, "Admin01"));
}

TEST(PasswordHashTest, ClearFormComparesBytes) {
    EXPECT_TRUE(password::Verify("frontd", "frontd"));
    EXPECT_FALSE(password::Verify("frontd", "FRONTD"));
    EXPECT_FALSE(password::Verify(" frontd", "frontd"));
    EXPECT_TRUE(password::Verify("", ""));
    // Without the $ after it, the prefix is still an ordinary clear password.
    EXPECT_FALSE(password::IsHashed("pbkdf2-sha256"));
    EXPECT_FALSE(password::IsHashed("PBKDF2-SHA256$1$00$00"));
}

TEST(PasswordHashTest, MalformedHashedValuesNeverVerify) {
    const std::string salt = "000102030405060708090a0b0c0d0e0f";
    const std::string key = "25eb86acc76e43018f18b9a8f90c2fed462d1c799e83d48ae3d7c69046a60b67";
    const std::string cases[] = {
        "pbkdf2-sha256$",
        "pbkdf2-sha256$1000",
        "pbkdf2-sha256$1000$" + salt,
        "pbkdf2-sha256$1000$" + salt + "$",
        "pbkdf2-sha256$$" + salt + "$" + key,
        "pbkdf2-sha256$0$" + salt + "$" + key,
        "pbkdf2-sha256$-1000$" + salt + "$" + key,
        "pbkdf2-sha256$+1000$" + salt + "$" + key,
        "pbkdf2-sha256$1e3$" + salt + "$" + key,
        "pbkdf2-sha256$99999999999999999999$" + salt + "$" + key,
        "pbkdf2-sha256$2000000000$" + salt + "$" + key, // absurd: would run for minutes
        "pbkdf2-sha256$1000$" + salt.substr(2) + "$" + key,
        "pbkdf2-sha256$1000$" + salt + "00$" + key,
        "pbkdf2-sha256$1000$zz" + salt.substr(2) + "$" + key,
        "pbkdf2-sha256$1000$" + salt + "$" + key.substr(2),
        "pbkdf2-sha256$1000$" + salt + "$" + key + "0",
        "pbkdf2-sha256$1000$" + salt + "$" + key.substr(0, 63) + "g",
        "pbkdf2-sha256$1000$" + salt + "$" + key + "$",
    };
    for (const auto &stored : cases) {
        EXPECT_FALSE(password::Verify(stored, "password")) << stored;
        // Offering the stored text as the password would succeed if a malformed hash fell back to
        // the clear comparison.
        EXPECT_FALSE(password::Verify(stored, stored)) << stored;
        EXPECT_FALSE(password::Verify(stored, "")) << stored;
    }
}

} // namespace
