#pragma once

#include <QVariant>

#include "PagedRecordModel.h"
#include "RoomRecord.h"

// T_Room for the records window: each room key and its last check-in time, by room key.
class TRoomRecordModel : public TPagedRecordModel<TRoomRecord> {
    Q_OBJECT

public:
    TRoomRecordModel(TRecordReaderThread &reader, QObject *parent);

    const TRoomRecord &Room(int row) const { return RowAt(row); }

    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
};
