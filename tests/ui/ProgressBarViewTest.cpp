/*
 * Checks how a progress bar is drawn by rendering it off screen and reading pixels back. The bar
 * tests call the paint function directly on a small image and compare single pixels with exact
 * colours, so their coordinates depend on the default image size. The label test instead renders a
 * whole widget and measures where the dark text pixels lie.
 */
#include "ui/ProgressBarView.h"

#include <QImage>
#include <QPainter>
#include <gtest/gtest.h>

#include <optional>

using ui::paintProgressBar;
using ui::ProgressBarLook;
using ui::ProgressBarView;

namespace {

const QColor fill(10, 120, 200);
const QColor paper(250, 240, 230);

QImage paintedBar(double value, const QColor &background, QSize size = {102, 22}) {
    QImage image(size, QImage::Format_ARGB32);
    // A new QImage holds uninitialised pixels. Clearing it first means that a spot the paint
    // function leaves alone reads back as transparent, which the clear-background case relies on.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    ProgressBarLook look;
    look.progressValue = value;
    look.progressColor = fill;
    look.progressBackgroundColor = background;
    paintProgressBar(painter, QRectF(QPointF(0, 0), size), look);
    return image;
}

struct Pixel {
    int x;
    int y;
    QColor expected;
};

struct BarCase {
    const char *name;
    double value;
    QColor background;
    std::vector<Pixel> pixels;
};
// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// BarCase. Failures then show the case name instead of a byte dump.
void PrintTo(const BarCase &testCase, std::ostream *out) {
    *out << testCase.name;
}

class ProgressBarDrawing : public ::testing::TestWithParam<BarCase> {};

// With value 0.5 the 100 inset columns give 50 filled ones, x 1 to 50, so x 50 must be filled and
// x 51 must be background.
TEST_P(ProgressBarDrawing, FillsTheInsetWidthTimesTheValue) {
    const QImage image = paintedBar(GetParam().value, GetParam().background);
    for (const Pixel &pixel : GetParam().pixels)
        EXPECT_EQ(image.pixelColor(pixel.x, pixel.y), pixel.expected)
            << "at " << pixel.x << "," << pixel.y << " got "
            << image.pixelColor(pixel.x, pixel.y).name().toStdString();
}

const QColor clear(0, 0, 0, 0);

// A bar 102 wide and 22 high: the inset area is x 1..100, y 1..20.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProgressBarDrawing,
    ::testing::Values(
        BarCase{
            "emptyShowsOnlyTheBackground", 0.0, paper, {{1, 11, paper}, {50, 11, paper}, {100, 11, paper}}},
        BarCase{"halfFillsFiftyOfTheHundredInsetColumns",
                0.5,
                paper,
                {{0, 11, paper},
                 {1, 11, fill},
                 {50, 11, fill},
                 {51, 11, paper},
                 {25, 0, paper},
                 {25, 1, fill},
                 {25, 20, fill},
                 {25, 21, paper}}},
        BarCase{
            "fullKeepsTheOnePointMargin", 1.0, paper, {{100, 11, fill}, {101, 11, paper}, {50, 21, paper}}},
        BarCase{"clearBackgroundLeavesOnlyTheFilledPart",
                0.5,
                clear,
                {{25, 11, fill}, {75, 11, clear}, {0, 0, clear}}},
        BarCase{"aboveOneStaysInsideTheBar", 1.7, paper, {{100, 11, fill}, {101, 11, paper}}},
        BarCase{"belowZeroDrawsNothing", -0.3, paper, {{1, 11, paper}, {2, 11, paper}}}),
    [](const auto &testCase) { return std::string(testCase.param.name); });

TEST(ProgressBarDrawingCorners, FullBarHasRoundedCorners) {
    const QImage image = paintedBar(1.0, paper);
    // The corner pixel of the inset area is only partly covered; the one next to it along the edge is full.
    EXPECT_NE(image.pixelColor(1, 1), fill);
    EXPECT_NE(image.pixelColor(100, 20), fill);
    EXPECT_EQ(image.pixelColor(3, 1), fill);
}

// The bounding box of the pixels darker than the background.
std::optional<QRect> inkBounds(const QImage &image) {
    // Stays empty when no pixel is dark enough, so a missing label can be told apart from a box at
    // the origin.
    std::optional<QRect> box;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            // Faint antialiased edge pixels of black text on white fall on the light side of 128
            // and do not widen the box.
            if (qGray(image.pixel(x, y)) < 128)
                box = box ? box->united(QRect(x, y, 1, 1)) : QRect(x, y, 1, 1);
        }
    }
    return box;
}

TEST(ProgressBarViewLabel, StaysCentredWhateverTheText) {
    ProgressBarView bar;
    bar.resize(300, 30);
    // White behind black text gives inkBounds the contrast its threshold needs.
    bar.setProgressBackgroundColor(Qt::white);
    QPalette palette = bar.palette();
    palette.setColor(QPalette::Text, Qt::black);
    bar.setPalette(palette);
    for (const QString &text : {QStringLiteral("0%"), QStringLiteral("1.5MB / 10.0MB  ( 15.0% ) "),
                                QStringLiteral("전송중 12.5%")}) {
        bar.setLabelText(text);
        const auto box = inkBounds(bar.grab().toImage());
        // Must be an ASSERT: it leaves the test before an empty box is dereferenced below.
        ASSERT_TRUE(box) << text.toStdString();
        // QRect::center() rounds to whole pixels; converting to QRectF keeps the half. A box at x
        // 100 with width 101 gives 150.5, not 150.
        const QPointF centre = QRectF(*box).center();
        // Trailing blanks widen the text without ink; allow for one blank's width.
        EXPECT_NEAR(centre.x(), 150.0, text.endsWith(QLatin1Char(' ')) ? 4.0 : 1.5) << text.toStdString();
        EXPECT_NEAR(centre.y(), 15.0, 3.0) << text.toStdString();
    }
}

} // namespace
