#include "DoorlockMessageHandlerUnit.h"

#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "BaseDoorlockUnit.h"
#include "DateTimeUtil.h"
#include "DoorlockRecordManagerUnit.h"
#include "GbkText.h"
#include "Globals.h"
#include "RequestTally.h"
#include "SysOptionUnit.h"
#include "WrittenCards.h"

using gbk::operator""_gbk; // the system's texts are GBK; the literals here are UTF-8 source

namespace {

struct TIssueSettings {
    std::int32_t DelayMinutes = 0;
    std::int32_t DelayMinutes2 = 0;
    bool UseNativeDoorlockDb = false;
    bool SaveDoorlockRecord = false;
};

// The options dialog may change these on the main thread while a request runs.
TIssueSettings ReadIssueSettings() {
    TIssueSettings settings;
    if (SysOption == nullptr)
        return settings;
    std::lock_guard lock(SysOption->Lock);
    settings.DelayMinutes = SysOption->DelayMinutes;
    settings.DelayMinutes2 = SysOption->DelayMinutes2;
    settings.UseNativeDoorlockDb = SysOption->UseNativeDoorlockDb;
    settings.SaveDoorlockRecord = SysOption->SaveDoorlockRecord;
    return settings;
}

// The highest IssueCard operand position that is read.
constexpr std::size_t kLastIssueOperand = 11;

// Where any control character does harm: the building, floor and room codes make the room key, which
// goes to the encoder, the log, the store and the records window as written; the dates, times and
// copy flag are read into values that one can change without making them unreadable ("1<LF>" reads
// as false).
bool ControlCharacterDoesHarm(std::size_t position) {
    return (position >= 2 && position <= 4) || (position >= 6 && position <= 10);
}

// Of a time (position 7 or 9), only what the date-time reader takes counts: what follows a complete
// time is not examined, a line break a PMS puts after it included.
std::size_t ExaminedLength(const TDoorlockRequest &root, std::size_t position, const std::string &value) {
    if (position != 7 && position != 9)
        return value.size();
    const std::string date = root.Operand(position - 1);
    const std::size_t read = DateTimeTextReadLength(date + " " + value);
    return read > date.size() + 1 ? read - date.size() - 1 : 0;
}

// A character reference can put any byte below the space into an operand. A NUL in any of them
// cuts a text short for the encoder, for readers of the record or for the store itself (PostgreSQL
// refuses it); other control characters are refused only where they do harm. Free texts (the guest
// name with a TAB or a line break, as some PMSs send it) are taken as written. A refused request
// fails like an unreadable one, before anything is done with it.
void RefuseControlCharacters(const TDoorlockRequest &root) {
    for (std::size_t position = 1; position <= kLastIssueOperand && root.HasOperand(position); ++position) {
        const std::string value = root.Operand(position);
        const std::size_t examined =
            ControlCharacterDoesHarm(position) ? ExaminedLength(root, position, value) : 0;
        for (std::size_t i = 0; i < value.size(); ++i) {
            const auto code = static_cast<unsigned char>(value[i]);
            if (code >= 0x20 || (code != 0 && i >= examined))
                continue;
            const std::string reason = "请求无效: 第"_gbk + std::to_string(position) +
                                       "项含有控制字符(代码"_gbk + std::to_string(code) + ")";
            WriteLog(reason);
            throw std::runtime_error("Operand " + std::to_string(position) + " holds control character " +
                                     std::to_string(code));
        }
    }
}

} // namespace

TDoorlockMessageHandler::TDoorlockMessageHandler(IInfoMemo *memo) : Memo(memo) {}

// A request that fails gets no answer; its reason is the last line of its trail in the log.
void TDoorlockMessageHandler::Execute(IConnection &connection, const std::string &text) try {
    TRequestTally tally;
    const std::string gbkText = gbk::FromUtf8(text);
    // The request and the start of its work go in with one write: only its reading lies between.
    TLogLines received;
    received.Add("收到消息: "_gbk + "\r\n" + gbkText);

    TResponse response;
    const TDoorlockRequest request(gbkText);
    const std::string type = request.Type();
    tally.Kind(type);
    received.Add("执行操作->"_gbk);
    received.Write();
    if (type == "IssueCard")
        connection.SetActivity(type + " 房间("_gbk + (request.HasOperand(4) ? request.Operand(4) : "") + ")");
    else
        connection.SetActivity(type);

    std::int64_t cardNo = 0;
    if (type == "IssueCard") {
        const bool ok = DoIssueCard(request, cardNo);
        response.ResultCode = ok ? "200" : "500";
        response.ResultMessage = ok ? "发卡成功"_gbk : "发卡失败"_gbk;
        response.CardNo = cardNo;
        WriteLog("房间("_gbk + request.Operand(4) + (ok ? ")发卡成功"_gbk : ")发卡失败"_gbk));
        SendResponse(connection, response);
    } else if (type == "ReadCard") {
        if (DoReadCard(cardNo)) {
            response.ResultCode = "200";
            response.ResultMessage = "读卡成功"_gbk;
            response.CardNo = cardNo;
            WriteLog("读卡成功，卡号为："_gbk + std::to_string(cardNo));
        } else {
            response.ResultCode = "500";
            response.ResultMessage = "读卡失败"_gbk;
            WriteLog("读卡失败"_gbk);
        }
        SendResponse(connection, response);
    } else if (type == "EraseCard") {
        const bool ok = DoEraseCard();
        WriteLog("成功！"_gbk);
        response.ResultCode = ok ? "200" : "500";
        response.ResultMessage = ok ? "注销卡成功 "_gbk : "注销卡失败 "_gbk;
        WriteLog(ok ? "注销卡成功"_gbk : "注销卡失败"_gbk);
        SendResponse(connection, response);
    }
    tally.Answered(response.ResultCode);

    WriteLogLines({"返回数据:"_gbk + gbk::FromUtf8(ResponseToXml(response)), "完成一次操作"_gbk});
} catch (const std::exception &error) {
    WriteLog("请求失败，不作应答: "_gbk + error.what());
    throw;
}

