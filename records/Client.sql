-- Client.mdb: the card record store. The program never creates this file; make an empty one with
-- scripts/make-client-db.sh. Date-times are texts "yyyy-mm-dd hh:nn:ss.zzz" (local time).

-- One row per room key. RoomNo is deliberately not unique: a file that came to hold two rows for
-- one room keeps working, and an update reaches both.
CREATE TABLE T_Room (
    Id INTEGER PRIMARY KEY,
    RoomNo TEXT,
    LastCheckInTime TEXT
);
CREATE INDEX IX_Room_RoomNo ON T_Room (RoomNo);

-- One row per card write attempt. The program appends to it and the card records window reads it,
-- newest first, over a range of operating times or for one room; its two indexes keep the window's
-- pages quick at a million rows and cost each append little (see bench/record_view_bench.cpp).
CREATE TABLE T_IssueCardRecord (
    Id INTEGER PRIMARY KEY,
    RegisterId TEXT,
    CardNo TEXT,
    RoomNo TEXT,
    CardType INTEGER,
    LastCheckInTime TEXT,
    CheckInTime TEXT,
    CheckOutTime TEXT,
    IsCopy INTEGER,
    GuestName TEXT,
    OpratingTime TEXT
);
CREATE INDEX IX_IssueCardRecord_OpratingTime ON T_IssueCardRecord (OpratingTime);
CREATE INDEX IX_IssueCardRecord_RoomNo ON T_IssueCardRecord (RoomNo, OpratingTime);
