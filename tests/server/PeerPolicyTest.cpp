#include "PeerPolicy.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "GbkText.h"
#include "ServerTestSupport.h"
#include "TestSupport.h"

namespace {

in_addr Address(const std::string &dotted) {
    in_addr address{};
    EXPECT_EQ(::inet_pton(AF_INET, dotted.c_str(), &address), 1) << dotted;
    return address;
}

std::string Dotted(std::uint32_t hostOrder) {
    in_addr address{htonl(hostOrder)};
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

struct PolicyCase {
    const char *name;
    friend void PrintTo(const PolicyCase &c, std::ostream *os) { *os << c.name; }
    const char *pmsServer;
    const char *peer;
    bool allowed;
};

class PeerPolicyTest : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(PeerPolicyTest, Allows) {
    const PolicyCase &param = GetParam();
    EXPECT_EQ(TPeerPolicy(param.pmsServer).Allows(Address(param.peer)), param.allowed);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, PeerPolicyTest,
    ::testing::Values(PolicyCase{"ThisMachine", "198.18.0.2", "127.0.0.1", true},
                      PolicyCase{"AnyLoopbackAddress", "198.18.0.2", "127.45.6.7", true},
                      PolicyCase{"ThePmsAddress", "198.18.0.2", "198.18.0.2", true},
                      PolicyCase{"AnotherAddress", "198.18.0.2", "198.18.0.3", false},
                      PolicyCase{"DefaultSettingRefusesTheNetwork", "127.0.0.1", "198.18.0.2", false},
                      PolicyCase{"NoPmsServerRefusesTheNetwork", "", "198.18.0.2", false}));

TEST(PeerPolicyNameTest, HostNameIsResolved) {
    const TPeerPolicy policy("localhost");
    const auto &addresses = policy.Addresses();
    EXPECT_TRUE(std::any_of(addresses.begin(), addresses.end(),
                            [](const in_addr &address) { return address.s_addr == htonl(INADDR_LOOPBACK); }));
}

class PmsNameResolutionTest : public GlobalsFixture {};

// A dead name server must not hold up the start: the policy is made after a bounded wait, allows
// only this machine meanwhile, and takes the PMS's address when the answer comes.
TEST_F(PmsNameResolutionTest, SlowAnswerDoesNotHoldUpTheStart) {
    auto answer = std::make_shared<Gate>();
    const TPeerPolicy policy(
        "pms.hotel.example",
        [answer](const std::string &) {
            answer->Enter();
            return std::vector<in_addr>{Address("198.18.0.2")};
        },
        std::chrono::milliseconds(50));
    EXPECT_TRUE(policy.Allows(Address("127.0.0.1")));
    EXPECT_FALSE(policy.Allows(Address("198.18.0.2")));
    EXPECT_EQ(LogTexts(), std::vector<std::string>{gbk::FromUtf8(
                              "PMS服务器地址尚未解析，解析完成前只接受本机连接: pms.hotel.example")});

    answer->Open();
    EXPECT_TRUE(WaitUntil([&] { return policy.Allows(Address("198.18.0.2")); }));
}

TEST_F(PmsNameResolutionTest, UnresolvableNameAllowsOnlyThisMachineAndSaysSo) {
    const TPeerPolicy policy("pms.hotel.example", [](const std::string &) { return std::vector<in_addr>{}; });
    EXPECT_TRUE(policy.Allows(Address("127.0.0.1")));
    EXPECT_TRUE(policy.Addresses().empty());
    EXPECT_EQ(LogTexts(), std::vector<std::string>{
                              gbk::FromUtf8("PMS服务器地址无法解析，只接受本机连接: pms.hotel.example")});
}

// A thread starter that finds no thread to be had, as at the process's thread limit.
void NoThread(std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

// Without a thread of its own the name is resolved in place: the server still starts, and lets the
// PMS in at once when the name resolves.
TEST_F(PmsNameResolutionTest, WithoutAThreadTheNameIsResolvedInPlace) {
    const TPeerPolicy resolved(
        "pms.hotel.example",
        [](const std::string &name) {
            return name == "pms.hotel.example" ? std::vector<in_addr>{Address("198.18.0.2")}
                                               : std::vector<in_addr>{};
        },
        TPeerPolicy::kResolveWait, NoThread);
    EXPECT_TRUE(resolved.Allows(Address("198.18.0.2")));
    EXPECT_TRUE(resolved.Allows(Address("127.0.0.1")));
    EXPECT_TRUE(LogTexts().empty());

    const TPeerPolicy unresolved(
        "pms.hotel.example", [](const std::string &) { return std::vector<in_addr>{}; },
        TPeerPolicy::kResolveWait, NoThread);
    EXPECT_FALSE(unresolved.Allows(Address("198.18.0.2")));
    EXPECT_EQ(LogTexts(), std::vector<std::string>{
                              gbk::FromUtf8("PMS服务器地址无法解析，只接受本机连接: pms.hotel.example")});
}

// This thread's resolver pointed at a name server that takes queries and never answers, asked to
// wait 30 s five times over (150 s), as a resolv.conf may say.
class SilentNameServer {
public:
    SilentNameServer() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length) != 0 || ::res_init() != 0)
            return;
        savedAddress_ = _res.nsaddr_list[0];
        savedCount_ = _res.nscount;
        savedRetrans_ = _res.retrans;
        savedRetry_ = _res.retry;
        _res.nsaddr_list[0] = address;
        _res.nscount = 1;
        _res.retrans = 30;
        _res.retry = 5;
        ready_ = true;
    }
    ~SilentNameServer() {
        if (ready_) {
            _res.nsaddr_list[0] = savedAddress_;
            _res.nscount = savedCount_;
            _res.retrans = savedRetrans_;
            _res.retry = savedRetry_;
        }
        if (fd_ >= 0)
            ::close(fd_);
    }
    SilentNameServer(const SilentNameServer &) = delete;
    SilentNameServer &operator=(const SilentNameServer &) = delete;

