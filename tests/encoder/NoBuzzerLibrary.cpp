// An encoder library that lacks Buzzer, for the binding's refusal.

#include <cstdint>

extern "C" {

std::int16_t WriteGuestCard(std::int32_t, std::uint8_t, std::int32_t, std::int32_t, const char *,
                            const char *, char *) {
    return -1;
}

std::int32_t GetGuestCardinfo(std::int32_t, char *, char *) {
    return -1;
}

std::int16_t CardErase(std::int32_t, char *) {
    return -1;
}

} // extern "C"
