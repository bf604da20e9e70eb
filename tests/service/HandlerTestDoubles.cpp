/*
 * Stands in for the device and the connection so that handler tests run without hardware. The
 * fixture installs a recording lock and a fixed clock, Run sends one request through a new
 * handler, and the test compares the returned bytes with the calls the lock recorded.
 */
#include "HandlerTestDoubles.h"

#include <stdexcept>

#include "DoorlockMessageHandlerUnit.h"
#include "GbkText.h"
#include "Globals.h"

std::string G(const std::string &utf8) {
    return gbk::FromUtf8(utf8);
}

bool FakeDoorlock::WriteCard(const std::string &RegisterId, const std::string &RoomBuildingCode,
                             const std::string &RoomFloorCode, const std::string &RoomNo,
                             const std::string &GuestName, TDateTime StartDate, TDateTime StartTime,
                             TDateTime EndDate, TDateTime EndTime, bool IsCopy, std::int64_t &cardNo) {
    // Recorded before the callback and the throw, so a failing write still counts, and cardNo is
    // kept as the caller passed it.
    Writes.push_back({RegisterId, RoomBuildingCode, RoomFloorCode, RoomNo, GuestName, StartDate, StartTime,
                      EndDate, EndTime, IsCopy, cardNo});
    if (DuringWrite)
        DuringWrite();
    if (ThrowOnWrite)
        throw std::runtime_error("'VQHT0001' is not a valid integer value");
    return Answer(WriteResult, cardNo);
}

bool FakeDoorlock::ReadCard(std::int64_t &cardNo) {
    ++Reads;
    return Answer(ReadResult, cardNo);
}

bool FakeDoorlock::EraseCard() {
    ++Erases;
    return EraseResult;
}

bool FakeDoorlock::Answer(bool result, std::int64_t &cardNo) const {
    // On failure the caller's cardNo normally stays untouched, which shows whether the caller
    // relies on it.
    if (result || SetCardNoOnFailure)
        cardNo = CardNo;
    return result;
}

void BrokenConnection::Write(const std::string &) {
    throw std::runtime_error("Broken pipe");
}

// TDoorlockRequest numbers children by position, so the order of these calls matters: RequestID is
// 0, RegisterId 1 and IsCopy 10.
std::string IssueFields::Xml() const {
    std::string xml = "<DoorRequest type=\"IssueCard\"><RequestID>77</RequestID>";
    auto add = [&xml](const char *name, const std::string &value) {
        xml += std::string("<") + name + ">" + value + "</" + name + ">";
    };
    add("RegisterId", RegisterId);
    add("RoomBuildingCode", Building);
    add("RoomFloorCode", Floor);
    add("RoomNo", Room);
    add("GuestName", Guest);
    add("CheckInDate", CheckInDate);
    add("CheckInTime", CheckInTime);
    add("CheckOutDate", CheckOutDate);
    add("CheckOutTime", CheckOutTime);
    add("IsCopy", IsCopy);
    // Unset leaves the element out, which differs from an empty one. Being last, at position 11,
    // it shifts nothing.
    if (Keep)
        add("KeepConnection", *Keep);
    return xml + "</DoorRequest>";
}

std::string TypedRequest(const std::string &type) {
    return "<DoorRequest type=\"" + type + "\"/>";
}

void HandlerFixture::SetUp() {
    GlobalsFixture::SetUp();
    SetClockForTesting([] { return FixedNow(); });
    device_ = std::make_shared<FakeDoorlock>();
    SetDoorlock(device_);
}

void HandlerFixture::TearDown() {
    // The clock is process-wide, so the fixed one must not outlive this test.
    SetClockForTesting({});
    GlobalsFixture::TearDown();
}

std::string HandlerFixture::Run(const std::string &utf8Request) {
    // A new connection each time keeps earlier answers out of the result.
    FakeConnection connection;
    TDoorlockMessageHandler handler(nullptr);
    handler.Execute(connection, utf8Request);
    return connection.Bytes;
}

std::vector<std::string> HandlerFixture::LogEntries() const { return LogTexts(); }
