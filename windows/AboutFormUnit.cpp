/*
 * Builds and shows a small fixed-size modal dialog with a product picture, four lines of text and
 * an OK button. The constructor places the child widgets at absolute coordinates, without a
 * layout, and then lets FormCreate fill in the captions. ShowAboutForm keeps the dialog on the
 * stack while exec runs, and Qt's parent links free the child widgets with it.
 */
#include "AboutFormUnit.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

#include "AppTitle.h"
#include "DialogFrame.h"
#include "DialogOwner.h"
#include "FormFonts.h"
#include "ProductImages.h"

namespace {

QLabel *makeLabel(QWidget *parent, const char *name, int left, int top) {
    auto *label = new QLabel(parent);
    label->setObjectName(name);
    label->move(left, top);
    return label;
}

// No layout manages these labels, so adjustSize has to follow the new text; otherwise the label
// keeps its earlier size and a longer caption is cut off.
void setCaption(QLabel *label, const char *caption) {
    label->setText(QString::fromUtf8(caption));
    label->adjustSize();
}

} // namespace

TAboutForm::TAboutForm(QWidget *owner) : QDialog(owner) {
    setObjectName("AboutForm");
    SetFixedDialogFrame(this, 413, 262);
    setFont(FormFont("宋体", 9));

    Image1 = new QLabel(this);
    Image1->setObjectName("Image1");
    const QPixmap picture = product_images::Pixmap(product_images::kAboutPicture, QSize(132, 238));
    Image1->setPixmap(picture);
    Image1->setGeometry(QRect(QPoint(12, 12), picture.size()));
    lblAppTitle = makeLabel(this, "lblAppTitle", 156, 16);
    lblVersion = makeLabel(this, "lblVersion", 156, 35);
    lblCopyright = makeLabel(this, "lblCopyright", 156, 53);
    lblCompany = makeLabel(this, "lblCompany", 156, 72);
    mmo = new QPlainTextEdit(this);
    mmo->setObjectName("mmo");
    mmo->setGeometry(156, 96, 245, 125);
    mmo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    mmo->setEnabled(false);
    btnOK = new QPushButton("确定(&O)", this);
    btnOK->setObjectName("btnOK");
    btnOK->setGeometry(330, 230, 73, 23);
    btnOK->setDefault(true);
    connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);

    // Runs last because it writes to the labels created above.
    FormCreate();
}

void TAboutForm::FormCreate() {
    setWindowTitle(QStringLiteral("关于 ") + QString::fromUtf8(kAppTitle));
    setCaption(lblAppTitle, kAppTitle);
    setCaption(lblVersion, "版本 1.0.0.0");
    setCaption(lblCopyright, "版权所有 © 2026 VornixQuelta");
    setCaption(lblCompany, "VornixQuelta 酒店门锁系统");
}

void ShowAboutForm() {
    TAboutForm form(DialogOwner());
    CentreOnScreen(&form);
    form.exec();
}
