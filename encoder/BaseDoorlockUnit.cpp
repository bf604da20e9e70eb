/*
 * Gives each device operation a default that does nothing, with false as the answer wherever one
 * is returned, so a derived encoder overrides just what it supports.
 */
#include "BaseDoorlockUnit.h"

void TBaseDoorlock::ShowOptionDialog() {}

bool TBaseDoorlock::OpenPort() { return false; }

void TBaseDoorlock::Beep() {}

bool TBaseDoorlock::ClosePort() { return false; }

bool TBaseDoorlock::WriteCard(const std::string &, const std::string &, const std::string &, const std::string &,
                              const std::string &, TDateTime, TDateTime, TDateTime, TDateTime, bool,
                              std::int64_t &) {
    return false;
}

bool TBaseDoorlock::ReadCard(std::int64_t &) { return false; }

bool TBaseDoorlock::EraseCard() { return false; }
