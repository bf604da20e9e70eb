// The simulated encoder library, loaded the way the program loads the vendor's.

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <dlfcn.h>

#include "K9RFDll.h"
#include "SimStateFile.h"
#include "TestSupport.h"

namespace {

// Gives each test a state file of its own, named through the environment, while the bound library
// stays loaded in the process. A test stages the file with State, calls the library, then checks
// the file with Key. SetUp only chooses the path and creates no file.
class K9rfSimTest : public ::testing::Test {
protected:
    void SetUp() override {
        statePath_ = dir_.File("k9rf-sim.ini");
        ::setenv("K9RF_SIM_STATE", statePath_.c_str(), 1);
        k9rf::Bind((BinDir() / "libk9rf.so").string());
    }
    void TearDown() override { ::unsetenv("K9RF_SIM_STATE"); }

    void State(const std::string &keys) { WriteSimState(statePath_, keys); }
    std::string Key(const std::string &key) const { return SimKey(statePath_, key); }

    // The defaults describe a write that hotel 7 may make on a blank card or on its own guest
    // card. The buffer is filled with 'x' first, so a reply the library did not terminate shows as
    // extra characters instead of passing on leftover zeros.
    int Write(std::int32_t hotel = 7, std::uint8_t seq = 3, std::int32_t deadlock = 1,
              const char *validUntil = "2407151200", const char *room = "101") {
        std::memset(result_, 'x', sizeof result_);
        return k9rf::WriteGuestCard(hotel, seq, 0, deadlock, validUntil, room, result_);
    }
    int Read(std::int32_t hotel = 7) {
        char buffer[128];
        std::memset(info_, 'x', sizeof info_);
        return k9rf::GetGuestCardinfo(hotel, buffer, info_);
    }
    int Erase(std::int32_t hotel = 7) {
        char buffer[132];
        return k9rf::CardErase(hotel, buffer);
    }

