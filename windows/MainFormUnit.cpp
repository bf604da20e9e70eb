#include "MainFormUnit.h"

#include <atomic>
#include <exception>
#include <limits>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QStatusBar>
#include <QStyle>
#include <QToolBar>

#include "AppTitle.h"
#include "BaseDoorlockUnit.h"
#include "CheckPasswordFormUnit.h"
#include "DateTimeUtil.h"
#include "DoorlockMessageHandlerUnit.h"
#include "GbkText.h"
#include "Globals.h"
#include "MessageBoxes.h"
#include "PeerPolicy.h"
#include "RequestServer.h"
#include "SysOptionUnit.h"

TMainForm *MainForm = nullptr;

namespace {

std::atomic<bool> shutdownRequested{false};

void showErrorOf(QWidget *parent, const std::exception &error) {
    // Errors raised inside the core carry GBK text.
    message_box::ShowError(parent, gbk::ToUtf8(error.what()));
}

// Runs an event handler's body; an error is shown in the standard error box and the window stays.
template <typename Body> void RunGuarded(QWidget *parent, Body &&body) {
    try {
        body();
    } catch (const std::exception &error) {
        showErrorOf(parent, error);
    }
}

} // namespace

bool ShutdownRequested() { return shutdownRequested; }

void RequestShutdown() {
    shutdownRequested = true;
    message_box::SetSuppressed(true);
    // Leaves every event loop of the main thread, the nested ones of open dialogs included.
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (auto *dialog = qobject_cast<QDialog *>(widget); dialog && dialog->isVisible())
            dialog->reject();
    }
    QCoreApplication::exit(0);
}

TMainForm::TMainForm() {
    setObjectName("MainForm");
    resize(857, 442);
    setFont(QFont("MS Sans Serif", 8));

    StatusBar = new QStatusBar(this);
    StatusBar->setObjectName("StatusBar");
    StatusBar->setFixedHeight(21);
    setStatusBar(StatusBar);

    auto *central = new QWidget(this);
    InfoMemo = new QPlainTextEdit(central);
    InfoMemo->setObjectName("InfoMemo");
    InfoMemo->setGeometry(0, 0, 857, 401);
    InfoMemo->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    InfoMemo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    InfoMemo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setCentralWidget(central);

    buildActions();
    buildMenus();
    buildToolBar();

    RunGuarded(this, [this] { FormCreate(); });
}

TMainForm::~TMainForm() { FormDestroy(); }

void TMainForm::buildActions() {
    auto makeAction = [this](const char *name, const char *caption, QStyle::StandardPixmap icon) {
        auto *action = new QAction(caption, this);
        action->setObjectName(name);
        if (icon != QStyle::SP_CustomBase)
            action->setIcon(style()->standardIcon(icon));
        return action;
    };
    ExitAction = makeAction("ExitAction", "退出(&X)", QStyle::SP_DialogCloseButton);
    OptionAction = makeAction("OptionAction", "选项(&O)...", QStyle::SP_FileDialogDetailedView);
    ChangePasswordAction = makeAction("ChangePasswordAction", "更改管理员密码(&C)", QStyle::SP_DialogApplyButton);
    AboutAction = makeAction("AboutAction", "关于(&A)...", QStyle::SP_MessageBoxInformation);
    TestAction = makeAction("TestAction", "测试(&T)", QStyle::SP_CustomBase);

    connect(ExitAction, &QAction::triggered, this, [this] { RunGuarded(this, [this] { ExitActionExecute(); }); });
    connect(OptionAction, &QAction::triggered, this,
            [this] { RunGuarded(this, [this] { OptionActionExecute(); }); });
    connect(ChangePasswordAction, &QAction::triggered, this,
            [this] { RunGuarded(this, [this] { ChangePasswordActionExecute(); }); });
    connect(AboutAction, &QAction::triggered, this, [this] { RunGuarded(this, [this] { AboutActionExecute(); }); });
    connect(TestAction, &QAction::triggered, this, [this] { RunGuarded(this, [this] { TestActionExecute(); }); });
}

void TMainForm::buildMenus() {
    FileMenu = menuBar()->addMenu("文件(&F)");
    FileMenu->setObjectName("FileMenu");
    FileMenu->addAction(ExitAction);

    ToolMenu = menuBar()->addMenu("工具(&T)");
    ToolMenu->setObjectName("ToolMenu");
    ToolMenu->addAction(OptionAction);
    ToolMenu->addAction(TestAction);
    ToolMenu->addSeparator();
    ToolMenu->addAction(ChangePasswordAction);

    HelpMenu = menuBar()->addMenu("帮助(&H)");
    HelpMenu->setObjectName("HelpMenu");
    HelpMenu->addAction(AboutAction);
}

void TMainForm::buildToolBar() {
    ToolBar = addToolBar("ToolBar");
    ToolBar->setObjectName("ToolBar");
    ToolBar->setMovable(false);
    ToolBar->setIconSize(QSize(16, 16));
    ToolBar->setToolButtonStyle(Qt::ToolButtonIconOnly);
    ToolBar->addAction(OptionAction);
    ToolBar->addAction(ChangePasswordAction);
    ToolBar->addSeparator();
    ToolBar->addAction(AboutAction);
    ToolBar->addSeparator();
    ToolBar->addAction(ExitAction);
}

void TMainForm::AppendLine(const std::string &utf8Line) {
    InfoMemo->appendPlainText(QString::fromStdString(utf8Line));
}

void TMainForm::FormCreate() {
    FixDateTimeFormats();
    QApplication::setApplicationDisplayName(kAppTitle);
    setWindowTitle(kAppTitle);
    StartServer();
}

void TMainForm::FormDestroy() {
    RunGuarded(this, [this] { StopServer(); });
}

void TMainForm::StartServer() {
    const std::int32_t port = SysOption->DoorlockPortNo;
    TCPServer = std::make_unique<TRequestServer>(
        static_cast<std::uint16_t>(port),
        [this](IConnection &connection, const std::string &text) {
            TDoorlockMessageHandler handler(this);
            handler.Execute(connection, text);
        },
        [] { return KeepConnection.load(); }, MakePmsPeerCheck(SysOption->PmsServer));
    AppendLine("门锁接口监听服务器已经启动...");
    if (port < 0 || port > std::numeric_limits<std::uint16_t>::max())
        throw std::runtime_error("Invalid port number " + std::to_string(port));
    TCPServer->Start();
}

void TMainForm::StopServer() {
    if (!TCPServer)
        return;
    TCPServer->Stop();
    AppendLine("接口监听服务器已经停止。");
}

bool TMainForm::FormCloseQuery() { return ShutdownRequested() || CheckAdminPassword(); }

void TMainForm::closeEvent(QCloseEvent *event) {
    bool mayClose = false;
    RunGuarded(this, [&] { mayClose = FormCloseQuery(); });
    if (mayClose)
        event->accept();
    else
        event->ignore();
}

void TMainForm::ExitActionExecute() { close(); }

void TMainForm::OptionActionExecute() {
    if (!CheckAdminPassword())
        return;
    if (auto doorlock = GetDoorlock())
        doorlock->ShowOptionDialog();
}

// The password change, the About box and the test window are not built yet.
void TMainForm::ChangePasswordActionExecute() {}

void TMainForm::AboutActionExecute() {}

void TMainForm::TestActionExecute() {}
