/*
 * Builds the main window, runs the request server for as long as the window lives, and puts the
 * administrator password in front of the protected commands. Menu entries and toolbar buttons both
 * go through shared actions, whose handlers run under RunGuarded. FormCreate starts the server at
 * the end of construction and the destructor stops it; each message received gets a
 * TDoorlockMessageHandler of its own. Closing the window asks for the password unless
 * RequestShutdown has set the shutdown flag, which also ends open dialogs and the event loops.
 */
#include "MainFormUnit.h"

#include <atomic>
#include <functional>
#include <limits>
#include <stdexcept>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QFrame>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QScreen>
#include <QStatusBar>
#include <QToolBar>
#include <QToolButton>

#include "AboutFormUnit.h"
#include "AppTitle.h"
#include "BaseDoorlockUnit.h"
#include "CardRecordFormUnit.h"
#include "ChangePasswordFormUnit.h"
#include "CheckPasswordFormUnit.h"
#include "DateTimeUtil.h"
#include "DoorlockMessageHandlerUnit.h"
#include "DoorlockTestFormUnit.h"
#include "FormFonts.h"
#include "GbkText.h"
#include "Globals.h"
#include "GuardedHandler.h"
#include "MessageBoxes.h"
#include "PeerPolicy.h"
#include "ProductImages.h"
#include "RequestServer.h"
#include "StatusBarUpdater.h"
#include "StartReport.h"
#include "SysOptionUnit.h"

TMainForm *MainForm = nullptr;

namespace {

constexpr int kClientWidth = 857;
constexpr int kClientHeight = 442;
constexpr int kToolBarHeight = 25;
constexpr int kStatusBarHeight = 21;

std::atomic<bool> shutdownRequested{false};

// The client area places its components itself, as designed: the toolbar and the status bar follow
// the width, the information box keeps its place and size.
class ClientAreaWidget : public QWidget {
public:
    using QWidget::QWidget;
    // Empty until buildClientArea has made the toolbar and the status bar, so a resize before that
    // cannot reach them.
    std::function<void()> OnResize;

protected:
    void resizeEvent(QResizeEvent *) override {
        if (OnResize)
            OnResize();
    }
};

// A menu entry of its own that takes caption, image and state from its action and runs it.
QAction *addMenuItem(QMenu *menu, const char *name, QAction *action) {
    auto *item = new QAction(menu);
    item->setObjectName(name);
    // Copies the action's present look and state. It runs once now and again at each change of the
    // action, so disabling an action also greys its menu entry.
    auto follow = [item, action] {
        item->setText(action->text());
        item->setIcon(action->icon());
        item->setEnabled(action->isEnabled());
    };
    follow();
    QObject::connect(action, &QAction::changed, item, follow);
    // Triggering goes through the action, so menu and toolbar end in the same guarded handler.
    QObject::connect(item, &QAction::triggered, action, [action] { action->trigger(); });
    menu->addAction(item);
    return item;
}

} // namespace

bool ShutdownRequested() {
    return shutdownRequested;
}

void RequestShutdown() {
    // The flag comes first, so that a close of the main window from here on passes without a
    // password prompt. Message boxes are suppressed before the dialogs are rejected, because code
    // that resumes after a dialog might want to show one.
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
    setFont(FormFont("MS Sans Serif", 8));
    setWindowIcon(product_images::Icon(product_images::kProgram));

    // The order matters: toolbar and menus refer to the actions, and buildToolBar fills the
    // toolbar that buildClientArea creates.
    buildActions();
    buildClientArea();
    buildToolBar();
    buildMenus();

    // The design size is that of the client area alone, so the menu bar's height is added: with a
    // menu bar of 20 pixels the window becomes 462 high. The menus must exist by now.
    resize(kClientWidth, kClientHeight + MainMenu->sizeHint().height());
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());

    // An error in here, such as a port that cannot be opened, is shown in a box, and the window is
    // still constructed.
    RunGuarded(this, [this] { FormCreate(); });
    new TStatusBarUpdater(this);
}

TMainForm::~TMainForm() {
    FormDestroy();
}

void TMainForm::buildClientArea() {
    auto *area = new ClientAreaWidget(this);
    area->setObjectName("ClientArea");
    ClientArea = area;
    setCentralWidget(area);

    InfoMemo = new QPlainTextEdit(area);
    InfoMemo->setObjectName("InfoMemo");
    InfoMemo->setGeometry(0, 24, 857, 401);
    InfoMemo->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    InfoMemo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    InfoMemo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

    ToolBar = new QToolBar(area);
    ToolBar->setObjectName("ToolBar");
    ToolBar->setMovable(false);
    ToolBar->setFloatable(false);
    ToolBar->setIconSize(QSize(16, 16));
    ToolBar->setToolButtonStyle(Qt::ToolButtonIconOnly);

    StatusBar = new QStatusBar(area);
    StatusBar->setObjectName("StatusBar");

    area->OnResize = [this] { layOutClientArea(); };
}

