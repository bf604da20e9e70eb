-- The card record store in PostgreSQL, for several desks sharing one store. The program never
-- creates these tables; make them with scripts/make-client-db.sh --postgresql CONNINFO.
-- Date-times are local time to the millisecond, as the desks' clocks give them; texts are UTF-8
-- (the database's encoding must be UTF8).

-- One row per room key. Unique, so that desks adding the same new room at once cannot make two
-- rows: the slower insert fails as any failed insert does.
CREATE TABLE T_Room (
    Id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    RoomNo text NOT NULL UNIQUE,
    LastCheckInTime timestamp(3)
);

-- One row per card write attempt, from every desk. The program appends to it and the card records
-- window reads it, newest first, over a range of operating times or for one room (the indexes).
CREATE TABLE T_IssueCardRecord (
    Id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    RegisterId text,
    CardNo text,
    RoomNo text,
    CardType integer,
    LastCheckInTime timestamp(3),
    CheckInTime timestamp(3),
    CheckOutTime timestamp(3),
    IsCopy boolean,
    GuestName text,
    OpratingTime timestamp(3)
);
CREATE INDEX IX_IssueCardRecord_OpratingTime ON T_IssueCardRecord (OpratingTime, Id);
CREATE INDEX IX_IssueCardRecord_RoomNo ON T_IssueCardRecord (RoomNo, OpratingTime, Id);
