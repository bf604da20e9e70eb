/*
 * Judges a store operation by comparing the failure count and the exceptions in flight at its
 * start and end, so it must span the whole operation.
 */
#include "StoreCallTally.h"

#include <exception>

#include "Globals.h"
#include "ServiceStatus.h"

TStoreCallTally::TStoreCallTally()
    : status_(GetServiceStatus()), failuresBefore_(status_ ? status_->StoreFailures() : 0),
      exceptionsBefore_(std::uncaught_exceptions()) {}

TStoreCallTally::~TStoreCallTally() {
    if (!status_)
        return;
    if (std::uncaught_exceptions() > exceptionsBefore_)
        status_->StoreFailed();
    else if (status_->StoreFailures() == failuresBefore_)
        status_->StoreWorked();
}
