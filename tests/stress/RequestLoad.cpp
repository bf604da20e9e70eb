/*
 * Builds a mixed batch of card requests, sends it to a loopback port from many threads, and checks
 * the answers and the log against what those requests must have produced. Clients interleave
 * freely, so the outcome of a read or an erase is not known beforehand: the result code and card
 * number in each answer select the exact texts that the answer and its log entries must equal.
 * RunLoad fills the vector that both checks take. The card numbers agree only if the encoder
 * started from LoadEncoderState with the same firstCardNo.
 */
#include "RequestLoad.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "GbkText.h"
#include "TestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;

// Log entries are compared in GBK, while the literals here and the answers are UTF-8; only
// expected log text goes through this.
std::string G(const std::string &utf8) {
    return gbk::FromUtf8(utf8);
}

// The room also goes into RegisterId, so a distinct room makes the whole request text, and its log
// entry, distinct.
std::string IssueXml(const std::string &room) {
    return "<DoorRequest type=\"IssueCard\"><RequestID></RequestID><RegisterId>L-" + room +
           "</RegisterId><Building>00</Building><Floor>01</Floor><Room>" + room +
           "</Room><GuestName>Load</GuestName><CheckInDate>2026-12-15</CheckInDate>"
           "<CheckInTime>14:00:00</CheckInTime><CheckOutDate>2026-12-17</CheckOutDate>"
           "<CheckOutTime>12:00:00</CheckOutTime><IsCopy>0</IsCopy></DoorRequest>";
}

std::string Answer(const std::string &code, const std::string &message, long long cardNo) {
    return "<DoorResponse><RequestID></RequestID><ResultCode>" + code + "</ResultCode><ResultMessage>" +
           message + "</ResultMessage><CardNo>" + std::to_string(cardNo) + "</CardNo></DoorResponse>";
}

// One request on a connection of its own: every byte until the server closes.
std::optional<std::string> Exchange(std::uint16_t port, const std::string &bytes,
                                    Clock::time_point deadline) {
    const int fd = ConnectLoopback(port);
    if (fd < 0)
        return std::nullopt;
    std::optional<std::string> received;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a connection closed by the server into a failed send instead of a
        // SIGPIPE that would end the test process. A failed send still goes on to the read loop,
        // since an answer may already be waiting.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<std::size_t>(n);
    }
    std::string in;
    for (;;) {
        // Recomputed on each round, so the deadline bounds the whole answer and a server that
        // trickles bytes cannot extend it.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break; // still open after the wait
        char chunk[4096];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // Only here does received get a value, so an answer followed by an open connection returns
        // nullopt even though bytes came. A close without any bytes gives an empty string instead.
        if (n <= 0) {
            received = std::move(in);
            break;
        }
        in.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return received;
}

// The text of one element of an answer, or empty.
std::string Field(const std::string &answer, const std::string &element) {
    const std::string open = "<" + element + ">";
    const auto start = answer.find(open);
    const auto end = answer.find("</" + element + ">");
    if (start == std::string::npos || end == std::string::npos || end < start)
        return {};
    // For "<CardNo>42</CardNo>" start is 0, the opening tag is 8 long and end is 10, which leaves
    // 2 characters, "42".
    return answer.substr(start + open.size(), end - start - open.size());
}

// Multisets keep repeats: an entry expected three times and found twice is listed as missing once.
std::string Difference(const std::multiset<std::string> &expected, const std::multiset<std::string> &actual) {
    std::ostringstream out;
    std::vector<std::string> missing, extra;
    std::set_difference(expected.begin(), expected.end(), actual.begin(), actual.end(),
                        std::back_inserter(missing));
    std::set_difference(actual.begin(), actual.end(), expected.begin(), expected.end(),
                        std::back_inserter(extra));
    out << missing.size() << " expected entries missing, " << extra.size() << " unexpected";
    for (std::size_t i = 0; i < std::min<std::size_t>(missing.size(), 5); ++i)
        out << "\n  missing: " << gbk::ToUtf8(missing[i]);
    for (std::size_t i = 0; i < std::min<std::size_t>(extra.size(), 5); ++i)
        out << "\n  unexpected: " << gbk::ToUtf8(extra[i]);
    return out.str();
}

} // namespace