void TMainForm::layOutClientArea() {
    const int width = ClientArea->width();
    ToolBar->setGeometry(0, 0, width, kToolBarHeight);
    StatusBar->setGeometry(0, ClientArea->height() - kStatusBarHeight, width, kStatusBarHeight);
    // At the design height of 442 the bar starts at 421, while the information box reaches down to
    // 24 + 401 = 425. Kept on top, the bar covers those four pixels.
    StatusBar->raise();
}

void TMainForm::buildActions() {
    // makeAction picks icons by their position in this list: 0 options, 1 password, 2 about, 3
    // exit, 4 card records. A new image belongs at the end, or the numbers below must change with
    // it.
    for (const char *image : {product_images::kOptions, product_images::kPassword, product_images::kAbout,
                              product_images::kExit, product_images::kCardRecords})
        ImageList.append(product_images::Icon(image));

    auto makeAction = [this](const char *name, const char *caption, int imageIndex,
                             void (TMainForm::*execute)()) {
        auto *action = new QAction(QString::fromUtf8(caption), this);
        action->setObjectName(name);
        // An index of -1 means no icon, as for the test action, which has a menu entry but no
        // toolbar button.
        if (imageIndex >= 0)
            action->setIcon(ImageList.at(imageIndex));
        connect(action, &QAction::triggered, this,
                [this, execute] { RunGuarded(this, [&] { (this->*execute)(); }); });
        ActionList.append(action);
        return action;
    };
    ExitAction = makeAction("ExitAction", "退出(&X)", 3, &TMainForm::ExitActionExecute);
    OptionAction = makeAction("OptionAction", "选项(&O)...", 0, &TMainForm::OptionActionExecute);
    ChangePasswordAction =
        makeAction("ChangePasswordAction", "更改管理员密码(&C)", 1, &TMainForm::ChangePasswordActionExecute);
    AboutAction = makeAction("AboutAction", "关于(&A)...", 2, &TMainForm::AboutActionExecute);
    TestAction = makeAction("TestAction", "测试(&T)", -1, &TMainForm::TestActionExecute);
    CardRecordAction = makeAction("CardRecordAction", "发卡记录(&R)", 4, &TMainForm::CardRecordActionExecute);
}

void TMainForm::buildMenus() {
    MainMenu = new QMenuBar(this);
    MainMenu->setObjectName("MainMenu");
    setMenuBar(MainMenu);

    FileMenu = MainMenu->addMenu("文件(&F)");
    FileMenu->setObjectName("FileMenu");
    ExitMenuItem = addMenuItem(FileMenu, "ExitMenuItem", ExitAction);

    ToolMenu = MainMenu->addMenu("工具(&T)");
    ToolMenu->setObjectName("ToolMenu");
    OptionMenuItem = addMenuItem(ToolMenu, "OptionMenuItem", OptionAction);
    T1 = addMenuItem(ToolMenu, "T1", TestAction);
    CardRecordMenuItem = addMenuItem(ToolMenu, "CardRecordMenuItem", CardRecordAction);
    N1 = ToolMenu->addSeparator();
    N1->setObjectName("N1");
    ChangePasswordMenuItem = addMenuItem(ToolMenu, "ChangePasswordMenuItem", ChangePasswordAction);

    HelpMenu = MainMenu->addMenu("帮助(&H)");
    HelpMenu->setObjectName("HelpMenu");
    AboutMenuItem = addMenuItem(HelpMenu, "AboutMenuItem", AboutAction);
}

