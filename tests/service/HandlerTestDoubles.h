#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BaseDoorlockUnit.h"
#include "Connection.h"
#include "DateTimeUtil.h"
#include "TestSupport.h"

std::string G(const std::string &utf8);

// Records every call with its arguments and answers as scripted.
class FakeDoorlock : public TBaseDoorlock {
public:
    struct WriteCall {
        std::string RegisterId, RoomBuildingCode, RoomFloorCode, RoomNo, GuestName;
        TDateTime StartDate = 0, StartTime = 0, EndDate = 0, EndTime = 0;
        bool IsCopy = false;
        std::int64_t CardNoIn = 0;
    };

    bool WriteResult = true;
    bool ReadResult = true;
    bool EraseResult = true;
    std::int64_t CardNo = 0;           // handed out on success
    bool SetCardNoOnFailure = false;   // a device that touches CardNo even when it fails
    bool ThrowOnWrite = false;         // an error inside the device library
    std::function<void()> DuringWrite; // runs inside WriteCard, to look at the store mid-request

    std::vector<WriteCall> Writes;
    int Reads = 0;
    int Erases = 0;

    bool WriteCard(const std::string &RegisterId, const std::string &RoomBuildingCode,
                   const std::string &RoomFloorCode, const std::string &RoomNo, const std::string &GuestName,
                   TDateTime StartDate, TDateTime StartTime, TDateTime EndDate, TDateTime EndTime,
                   bool IsCopy, std::int64_t &cardNo) override;
    bool ReadCard(std::int64_t &cardNo) override;
    bool EraseCard() override;

    int Calls() const { return static_cast<int>(Writes.size()) + Reads + Erases; }

private:
    bool Answer(bool result, std::int64_t &cardNo) const;
};

class FakeConnection : public IConnection {
public:
    std::string Bytes;
    int WriteCount = 0;
    void Write(const std::string &bytes) override {
        Bytes += bytes;
        ++WriteCount;
    }
};

class BrokenConnection : public IConnection {
public:
    void Write(const std::string &) override;
};

// The fields of an IssueCard request, UTF-8.
struct IssueFields {
    std::string RegisterId = "R001";
    std::string Building = "01";
    std::string Floor = "02";
    std::string Room = "101";
    std::string Guest = "张三";
    std::string CheckInDate = "2024-05-06";
    std::string CheckInTime = "14:00:00";
    std::string CheckOutDate = "2024-05-08";
    std::string CheckOutTime = "12:00:00";
    std::string IsCopy = "0";
    std::optional<std::string> Keep;

    std::string Xml() const;
};

std::string TypedRequest(const std::string &type);

// The process-wide objects with a fake device and a fixed clock (2024-05-06 10:00:00).
class HandlerFixture : public GlobalsFixture {
protected:
    void SetUp() override;
    void TearDown() override;

    // Execute on a fresh handler; the bytes written to the connection.
    std::string Run(const std::string &utf8Request);
    // Log lines without their time stamps; a line that carries no time stamp continues the one before.
    std::vector<std::string> LogEntries() const;

    static TDateTime FixedNow() { return EncodeDateTime(2024, 5, 6, 10, 0, 0); }

    std::shared_ptr<FakeDoorlock> device_;
};