std::vector<LoadRequest> RunLoad(std::uint16_t port, const LoadPlan &plan) {
    std::vector<LoadRequest> requests(plan.Clients * plan.RequestsPerClient);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        LoadRequest &request = requests[i];
        // The test for zero must come first, as it guards the modulo. With IssueEvery at 10,
        // requests 9, 19, 29 and so on issue cards; each ten then hold five reads, four erases and
        // one issue.
        if (plan.IssueEvery != 0 && i % plan.IssueEvery == plan.IssueEvery - 1) {
            request.Kind = RequestKind::IssueCard;
            // The index makes the room unique within the load: request 9 gets room 1009.
            request.Room = std::to_string(1000 + i);
            request.Xml = IssueXml(request.Room);
        } else if (i % 2 == 0) {
            request.Kind = RequestKind::ReadCard;
            request.Xml = "<DoorRequest type=\"ReadCard\"></DoorRequest>";
        } else {
            request.Kind = RequestKind::EraseCard;
            request.Xml = "<DoorRequest type=\"EraseCard\"></DoorRequest>";
        }
    }

    // Client c sends requests c, c + Clients, ...: the card writes are spread over the run.
    std::vector<std::thread> clients;
    for (std::size_t c = 0; c < plan.Clients; ++c) {
        clients.emplace_back([&, c] {
            for (std::size_t i = c; i < requests.size(); i += plan.Clients) {
                // No lock is needed: the vector keeps its size while the threads run, and each
                // index belongs to one client. The wait starts when the request's turn comes, not
                // with the run.
                requests[i].Received =
                    Exchange(port, requests[i].Xml + std::string(1, '\0'), Clock::now() + plan.Wait);
            }
        });
    }
    for (auto &client : clients)
        client.join();
    return requests;
}

std::string LoadEncoderState(std::uint32_t firstCardNo) {
    // Eight hex digits and the terminator. The state holds card numbers in hex, the answers in
    // decimal: firstCardNo 42 gives CardNo=00000029 and NextCardNo=0000002A.
    char hex[2][9];
    std::snprintf(hex[0], sizeof hex[0], "%08X", firstCardNo - 1);
    std::snprintf(hex[1], sizeof hex[1], "%08X", firstCardNo);
    return std::string("[Encoder]\nCard=guest\nCardHotelId=1001\nLockNo=000000101\nIssueTime=202612151400\n"
                       "ValidUntil=202612171200\nDeadlock=0\nCardNo=") +
           hex[0] + "\nNextCardNo=" + hex[1] + "\n";
}

std::size_t ExpectEveryRequestAnswered(const std::vector<LoadRequest> &requests, std::uint32_t firstCardNo) {
    std::vector<long long> written;
    std::vector<long long> read;
    std::size_t unanswered = 0, wrong = 0, issues = 0;
    for (const auto &request : requests) {
        // A complete answer ends with a zero byte, so a connection closed early or in mid-answer
        // counts as unanswered.
        if (!request.Received || request.Received->empty() || request.Received->back() != '\0') {
            // The counter runs on past five, so the totals checked below are complete although
            // only the first five are described.
            if (++unanswered <= 5)
                ADD_FAILURE() << "no answer to " << request.Xml;
            continue;
        }
        const std::string answer = request.Received->substr(0, request.Received->size() - 1);
        const std::string code = Field(answer, "ResultCode");
        const long long cardNo = std::atoll(Field(answer, "CardNo").c_str());
        std::string expected;
        switch (request.Kind) {
        case RequestKind::ReadCard:
            // Any code but 200 must match the failure text in full, so an unknown code shows up as
            // a wrong answer.
            expected = code == "200" ? Answer("200", "读卡成功", cardNo) : Answer("500", "读卡失败", 0);
            if (code == "200")
                read.push_back(cardNo);
            break;
        case RequestKind::EraseCard:
            expected = code == "200" ? Answer("200", "注销卡成功 ", 0) : Answer("500", "注销卡失败 ", 0);
            break;
        case RequestKind::IssueCard:
            // The encoder always holds a card this hotel may write.
            expected = Answer("200", "发卡成功", cardNo);
            written.push_back(cardNo);
            ++issues;
            break;
        }
        if (answer != expected && ++wrong <= 5)
            ADD_FAILURE() << "answer to " << request.Xml << "\n  was " << answer;
    }
    EXPECT_EQ(unanswered, 0u);
    EXPECT_EQ(wrong, 0u);

    // Answers are collected in request order, not in the order of writing, hence the sort. Three
    // cards from 42 must then be exactly 42, 43, 44; a repeat or a gap fails.
    std::sort(written.begin(), written.end());
    std::vector<long long> numbers(written.size());
    for (std::size_t i = 0; i < numbers.size(); ++i)
        numbers[i] = firstCardNo + static_cast<long long>(i);
    EXPECT_EQ(written, numbers) << "each card written has the encoder's next number";
    std::set<long long> onEncoder(written.begin(), written.end());
    // A read may come before the first write and see the card that was on the encoder at the
    // start.
    onEncoder.insert(firstCardNo - 1);
    for (const long long cardNo : read)
        EXPECT_TRUE(onEncoder.count(cardNo)) << "card " << cardNo << " read, never written";
    return issues;
}

