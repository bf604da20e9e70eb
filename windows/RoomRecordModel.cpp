/*
 * Supplies the room table's columns, texts and headings; the paging base class loads the rows
 * through the ReadRooms call handed to it. The rows hold GBK text, converted each time a cell is
 * drawn.
 */
#include "RoomRecordModel.h"

#include <cstddef>
#include <limits>

#include "CardRecordColumns.h"
#include "GbkText.h"

namespace {

enum Column { RoomNo, LastCheckInTime, ColumnCount };

} // namespace

// The largest size_t as the cap means no practical limit: a page is min(200, cap - rows held), so
// 200 rows each time.
TRoomRecordModel::TRoomRecordModel(TRecordReaderThread &reader, QObject *parent)
    : TPagedRecordModel(
          reader,
          [](TCardRecordReader &records, const TCardRecordFilter &filter, const TRoomRecord *after,
             std::size_t limit) { return records.ReadRooms(filter, after, limit); },
          std::numeric_limits<std::size_t>::max(), parent) {}

int TRoomRecordModel::columnCount(const QModelIndex &parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant TRoomRecordModel::data(const QModelIndex &index, int role) const {
    // Roles other than the display text get an empty value, which leaves the view its defaults.
    if (role != Qt::DisplayRole || !index.isValid() || index.row() >= rowCount() ||
        index.column() >= ColumnCount)
        return {};
    const TRoomRecord &room = RowAt(index.row());
    return QString::fromStdString(gbk::ToUtf8(index.column() == RoomNo ? room.RoomNo : room.LastCheckInTime));
}

QVariant TRoomRecordModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (role != Qt::DisplayRole)
        return {};
    // Sections count from 0, so the first row is headed 1.
    if (orientation == Qt::Vertical)
        return section + 1;
    return section == RoomNo            ? QString("房间")
           : section == LastCheckInTime ? QString::fromUtf8(card_record_columns::kStartTimeCaption)
                                        : QVariant();
}
