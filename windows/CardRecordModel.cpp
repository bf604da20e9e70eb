#include "CardRecordModel.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <QBrush>
#include <QColor>

#include "CardRecordColumns.h"
#include "CardRecordReader.h"
#include "RecordReaderThread.h"

namespace columns = card_record_columns;

TCardRecordModel::TCardRecordModel(TRecordReaderThread &reader, QObject *parent)
    : QAbstractTableModel(parent), reader_(reader) {}

void TCardRecordModel::Search(const TCardRecordFilter &filter) {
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

int TCardRecordModel::rowCount(const QModelIndex &parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int TCardRecordModel::columnCount(const QModelIndex &parent) const {
    return parent.isValid() ? 0 : columns::ColumnCount;
}

QVariant TCardRecordModel::data(const QModelIndex &index, int role) const {
    if (!index.isValid() || index.row() >= rowCount() || index.column() >= columns::ColumnCount)
        return {};
    const TCardRecord &record = rows_[static_cast<std::size_t>(index.row())];
    const int column = index.column();
    switch (role) {
    case Qt::DisplayRole: {
        if (column == columns::CardNo && record.Failed())
            return QString("0（写卡失败）");
        if (column == columns::RegisterId && record.RegisterId.empty())
            return QString("（测试窗口）");
        return QString::fromStdString(columns::Text(record, column));
    }
    case Qt::ForegroundRole:
        if (record.Failed())
            return QBrush(QColor(0xb0, 0x00, 0x00));
        if (column == columns::RegisterId && record.RegisterId.empty())
            return QBrush(QColor(0x80, 0x80, 0x80));
        return {};
    case Qt::ToolTipRole:
        if (record.Failed())
            return QString("写卡失败：编码器没有写出这张卡（原因见当天的操作日志）");
        if (column == columns::RegisterId && record.RegisterId.empty())
            return QString("登记号为空：这张卡是在测试窗口写的");
        return {};
    default:
        return {};
    }
}

QVariant TCardRecordModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (role != Qt::DisplayRole)
        return {};
    if (orientation == Qt::Vertical)
        return section + 1;
    return QString::fromUtf8(columns::Caption(section));
}

bool TCardRecordModel::canFetchMore(const QModelIndex &parent) const {
    return !parent.isValid() && searched_ && !loading_ && !complete_ && !failed_ && rows_.size() < maxRows_;
}

void TCardRecordModel::fetchMore(const QModelIndex &parent) {
    if (!canFetchMore(parent))
        return;
    loading_ = true;
    std::optional<TCardRecord> after;
    if (!rows_.empty())
        after = rows_.back();
    const std::size_t limit = std::min(kPageRows, maxRows_ - rows_.size());
    reader_.Post([this, search = search_, filter = filter_, after = std::move(after),
                  limit](TCardRecordReader &reader) {
        try {
            auto page = reader.ReadRecords(filter, after ? &*after : nullptr, limit);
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

void TCardRecordModel::pageArrived(unsigned search, std::vector<TCardRecord> page) {
    if (search != search_)
        return;
    const std::size_t limit = std::min(kPageRows, maxRows_ - rows_.size());
    if (page.size() < limit)
        complete_ = true;
    // Still loading while the rows go in: a view asking for more meanwhile would ask for this page
    // again.
    if (!page.empty()) {
        const int first = static_cast<int>(rows_.size());
        beginInsertRows(QModelIndex(), first, first + static_cast<int>(page.size()) - 1);
        for (TCardRecord &record : page)
            rows_.push_back(std::move(record));
        endInsertRows();
    }
    loading_ = false;
    if (OnPage)
        OnPage();
}

void TCardRecordModel::pageFailed(unsigned search, const std::string &error) {
    if (search != search_)
        return;
    loading_ = false;
    failed_ = true;
    if (OnError)
        OnError(error);
}