    TempDir dir_;
    std::string statePath_;
    char result_[129];
    char info_[128];
};

enum class Op { Write, Read, Erase, Buzzer };

// One call on a staged encoder: state holds the keys that cause the refusal, code the exact return
// value expected.
struct RefusalCase {
    const char *name;
    Op op;
    const char *state;
    int code;
};

// Every refusal answers its code and leaves the card and the numbering as they were.
TEST_F(K9rfSimTest, RefusalsAnswerTheirCodeAndChangeNothing) {
    // The codes are -1 for no connection, -2 for no card, -3 for another hotel's card, -4 for a
    // blank one and -5 for a card that is no guest card. The "told to fail" cases stage a card on
    // which the call would otherwise work, and the staged number comes back unchanged, even a
    // positive one such as 12.
    const RefusalCase cases[] = {
        {"write, not connected", Op::Write, "Connected=0\nCard=blank", -1},
        {"read, not connected", Op::Read, "Connected=0\nCard=guest\nCardHotelId=7", -1},
        {"erase, not connected", Op::Erase, "Connected=0\nCard=guest\nCardHotelId=7", -1},
        {"buzzer, not connected", Op::Buzzer, "Connected=0\nCard=blank", -1},
        {"write, no card", Op::Write, "Card=none", -2},
        {"read, no card", Op::Read, "Card=none", -2},
        {"erase, no card", Op::Erase, "Card=none", -2},
        {"write over another hotel's card", Op::Write, "Card=guest\nCardHotelId=8", -3},
        {"read another hotel's card", Op::Read, "Card=guest\nCardHotelId=8", -3},
        {"erase another hotel's card", Op::Erase, "Card=guest\nCardHotelId=8", -3},
        {"read a blank card", Op::Read, "Card=blank", -4},
        {"erase a blank card", Op::Erase, "Card=blank", -4},
        {"write a card that is no guest card", Op::Write, "Card=other", -5},
        {"read a card that is no guest card", Op::Read, "Card=other", -5},
        {"erase a card that is no guest card", Op::Erase, "Card=other", -5},
        {"write told to fail", Op::Write, "Card=blank\nFailWrite=-9", -9},
        {"read told to fail", Op::Read, "Card=guest\nCardHotelId=7\nFailRead=12", 12},
        {"erase told to fail", Op::Erase, "Card=guest\nCardHotelId=7\nFailErase=-2", -2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The two numbers differ, so a refused write that still numbered the card would show:
        // CardNo would turn from 00000010 into 00000020.
        State(std::string(c.state) + "\nCardNo=00000010\nNextCardNo=00000020");
        const std::string cardBefore = Key("Card");
        int code = 0;
        switch (c.op) {
        case Op::Write:
            code = Write();
            break;
        case Op::Read:
            code = Read();
            break;
        case Op::Erase:
            code = Erase();
            break;
        case Op::Buzzer:
            code = k9rf::Buzzer(20);
            break;
        }
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(Key("Card"), cardBefore);
        EXPECT_EQ(Key("CardNo"), "00000010");
        EXPECT_EQ(Key("NextCardNo"), "00000020");
        // The staged keys leave Beeps out, so "0" also shows that the refused buzzer call was not
        // counted.
        EXPECT_EQ(Key("Beeps"), "0");
    }
}

TEST_F(K9rfSimTest, LastWriteRecordsEveryCallWhateverItAnswered) {
    State("Card=none");
    // There is no card, so the call answers -2, yet its arguments are recorded as passed. The
    // negative hotel stays -5, and the empty room leaves the record ending in a comma.
    ASSERT_EQ(k9rf::WriteGuestCard(-5, 248, 0, 0, "2407151200", "", result_), -2);
    EXPECT_EQ(Key("LastWrite"), "-5,248,0,0,2407151200,");

    State("Connected=0");
    ASSERT_EQ(k9rf::WriteGuestCard(3, 1, 0, 1, "2501010000", "A12", result_), -1);
    EXPECT_EQ(Key("LastWrite"), "3,1,0,1,2501010000,A12");
}

TEST_F(K9rfSimTest, WriteMakesAGuestCardOfTheWritingHotel) {
    // The lower-case number shows the two treatments: the card takes the text as it stands,
    // 0000001a, while the next number is calculated and written in capitals, 0000001B.
    State("Card=blank\nNextCardNo=0000001a");
    ASSERT_EQ(Write(7, 3, 1, "2407151200", "101"), 0);

    EXPECT_EQ(Key("Card"), "guest");
    EXPECT_EQ(Key("CardHotelId"), "7");
    // The room is padded with zeros on the left to nine digits, and the ten-digit expiry gets the
    // century in front: 2407151200 becomes 202407151200.
    EXPECT_EQ(Key("LockNo"), "000000101");
    EXPECT_EQ(Key("IssueTime").size(), 12u);
    EXPECT_EQ(Key("ValidUntil"), "202407151200");
    EXPECT_EQ(Key("Deadlock"), "1");
    EXPECT_EQ(Key("CardNo"), "0000001a");
    EXPECT_EQ(Key("NextCardNo"), "0000001B");
    EXPECT_EQ(Key("LastWrite"), "7,3,0,1,2407151200,101");

    // strnlen keeps the length within the buffer even if no terminator was written. Of the 32
    // characters only the last eight, the card number, are compared by value; the first 24 need
    // only be hexadecimal digits.
    const std::string reply(result_, ::strnlen(result_, sizeof result_));
    ASSERT_EQ(reply.size(), 32u);
    EXPECT_EQ(reply.substr(24, 8), "0000001a");
    EXPECT_EQ(reply.find_first_not_of("0123456789abcdefABCDEF"), std::string::npos) << reply;
}

TEST_F(K9rfSimTest, WriteOverOwnGuestCardAndNumberWrapsAfterFFFFFFFF) {
    // The highest 32-bit number is still given to a card; only the following one starts again at
    // 00000000.
    State("Card=guest\nCardHotelId=7\nNextCardNo=FFFFFFFF");
    ASSERT_EQ(Write(7, 3, 0), 0);
    EXPECT_EQ(Key("CardNo"), "FFFFFFFF");
    EXPECT_EQ(Key("NextCardNo"), "00000000");
    EXPECT_EQ(Key("Deadlock"), "0");
}

TEST_F(K9rfSimTest, ReadGivesTheFortyTwoCharacterCardInfo) {
    State("Card=guest\nCardHotelId=7\nLockNo=000010203\nIssueTime=202407141005\n"
          "ValidUntil=202407151200\nDeadlock=1\nCardNo=8000001F");
    ASSERT_EQ(Read(7), 0);
    // The fields follow each other without separators: lock number 9, issue time 12, expiry 12,
    // deadlock 1 and card number 8 characters, 42 in all.
    EXPECT_EQ(std::string(info_, ::strnlen(info_, sizeof info_)), "000010203"
                                                                  "202407141005"
                                                                  "202407151200"
                                                                  "1"
                                                                  "8000001F");
}

TEST_F(K9rfSimTest, WrittenCardReadsBackAndEraseMakesItBlank) {
    State("Card=blank\nNextCardNo=00000100");
    ASSERT_EQ(Write(7, 3, 0, "2407151200", "8"), 0);
    ASSERT_EQ(Read(7), 0);
    const std::string info(info_, ::strnlen(info_, sizeof info_));
    ASSERT_EQ(info.size(), 42u);
    EXPECT_EQ(info.substr(0, 9), "000000008");
    // The expiry starts at 21, after nine characters of lock number and twelve of issue time. The
    // issue time is not compared because the write sets it.
    EXPECT_EQ(info.substr(21, 12), "202407151200");
    EXPECT_EQ(info.substr(33), "0"
                               "00000100");

    ASSERT_EQ(Erase(7), 0);
    EXPECT_EQ(Key("Card"), "blank");
    // The same hotel read this card a moment ago, so -4 comes from the erase.
    EXPECT_EQ(Read(7), -4);
}

TEST_F(K9rfSimTest, BuzzerCountsBeeps) {
    State("");
    EXPECT_EQ(k9rf::Buzzer(20), 0);
    EXPECT_EQ(k9rf::Buzzer(20), 0);
    // Beeps counts calls, not the argument: two calls with 20 give 2.
    EXPECT_EQ(Key("Beeps"), "2");
}

TEST_F(K9rfSimTest, MissingStateFileStartsFromAnEncoderWithABlankCard) {
    ASSERT_FALSE(std::filesystem::exists(statePath_));
    EXPECT_EQ(Read(), -4);
    EXPECT_EQ(Key("Connected"), "1");
    EXPECT_EQ(Key("Card"), "blank");
}

TEST_F(K9rfSimTest, UnreachableStateFileIsAnEncoderThatIsNotConnected) {
    // A regular file stands where the path needs a directory, so the state file can be neither
    // opened nor created, whatever rights the user has. The variable changes after Bind, so the
    // library must look it up when called and not just when loaded.
    WriteFileBytes(dir_.File("plain"), "");
    ::setenv("K9RF_SIM_STATE", dir_.File("plain/k9rf-sim.ini").c_str(), 1);
    EXPECT_EQ(Write(), -1);
    EXPECT_EQ(Read(), -1);
}

// Without K9RF_SIM_STATE the library and the tool each look beside themselves; shipped together
// they share one state.
TEST_F(K9rfSimTest, WithoutTheVariableStateLivesBesideLibraryAndTool) {
    namespace fs = std::filesystem;
    ::unsetenv("K9RF_SIM_STATE");
    // Both are copied because the originals would look for their state in the build directory.
    fs::copy_file(BinDir() / "libk9rf.so", dir_.Path() / "libk9rf.so");
    fs::copy_file(BinDir() / "k9rf-sim", dir_.Path() / "k9rf-sim");
    ASSERT_EQ(std::system((dir_.File("k9rf-sim") + " place other").c_str()), 0);

    // The copy is opened directly, not through Bind, so the k9rf pointers stay on the build's
    // library. Being a different file, it is loaded as a second library with a location of its
    // own.
    void *copy = ::dlopen(dir_.File("libk9rf.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(copy, nullptr) << ::dlerror();
    const auto read = reinterpret_cast<k9rf::GetGuestCardinfoFn>(::dlsym(copy, "GetGuestCardinfo"));
    ASSERT_NE(read, nullptr);
    char buffer[128], info[128];
    EXPECT_EQ(read(7, buffer, info), -5);
    EXPECT_EQ(SimKey(dir_.File("k9rf-sim.ini"), "Card"), "other");
    ::dlclose(copy);
}

} // namespace
