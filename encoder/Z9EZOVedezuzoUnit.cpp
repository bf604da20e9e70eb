#include "Z9EZOVedezuzoUnit.h"

#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "CardWriteTally.h"
#include "Errors.h"
#include "GbkText.h"
#include "Globals.h"
#include "K9RFDll.h"
#include "NumberText.h"
#include "OptionUnit.h"
#include "StatusNotes.h"
#include "WrittenCards.h"

using gbk::operator""_gbk; // the system's texts are GBK; the literals here are UTF-8 source

std::function<void()> TZ9EZOVedezuzo::OptionDialog;

namespace {

// FFFFFE, not FFFFFF: the counter never reaches the 24-bit maximum.
constexpr std::int64_t kCardNoDivisor = 16777214;

constexpr std::chrono::milliseconds kWriteWait{2000};

struct WriteWait {
    std::mutex mutex;
    std::function<void(std::chrono::milliseconds)> spend;
};

WriteWait &TheWriteWait() {
    static WriteWait wait;
    return wait;
}

void WaitAfterWrite() {
    std::function<void(std::chrono::milliseconds)> spend;
    {
        std::lock_guard lock(TheWriteWait().mutex);
        spend = TheWriteWait().spend;
    }
    if (spend)
        spend(kWriteWait);
    else
        std::this_thread::sleep_for(kWriteWait);
}

struct EncoderSettings {
    std::string HotelId;
    bool LLock;
};

EncoderSettings ReadSettings() {
    std::lock_guard lock(Option->Lock);
    return {Option->HotelId, Option->LLock};
}

std::int32_t HotelIdOf(const EncoderSettings &settings) {
    return number_text::StrToInt(settings.HotelId);
}

// A fixed-size buffer from the library read as text up to its first NUL.
std::string BufferText(const char *buffer, std::size_t size) {
    return std::string(buffer, ::strnlen(buffer, size));
}

// Characters first..last (counted from 1) of text; shorter or empty where the text ends earlier.
std::string Chars(const std::string &text, std::size_t first, std::size_t last) {
    if (text.size() < first)
        return {};
    return text.substr(first - 1, last - first + 1);
}

// Eight characters from position first, read as "$" + those characters: hexadecimal, taken as a 32-bit
// two's-complement value and widened with its sign.
std::int64_t CardNumberAt(const std::string &text, std::size_t first) {
    const std::string digits = Chars(text, first, first + 7);
    std::uint32_t value = 0;
    bool valid = !digits.empty();
    for (const char c : digits) {
        const int digit = number_text::HexDigit(c);
        if (digit < 0) {
            valid = false;
            break;
        }
        value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    if (!valid)
        throw EConvertError("'$" + digits + "' is not a valid integer value");
    return static_cast<std::int32_t>(value);
}

// The valid-until text carries two digits of the year: only 2000 to 2099 can be written truthfully.
bool ValidUntilYearFits(TDateTime endDate) {
    // Days of 1999-01-01 and 2101-01-01: decoding is left to plausible values only.
    if (!(endDate >= 36161 && endDate < 73416))
        return false;
    const int year = DecodeDateTime(endDate).Year;
    return year >= 2000 && year <= 2099;
}

std::string EndDateText(TDateTime endDate) {
    // Dates of years 1 to 9999 in the fixed form; anything else as the bare number.
    if (endDate >= -693593 && endDate < 2958466)
        return FormatDateTime("yyyy-mm-dd", endDate);
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, endDate);
    return std::string(text, result.ptr);
}

} // namespace

void TZ9EZOVedezuzo::SetWriteWaitForTesting(std::function<void(std::chrono::milliseconds)> wait) {
    std::lock_guard lock(TheWriteWait().mutex);
    TheWriteWait().spend = std::move(wait);
}

void TZ9EZOVedezuzo::BeginShutdown() {
    shuttingDown_ = true;
    deviceLock_.StopWaiting();
}

void TZ9EZOVedezuzo::ShowOptionDialog() {
    if (OptionDialog)
        OptionDialog();
}

bool TZ9EZOVedezuzo::OpenPort() {
    return true;
}

bool TZ9EZOVedezuzo::ClosePort() {
    return true;
}

void TZ9EZOVedezuzo::Beep() {
    const TStoppableLockGuard device(deviceLock_);
    if (device.Acquired())
        Buzz();
}

void TZ9EZOVedezuzo::Buzz() {
    k9rf::Buzzer(20);
}

std::int64_t TZ9EZOVedezuzo::NextCardNo() {
    // Held across the change and the save, so the options dialog never saves a half-advanced counter.
    std::lock_guard lock(Option->Lock);
    const std::int64_t next = (Option->CurrentCardNo + 1) % kCardNoDivisor;
    Option->CurrentCardNo = next;
    Option->Save();
    return next;
}

std::string TZ9EZOVedezuzo::ResultText(std::int32_t code) {
    switch (code) {
    case 0:
        return "成功！"_gbk;
    case -1:
        return "发卡器没有连接！"_gbk;
    case -2:
        return "没有找到可用的卡片！"_gbk;
    case -3:
        return "此卡非本酒店卡, 或许酒店标识没有匹配"_gbk;
    case -4:
        return "空白卡或者已经注销的卡片"_gbk;
    default:
        return "不是客人卡, 其他类型的卡片"_gbk + std::to_string(code);
    }
}