bool TDoorlockMessageHandler::DoIssueCard(const TDoorlockRequest &root, std::int64_t &CardNo) {
    const TIssueSettings settings = ReadIssueSettings();
    RefuseControlCharacters(root);

    const std::string registerId = root.Operand(1);
    const std::string buildingCode = root.Operand(2);
    const std::string floorCode = root.Operand(3);
    const std::string roomNo = root.Operand(4);
    const std::string guestName = root.Operand(5);
    const TDateTime checkIn =
        IncMinutes(ReadDateTimeTexts(root.Operand(6), root.Operand(7)), -std::int64_t{settings.DelayMinutes});
    const TDateTime checkOut =
        IncMinutes(ReadDateTimeTexts(root.Operand(8), root.Operand(9)), settings.DelayMinutes2);
    const bool isCopy = ReadBoolText(root.Operand(10));
    if (root.HasOperand(11))
        KeepConnection = ReadBoolText(root.Operand(11));

    const std::string roomKey = buildingCode + floorCode + roomNo;

    TDateTime start = checkIn;
    if (settings.UseNativeDoorlockDb) {
        if (isCopy) {
            auto store = GetDoorlockRecordManager();
            const std::optional<TDateTime> stored =
                store ? store->ReadLastCheckInTime(roomKey) : TDateTime{0};
            start = stored.value_or(0);
            if (start == 0) {
                start = IncMinutes(Now(), -std::int64_t{settings.DelayMinutes});
                // A time that could not be read is not a room without one: adding the room again
                // would give it a second row, with the wrong time.
                if (!stored)
                    WriteLog("读取房间"_gbk + roomKey + "的入住时间失败，复制卡从现在开始"_gbk);
                else if (store)
                    store->AddRoom(roomKey, start);
            }
        } else {
            start = IncMinutes(Now(), -std::int64_t{settings.DelayMinutes});
        }
    }

    // The moment the encoder reports the card written, before its pause, the record is kept in the
    // spool; the store is asked after the pause as ever, and settles it.
    std::uint64_t journal = 0;
    TDateTime journaledAt = 0;
    const written_cards::TScope written("房间"_gbk + roomKey, [&](std::int64_t cardNo) {
        if (!settings.SaveDoorlockRecord)
            return;
        if (auto store = GetDoorlockRecordManager()) {
            journaledAt = Now();
            journal = store->JournalIssueCardRecord(registerId, std::to_string(cardNo), roomKey, 1, start,
                                                    checkIn, checkOut, isCopy, guestName, journaledAt);
        }
    });
    bool ok = false;
    if (auto device = GetDoorlock())
        ok = device->WriteCard(registerId, buildingCode, floorCode, roomNo, guestName, start, start, checkOut,
                               checkOut, isCopy, CardNo);

    if (ok && settings.UseNativeDoorlockDb && !isCopy) {
        if (auto store = GetDoorlockRecordManager())
            store->UpdateLastCheckInTime(roomKey, start);
    }

    if (settings.SaveDoorlockRecord) {
        if (auto store = GetDoorlockRecordManager())
            store->AddIssueCardRecord(registerId, std::to_string(CardNo), roomKey, 1, start, checkIn,
                                      checkOut, isCopy, guestName, journal != 0 ? journaledAt : Now(),
                                      journal);
    }

    return ok;
}

bool TDoorlockMessageHandler::DoReadCard(std::int64_t &CardNo) {
    auto device = GetDoorlock();
    return device ? device->ReadCard(CardNo) : false;
}

bool TDoorlockMessageHandler::DoEraseCard() {
    auto device = GetDoorlock();
    return device ? device->EraseCard() : false;
}

void TDoorlockMessageHandler::SendResponse(IConnection &connection, const TResponse &response) {
    std::string bytes = ResponseToXml(response);
    bytes.push_back('\0');
    try {
        connection.Write(bytes);
    } catch (const std::exception &error) {
        WriteLog(error.what());
    }
}
