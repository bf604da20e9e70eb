/*
 * Supplies the card-specific side of a paged table: the constructor hands TPagedRecordModel the
 * read for a page of TCardRecord, and data() turns a fetched row into text, colour and tooltip.
 * Column numbers, captions and plain cell texts come from card_record_columns.
 */
#include "CardRecordModel.h"

#include <QBrush>
#include <QColor>

#include "CardRecordColumns.h"

namespace columns = card_record_columns;

TCardRecordModel::TCardRecordModel(TRecordReaderThread &reader, QObject *parent)
    : TPagedRecordModel(
          reader,
          [](TCardRecordReader &records, const TCardRecordFilter &filter, const TCardRecord *after,
             std::size_t limit) { return records.ReadRecords(filter, after, limit); },
          kMaxRows, parent) {}

// A valid parent asks for the children of a cell, and a table's cells have none.
int TCardRecordModel::columnCount(const QModelIndex &parent) const {
    return parent.isValid() ? 0 : columns::ColumnCount;
}

QVariant TCardRecordModel::data(const QModelIndex &index, int role) const {
    // The row check has to precede RowAt, so an index beyond the fetched rows gives an empty
    // value.
    if (!index.isValid() || index.row() >= rowCount() || index.column() >= columns::ColumnCount)
        return {};
    const TCardRecord &record = RowAt(index.row());
    const int column = index.column();
    switch (role) {
    case Qt::DisplayRole: {
        if (column == columns::CardNo && record.Failed())
            return QString("0（写卡失败）");
        if (column == columns::RegisterId && record.FromTestWindow())
            return QString("（测试窗口）");
        return QString::fromStdString(columns::Text(record, column));
    }
    case Qt::ForegroundRole:
        // Failure is tested first, so a failed test card is red in its RegisterId cell too, not
        // grey.
        if (record.Failed())
            return QBrush(QColor(0xb0, 0x00, 0x00));
        if (column == columns::RegisterId && record.FromTestWindow())
            return QBrush(QColor(0x80, 0x80, 0x80));
        return {};
    case Qt::ToolTipRole:
        if (record.Failed())
            return QString("写卡失败：编码器没有写出这张卡（原因见当天的操作日志）");
        if (column == columns::RegisterId && record.FromTestWindow())
            return QString("登记号为空、客人姓名为 Test：这张卡是在测试窗口写的");
        return {};
    default:
        return {};
    }
}

QVariant TCardRecordModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (role != Qt::DisplayRole)
        return {};
    // Sections count from 0, so the first row is labelled 1.
    if (orientation == Qt::Vertical)
        return section + 1;
    return QString::fromUtf8(columns::Caption(section));
}
