#pragma once

#include <memory>
#include <string>

#include <QMainWindow>

#include "InfoMemo.h"

class QAction;
class QMenu;
class QPlainTextEdit;
class QStatusBar;
class QToolBar;
class QToolButton;
class TRequestServer;

// The operator's window. It owns the request server: creating it starts the server, destroying it
// stops the server.
class TMainForm : public QMainWindow, public IInfoMemo {
    Q_OBJECT

public:
    TMainForm();
    ~TMainForm() override;

    QStatusBar *StatusBar;
    QPlainTextEdit *InfoMemo;
    QToolBar *ToolBar;
    QAction *ExitAction;
    QAction *OptionAction;
    QAction *ChangePasswordAction;
    QAction *AboutAction;
    QAction *TestAction;
    QMenu *FileMenu;
    QMenu *ToolMenu;
    QMenu *HelpMenu;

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
    void ExitActionExecute();

    void buildActions();
    void buildMenus();
    void buildToolBar();
};

extern TMainForm *MainForm;

// A shutdown asked for by the machine (SIGTERM, SIGINT): no password, no boxes left open.
void RequestShutdown();
bool ShutdownRequested();
