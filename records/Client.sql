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

-- One row per card write attempt. Only ever appended to; the rowid key keeps each append cheap,
-- and no index is kept since the program never reads this table (see bench/records_bench.cpp).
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
