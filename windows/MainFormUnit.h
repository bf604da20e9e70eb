#pragma once

#include <memory>
#include <string>

#include <QIcon>
#include <QList>
#include <QMainWindow>

#include "InfoMemo.h"

class QAction;
class QFrame;
class QMenu;
class QMenuBar;
class QPlainTextEdit;
class QStatusBar;
class QToolBar;
class QToolButton;
class TRequestServer;

// The operator's window. It owns the request server: creating it starts the server, destroying it
// stops the server. Closing it, by any way, needs the administrator password.
class TMainForm : public QMainWindow, public IInfoMemo {
    Q_OBJECT

public:
    TMainForm();
    ~TMainForm() override;

    // The area below the menu bar, 857 x 442 as designed; the components below sit on it.
    QWidget *ClientArea;
    QStatusBar *StatusBar;
    QPlainTextEdit *InfoMemo;
    QToolBar *ToolBar;
    QToolButton *OptionButton;
    QToolButton *ChangePasswordButton;
    QToolButton *CardRecordButton;
    QFrame *ToolButton1;
    QToolButton *HelpButton;
    QFrame *ToolButton2;
    QToolButton *ExitButton;

    QMenuBar *MainMenu;
    QMenu *FileMenu;
    QAction *ExitMenuItem;
    QMenu *ToolMenu;
    QAction *OptionMenuItem;
    QAction *T1;
    QAction *CardRecordMenuItem;
    QAction *N1;
    QAction *ChangePasswordMenuItem;
    QMenu *HelpMenu;
    QAction *AboutMenuItem;

    // 16 x 16: 0 options, 1 change password, 2 about, 3 exit, 4 card records.
    QList<QIcon> ImageList;
    QList<QAction *> ActionList;
    QAction *ExitAction;
    QAction *OptionAction;
    QAction *ChangePasswordAction;
    QAction *AboutAction;
    QAction *TestAction;
    QAction *CardRecordAction;

    std::unique_ptr<TRequestServer> TCPServer;

    void AppendLine(const std::string &utf8Line) override;

    void StartServer();
    void StopServer();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void FormCreate();
    void FormDestroy();
    bool FormCloseQuery();
    void OptionActionExecute();
    void ChangePasswordActionExecute();
    void AboutActionExecute();
    void TestActionExecute();
    void CardRecordActionExecute();
    void ExitActionExecute();

    void buildClientArea();
    void buildActions();
    void buildMenus();
    void buildToolBar();
    void layOutClientArea();
};

extern TMainForm *MainForm;

// A shutdown asked for by the machine (SIGTERM, SIGINT): no password, no boxes left open.
void RequestShutdown();
bool ShutdownRequested();
