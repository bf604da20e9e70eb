#pragma once

#include <cstdint>

#include <QObject>
#include <QTimer>

class QLabel;
class TMainForm;

// Keeps the main window's status bar current from the service status, once a second and at once
// when made: whether the server listens and on which port, the record store and whether its last
// operation worked, the encoder's last result, and the day's written and failed cards. It also tells
// the status when the server listens, and puts one line in the information box when the record
// store starts failing and one when it works again.
class TStatusBarUpdater : public QObject {
    Q_OBJECT

public:
    static constexpr int kIntervalMs = 1000;

    explicit TStatusBarUpdater(TMainForm *form);

    QLabel *ServerLabel;
    QLabel *StoreLabel;
    QLabel *EncoderLabel;
    QLabel *TodayLabel;

    void Refresh();

private:
    TMainForm *form_;
    QTimer timer_;
    std::uint64_t failingSpellsSeen_ = 0;
    std::uint64_t recoveriesSeen_ = 0;
};
