#pragma once

#include <cstdint>
#include <string>

// One row of T_Room: a room key (GBK) and the start time of its last new card
// ("yyyy-mm-dd hh:nn:ss", empty when there is none).
struct TRoomRecord {
    std::int64_t Id = 0;
    std::string RoomNo;
    std::string LastCheckInTime;

    // The room key as the database holds it: where the next page starts.
    std::string SortKey;
};
