/*
 * Ties each reported card to the innermost scope open on the reporting thread. The thread-local
 * pointer finds that scope without a lock, while the mutex guards the map that Unfinished reads
 * across threads. Scopes must end in reverse order on the thread that opened them, since each
 * restores its predecessor.
 */
#include "WrittenCards.h"

#include <map>
#include <mutex>

#include "GbkText.h"
#include "Globals.h"

using gbk::operator""_gbk; // the system's texts are GBK; the literals here are UTF-8 source

namespace written_cards {

namespace {

thread_local TScope *current = nullptr;

std::mutex &UnfinishedMutex() {
    static std::mutex mutex;
    return mutex;
}

std::map<const TScope *, std::string> &UnfinishedCards() {
    static std::map<const TScope *, std::string> cards;
    return cards;
}

} // namespace

TScope::TScope(std::string name, std::function<void(std::int64_t)> onWritten)
    : name_(std::move(name)), onWritten_(std::move(onWritten)), outer_(current) {
    current = this;
}

TScope::~TScope() {
    current = outer_;
    std::lock_guard lock(UnfinishedMutex());
    UnfinishedCards().erase(this);
}

void Report(std::int64_t cardNo) {
    TScope *scope = current;
    if (scope == nullptr)
        return;
    {
        // Keyed by scope, so a second report in the same scope replaces the first. The lock is
        // released before the callback, which may therefore call Unfinished without deadlock.
        std::lock_guard lock(UnfinishedMutex());
        UnfinishedCards()[scope] = scope->name_ + " 卡号"_gbk + std::to_string(cardNo);
    }
    if (!scope->onWritten_)
        return;
    try {
        scope->onWritten_(cardNo);
    } catch (const std::exception &error) {
        WriteLog(error.what());
    }
}

std::vector<std::string> Unfinished() {
    std::lock_guard lock(UnfinishedMutex());
    std::vector<std::string> cards;
    for (const auto &[scope, text] : UnfinishedCards())
        cards.push_back(text);
    return cards;
}

} // namespace written_cards
