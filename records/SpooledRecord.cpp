/*
 * Turns a spooled record into a string of bytes and back. Encode writes a version, a kind and a
 * flag byte, then the fields without names or separators, so Decode must read them in exactly the
 * same order and widths. Integers go lowest byte first, whatever the machine; a text has its
 * length before it. Bytes that end early, run on, or name an unknown version or kind are refused
 * with an exception rather than read as a partial record.
 */
#include "SpooledRecord.h"

#include <bit>
#include <stdexcept>

namespace {

constexpr std::uint8_t kVersion = 1;
constexpr std::uint8_t kMaybeStored = 1;

void PutInteger(std::string &out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// The text "101" becomes 03 00 00 00 followed by its three bytes.
void PutText(std::string &out, const std::string &text) {
    PutInteger(out, text.size(), 4);
    out += text;
}

void PutDateTime(std::string &out, TDateTime value) {
    PutInteger(out, std::bit_cast<std::uint64_t>(value), 8);
}

// Holds a reference, so the bytes must outlive the reader.
class TReader {
public:
    explicit TReader(const std::string &bytes) : bytes_(bytes) {}

    // Starts at the highest byte, which is stored last: 2C 01 00 00 builds up to 1, then 1 * 256 +
    // 44 = 300.
    std::uint64_t Integer(int count) {
        Need(static_cast<std::size_t>(count));
        std::uint64_t value = 0;
        for (int i = count - 1; i >= 0; --i)
            value = (value << 8) | static_cast<unsigned char>(bytes_[at_ + static_cast<std::size_t>(i)]);
        at_ += static_cast<std::size_t>(count);
        return value;
    }
    std::string Text() {
        const auto length = static_cast<std::size_t>(Integer(4));
        Need(length);
        std::string text = bytes_.substr(at_, length);
        at_ += length;
        return text;
    }
    TDateTime DateTime() { return std::bit_cast<TDateTime>(Integer(8)); }
    bool AtEnd() const { return at_ == bytes_.size(); }

private:
    // at_ never passes the end, so the subtraction cannot wrap; at_ + count could, for a damaged
    // length where size_t has 32 bits.
    void Need(std::size_t count) const {
        if (bytes_.size() - at_ < count)
            throw std::runtime_error("spooled record cut short");
    }
    const std::string &bytes_;
    std::size_t at_ = 0;
};

} // namespace

// A room time for room "101" takes 3 + 7 + 8 = 18 bytes.
std::string TSpooledRecord::Encode() const {
    std::string out;
    PutInteger(out, kVersion, 1);
    PutInteger(out, static_cast<std::uint8_t>(Kind), 1);
    PutInteger(out, MaybeStored ? kMaybeStored : 0, 1);
    PutText(out, RoomNo);
    PutDateTime(out, LastCheckInTime);
    if (Kind == TKind::IssueCard) {
        PutText(out, RegisterId);
        PutText(out, CardNo);
        PutInteger(out, static_cast<std::uint32_t>(CardType), 4);
        PutDateTime(out, CheckInTime);
        PutDateTime(out, CheckOutTime);
        PutInteger(out, IsCopy ? 1 : 0, 1);
        PutText(out, GuestName);
        PutDateTime(out, OpratingTime);
    }
    return out;
}

TSpooledRecord TSpooledRecord::Decode(const std::string &payload) {
    TReader in(payload);
    if (in.Integer(1) != kVersion)
        throw std::runtime_error("spooled record of an unknown version");
    TSpooledRecord record;
    const auto kind = in.Integer(1);
    if (kind != static_cast<std::uint8_t>(TKind::RoomTime) &&
        kind != static_cast<std::uint8_t>(TKind::IssueCard))
        throw std::runtime_error("spooled record of an unknown kind");
    record.Kind = static_cast<TKind>(kind);
    // Only the lowest bit counts; the others are ignored.
    record.MaybeStored = (in.Integer(1) & kMaybeStored) != 0;
    record.RoomNo = in.Text();
    record.LastCheckInTime = in.DateTime();
    if (record.Kind == TKind::IssueCard) {
        record.RegisterId = in.Text();
        record.CardNo = in.Text();
        record.CardType = static_cast<std::int32_t>(static_cast<std::uint32_t>(in.Integer(4)));
        record.CheckInTime = in.DateTime();
        record.CheckOutTime = in.DateTime();
        record.IsCopy = in.Integer(1) != 0;
        record.GuestName = in.Text();
        record.OpratingTime = in.DateTime();
    }
    if (!in.AtEnd())
        throw std::runtime_error("spooled record longer than its kind");
    return record;
}
