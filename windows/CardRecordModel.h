#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <QAbstractTableModel>

#include "CardRecord.h"
#include "CardRecordFilter.h"

class TRecordReaderThread;

// The card records of one search, newest first, for the records window's table. Loads them a page
// at a time on the reader's thread as the table scrolls (fetchMore), and stops loading at
// kMaxRows, so that a search over years of cards never fills the memory.
class TCardRecordModel : public QAbstractTableModel {
    Q_OBJECT

public:
    static constexpr std::size_t kPageRows = 200;
    static constexpr std::size_t kMaxRows = 20000;

    TCardRecordModel(TRecordReaderThread &reader, QObject *parent);

    // Forgets the rows and loads the first page of the new search; results of an earlier search
    // still under way are dropped.
    void Search(const TCardRecordFilter &filter);

    // A page could not be read (GBK text of the store's error).
    std::function<void(const std::string &error)> OnError;
    // A page came in.
    std::function<void()> OnPage;

    bool Loading() const { return loading_; }
    // Every record of the search is loaded.
    bool Complete() const { return complete_; }
    // Loading stopped at kMaxRows (or the limit tests set).
    bool Capped() const { return rows_.size() >= maxRows_ && !complete_; }
    const TCardRecord &Record(int row) const { return rows_.at(static_cast<std::size_t>(row)); }
    void SetMaxRowsForTesting(std::size_t maxRows) { maxRows_ = maxRows; }

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    bool canFetchMore(const QModelIndex &parent) const override;
    void fetchMore(const QModelIndex &parent) override;

private:
    void pageArrived(unsigned search, std::vector<TCardRecord> page);
    void pageFailed(unsigned search, const std::string &error);

    TRecordReaderThread &reader_;
    TCardRecordFilter filter_;
    std::vector<TCardRecord> rows_;
    unsigned search_ = 0; // the current search; results of others are dropped
    bool searched_ = false;
    bool loading_ = false;
    bool complete_ = false;
    bool failed_ = false;
    std::size_t maxRows_ = kMaxRows;
};
