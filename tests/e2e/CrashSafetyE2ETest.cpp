// The real program killed with SIGKILL at random moments while cards are written, 50 times over:
// sometimes after a random wait, sometimes the moment it creates or renames a temporary file of
// Option.ini. After every kill the settings file loads, the card counter has not gone back from
// anything a response or the file showed, Client.mdb is intact and holds the record of every card
// answered, and no log line is torn but possibly the last one written before the kill.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "GbkText.h"
#include "ProgramRunner.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kRuns = 50;
constexpr int kRequestsInFlight = 3;
const std::string kTempPrefix = ".Option.ini.tmp-";

bool IsNumber(const std::string &text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether nothing but the one entry the kill cut short follows `torn`, where the log stopped
// holding whole entries (npos: nowhere).
bool OnlyLastEntryCut(const std::string &log, std::size_t torn) {
    if (torn == std::string::npos)
        return true;
    const std::size_t end = log.find("\r\n", torn);
    if (end == std::string::npos)
        return true;
    // A received request whose text was cut: its heading line is whole.
    return end - torn >= 20 && log.compare(torn + 20, end - torn - 20, gbk::FromUtf8("收到消息: ")) == 0 &&
           log.find("\r\n", end + 2) == std::string::npos;
}

// Kills the program once n temporary files of Option.ini have been created, or n renames onto it
// have been made, whichever the run asked for.
class KillOnSettingsWrite {
public:
    KillOnSettingsWrite(const std::string &dir, bool onRename, int n) : onRename_(onRename), n_(n) {
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ >= 0)
            ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO);
    }
    ~KillOnSettingsWrite() {
        Stop();
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool Ready() const { return fd_ >= 0; }

    void Arm(pid_t pid) {
        thread_ = std::thread([this, pid] {
            int seen = 0;
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0)
                    continue;
                alignas(inotify_event) char buffer[4096];
                const ssize_t n = ::read(fd_, buffer, sizeof buffer);
                for (ssize_t at = 0; at < n;) {
                    const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
                    const std::string name = event->len > 0 ? event->name : "";
                    const bool counts = onRename_
                                            ? (event->mask & IN_MOVED_TO) && name == "Option.ini"
                                            : (event->mask & IN_CREATE) && name.rfind(kTempPrefix, 0) == 0;
                    if (counts && ++seen == n_) {
                        ::kill(pid, SIGKILL);
                        Killed = true;
                        return;
                    }
                    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                }
            }
        });
    }
    void Stop() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }

    std::atomic<bool> Killed{false};

private:
    bool onRename_;
    int n_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The highest card counter that Option.ini showed while the program ran.
class CounterWatch {
public:
    explicit CounterWatch(const ProgramRunner &program) {
        thread_ = std::thread([this, &program] {
            while (!stop_) {
                const std::string value = program.IniValue("CurrentCardNo");
                if (IsNumber(value))
                    Highest = std::max<long long>(Highest, std::stoll(value));
                std::this_thread::sleep_for(2ms);
            }
        });
    }
    ~CounterWatch() { Stop(); }
    void Stop() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    std::atomic<long long> Highest{0};

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(CrashSafetyE2E, KilledWhileWritingCardsFiftyTimes) {
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("random seed " + std::to_string(seed));
    std::mt19937 random(seed);

    ProgramRunner program;
    const auto port = FreeLoopbackPort();
    program.WriteIni(OptionIni(port, {"UseNativeDoorlockDb=1", "SaveDoorlockRecord=1"}));
    program.MakeDatabase();
    program.SetSim({{"Card", "blank"}});

    long long floor = 1;    // the counter may never read lower than this again
    std::size_t logEnd = 0; // where the last run's lines ended
    std::set<std::string> answeredCards;
    int room = 0;
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        // Half the runs are killed after a random wait, half at a random write of the settings file.
        const bool atSettingsWrite = random() % 2 == 0;
        // Each card write saves the settings twice, so the requests in flight make that many writes.
        KillOnSettingsWrite trigger(program.Dir().Path().string(), random() % 2 == 0,
                                    1 + static_cast<int>(random() % (2 * kRequestsInFlight)));
        ASSERT_TRUE(trigger.Ready());
        program.Start(port);
        // Temporary files of the writes the last kill cut short are gone.
        const std::string ownTemp = kTempPrefix + std::to_string(program.Pid()) + "-";
        for (const auto &entry : fs::directory_iterator(program.Dir().Path())) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(kTempPrefix, 0) == 0 && name.rfind(ownTemp, 0) != 0)
                ADD_FAILURE() << "left behind: " << name;
        }

        CounterWatch counter(program);
        if (atSettingsWrite)
            trigger.Arm(program.Pid());
        std::vector<std::optional<std::string>> answers(kRequestsInFlight);
        std::vector<std::thread> clients;
        for (int i = 0; i < kRequestsInFlight; ++i) {
            IssueRequest issue;
            room = room % 50 + 1;
            issue.Room = std::to_string(100 + room);
            clients.emplace_back([&answers, i, port, xml = issue.Xml()] {
                try {
                    Client client(port);
                    client.SendRequest(xml);
                    answers[static_cast<std::size_t>(i)] = client.ReadResponse(20s);
                } catch (const std::exception &) {
                    // the kill came before the connection
                }
            });
        }
        if (!atSettingsWrite)
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 3200));
        else if (!WaitUntil([&] { return trigger.Killed.load(); }, 10s))
            ADD_FAILURE() << "the settings file was not written as often as expected";
        trigger.Stop();
        program.Stop(SIGKILL);
        for (auto &client : clients)
            client.join();
        counter.Stop();

        // Option.ini loads: whole, with what the test put there.
        EXPECT_EQ(program.IniValue("HotelId"), "1001");
        EXPECT_EQ(program.IniValue("DoorlockPortNo"), std::to_string(port));
        // Before the first save has reached it the key is absent, which reads as the default 1.
        const std::string value = program.IniValue("CurrentCardNo");
        ASSERT_TRUE(value.empty() || IsNumber(value)) << ReadFileBytes(program.File("Option.ini"));
        const long long cardNo = value.empty() ? 1 : std::stoll(value);

        for (const auto &answer : answers) {
            if (ResponseField(answer, "ResultCode") != "200")
                continue;
            // Two counter values were saved before the encoder wrote the card.
            floor += 2;
            answeredCards.insert(ResponseField(answer, "CardNo"));
        }
        floor = std::max(floor, counter.Highest.load());
        EXPECT_GE(cardNo, floor) << "the card counter went back";
        floor = std::max(floor, cardNo);

        EXPECT_EQ(program.Rows("pragma integrity_check"), (std::vector<std::vector<std::string>>{{"ok"}}));
        const auto recorded = program.Rows("select CardNo from T_IssueCardRecord");
        for (const auto &card : answeredCards)
            EXPECT_TRUE(std::count(recorded.begin(), recorded.end(), std::vector<std::string>{card}) == 1)
                << "card " << card << " answered without its record";

        const std::string log = program.LogBytes();
        std::size_t torn = 0;
        WholeLogEntries(log, logEnd, log.size(), torn);
        EXPECT_TRUE(OnlyLastEntryCut(log, torn)) << "torn log line: " << log.substr(torn, 120);
        logEnd = log.size();
    }

    // After all that the program starts and writes cards as before.
    program.Start(port);
    const auto answer = Exchange(port, IssueRequest().Xml());
    EXPECT_EQ(ResponseField(answer, "ResultCode"), "200");
    EXPECT_EQ(std::stoll(program.IniValue("CurrentCardNo")), floor + 2);
}

} // namespace
