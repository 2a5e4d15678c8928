#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <QWidget>

class QPainter;

namespace ui {

// The application's two named progress colours.
namespace NamedColors {
inline constexpr QColor ProgressColor{91, 155, 213};
inline constexpr QColor ProgressBacgroundColor{233, 237, 242};
} // namespace NamedColors

// Everything one progress bar drawing needs; the bar view and the table's progress cells share it.
struct ProgressBarLook {
    QString text;
    QFont font;
    QColor textColor;
    double progressValue = 0.0;
    QColor progressColor;
    QColor progressBackgroundColor;
    double borderWidth = 0.0;
    QColor borderColor;
};

// Fills `bounds` with the background, then the filled part: the bounds inset by 1 on every side, its
// width scaled by the value (kept within 0..1, so a cell never paints over its neighbours), with
// corners rounded by 2; then the optional border and the text centred both ways.
void paintProgressBar(QPainter &painter, const QRectF &bounds, const ProgressBarLook &look);

// A drawn bar with a centred text.
class ProgressBarView : public QWidget {
    Q_OBJECT
    Q_PROPERTY(QString labelText READ labelText WRITE setLabelText)
    Q_PROPERTY(double progressValue READ progressValue WRITE setProgressValue)
    Q_PROPERTY(QColor progressColor READ progressColor WRITE setProgressColor)
    Q_PROPERTY(QColor progressBackgroundColor READ progressBackgroundColor WRITE setProgressBackgroundColor)
public:
    static constexpr QColor defaultProgressColor{133, 173, 224}; // red 0.52, green 0.68, blue 0.88

    explicit ProgressBarView(QWidget *parent = nullptr);

    const QString &labelText() const { return m_look.text; }
    void setLabelText(const QString &text);
    const QFont &labelFont() const { return m_look.font; }
    void setLabelFont(const QFont &font);
    double progressValue() const { return m_look.progressValue; }
    void setProgressValue(double value);
    const QColor &progressColor() const { return m_look.progressColor; }
    void setProgressColor(const QColor &color);
    const QColor &progressBackgroundColor() const { return m_look.progressBackgroundColor; }
    void setProgressBackgroundColor(const QColor &color);
    void setBorder(double width, const QColor &color);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    ProgressBarLook m_look;
};

} // namespace ui
