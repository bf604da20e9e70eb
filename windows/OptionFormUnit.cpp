/*
 * Lets the operator edit the settings held in Option. The constructor builds the widgets at fixed
 * places and has FormCreate fill them; OK runs OKBtnClick, which copies them back, saves, and says
 * that a restart is needed. Option holds GBK text and the widgets hold Unicode, so strings are
 * converted in both directions. Reading and writing both take Option->Lock.
 */
#include "OptionFormUnit.h"

#include <mutex>
#include <string>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "DialogFrame.h"
#include "DialogOwner.h"
#include "FormFonts.h"
#include "GbkText.h"
#include "Globals.h"
#include "GuardedHandler.h"
#include "MessageBoxes.h"
#include "OptionUnit.h"

namespace {

QLabel *makeLabel(QWidget *parent, const char *name, const char *caption, QRect place) {
    auto *label = new QLabel(QString::fromUtf8(caption), parent);
    label->setObjectName(name);
    label->setGeometry(place);
    return label;
}

QString fromGbk(const std::string &text) {
    return QString::fromStdString(gbk::ToUtf8(text));
}

std::string toGbk(const QString &text) {
    return gbk::FromUtf8(text.toStdString());
}

} // namespace

TOptionForm::TOptionForm(QWidget *owner) : QDialog(owner) {
    setObjectName("OptionForm");
    setWindowTitle("K9RF(USB)门锁接口配置");
    SetFixedDialogFrame(this, 318, 214);
    setFont(FormFont("MS Sans Serif", 8));

    Label3 = makeLabel(this, "Label3", "端    口：", QRect(60, 27, 48, 13));
    PortNameCmb = new QComboBox(this);
    PortNameCmb->setObjectName("PortNameCmb");
    PortNameCmb->setGeometry(128, 23, 129, 21);
    PortNameCmb->setEditable(false);
    PortNameCmb->addItem("USB");
    Label1 = makeLabel(this, "Label1", "酒店标识：", QRect(60, 67, 60, 13));
    HotelIdEdit = new QLineEdit(this);
    HotelIdEdit->setObjectName("HotelIdEdit");
    HotelIdEdit->setGeometry(128, 64, 129, 21);
    LLockChk = new QCheckBox("开反锁", this);
    LLockChk->setObjectName("LLockChk");
    LLockChk->setGeometry(128, 120, 97, 17);
    OKBtn = new QPushButton("确定", this);
    OKBtn->setObjectName("OKBtn");
    OKBtn->setGeometry(74, 156, 73, 23);
    OKBtn->setDefault(true);
    CancelBtn = new QPushButton("取消", this);
    CancelBtn->setObjectName("CancelBtn");
    CancelBtn->setGeometry(178, 156, 73, 23);

    // Each call puts its second widget after its first, so the calls must stay in chain order. Tab
    // goes from the port to OK and Cancel before it reaches the identifier and the check box.
    setTabOrder(PortNameCmb, OKBtn);
    setTabOrder(OKBtn, CancelBtn);
    setTabOrder(CancelBtn, HotelIdEdit);
    setTabOrder(HotelIdEdit, LLockChk);
    PortNameCmb->setFocus();

    connect(OKBtn, &QPushButton::clicked, this, [this] {
        RunGuarded(this, [this] { OKBtnClick(); });
        // OK closes the dialog also when the save failed: the values are already taken.
        accept();
    });
    connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);

    // Comes last because it writes into the widgets made above.
    FormCreate();
}

void TOptionForm::FormCreate() {
    // One lock for the three reads, so the form can't show a mix of old and new settings.
    std::lock_guard lock(Option->Lock);
    HotelIdEdit->setText(fromGbk(Option->HotelId));
    // The match ignores case: a stored "usb" selects "USB". A name not in the list gives -1, which
    // leaves the box with no selection.
    PortNameCmb->setCurrentIndex(PortNameCmb->findText(fromGbk(Option->PortName), Qt::MatchFixedString));
    LLockChk->setChecked(Option->LLock);
}

void TOptionForm::OKBtnClick() {
    {
        // Held across the change and its save, so a card write never saves half of it; not across
        // the message box, or card writes would wait for the operator.
        std::lock_guard lock(Option->Lock);
        Option->HotelId = toGbk(HotelIdEdit->text());
        // No selection is saved as an empty name, so pressing OK replaces a stored name that the
        // list doesn't have.
        Option->PortName =
            PortNameCmb->currentIndex() < 0 ? std::string() : toGbk(PortNameCmb->currentText());
        Option->LLock = LLockChk->isChecked();
        // Should this throw, the lock is released and the message below is skipped, but Option
        // keeps the new values.
        Option->Save();
    }
    message_box::Show(this, "请重新启动程序,以启用设置的参数！", message_box::Icon::Information);
}

void ShowOptionForm() {
    TOptionForm form(DialogOwner());
    CentreOnScreen(&form);
    form.exec();
}
