/*
 * Paints a round button face with a white play triangle or stop square from vector shapes.
 * drawButtonPicture does the painting for both the image function and the widget, with lookOf
 * choosing shape and colours. PictureButton holds two picture values and picks one at each paint
 * by whether it is held down.
 */
#include "ui/ButtonPictures.h"

#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QStyleOptionFocusRect>

namespace ui {

namespace {

struct PictureLook {
    bool stop;
    QColor face;
    QColor rim;
};

PictureLook lookOf(ButtonPicture picture) {
    switch (picture) {
    case ButtonPicture::DownloadStart:
        return {false, QColor(76, 175, 80), QColor(56, 142, 60)};
    case ButtonPicture::DownloadStartOver:
        return {false, QColor(46, 125, 50), QColor(27, 94, 32)};
    case ButtonPicture::DownloadStop:
        return {true, QColor(229, 83, 75), QColor(198, 40, 40)};
    case ButtonPicture::DownloadStopOver:
        return {true, QColor(183, 28, 28), QColor(127, 0, 0)};
    }
    // Reached only by a value outside the enumerators, which is drawn as a grey play button.
    return {false, Qt::gray, Qt::darkGray};
}

} // namespace

void drawButtonPicture(QPainter &painter, const QRectF &bounds, ButtonPicture picture) {
    const PictureLook look = lookOf(picture);
    // The shorter side decides, so the picture stays round and centred in an oblong box. In a 36
    // by 36 box the circle spans 1 to 35, leaving a margin for the rim.
    const double side = std::min(bounds.width(), bounds.height());
    const QRectF circle(bounds.center().x() - side / 2 + 1, bounds.center().y() - side / 2 + 1, side - 2,
                        side - 2);
    // The shapes are measured in twelfths of the circle's diameter, so they scale together; a
    // diameter of 34 makes the unit about 2.83.
    const double unit = circle.width() / 12;
    const QPointF c = circle.center();

    // The painter belongs to the caller, and paintEvent goes on to draw the focus frame with it,
    // so its pen, brush and hints are put back at the end.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // The lower bound keeps the rim visible on very small pictures.
    painter.setPen(QPen(look.rim, std::max(1.0, unit * 0.6)));
    painter.setBrush(look.face);
    painter.drawEllipse(circle);

    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    if (look.stop) {
        const QRectF square(c.x() - 2.5 * unit, c.y() - 2.5 * unit, 5 * unit, 5 * unit);
        painter.drawRoundedRect(square, unit * 0.6, unit * 0.6);
    } else {
        // The triangle's centre of mass sits a little right of the circle's centre, so it looks centred.
        QPainterPath triangle;
        triangle.moveTo(c.x() - 2.0 * unit, c.y() - 3.2 * unit);
        triangle.lineTo(c.x() + 3.4 * unit, c.y());
        triangle.lineTo(c.x() - 2.0 * unit, c.y() + 3.2 * unit);
        triangle.closeSubpath();
        painter.drawPath(triangle);
    }
    painter.restore();
}

QImage buttonPictureImage(ButtonPicture picture, const QSize &size) {
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels; the fill also leaves the corners outside the circle
    // transparent.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    drawButtonPicture(painter, QRectF(QPointF(0, 0), size), picture);
    return image;
}

PictureButton::PictureButton(QWidget *parent) : QAbstractButton(parent) {
    // Strong focus accepts both Tab and a click, so the button can be worked from the keyboard.
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
}

void PictureButton::setPictures(ButtonPicture picture, ButtonPicture pressedPicture) {
    m_picture = picture;
    m_pressedPicture = pressedPicture;
    // Only schedules a repaint; the new pictures appear when paintEvent next runs.
    update();
}

QSize PictureButton::sizeHint() const {
    return {36, 36};
}

void PictureButton::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    drawButtonPicture(painter, rect(), isDown() ? m_pressedPicture : m_picture);
    // Drawn after the picture so that the frame lies on top of it.
    if (hasFocus()) {
        QStyleOptionFocusRect option;
        option.initFrom(this);
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &painter, this);
    }
}

} // namespace ui