    bool Ready() const { return ready_; }

private:
    int fd_ = -1;
    bool ready_ = false;
    sockaddr_in savedAddress_{};
    int savedCount_ = 0, savedRetrans_ = 0, savedRetry_ = 0;
};

// Resolved in place, the system's resolver is held to about the usual wait by its own time-outs,
// whatever this thread's resolver settings say; they are as they were afterwards.
TEST_F(PmsNameResolutionTest, ResolvingInPlaceIsBounded) {
    SilentNameServer silent;
    if (!silent.Ready())
        GTEST_SKIP() << "no name server of its own for this thread";
    const auto start = std::chrono::steady_clock::now();
    const TPeerPolicy policy("pms.hotel.invalid", {}, TPeerPolicy::kResolveWait, NoThread);
    const auto took = std::chrono::steady_clock::now() - start;

    EXPECT_LT(took, std::chrono::seconds(20)) << "the resolver's own 150 s";
    EXPECT_TRUE(policy.Addresses().empty());
    EXPECT_EQ(LogTexts(), std::vector<std::string>{
                              gbk::FromUtf8("PMS服务器地址无法解析，只接受本机连接: pms.hotel.invalid")});
    EXPECT_EQ(_res.retrans, 30);
    EXPECT_EQ(_res.retry, 5);
    EXPECT_EQ(_res.nscount, 1);
}

