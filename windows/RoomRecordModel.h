#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <QAbstractTableModel>

#include "CardRecordFilter.h"
#include "RoomRecord.h"

class TRecordReaderThread;

// T_Room for the records window: each room key and its last check-in time, by room key, loaded a
// page at a time as the table scrolls.
class TRoomRecordModel : public QAbstractTableModel {
    Q_OBJECT

public:
    static constexpr std::size_t kPageRows = 200;

    TRoomRecordModel(TRecordReaderThread &reader, QObject *parent);

    // The rooms that the filter's room condition finds.
    void Search(const TCardRecordFilter &filter);

    std::function<void(const std::string &error)> OnError;

    bool Complete() const { return complete_; }
    const TRoomRecord &Room(int row) const { return rows_.at(static_cast<std::size_t>(row)); }

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    bool canFetchMore(const QModelIndex &parent) const override;
    void fetchMore(const QModelIndex &parent) override;

private:
    void pageArrived(unsigned search, std::vector<TRoomRecord> page);
    void pageFailed(unsigned search, const std::string &error);

    TRecordReaderThread &reader_;
    TCardRecordFilter filter_;
    std::vector<TRoomRecord> rows_;
    unsigned search_ = 0;
    bool searched_ = false;
    bool loading_ = false;
    bool complete_ = false;
    bool failed_ = false;
};