bool TZ9EZOVedezuzo::WriteCard(const std::string &, const std::string &, const std::string &,
                               const std::string &RoomNo, const std::string &, TDateTime, TDateTime,
                               TDateTime EndDate, TDateTime EndTime, bool, std::int64_t &CardNo) {
    TCardWriteTally tally;
    const TStoppableLockGuard device(deviceLock_);
    if (!device.Acquired() || shuttingDown_) {
        WriteLog("发卡失败程序正在退出"_gbk);
        return false;
    }
    const EncoderSettings settings = ReadSettings();
    const std::int32_t hotelId = HotelIdOf(settings);
    if (!ValidUntilYearFits(EndDate)) {
        WriteLog("发卡失败有效期限"_gbk + EndDateText(EndDate) + "不在2000至2099年之间"_gbk);
        return false;
    }

    // The first advance is thrown away: the counter moves by two for every write.
    NextCardNo();
    const auto cardSeq = static_cast<std::uint8_t>(NextCardNo() % 16);
    const std::string validUntil = FormatDateTime("yymmdd", EndDate) + FormatDateTime("hhnn", EndTime);

    char result[129] = {};
    const std::int16_t code = k9rf::WriteGuestCard(hotelId, cardSeq, 0, settings.LLock ? 1 : 0,
                                                   validUntil.c_str(), RoomNo.c_str(), result);
    // The card exists from now on: its caller keeps its record before the pause.
    std::optional<std::int64_t> written;
    std::string unreadable;
    if (code == 0) {
        try {
            written = CardNumberAt(BufferText(result, sizeof result), 25);
            written_cards::Report(*written);
        } catch (const EConvertError &error) {
            unreadable = error.what();
        }
    }
    // The encoder needs the pause whatever it answered.
    WaitAfterWrite();
    NoteEncoderAnswer(TEncoderCall::Write, code, ResultText(code));
    if (code != 0) {
        WriteLog("发卡失败"_gbk + ResultText(code));
        return false;
    }
    // A number nobody can use: the write counts as failed, so that the caller answers and records
    // it as one.
    if (!written) {
        WriteLog("发卡失败，发卡器报告的卡号无法识别: "_gbk + unreadable);
        return false;
    }
    Buzz();
    const std::int64_t cardNo = *written;
    CardNo = cardNo;
    WriteLog("发卡成功,卡号为:"_gbk + std::to_string(cardNo));
    tally.Written();
    return true;
}

bool TZ9EZOVedezuzo::ReadCard(std::int64_t &CardNo) {
    // Written once the encoder is let go: a read must not wait for the log while others wait for
    // the encoder.
    std::vector<std::string> lines;
    const bool ok = ReadCardHoldingDevice(CardNo, lines);
    WriteLogLines(lines);
    return ok;
}

bool TZ9EZOVedezuzo::ReadCardHoldingDevice(std::int64_t &CardNo, std::vector<std::string> &lines) {
    const TStoppableLockGuard device(deviceLock_);
    if (!device.Acquired() || shuttingDown_) {
        lines.push_back("读卡失败程序正在退出"_gbk);
        return false;
    }
    const std::int32_t hotelId = HotelIdOf(ReadSettings());

    char buffer[128] = {};
    char cardInfo[128] = {};
    const std::int32_t code = k9rf::GetGuestCardinfo(hotelId, buffer, cardInfo);
    NoteEncoderAnswer(TEncoderCall::Read, code, ResultText(code));
    if (code != 0) {
        lines.push_back("读卡失败"_gbk + ResultText(code));
        return false;
    }
    Buzz();
    const std::string info = BufferText(cardInfo, sizeof cardInfo);
    const std::int64_t cardNo = CardNumberAt(info, 35);
    CardNo = cardNo;

    const std::string cr = "\r";
    lines.push_back("客人卡信息："_gbk + info + cr + cr +                                              //
                    "卡    号："_gbk + Chars(info, 35, 42) + cr +                                      //
                    "锁    号："_gbk + Chars(info, 1, 9) + cr +                                        //
                    "发卡时间："_gbk + Chars(info, 10, 13) + " " + Chars(info, 14, 15) + " " +         //
                    Chars(info, 16, 17) + " " + Chars(info, 18, 19) + ":" + Chars(info, 20, 21) + cr + //
                    "有效期限："_gbk + Chars(info, 22, 25) + " " + Chars(info, 26, 27) + " " +         //
                    Chars(info, 28, 29) + " " + Chars(info, 30, 31) + ":" + Chars(info, 32, 33) + cr + //
                    "反锁标志：1表示可以开反锁，0表示不可以开反锁->>"_gbk + Chars(info, 34, 34) + cr);
    lines.push_back("读卡成功,卡号为:"_gbk + std::to_string(cardNo));
    return true;
}

bool TZ9EZOVedezuzo::EraseCard() {
    const TStoppableLockGuard device(deviceLock_);
    if (!device.Acquired() || shuttingDown_) {
        WriteLog("注销卡失败程序正在退出"_gbk);
        return false;
    }
    const std::int32_t hotelId = HotelIdOf(ReadSettings());

    char buffer[132] = {};
    const std::int16_t code = k9rf::CardErase(hotelId, buffer);
    NoteEncoderAnswer(TEncoderCall::Erase, code, ResultText(code));
    if (code != 0) {
        WriteLog("注销卡失败"_gbk);
        return false;
    }
    WriteLog("注销卡成功"_gbk);
    Buzz();
    return true;
}