void ExpectLogOfRequests(const std::string &logBytes, const std::vector<LoadRequest> &requests,
                         std::size_t from) {
    std::multiset<std::string> expected;
    std::multiset<std::string> cardInfos; // card numbers, decimal
    for (const auto &request : requests) {
        // Nothing is expected for an unanswered request, so whatever it did log is reported as
        // unexpected.
        if (!request.Received || request.Received->empty())
            continue;
        const std::string answer = request.Received->substr(0, request.Received->size() - 1);
        const bool ok = Field(answer, "ResultCode") == "200";
        const std::string cardNo = Field(answer, "CardNo");
        std::vector<std::string> lines = {"收到消息: \r\n" + request.Xml, "执行操作->"};
        switch (request.Kind) {
        case RequestKind::ReadCard:
            if (ok) {
                cardInfos.insert(cardNo);
                lines.insert(lines.end(), {"读卡成功,卡号为:" + cardNo, "读卡成功，卡号为：" + cardNo});
            } else {
                lines.insert(lines.end(), {"读卡失败空白卡或者已经注销的卡片", "读卡失败"});
            }
            break;
        case RequestKind::EraseCard:
            // The result text is expected twice for each erase, which is one reason a plain set
            // would not do.
            lines.insert(lines.end(),
                         {ok ? "注销卡成功" : "注销卡失败", "成功！", ok ? "注销卡成功" : "注销卡失败"});
            break;
        case RequestKind::IssueCard:
            lines.insert(lines.end(), {"发卡成功,卡号为:" + cardNo, "房间(" + request.Room + ")发卡成功"});
            break;
        }
        lines.insert(lines.end(), {"返回数据:" + answer, "完成一次操作"});
        for (const auto &line : lines)
            expected.insert(G(line));
    }

    // The card-info entry of a read, told apart by the card number in it.
    const std::string infoHead = G("客人卡信息：");
    const std::string numberLabel = G("卡    号：");
    std::multiset<std::string> actual;
    std::multiset<std::string> actualInfos;
    std::size_t torn = 0;
    auto entries = WholeLogEntries(logBytes, from, logBytes.size(), torn);
    // The substr is evaluated only when the check fails; with torn at npos it would throw.
    EXPECT_EQ(torn, std::string::npos) << "torn or foreign bytes in the log: " << logBytes.substr(torn, 120);
    for (auto &entry : entries) {
        if (entry.rfind(infoHead, 0) == 0) {
            const auto at = entry.find(numberLabel);
            const std::string hex = at == std::string::npos ? "" : entry.substr(at + numberLabel.size(), 8);
            char *end = nullptr;
            const long long number = std::strtoll(hex.c_str(), &end, 16);
            // The log gives the number as eight hex digits, so 0000002A becomes "42" to match the
            // answer. An entry without a readable number is kept whole and then appears in the
            // difference.
            actualInfos.insert(hex.size() == 8 && *end == '\0' ? std::to_string(number) : entry);
        } else {
            actual.insert(std::move(entry));
        }
    }
    // Compared inside EXPECT_TRUE so that a failure prints the short difference rather than both
    // full multisets.
    EXPECT_TRUE(actual == expected) << Difference(expected, actual);
    EXPECT_TRUE(actualInfos == cardInfos) << "card-info entries: " << Difference(cardInfos, actualInfos);
}

// Counts over all of logBytes; there is no starting offset here, so entries from before the load
// are included.
std::size_t CompletedRequests(const std::string &logBytes) {
    const auto entries = SplitLogEntries(logBytes);
    return static_cast<std::size_t>(std::count(entries.begin(), entries.end(), G("完成一次操作")));
}
