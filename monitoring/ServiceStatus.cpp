/*
 * Gathers what the service reports about itself and hands it out as a TStatusSnapshot. Plain
 * counters are atomics that are updated without a lock; facts that belong together, such as the
 * encoder's last code and text, sit behind mutex_. Snapshot reads the atomics first and then the
 * guarded part, so a snapshot taken during an update may hold one counter's new value and
 * another's old one.
 */
#include "ServiceStatus.h"

#include <ctime>

#include "GbkText.h"

namespace {

std::int64_t NowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Enough here, as each counter stands alone and no other data is published through it.
constexpr auto kRelaxed = std::memory_order_relaxed;

} // namespace

// An empty localDay falls back to the system's local date; a given one replaces it as the source
// of "today".
TServiceStatus::TServiceStatus(LocalDay localDay)
    : localDay_(localDay ? std::move(localDay) : LocalDay(&TServiceStatus::TodayLocal)),
      startTimeMicros_(NowMicros()) {}

std::int32_t TServiceStatus::TodayLocal() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    // The date as one number, yyyymmdd: 9 March 2024 has tm_year 124 and tm_mon 2 and gives
    // 20240309.
    return (local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
}

void TServiceStatus::SetRecordStore(const std::string &utf8Description, bool inUse) {
    std::lock_guard lock(mutex_);
    storeDescription_ = utf8Description;
    storeInUse_ = inUse;
}

void TServiceStatus::SetStoreNote(const std::string &gbkText) {
    std::lock_guard lock(mutex_);
    storeNote_ = gbk::ToUtf8(gbkText);
}

void TServiceStatus::SetServer(bool listening, std::uint16_t port) {
    port_.store(port, kRelaxed);
    listening_.store(listening, kRelaxed);
}

void TServiceStatus::RequestDone(TRequestKind kind, TRequestResult result, std::uint64_t answerMicros) {
    requests_[static_cast<std::size_t>(kind)][static_cast<std::size_t>(result)].fetch_add(1, kRelaxed);
    if (result == TRequestResult::NoAnswer)
        return;
    std::size_t bucket = 0;
    // Finds the first bound not below the time. A time equal to a bound stays in that bucket,
    // matching the "le" of the metrics; one above all bounds lands in the extra last bucket.
    while (bucket < kAnswerBoundsMicros.size() && answerMicros > kAnswerBoundsMicros[bucket])
        ++bucket;
    answerCounts_[bucket].fetch_add(1, kRelaxed);
    answerSumMicros_.fetch_add(answerMicros, kRelaxed);
}

// The caller must hold mutex_. The counts start again at zero when the date differs from the
// stored one. Snapshot comes through here too, so yesterday's counts do not show as today's when
// no card has been written since midnight.
TServiceStatus::Day &TServiceStatus::CurrentDay(std::int32_t today) const {
    if (day_.Date != today)
        day_ = Day{today, 0, 0};
    return day_;
}

void TServiceStatus::CardWriteDone(bool written) {
    (written ? cardsWritten_ : cardsFailed_).fetch_add(1, kRelaxed);
    // Called before locking, so the supplied function does not run under mutex_.
    const std::int32_t today = localDay_();
    std::lock_guard lock(mutex_);
    Day &day = CurrentDay(today);
    ++(written ? day.Written : day.Failed);
}

void TServiceStatus::StoreWorked() {
    std::lock_guard lock(mutex_);
    // Only a change from failing to working is a recovery; the first success after start is not.
    if (storeState_ == kStoreFailing)
        ++storeRecoveries_;
    storeState_ = kStoreWorking;
}

void TServiceStatus::StoreFailed() {
    storeFailures_.fetch_add(1, kRelaxed);
    std::lock_guard lock(mutex_);
    // A spell is a run of failures in a row. Failed, failed, worked, failed makes three failures,
    // two spells and one recovery.
    if (storeState_ != kStoreFailing)
        ++storeFailingSpells_;
    storeState_ = kStoreFailing;
}

void TServiceStatus::EncoderAnswered(TEncoderCall call, std::int32_t code, const std::string &gbkText) {
    if (code != 0)
        encoderFailures_[static_cast<std::size_t>(call)].fetch_add(1, kRelaxed);
    // Converted outside the lock to keep it short; code and text are then replaced together, so a
    // snapshot never pairs one answer's code with another's text.
    std::string text = gbk::ToUtf8(gbkText);
    std::lock_guard lock(mutex_);
    encoderAnswered_ = true;
    encoderLastCode_ = code;
    encoderLastText_ = std::move(text);
}

TStatusSnapshot TServiceStatus::Snapshot() const {
    TStatusSnapshot snapshot;
    snapshot.Listening = listening_.load(kRelaxed);
    snapshot.Port = port_.load(kRelaxed);
    for (std::size_t kind = 0; kind < kRequestKinds; ++kind)
        for (std::size_t result = 0; result < kRequestResults; ++result)
            snapshot.Requests[kind][result] = requests_[kind][result].load(kRelaxed);
    // The bounds travel with the counts so that a renderer can pair them by index; the counts run
    // one past the bounds when something was slower than all of them.
    snapshot.AnswerBoundsMicros.assign(kAnswerBoundsMicros.begin(), kAnswerBoundsMicros.end());
    for (const auto &count : answerCounts_)
        snapshot.AnswerCounts.push_back(count.load(kRelaxed));
    snapshot.AnswerSumMicros = answerSumMicros_.load(kRelaxed);
    snapshot.CardsWritten = cardsWritten_.load(kRelaxed);
    snapshot.CardsFailed = cardsFailed_.load(kRelaxed);
    snapshot.StoreFailures = storeFailures_.load(kRelaxed);
    for (std::size_t call = 0; call < kEncoderCalls; ++call)
        snapshot.EncoderFailures[call] = encoderFailures_[call].load(kRelaxed);
    snapshot.StartTimeMicros = startTimeMicros_;

    const std::int32_t today = localDay_();
    std::lock_guard lock(mutex_);
    const Day &day = CurrentDay(today);
    snapshot.CardsWrittenToday = day.Written;
    snapshot.CardsFailedToday = day.Failed;
    snapshot.StoreDescription = storeDescription_;
    snapshot.StoreNote = storeNote_;
    snapshot.StoreInUse = storeInUse_;
    // Left empty while the store has done nothing yet, which readers treat as neither working nor
    // failing.
    if (storeState_ != kStoreUnknown)
        snapshot.StoreWorked = storeState_ == kStoreWorking;
    snapshot.StoreFailingSpells = storeFailingSpells_;
    snapshot.StoreRecoveries = storeRecoveries_;
    if (encoderAnswered_)
        snapshot.EncoderLastCode = encoderLastCode_;
    snapshot.EncoderLastText = encoderLastText_;
    return snapshot;
}
