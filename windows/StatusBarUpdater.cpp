/*
 * Keeps the main window's status bar current and adds a line to its memo when the record store
 * fails or recovers. A timer calls Refresh, which reads the server's state from the form, passes
 * it to the service status and shows a snapshot of that status in the labels. The counters seen at
 * the last refresh are kept, so that only changes reach the memo.
 */
#include "StatusBarUpdater.h"

#include <string>

#include <QLabel>
#include <QStatusBar>

#include "Globals.h"
#include "MainFormUnit.h"
#include "RequestServer.h"
#include "ServiceStatus.h"

namespace {

QLabel *addLabel(QStatusBar *bar, const char *name) {
    auto *label = new QLabel(bar);
    label->setObjectName(name);
    label->setContentsMargins(0, 0, 8, 0);
    bar->addWidget(label);
    return label;
}

QString number(std::uint64_t value) {
    return QString::number(value);
}

} // namespace

TStatusBarUpdater::TStatusBarUpdater(TMainForm *form) : QObject(form), form_(form) {
    setObjectName("StatusBarUpdater");
    ServerLabel = addLabel(form->StatusBar, "StatusServerLabel");
    StoreLabel = addLabel(form->StatusBar, "StatusStoreLabel");
    EncoderLabel = addLabel(form->StatusBar, "StatusEncoderLabel");
    TodayLabel = addLabel(form->StatusBar, "StatusTodayLabel");
    connect(&timer_, &QTimer::timeout, this, &TStatusBarUpdater::Refresh);
    timer_.start(kIntervalMs);
    // Fills the labels at once instead of leaving them empty until the first timeout.
    Refresh();
}

void TStatusBarUpdater::Refresh() {
    const bool listening = form_->TCPServer && form_->TCPServer->Active();
    // Without a server object the port reads 0 and the label says it is not listening.
    const std::uint16_t port = form_->TCPServer ? form_->TCPServer->Port() : 0;
    ServerLabel->setText(listening ? "服务: 监听端口" + number(port)
                                   : "服务: 未监听(端口" + number(port) + ")");

    const auto status = GetServiceStatus();
    StoreLabel->setVisible(status != nullptr);
    EncoderLabel->setVisible(status != nullptr);
    TodayLabel->setVisible(status != nullptr);
    if (!status)
        return;
    status->SetServer(listening, port);
    const TStatusSnapshot now = status->Snapshot();

    const QString store = QString::fromStdString(now.StoreDescription);
    // The order decides what shows: a store not in use hides everything else, and a note takes the
    // place of the description and result. StoreWorked is tested for having a value before it is
    // read, so with no result yet the description stands alone.
    if (!now.StoreInUse)
        StoreLabel->setText("记录库: 未启用");
    else if (!now.StoreNote.empty())
        StoreLabel->setText("记录库: " + QString::fromStdString(now.StoreNote));
    else if (!now.StoreWorked)
        StoreLabel->setText("记录库: " + store);
    else
        StoreLabel->setText("记录库: " + store + (*now.StoreWorked ? " 正常" : " 失败"));

    EncoderLabel->setText(now.EncoderLastCode ? "发卡器: " + QString::fromStdString(now.EncoderLastText)
                                              : QString("发卡器: 尚未使用"));
    TodayLabel->setText("今日: 发卡" + number(now.CardsWrittenToday) + "张, 失败" +
                        number(now.CardsFailedToday) + "张");

    // One line when the store starts failing and one when it works again, however many operations
    // failed in between; the last line says how it is now.
    const bool startedFailing = now.StoreFailingSpells > failingSpellsSeen_;
    // Counters are compared, not states, so a failure that began and ended between two refreshes
    // is still noticed.
    const bool recovered = now.StoreRecoveries > recoveriesSeen_;
    // Updated before the return below, so changes counted while the store is not in use are not
    // reported later.
    failingSpellsSeen_ = now.StoreFailingSpells;
    recoveriesSeen_ = now.StoreRecoveries;
    if (!now.StoreInUse)
        return;
    const std::string failingLine = "记录库操作失败，原因见日志: " + now.StoreDescription;
    const std::string workingLine = "记录库已恢复正常: " + now.StoreDescription;
    // An empty StoreWorked is not equal to false, so no result yet doesn't count as failing.
    const bool failingNow = now.StoreWorked == false;
    // With both changes in one interval the order follows the present state. Going from 1 spell
    // and 1 recovery to 2 and 2 while the store works prints failing, then working. Going from 1
    // and 0 to 2 and 1 while it fails prints working, then failing.
    if (failingNow && recovered)
        form_->AppendLine(workingLine);
    if (startedFailing)
        form_->AppendLine(failingLine);
    if (!failingNow && recovered)
        form_->AppendLine(workingLine);
}