void TMainForm::buildToolBar() {
    auto addButton = [this](const char *name, QAction *action) {
        auto *button = new QToolButton(ToolBar);
        button->setObjectName(name);
        // The default action gives the button its icon, tooltip and enabled state, so nothing has
        // to be copied as it is for the menu entries.
        button->setDefaultAction(action);
        button->setToolButtonStyle(Qt::ToolButtonIconOnly);
        button->setAutoRaise(true);
        ToolBar->addWidget(button);
        return button;
    };
    auto addSeparator = [this](const char *name) {
        auto *separator = new QFrame(ToolBar);
        separator->setObjectName(name);
        separator->setFrameShape(QFrame::VLine);
        separator->setFrameShadow(QFrame::Sunken);
        separator->setFixedWidth(8);
        ToolBar->addWidget(separator);
        return separator;
    };
    OptionButton = addButton("OptionButton", OptionAction);
    ChangePasswordButton = addButton("ChangePasswordButton", ChangePasswordAction);
    CardRecordButton = addButton("CardRecordButton", CardRecordAction);
    ToolButton1 = addSeparator("ToolButton1");
    HelpButton = addButton("HelpButton", AboutAction);
    ToolButton2 = addSeparator("ToolButton2");
    ExitButton = addButton("ExitButton", ExitAction);
}

void TMainForm::AppendLine(const std::string &utf8Line) {
    // The line must be UTF-8; GBK text such as the log line in StartServer is converted before it
    // gets here.
    InfoMemo->appendPlainText(QString::fromStdString(utf8Line));
}

void TMainForm::FormCreate() {
    FixDateTimeFormats();
    // The taskbar shows the main window's caption; the desktop file name ties the window to the
    // menu entry. No application display name: Qt would append it to every other caption.
    QGuiApplication::setDesktopFileName(kDesktopFileName);
    QApplication::setWindowIcon(windowIcon());
    setWindowTitle(kAppTitle);
    // Comes last because requests can arrive from here on; the date formats are fixed by then.
    StartServer();
}

void TMainForm::FormDestroy() {
    // Called from the destructor, where an escaping exception would end the program.
    RunGuarded(this, [this] { StopServer(); });
}

void TMainForm::StartServer() {
    const std::int32_t port = SysOption->DoorlockPortNo;
    // The handler lambda holds this window, so the server has to be stopped before the window
    // goes; the destructor sees to that.
    TCPServer = std::make_unique<TRequestServer>(
        static_cast<std::uint16_t>(port),
        [this](IConnection &connection, const std::string &text) {
            TDoorlockMessageHandler handler(this);
            handler.Execute(connection, text);
        },
        [] { return KeepConnection.load(); }, MakePmsPeerCheck(SysOption->PmsServer));
    AppendLine("门锁接口监听服务器已经启动...");
    try {
        // The cast above would wrap a port out of range, 70000 becoming 4464, so the full value is
        // checked before anything listens.
        if (port < 0 || port > std::numeric_limits<std::uint16_t>::max())
            throw std::runtime_error("Invalid port number " + std::to_string(port));
        TCPServer->Start();
    } catch (const std::exception &error) {
        // The box names neither the port nor where it is set; the log outlives the box.
        const std::string line = start_report::PortUnavailableLine(port, error.what());
        WriteLog(line);
        AppendLine(gbk::ToUtf8(line));
        // Passed on to the guard around FormCreate, which shows the box. TCPServer stays set, so
        // StopServer will still call Stop on it.
        throw;
    }
}

void TMainForm::StopServer() {
    // There is no server if FormCreate failed before StartServer made one.
    if (!TCPServer)
        return;
    TCPServer->Stop();
    AppendLine("接口监听服务器已经停止。");
}

bool TMainForm::FormCloseQuery() {
    // The flag is tested first, so a requested shutdown never waits for a password.
    return ShutdownRequested() || CheckAdminPassword();
}

void TMainForm::closeEvent(QCloseEvent *event) {
    // Starts as false, so an error during the query leaves the window open.
    bool mayClose = false;
    RunGuarded(this, [&] { mayClose = FormCloseQuery(); });
    if (mayClose)
        event->accept();
    else
        event->ignore();
}

void TMainForm::ExitActionExecute() {
    // Leads through closeEvent, so leaving by the menu or the toolbar asks for the password as
    // well.
    close();
}

void TMainForm::OptionActionExecute() {
    if (!CheckAdminPassword())
        return;
    // With no device there are no options to show, and the command ends quietly.
    if (auto doorlock = GetDoorlock())
        doorlock->ShowOptionDialog();
}

void TMainForm::TestActionExecute() {
    // The test window writes working guest cards: the same guard as the options.
    if (CheckAdminPassword() && GetDoorlock())
        ShowDoorlockTestForm();
}

void TMainForm::CardRecordActionExecute() {
    if (CheckAdminPassword())
        ShowCardRecordForm();
}

void TMainForm::ChangePasswordActionExecute() {
    // The change dialog does not ask for the current password itself, so this check must stay in
    // front of it.
    if (CheckAdminPassword())
        ChangeAdminPassword();
}

void TMainForm::AboutActionExecute() {
    ShowAboutForm();
}