// Runs a shell command; the exit status, with its combined output in output.
int Shell(const std::string &command, std::string *output = nullptr) {
    FILE *pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return -1;
    std::string text;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
        text += buffer;
    const int status = ::pclose(pipe);
    if (output != nullptr)
        *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A network namespace joined to this one by a veth pair. Its /30 in 198.18.0.0/15 is picked from
// the process id so that parallel test processes do not clash.
class VethNamespace {
public:
    VethNamespace() {
        const std::string pid = std::to_string(::getpid());
        name_ = "doorlock-test-" + pid;
        hostLink_ = "dlkh" + pid;
        const std::string peerLink = "dlkp" + pid;
        const std::uint32_t block =
            (198u << 24 | 18u << 16) + (static_cast<std::uint32_t>(::getpid()) % 32768u) * 4u;
        hostAddress_ = Dotted(block + 1);
        peerAddress_ = Dotted(block + 2);

        if (::geteuid() != 0) {
            skipReason_ = "making a network namespace needs root";
            return;
        }
        if (Shell("command -v ip") != 0) {
            skipReason_ = "the ip command is not installed";
            return;
        }
        std::string output;
        if (Shell("ip netns add " + name_, &output) != 0) {
            skipReason_ = "cannot make a network namespace: " + output;
            return;
        }
        made_ = true;
        const std::vector<std::string> steps = {
            "ip link add " + hostLink_ + " type veth peer name " + peerLink + " netns " + name_,
            "ip addr add " + hostAddress_ + "/30 dev " + hostLink_,
            "ip link set " + hostLink_ + " up",
            "ip -n " + name_ + " addr add " + peerAddress_ + "/30 dev " + peerLink,
            "ip -n " + name_ + " link set " + peerLink + " up",
            "ip -n " + name_ + " link set lo up",
        };
        for (const std::string &step : steps) {
            if (Shell(step, &output) != 0) {
                skipReason_ = "cannot join the namespace (" + step + "): " + output;
                return;
            }
        }
    }

    ~VethNamespace() {
        if (!made_)
            return;
        Shell("ip link del " + hostLink_);
        Shell("ip netns del " + name_);
    }

    VethNamespace(const VethNamespace &) = delete;
    VethNamespace &operator=(const VethNamespace &) = delete;

    const std::string &SkipReason() const { return skipReason_; }
    const std::string &Name() const { return name_; }
    const std::string &HostAddress() const { return hostAddress_; }
    const std::string &PeerAddress() const { return peerAddress_; }

private:
    bool made_ = false;
    std::string skipReason_;
    std::string name_, hostLink_, hostAddress_, peerAddress_;
};

struct RemotePeerCase {
    const char *name;
    friend void PrintTo(const RemotePeerCase &c, std::ostream *os) { *os << c.name; }
    bool policyNamesPeer;
    int exitCode;
};

class RemotePeerTest : public GlobalsFixture, public ::testing::WithParamInterface<RemotePeerCase> {};

TEST_P(RemotePeerTest, PeerInOtherNamespace) {
    const RemotePeerCase &param = GetParam();
    VethNamespace ns;
    if (!ns.SkipReason().empty())
        GTEST_SKIP() << ns.SkipReason();

    auto calls = std::make_shared<CallLog>();
    TRequestServer server(
        0,
        [calls](IConnection &connection, const std::string &text) {
            calls->Add(text);
            connection.Write(std::string("<DoorResponse><RequestID></RequestID><ResultCode>200</ResultCode>"
                                         "<ResultMessage></ResultMessage><CardNo>0</CardNo></DoorResponse>") +
                             '\0');
        },
        {}, MakePmsPeerCheck(param.policyNamesPeer ? ns.PeerAddress() : "127.0.0.1"));
    server.Start();

    const ProgramResult result =
        RunProgram({"ip", "netns", "exec", ns.Name(), (BinDir() / "doorlock-request").string(), "--host",
                    ns.HostAddress(), "--port", std::to_string(server.Port()), "--timeout", "20", "read"});
    EXPECT_EQ(result.exitCode, param.exitCode) << result.err;
    server.Stop();

    const std::string refusal = gbk::FromUtf8("拒绝连接: ") + ns.PeerAddress();
    if (param.policyNamesPeer) {
        EXPECT_EQ(calls->Texts().size(), 1u);
        EXPECT_TRUE(LogTexts().empty());
    } else {
        EXPECT_TRUE(calls->Texts().empty());
        EXPECT_EQ(LogTexts(), std::vector<std::string>{refusal});
    }
}

INSTANTIATE_TEST_SUITE_P(Peers, RemotePeerTest,
                         ::testing::Values(RemotePeerCase{"RefusedByDefault", false, 2},
                                           RemotePeerCase{"ServedWhenNamedAsPms", true, 0}));

} // namespace
