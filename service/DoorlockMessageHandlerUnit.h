#pragma once

#include <cstdint>
#include <string>

#include "Connection.h"
#include "DoorlockMessages.h"
#include "InfoMemo.h"

// Carries out one door-lock request; one object per request.
class TDoorlockMessageHandler {
public:
    IInfoMemo *Memo; // not owned, never written here

    explicit TDoorlockMessageHandler(IInfoMemo *memo);

    // text is the decoded request (UTF-8). Failures (unparsable text, missing operand, unreadable
    // date, a device error) escape to the caller, which closes the connection without an answer.
    void Execute(IConnection &connection, const std::string &text);

    bool DoIssueCard(const TDoorlockRequest &root, std::int64_t &CardNo);
    bool DoReadCard(std::int64_t &CardNo);
    bool DoEraseCard();
    // One write of the response bytes and a NUL; a write error is logged and ignored.
    void SendResponse(IConnection &connection, const TResponse &response);
};
