#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "DateTimeUtil.h"

// The response record of one request. Texts are GBK.
struct TResponse {
    std::string RequestID;
    std::string ResultCode;
    std::string ResultMessage;
    std::int64_t CardNo = 0;
};

// "<DoorResponse>...</DoorResponse>" with the fields inserted as they are, converted to UTF-8.
std::string ResponseToXml(const TResponse &response);

// A parsed door-lock request (GBK text). Throws std::runtime_error when the text does not parse or
// has no top-level element.
class TDoorlockRequest {
public:
    explicit TDoorlockRequest(const std::string &gbkText);
    ~TDoorlockRequest();

    // The root's attribute type with blanks and control characters trimmed from both ends.
    std::string Type() const;

    // Operands are the root's children by position: elements, comments, CDATA and non-blank text runs.
    std::size_t OperandCount() const;
    bool HasOperand(std::size_t position) const;
    // The value as written, entities replaced; throws std::runtime_error when the position is absent.
    std::string Operand(std::size_t position) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A number is true when not zero; else "True"/"False" in any letter case; anything else false.
bool ReadBoolText(const std::string &text);

// A date text and a time text joined with one space and read with the process-wide formats.
// Throws EConvertError naming the text.
TDateTime ReadDateTimeTexts(const std::string &dateText, const std::string &timeText);
