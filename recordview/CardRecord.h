#pragma once

#include <cstdint>
#include <string>

// One card-writing attempt as the records window shows it. Texts are GBK; times are
// "yyyy-mm-dd hh:nn:ss", empty when the row holds none, or the stored text itself when it is no
// date-time.
struct TCardRecord {
    std::int64_t Id = 0;
    std::string OpratingTime;
    std::string RoomNo;
    std::string CardNo; // "0": the write failed
    std::string GuestName;
    std::string CheckInTime;
    std::string CheckOutTime;
    bool IsCopy = false;
    std::string LastCheckInTime;
    std::string RegisterId;

    // The operating time as the database holds it: where the next page starts.
    std::string SortKey;

    bool Failed() const { return CardNo == "0"; }
    // What the test window writes: no registration identifier and the guest name "Test". A PMS card
    // whose request left the identifier empty is not one.
    bool FromTestWindow() const { return RegisterId.empty() && GuestName == "Test"; }
};
