#include "RoomRecordModel.h"

#include <exception>
#include <optional>
#include <utility>

#include "CardRecordReader.h"
#include "GbkText.h"
#include "RecordReaderThread.h"

namespace {

enum Column { RoomNo, LastCheckInTime, ColumnCount };

} // namespace

TRoomRecordModel::TRoomRecordModel(TRecordReaderThread &reader, QObject *parent)
    : QAbstractTableModel(parent), reader_(reader) {}

void TRoomRecordModel::Search(const TCardRecordFilter &filter) {
    beginResetModel();
    ++search_;
    filter_ = filter;
    rows_.clear();
    rows_.shrink_to_fit();
    searched_ = true;
    loading_ = false;
    complete_ = false;
    failed_ = false;
    endResetModel();
    fetchMore(QModelIndex());
}

int TRoomRecordModel::rowCount(const QModelIndex &parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int TRoomRecordModel::columnCount(const QModelIndex &parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant TRoomRecordModel::data(const QModelIndex &index, int role) const {
    if (role != Qt::DisplayRole || !index.isValid() || index.row() >= rowCount() ||
        index.column() >= ColumnCount)
        return {};
    const TRoomRecord &room = rows_[static_cast<std::size_t>(index.row())];
    return QString::fromStdString(gbk::ToUtf8(index.column() == RoomNo ? room.RoomNo : room.LastCheckInTime));
}

QVariant TRoomRecordModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (role != Qt::DisplayRole)
        return {};
    if (orientation == Qt::Vertical)
        return section + 1;
    return section == RoomNo            ? QString("房间")
           : section == LastCheckInTime ? QString("最后入住时间")
                                        : QVariant();
}

bool TRoomRecordModel::canFetchMore(const QModelIndex &parent) const {
    return !parent.isValid() && searched_ && !loading_ && !complete_ && !failed_;
}

void TRoomRecordModel::fetchMore(const QModelIndex &parent) {
    if (!canFetchMore(parent))
        return;
    loading_ = true;
    std::optional<TRoomRecord> after;
    if (!rows_.empty())
        after = rows_.back();
    reader_.Post([this, search = search_, filter = filter_,
                  after = std::move(after)](TCardRecordReader &reader) {
        try {
            auto page = reader.ReadRooms(filter, after ? &*after : nullptr, kPageRows);
            QMetaObject::invokeMethod(
                this,
                [this, search, page = std::move(page)]() mutable { pageArrived(search, std::move(page)); },
                Qt::QueuedConnection);
        } catch (const std::exception &error) {
            QMetaObject::invokeMethod(
                this, [this, search, message = std::string(error.what())] { pageFailed(search, message); },
                Qt::QueuedConnection);
        }
    });
}

void TRoomRecordModel::pageArrived(unsigned search, std::vector<TRoomRecord> page) {
    if (search != search_)
        return;
    if (page.size() < kPageRows)
        complete_ = true;
    // Still loading while the rows go in: a view asking for more meanwhile would ask for this page
    // again.
    if (!page.empty()) {
        const int first = static_cast<int>(rows_.size());
        beginInsertRows(QModelIndex(), first, first + static_cast<int>(page.size()) - 1);
        for (TRoomRecord &room : page)
            rows_.push_back(std::move(room));
        endInsertRows();
    }
    loading_ = false;
}

void TRoomRecordModel::pageFailed(unsigned search, const std::string &error) {
    if (search != search_)
        return;
    loading_ = false;
    failed_ = true;
    if (OnError)
        OnError(error);
}
