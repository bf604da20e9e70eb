#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Cards the encoder has written whose request has not ended yet. The caller of a card write names
// what it does the moment the encoder reports the write, before the pause that follows it (keep
// the card's record durably); a forced end of the program names every such card in the log.
namespace written_cards {

// One card write on this thread, for its caller's lifetime; name says which room it is for.
class TScope {
public:
    TScope(std::string name, std::function<void(std::int64_t cardNo)> onWritten);
    ~TScope();
    TScope(const TScope &) = delete;
    TScope &operator=(const TScope &) = delete;

private:
    friend void Report(std::int64_t cardNo);
    std::string name_;
    std::function<void(std::int64_t)> onWritten_;
    TScope *outer_;
};

// The driver: the encoder reports card cardNo written, on the thread that asked for it.
void Report(std::int64_t cardNo);
// The written cards whose scope has not ended, each as its name and its number.
std::vector<std::string> Unfinished();

} // namespace written_cards
