#pragma once

#include <cstddef>

#include <QVariant>

#include "CardRecord.h"
#include "PagedRecordModel.h"

// The card records of one search, newest first, for the records window's table, at most kMaxRows
// of them.
class TCardRecordModel : public TPagedRecordModel<TCardRecord> {
    Q_OBJECT

public:
    static constexpr std::size_t kMaxRows = 20000;

    TCardRecordModel(TRecordReaderThread &reader, QObject *parent);

    const TCardRecord &Record(int row) const { return RowAt(row); }

    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
};
