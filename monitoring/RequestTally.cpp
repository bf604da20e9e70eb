/*
 * Counts one request in the service status exactly once: through Answered with its time, or else
 * through the destructor as unanswered. Kind has to be called before Answered to be counted under
 * the right kind.
 */
#include "RequestTally.h"

#include "Globals.h"
#include "ServiceStatus.h"

TRequestTally::TRequestTally() : status_(GetServiceStatus()), start_(std::chrono::steady_clock::now()) {}

TRequestTally::~TRequestTally() {
    if (status_ && !done_)
        status_->RequestDone(kind_, TRequestResult::NoAnswer, 0);
}

void TRequestTally::Kind(const std::string &type) {
    if (type == "IssueCard")
        kind_ = TRequestKind::IssueCard;
    else if (type == "ReadCard")
        kind_ = TRequestKind::ReadCard;
    else if (type == "EraseCard")
        kind_ = TRequestKind::EraseCard;
    else
        kind_ = TRequestKind::Other;
}

void TRequestTally::Answered(const std::string &resultCode) {
    // Other codes, the empty one included, leave done_ unset, so the destructor counts the request
    // as unanswered.
    if (!status_ || done_ || (resultCode != "200" && resultCode != "500"))
        return;
    done_ = true;
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start_);
    status_->RequestDone(kind_,
                         resultCode == "200" ? TRequestResult::Answered200 : TRequestResult::Answered500,
                         static_cast<std::uint64_t>(micros.count()));
}
