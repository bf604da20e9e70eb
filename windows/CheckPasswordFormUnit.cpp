/*
 * Asks for the administrator password and tells the caller whether it was right.
 * CheckAdminPassword runs the dialog modally and gives true only for an accepted one, which
 * btnOKClick brings about after SysOption has verified the entry; cancelling gives false.
 * TrimPasswordEntry is shared with the dialog that changes the password.
 */
#include "CheckPasswordFormUnit.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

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

TCheckPasswordForm::TCheckPasswordForm(QWidget *owner) : QDialog(owner) {
    setObjectName("CheckPasswordForm");
    setWindowTitle("请输入管理员密码");
    SetFixedDialogFrame(this, 306, 140);
    setFont(FormFont("宋体", 9));

    Image1 = new QLabel(this);
    Image1->setObjectName("Image1");
    Image1->setGeometry(28, 28, 32, 32);
    Image1->setPixmap(product_images::Pixmap(product_images::kCheckPassword, QSize(32, 32)));
    Label1 = new QLabel("密码：", this);
    Label1->setObjectName("Label1");
    Label1->move(88, 40);
    Label1->adjustSize();
    edtPswd = new QLineEdit(this);
    edtPswd->setObjectName("edtPswd");
    edtPswd->setGeometry(128, 36, 153, 20);
    SetMasked(edtPswd);
    btnOK = new QPushButton("确定", this);
    btnOK->setObjectName("btnOK");
    btnOK->setGeometry(120, 96, 73, 23);
    btnOK->setDefault(true);
    btnCancel = new QPushButton("取消", this);
    btnCancel->setObjectName("btnCancel");
    btnCancel->setGeometry(208, 96, 73, 23);

    setTabOrder(edtPswd, btnOK);
    setTabOrder(btnOK, btnCancel);
    edtPswd->setFocus();

    connect(btnOK, &QPushButton::clicked, this, [this] { RunGuarded(this, [this] { btnOKClick(); }); });
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

// Moves two bounds inwards: for a blank, "ab" and a tab they end at 1 and 3, which leaves "ab". A
// text of blanks alone gives an empty string. The casts matter where char is signed: GBK bytes
// from 0x80 up would be negative there and be cut off as well.
std::string TrimPasswordEntry(const std::string &text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20)
        ++begin;
    while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20)
        --end;
    return text.substr(begin, end - begin);
}

void TCheckPasswordForm::btnOKClick() {
    const std::string entry = TrimPasswordEntry(gbk::FromUtf8(edtPswd->text().toStdString()));
    bool verified = false;
    {
        // The check takes a good part of a second, during which the prompt cannot repaint.
        TWaitCursor wait;
        verified = SysOption->VerifyPassword(entry);
    }
    if (verified) {
        accept();
        return;
    }
    message_box::Show(this, "密码错误 ！", message_box::Icon::Error);
    // The wrong entry stays in the box, ready to be corrected.
    edtPswd->setFocus();
}

bool CheckAdminPassword() {
    TCheckPasswordForm form(DialogOwner());
    return form.exec() == QDialog::Accepted;
}
