/*
 * Takes a new administrator password twice and stores it through SysOption when both entries
 * agree. btnOKClick compares, sets and saves in that order, and the dialog closes only after the
 * save has gone through. The current password is not asked for here: the main window's action runs
 * CheckAdminPassword before it calls ChangeAdminPassword.
 */
#include "ChangePasswordFormUnit.h"

#include <string>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "CheckPasswordFormUnit.h"
#include "DialogFrame.h"
#include "DialogOwner.h"
#include "FormFonts.h"
#include "GbkText.h"
#include "Globals.h"
#include "GuardedHandler.h"
#include "MaskedEdit.h"
#include "MessageBoxes.h"
#include "ProductImages.h"
#include "SysOptionUnit.h"
#include "WaitCursor.h"

namespace {

QLabel *makeLabel(QWidget *parent, const char *name, const char *caption, int left, int top) {
    auto *label = new QLabel(QString::fromUtf8(caption), parent);
    label->setObjectName(name);
    label->move(left, top);
    // The label is sized from its caption in the inherited font, so the form's font must be set
    // before its labels are made.
    label->adjustSize();
    return label;
}

QLineEdit *makeMaskedEdit(QWidget *parent, const char *name, int left, int top) {
    auto *edit = new QLineEdit(parent);
    edit->setObjectName(name);
    edit->setGeometry(left, top, 137, 20);
    SetMasked(edit);
    return edit;
}

} // namespace

TChangePasswordForm::TChangePasswordForm(QWidget *owner) : QDialog(owner) {
    setObjectName("ChangePasswordForm");
    setWindowTitle("更改管理员密码");
    SetFixedDialogFrame(this, 346, 163);
    setFont(FormFont("宋体", 9));

    Image1 = new QLabel(this);
    Image1->setObjectName("Image1");
    Image1->setGeometry(28, 24, 48, 48);
    Image1->setPixmap(product_images::Pixmap(product_images::kChangePassword, QSize(48, 48)));
    Label1 = makeLabel(this, "Label1", "新密码：", 124, 32);
    Label2 = makeLabel(this, "Label2", "新密码确认：", 100, 68);
    edtPswd = makeMaskedEdit(this, "edtPswd", 176, 28);
    edtConfirmPswd = makeMaskedEdit(this, "edtConfirmPswd", 176, 64);
    btnOK = new QPushButton("确定", this);
    btnOK->setObjectName("btnOK");
    btnOK->setGeometry(154, 116, 73, 23);
    btnOK->setDefault(true);
    btnCancel = new QPushButton("取消", this);
    btnCancel->setObjectName("btnCancel");
    btnCancel->setGeometry(242, 116, 73, 23);

    setTabOrder(edtPswd, edtConfirmPswd);
    setTabOrder(edtConfirmPswd, btnOK);
    setTabOrder(btnOK, btnCancel);
    edtPswd->setFocus();

    connect(btnOK, &QPushButton::clicked, this, [this] { RunGuarded(this, [this] { btnOKClick(); }); });
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

void TChangePasswordForm::btnOKClick() {
    // Conversion to GBK and trimming match what the password prompt does with its entry, so both
    // work on the same bytes: " abc " is set as "abc" and found again as "abc". A change to one
    // side alone would make a right password fail.
    const std::string password = TrimPasswordEntry(gbk::FromUtf8(edtPswd->text().toStdString()));
    const std::string confirmation = TrimPasswordEntry(gbk::FromUtf8(edtConfirmPswd->text().toStdString()));
    if (password != confirmation) {
        message_box::Show(this, "您两次输入的密码不一致，请重新输入！", message_box::Icon::Error);
        return;
    }
    {
        // Hashing takes a good part of a second, during which the dialog cannot repaint.
        TWaitCursor wait;
        SysOption->SetPassword(password);
        // A failed save raises "Unable to write to ...": shown by the guard, and the dialog stays open.
        SysOption->Save();
    }
    // The wait cursor's scope has ended by now, so the box does not open inside it.
    message_box::Show(this, "管理员密码更改成功！", message_box::Icon::Information);
    accept();
}

void ChangeAdminPassword() {
    TChangePasswordForm form(DialogOwner());
    // The result is not needed: btnOKClick has saved before it accepts.
    form.exec();
}
