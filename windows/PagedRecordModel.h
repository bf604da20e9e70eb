#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QAbstractTableModel>

#include "CardRecordFilter.h"
#include "CardRecordReader.h"
#include "RecordReaderThread.h"

// The rows of one search of the records window, loaded a page at a time on the reader's thread as
// the table scrolls (fetchMore), each page after the last row held, up to a cap, so that a search
// over years of cards never fills the memory. The derived model says what the columns show.
template <typename Row> class TPagedRecordModel : public QAbstractTableModel {
public:
    static constexpr std::size_t kPageRows = 200;

    // Runs on the reader's thread: up to `limit` rows after `after` (none: from the first).
    using PageReader = std::function<std::vector<Row>(
        TCardRecordReader &reader, const TCardRecordFilter &filter, const Row *after, std::size_t limit)>;

    // Forgets the rows and loads the first page of the new search; results of an earlier search
    // still under way are dropped.
    void Search(const TCardRecordFilter &filter) {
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

    // A page could not be read (GBK text of the store's error).
    std::function<void(const std::string &error)> OnError;
    // A page came in.
    std::function<void()> OnPage;

    bool Loading() const { return loading_; }
    // Every row of the search is loaded.
    bool Complete() const { return complete_; }
    // Loading stopped at the cap.
    bool Capped() const { return rows_.size() >= maxRows_ && !complete_; }
    void SetMaxRowsForTesting(std::size_t maxRows) { maxRows_ = maxRows; }

    int rowCount(const QModelIndex &parent = QModelIndex()) const override {
        return parent.isValid() ? 0 : static_cast<int>(rows_.size());
    }

    bool canFetchMore(const QModelIndex &parent) const override {
        return !parent.isValid() && searched_ && !loading_ && !complete_ && !failed_ &&
               rows_.size() < maxRows_;
    }

    void fetchMore(const QModelIndex &parent) override {
        if (!canFetchMore(parent))
            return;
        loading_ = true;
        std::optional<Row> after;
        if (!rows_.empty())
            after = rows_.back();
        reader_.Post([this, read = readPage_, search = search_, filter = filter_, after = std::move(after),
                      limit = PageLimit()](TCardRecordReader &reader) {
            try {
                auto page = read(reader, filter, after ? &*after : nullptr, limit);
                QMetaObject::invokeMethod(
                    this,
                    [this, search, page = std::move(page)]() mutable {
                        pageArrived(search, std::move(page));
                    },
                    Qt::QueuedConnection);
            } catch (const std::exception &error) {
                QMetaObject::invokeMethod(
                    this,
                    [this, search, message = std::string(error.what())] { pageFailed(search, message); },
                    Qt::QueuedConnection);
            }
        });
    }

protected:
    TPagedRecordModel(TRecordReaderThread &reader, PageReader readPage, std::size_t maxRows, QObject *parent)
        : QAbstractTableModel(parent), reader_(reader), readPage_(std::move(readPage)), maxRows_(maxRows) {}

    const Row &RowAt(int row) const { return rows_.at(static_cast<std::size_t>(row)); }

private:
    std::size_t PageLimit() const { return std::min(kPageRows, maxRows_ - rows_.size()); }

    void pageArrived(unsigned search, std::vector<Row> page) {
        if (search != search_)
            return;
        if (page.size() < PageLimit())
            complete_ = true;
        // Still loading while the rows go in: a view asking for more meanwhile would ask for this
        // page again.
        if (!page.empty()) {
            const int first = static_cast<int>(rows_.size());
            beginInsertRows(QModelIndex(), first, first + static_cast<int>(page.size()) - 1);
            for (Row &row : page)
                rows_.push_back(std::move(row));
            endInsertRows();
        }
        loading_ = false;
        if (OnPage)
            OnPage();
    }

    void pageFailed(unsigned search, const std::string &error) {
        if (search != search_)
            return;
        loading_ = false;
        failed_ = true;
        if (OnError)
            OnError(error);
    }

    TRecordReaderThread &reader_;
    const PageReader readPage_;
    TCardRecordFilter filter_;
    std::vector<Row> rows_;
    unsigned search_ = 0; // the current search; results of others are dropped
    bool searched_ = false;
    bool loading_ = false;
    bool complete_ = false;
    bool failed_ = false;
    std::size_t maxRows_;
};
