#pragma once

#include <cstdint>
#include <string>

// The lock maker's encoder library, libk9rf.so, bound once when the program starts.
namespace k9rf {

using WriteGuestCardFn = std::int16_t (*)(std::int32_t hotelId, std::uint8_t cardSeq, std::int32_t reserved,
                                          std::int32_t deadlockOpen, const char *validUntil, const char *roomNo,
                                          char *result);
using GetGuestCardinfoFn = std::int32_t (*)(std::int32_t hotelId, char *buffer, char *cardInfo);
using CardEraseFn = std::int16_t (*)(std::int32_t hotelId, char *buffer);
using BuzzerFn = std::int16_t (*)(std::int32_t value);

extern WriteGuestCardFn WriteGuestCard;
extern GetGuestCardinfoFn GetGuestCardinfo;
extern CardEraseFn CardErase;
extern BuzzerFn Buzzer;

// Loads the library and binds the four functions. Throws std::runtime_error naming the file and,
// where the library loaded, the missing function.
void Bind(const std::string &libraryPath);

// The full path of the file that Bind loaded, links resolved; empty before.
std::string LoadedLibrary();

} // namespace k9rf
