#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// A PMS load on loopback: many clients at once, each sending one request per connection, and what
// the server must leave behind for it (answers, log entries, the card counter).

enum class RequestKind { ReadCard, EraseCard, IssueCard };

struct LoadPlan {
    std::size_t Clients = 64;
    std::size_t RequestsPerClient = 40;
    // Every this-many-th request of the whole load is an IssueCard; the others alternate between
    // ReadCard and EraseCard.
    std::size_t IssueEvery = 10;
    // How long one request may take, the wait for the encoder included.
    std::chrono::seconds Wait{120};
};

struct LoadRequest {
    RequestKind Kind = RequestKind::ReadCard;
    std::string Room; // IssueCard only
    std::string Xml;
    // Every byte the server sent before it closed the connection; nullopt when it kept it open
    // past the wait, or the connection could not be made.
    std::optional<std::string> Received;
};

// Runs the plan against 127.0.0.1:port and returns every request with what came back.
std::vector<LoadRequest> RunLoad(std::uint16_t port, const LoadPlan &plan);

// The encoder's state for a load: a guest card of hotel 1001 (the hotel of the tests' settings)
// numbered firstCardNo - 1 on the encoder, and firstCardNo for the next card it writes.
std::string LoadEncoderState(std::uint32_t firstCardNo);

// Every request was answered with one of its kind's answers and the connection then closed; every
// card written got its own number, in the encoder's order from firstCardNo, and a card read is one
// the encoder holds. Returns the number of IssueCard requests (all of which reach the counter).
std::size_t ExpectEveryRequestAnswered(const std::vector<LoadRequest> &requests, std::uint32_t firstCardNo);

// The log holds, whole, exactly the entries of these requests and nothing else (entries of the
// start-up that came before `from` bytes are not looked at).
void ExpectLogOfRequests(const std::string &logBytes, const std::vector<LoadRequest> &requests,
                         std::size_t from = 0);

// Log entries written for the requests, once the last has been logged ("完成一次操作" count).
std::size_t CompletedRequests(const std::string &logBytes);
