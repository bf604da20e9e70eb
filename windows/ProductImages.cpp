/*
 * Draws the SVG pictures compiled into the program at the size asked for. An icon is drawn afresh
 * for each of its sizes instead of being scaled from one bitmap.
 */
#include "ProductImages.h"

#include <QPainter>
#include <QSvgRenderer>

// Q_INIT_RESOURCE must not be used inside a namespace, hence this function outside product_images.
static void initResources() {
    Q_INIT_RESOURCE(images);
}

namespace product_images {

QPixmap Pixmap(const char *name, QSize size) {
    // The resources live in a static library: nothing registers them unless asked.
    static const bool registered = (initResources(), true);
    (void)registered;
    QSvgRenderer renderer(QStringLiteral(":/images/%1.svg").arg(QString::fromUtf8(name)));
    if (!renderer.isValid())
        return {};
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    renderer.render(&painter);
    painter.end();
    return QPixmap::fromImage(image);
}

QIcon Icon(const char *name) {
    QIcon icon;
    for (int side : {16, 24, 32, 48, 64})
        icon.addPixmap(Pixmap(name, QSize(side, side)));
    return icon;
}

} // namespace product_images
