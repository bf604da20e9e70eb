#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ServerTestSupport.h"
#include "TestSupport.h"

class TDoorlockRecordManager;
class TProgramShutdown;
class TRequestServer;
class TZ9EZOVedezuzo;

// One cell of the shutdown table: what the record store does, and which requests are at work when
// the stop begins. The program's own pieces, in-process: the request server on loopback with the
// real handler, the K9RF driver on the simulated encoder library, the record store with its spool,
// and the shutdown's steps in the program's order.
struct ShutdownCase {
    const char *name;
    // How long the store keeps every caller waiting (0: it answers at once). The stall is lifted
    // once the cell is over, however long it was meant to last.
    std::chrono::seconds storeStall;
    // Besides the card on the encoder: a new card waiting for the encoder and a copy card that
    // needs the store before it can start.
    bool queued;
};

inline void PrintTo(const ShutdownCase &c, std::ostream *out) {
    *out << c.name;
}

class ShutdownCaseTest : public GlobalsFixture, public ::testing::WithParamInterface<ShutdownCase> {
protected:
    void SetUp() override;
    void TearDown() override;

    // The store under test, not yet opened, and how to stall it and lift the stall.
    virtual std::shared_ptr<TDoorlockRecordManager> MakeStore() = 0;
    virtual void Stall() = 0;
    virtual void Lift() = 0;
    // Card records in the store, by RegisterId: "RegisterId CardNo".
    virtual std::vector<std::string> Records() = 0;
    virtual std::vector<std::string> Rooms() = 0;

    // Runs the cell and checks what every cell must hold.
    void RunCell(const ShutdownCase &c);

    std::size_t Count(const std::string &utf8) const;

    std::string statePath_;
};
