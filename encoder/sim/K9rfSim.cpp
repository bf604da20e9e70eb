// The simulated K9RF encoder: the lock maker's four functions over one card slot kept in a state
// file, so the program runs and is tested without hardware.

#include <array>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include <dlfcn.h>

#include "SimState.h"

#define K9RF_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using k9rfsim::State;

constexpr int kNotConnected = -1;
constexpr int kNoCard = -2;
constexpr int kOtherHotel = -3;
constexpr int kBlankCard = -4;
constexpr int kNotGuestCard = -5;

std::string FindLibraryDir() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void *>(&FindLibraryDir), &info) == 0 || info.dli_fname == nullptr)
        return ".";
    const std::string file = info.dli_fname;
    const auto slash = file.rfind('/');
    return slash == std::string::npos ? "." : file.substr(0, slash);
}

// The library does not move while it is loaded. Kept in a plain array, which has nothing to destroy:
// a call may come while the process exits, and nothing is left behind when the library is unloaded.
std::string_view LibraryDir() {
    static const auto dir = [] {
        std::array<char, PATH_MAX> path{};
        const std::string found = FindLibraryDir();
        found.copy(path.data(), path.size() - 1);
        return path;
    }();
    return dir.data();
}

// Runs one call under the state file's lock. An unreachable state file is an encoder that is not
// there; nothing may escape into a caller that knows only C.
int Call(const std::function<int(State &)> &act) {
    try {
        int code = kNotConnected;
        k9rfsim::WithState(k9rfsim::StatePath(LibraryDir()), true, [&](State &state) { code = act(state); });
        return code;
    } catch (...) {
        return kNotConnected;
    }
}

// The answer to a card that cannot be used for guest-card work by this hotel, or 0.
int CardRefusal(const State &state, std::int32_t hotelId, bool blankIsRefused) {
    std::string card = state.Get("Card");
    for (char &c : card)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    if (card == "blank")
        return blankIsRefused ? kBlankCard : 0;
    if (card == "other")
        return kNotGuestCard;
    if (card != "guest")
        return kNoCard;
    if (state.Int("CardHotelId") != hotelId)
        return kOtherHotel;
    return 0;
}

std::string Text(const char *p) {
    return p == nullptr ? std::string() : std::string(p);
}

// A slow or hanging encoder, staged for tests: WriteDelayMs, outside the state's lock.
void WaitAsTold() {
    std::int64_t delay = 0;
    try {
        k9rfsim::WithState(k9rfsim::StatePath(LibraryDir()), false,
                           [&](State &state) { delay = state.Int("WriteDelayMs"); });
    } catch (...) {
        return;
    }
    if (delay > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
}

} // namespace

K9RF_EXPORT std::int16_t WriteGuestCard(std::int32_t hotelId, std::uint8_t cardSeq, std::int32_t reserved,
                                        std::int32_t deadlockOpen, const char *validUntil, const char *roomNo,
                                        char *result) {
    const std::string valid = Text(validUntil);
    const std::string room = Text(roomNo);
    WaitAsTold();
    return static_cast<std::int16_t>(Call([&](State &state) {
        const std::string record = std::to_string(hotelId) + "," + std::to_string(cardSeq) + "," +
                                   std::to_string(reserved) + "," + std::to_string(deadlockOpen) + "," +
                                   valid + "," + room;
        state.Set("LastWrite", record);
        if (state.Int("KeepHistory") != 0) {
            const std::string &history = state.Get("WriteHistory");
            state.Set("WriteHistory", history.empty() ? record : history + ";" + record);
        }
        if (state.Int("Connected", 1) == 0)
            return kNotConnected;
        if (const auto fail = state.Int("FailWrite"); fail != 0)
            return static_cast<int>(fail);
        if (const int refusal = CardRefusal(state, hotelId, false); refusal != 0)
            return refusal;

        // A hand-edited number that is not hexadecimal is given out as it stands (and not advanced):
        // that is how a faulty encoder reply is staged.
        const std::string cardNo = k9rfsim::FixedWidth(state.Get("NextCardNo"), 8);
        const std::string issued = k9rfsim::NowStamp();
        const std::string until = "20" + valid;
        state.Set("Card", "guest");
        state.SetInt("CardHotelId", hotelId);
        state.Set("LockNo", k9rfsim::FixedWidth(room, 9));
        state.Set("IssueTime", issued);
        state.Set("ValidUntil", until);
        state.Set("Deadlock", deadlockOpen != 0 ? "1" : "0");
        state.Set("CardNo", cardNo);
        if (std::uint32_t number = 0; k9rfsim::ParseHex32(cardNo, number))
            state.Set("NextCardNo", k9rfsim::Hex8(number + 1));

        if (result != nullptr) {
            // 12 + 12 + 8: issue time, valid-until, the card number at characters 25 to 32.
            const std::string reply =
                k9rfsim::FixedWidth(issued, 12) + k9rfsim::FixedWidth(until, 12) + cardNo;
            std::memset(result, 0, 129);
            std::memcpy(result, reply.data(), reply.size());
        }
        return 0;
    }));
}

K9RF_EXPORT std::int32_t GetGuestCardinfo(std::int32_t hotelId, char *buffer, char *cardInfo) {
    return Call([&](State &state) {
        if (state.Int("Connected", 1) == 0)
            return kNotConnected;
        if (const auto fail = state.Int("FailRead"); fail != 0)
            return static_cast<int>(fail);
        if (const int refusal = CardRefusal(state, hotelId, true); refusal != 0)
            return refusal;
        const std::string info =
            k9rfsim::FixedWidth(state.Get("LockNo"), 9) + k9rfsim::FixedWidth(state.Get("IssueTime"), 12) +
            k9rfsim::FixedWidth(state.Get("ValidUntil"), 12) + (state.Int("Deadlock") != 0 ? "1" : "0") +
            k9rfsim::FixedWidth(state.Get("CardNo"), 8);
        if (buffer != nullptr)
            std::memset(buffer, 0, 128);
        if (cardInfo != nullptr) {
            std::memset(cardInfo, 0, 128);
            std::memcpy(cardInfo, info.data(), info.size());
        }
        return 0;
    });
}

K9RF_EXPORT std::int16_t CardErase(std::int32_t hotelId, char *buffer) {
    return static_cast<std::int16_t>(Call([&](State &state) {
        if (state.Int("Connected", 1) == 0)
            return kNotConnected;
        if (const auto fail = state.Int("FailErase"); fail != 0)
            return static_cast<int>(fail);
        if (const int refusal = CardRefusal(state, hotelId, true); refusal != 0)
            return refusal;
        state.Set("Card", "blank");
        if (buffer != nullptr)
            std::memset(buffer, 0, 132);
        return 0;
    }));
}

K9RF_EXPORT std::int16_t Buzzer(std::int32_t /*value*/) {
    return static_cast<std::int16_t>(Call([](State &state) {
        if (state.Int("Connected", 1) == 0)
            return kNotConnected;
        state.SetInt("Beeps", state.Int("Beeps") + 1);
        return 0;
    }));
}
