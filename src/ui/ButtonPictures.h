#pragma once

#include <QAbstractButton>

class QPainter;

namespace ui {

// The start/stop button's four pictures, drawn rather than loaded.
enum class ButtonPicture { DownloadStart, DownloadStop, DownloadStartOver, DownloadStopOver };

// Draws the picture into `bounds` (a circle with a play triangle or a stop square; the "over"
// pictures are the pressed look, darker).
void drawButtonPicture(QPainter &painter, const QRectF &bounds, ButtonPicture picture);
QImage buttonPictureImage(ButtonPicture picture, const QSize &size);

// A button that shows one picture and an alternate one while it is held down.
class PictureButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit PictureButton(QWidget *parent = nullptr);

    void setPictures(ButtonPicture picture, ButtonPicture pressedPicture);
    ButtonPicture picture() const { return m_picture; }
    ButtonPicture pressedPicture() const { return m_pressedPicture; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    ButtonPicture m_picture = ButtonPicture::DownloadStart;
    ButtonPicture m_pressedPicture = ButtonPicture::DownloadStartOver;
};

} // namespace ui
