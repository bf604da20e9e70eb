// Renders every operator window offscreen into PNG files: doorlock_screenshots OUTPUT_DIR.
// scripts/screenshots.sh runs it for docs/screenshots/.

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <QApplication>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>

#include "AboutFormUnit.h"
#include "ChangePasswordFormUnit.h"
#include "CheckPasswordFormUnit.h"
#include "DateTimeUtil.h"
#include "DoorlockTestFormUnit.h"
#include "Globals.h"
#include "MainFormUnit.h"
#include "OptionFormUnit.h"
#include "OptionUnit.h"
#include "SysOptionUnit.h"
#include "TestSupport.h"

namespace {

// Offscreen windows have no frame: a plain title bar with the window's own caption and icon is drawn
// above the client area, as a window manager would.
QPixmap framed(QWidget &window) {
    window.show();
    QApplication::processEvents();
    const QPixmap client = window.grab();
    constexpr int kTitle = 26;
    QPixmap shot(client.width() + 2, client.height() + kTitle + 1);
    shot.fill(QColor("#3b6ea8"));
    QPainter painter(&shot);
    painter.drawPixmap(1, kTitle, client);
    const QIcon icon = window.windowIcon();
    int textLeft = 8;
    if (!icon.isNull()) {
        painter.drawPixmap(6, 5, icon.pixmap(16, 16));
        textLeft = 28;
    }
    QFont font = QApplication::font();
    font.setFamily("WenQuanYi Zen Hei");
    font.setPixelSize(13);
    font.setBold(true);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(QRect(textLeft, 0, shot.width() - textLeft - 30, kTitle), Qt::AlignVCenter,
                     window.windowTitle());
    painter.drawText(QRect(shot.width() - 26, 0, 22, kTitle), Qt::AlignCenter, "✕");
    painter.end();
    window.hide();
    return shot;
}

bool save(QWidget &window, const std::filesystem::path &directory, const char *name) {
    const std::string file = (directory / name).string();
    if (framed(window).save(QString::fromStdString(file), "PNG", 9))
        return true;
    std::fprintf(stderr, "cannot write %s\n", file.c_str());
    return false;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    const std::filesystem::path output = argv[1];
    std::filesystem::create_directories(output);

    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);

    TempDir dir;
    WriteFileBytes(dir.File("Option.ini"),
                   "[DoorlockOption]\r\nPortName=USB\r\nHotelId=1001\r\n[SysOption]\r\nDoorlockPortNo=0\r\n");
    Option = new TOption(dir.File("Option.ini"));
    SysOption = new TSysOption(dir.File("Option.ini"));
    Option->Load();
    SysOption->Load();
    // A fixed moment, so the pictures do not change from one run to the next.
    SetClockForTesting([] { return EncodeDateTime(2026, 3, 18, 14, 0, 0); });

    bool ok = true;
    MainForm = new TMainForm;
    ok &= save(*MainForm, output, "main-window.png");
    {
        TCheckPasswordForm prompt(MainForm);
        prompt.edtPswd->setText("password");
        ok &= save(prompt, output, "password-prompt.png");
    }
    {
        TChangePasswordForm change(MainForm);
        ok &= save(change, output, "password-change.png");
    }
    {
        TOptionForm options;
        ok &= save(options, output, "options.png");
    }
    {
        TDoorlockTestForm test;
        test.CardNoTxt->setText("1234567");
        ok &= save(test, output, "test-window.png");
    }
    {
        TAboutForm about;
        ok &= save(about, output, "about.png");
    }
    delete MainForm;
    MainForm = nullptr;
    SetClockForTesting({});
    return ok ? 0 : 1;
}
