/*
 * Reports one card write's outcome to the service status upon destruction.
 */
#include "CardWriteTally.h"

#include "Globals.h"
#include "ServiceStatus.h"

TCardWriteTally::TCardWriteTally() : status_(GetServiceStatus()) {}

TCardWriteTally::~TCardWriteTally() {
    if (status_)
        status_->CardWriteDone(written_);
}
