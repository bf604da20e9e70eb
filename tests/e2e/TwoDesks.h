#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PgTestSchema.h"
#include "ProgramRunner.h"

// Two front desks on one machine, as in a hotel: each the real program in a directory of its own,
// with its own port, simulated encoder and Option.ini, both keeping their records in one
// PostgreSQL database (a schema of the test's own).
class TwoDesksTest : public ::testing::Test {
protected:
    struct Desk {
        ProgramRunner program;
        std::uint16_t port = 0;
    };

    void SetUp() override;

    // Writes the desk's Option.ini (room times and records kept, the shared store) and a blank card
    // on its encoder; Start() then runs it.
    void Prepare(Desk &desk);
    void Start(Desk &desk);

    // An IssueCard request for room 0001<room>; the answer's ResultCode ("" when none came) and how
    // long the answer took.
    struct Answer {
        std::string resultCode;
        std::chrono::milliseconds took;
    };
    Answer Issue(Desk &desk, const std::string &registerId, const std::string &room, bool isCopy);

    // The desk's log lines that name the shared store's failures.
    static std::vector<std::string> StoreFailures(const Desk &desk);

    std::unique_ptr<PgTestSchema> schema_;
    Desk a_, b_;
};
