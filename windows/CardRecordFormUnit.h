#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <QDialog>

#include "CardRecordFilter.h"
#include "CardRecordReader.h"

class QCheckBox;
class QDateTimeEdit;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;
class QTableView;
class TCardRecordIndexes;
class TCardRecordModel;
class TRecordReaderThread;
class TRoomRecordModel;

// Who got a key to which room: every card-writing attempt of the record store, newest first, with
// filters, a count of what they find, T_Room on a tab of its own, and an export to CSV. Reads the
// store the record store uses on connections of its own that can only read, on threads of its own:
// a card request is served as fast while it searches.
class TCardRecordForm : public QDialog {
    Q_OBJECT

public:
    explicit TCardRecordForm(QWidget *owner = nullptr);
    ~TCardRecordForm() override;

    QLabel *lblNotRecording;
    QWidget *pnlIndexes;
    QLabel *lblIndexes;
    QPushButton *btnAddIndexes;
    QLabel *lblRoomNo;
    QLineEdit *edtRoomNo;
    QLabel *lblCardNo;
    QLineEdit *edtCardNo;
    QLabel *lblGuestName;
    QLineEdit *edtGuestName;
    QLabel *lblRegisterId;
    QLineEdit *edtRegisterId;
    QLabel *lblFrom;
    QDateTimeEdit *dtpFrom;
    QLabel *lblTo;
    QDateTimeEdit *dtpTo;
    QCheckBox *chkCopiesOnly;
    QCheckBox *chkFailedOnly;
    QPushButton *btnSearch;
    QTabWidget *pgcRecords;
    QTableView *grdCardRecords;
    QTableView *grdRooms;
    QLabel *lblMessage;
    QLabel *lblCount;
    QPushButton *btnExport;
    QPushButton *btnClose;

    TCardRecordModel *CardRecords;
    TRoomRecordModel *Rooms;

    // The search the fields hold now.
    TCardRecordFilter Filter() const;
    // True while the index check of the last search is under way.
    bool CheckingIndexes() const { return checkingIndexes_; }
    // True while the count of the last search is under way.
    bool Counting() const { return counting_; }

    // Where an export goes: the operator picks a file (empty: none). Tests answer instead.
    using ExportFileChooser = std::function<QString(QWidget *parent, const QString &suggested)>;
    static void SetExportFileChooserForTesting(ExportFileChooser chooser);

private:
    void FormCreate();
    void btnSearchClick();
    void btnExportClick();
    void btnAddIndexesClick();
    void showStoreError(const std::string &error);
    void showCount();

    std::function<std::unique_ptr<TCardRecordReader>()> makeReader_;
    std::function<std::unique_ptr<TCardRecordIndexes>()> makeIndexes_;
    std::unique_ptr<TRecordReaderThread> pages_;
    std::unique_ptr<TRecordReaderThread> counts_;
    std::atomic<unsigned> countSearch_{0};
    bool counting_ = false;
    bool checkingIndexes_ = false;
    bool counted_ = false;
    TCardRecordCount count_;
};

// Shows a new records window, owned by the main window, modally, and destroys it once it has
// closed. The caller asks for the administrator password first.
void ShowCardRecordForm();
