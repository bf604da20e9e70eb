#pragma once

#include <string>

// Stored form of the administrator password: "pbkdf2-sha256$<count>$<32 hex salt>$<64 hex key>".
namespace password {

// Iteration count for new hashes, chosen from a measurement (see the README).
extern const int kIterations;

bool IsHashed(const std::string &stored);
// Fresh 16-byte salt from the cryptographic random source.
std::string Hash(const std::string &password, int iterations = kIterations);
// Hashed form: derive and compare in constant time. Clear form: byte-for-byte equality.
bool Verify(const std::string &stored, const std::string &entry);

} // namespace password
