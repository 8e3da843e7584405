// The real window on an X server (Xvfb, through the test "tesmarin_screenshots"): it starts on a copy of
// the delivered bank with its real queries, selects, answers one question and saves pictures of the
// menu, question, study-record, history, statistics and key-point pages into the build tree. A Japanese
// caption must be drawn with the glyphs of Noto Sans CJK JP: its pixels are compared with the font's own
// rendering of the same text and must not look like a row of missing-glyph boxes. Run anywhere else, the test
// skips and says why.

#include "AppTestSupport.h"

#include "app/FormKolvastra.h"
#include "platform/DateTime.h"

#include <QComboBox>
#include <QDir>
#include <QGlyphRun>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QRawFont>
#include <QTabWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>

namespace qm::test
{
namespace
{

// The pixels that differ clearly from aBackground, cropped to their bounding box.
struct TInk
{
    QRect Box;
    std::vector<bool> Mask;
    bool At(int aX, int aY) const
    {
        return aX >= 0 && aY >= 0 && aX < Box.width() && aY < Box.height() &&
               Mask[size_t(aY * Box.width() + aX)];
    }
    int Count() const { return int(std::count(Mask.begin(), Mask.end(), true)); }
};

TInk InkOf(const QImage& aImage, QColor aBackground)
{
    auto inked = [&](int aX, int aY)
    {
        const QColor c = aImage.pixelColor(aX, aY);
        return std::abs(c.red() - aBackground.red()) + std::abs(c.green() - aBackground.green()) +
                   std::abs(c.blue() - aBackground.blue()) >
               3 * 64;
    };
    int left = aImage.width(), top = aImage.height(), right = -1, bottom = -1;
    for (int y = 0; y < aImage.height(); ++y)
        for (int x = 0; x < aImage.width(); ++x)
            if (inked(x, y))
            {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
    TInk ink;
    if (right < 0) return ink;
    ink.Box = QRect(QPoint(left, top), QPoint(right, bottom));
    ink.Mask.resize(size_t(ink.Box.width() * ink.Box.height()));
    for (int y = 0; y < ink.Box.height(); ++y)
        for (int x = 0; x < ink.Box.width(); ++x)
            ink.Mask[size_t(y * ink.Box.width() + x)] = inked(left + x, top + y);
    return ink;
}

// How far two inks agree, their boxes laid on each other: shared pixels over pixels of either, allowing
// a shift of one pixel for differing sub-pixel positions.
double Agreement(const TInk& aA, const TInk& aB)
{
    if (aA.Mask.empty() || aB.Mask.empty()) return 0;
    double best = 0;
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
        {
            int both = 0, either = 0;
            const int w = std::max(aA.Box.width(), aB.Box.width()) + 1;
            const int h = std::max(aA.Box.height(), aB.Box.height()) + 1;
            for (int y = -1; y < h; ++y)
                for (int x = -1; x < w; ++x)
                {
                    const bool a = aA.At(x, y), b = aB.At(x + dx, y + dy);
                    both += a && b;
                    either += a || b;
                }
            best = std::max(best, either ? double(both) / either : 0.0);
        }
    return best;
}

// aText drawn with aGlyphs of aFont, in aColour on aBackground, the size of aSize.
QImage DrawGlyphs(const QRawFont& aFont, const QList<quint32>& aGlyphs, QSize aSize, QColor aColour,
                  QColor aBackground)
{
    QList<QPointF> positions;
    const QList<QPointF> advances = aFont.advancesForGlyphIndexes(aGlyphs);
    QPointF at(0, aFont.ascent());
    for (const QPointF& advance : advances)
    {
        positions << at;
        at += advance;
    }
    QGlyphRun run;
    run.setRawFont(aFont);
    run.setGlyphIndexes(aGlyphs);
    run.setPositions(positions);
    QImage image(aSize, QImage::Format_RGB32);
    image.fill(aBackground);
    QPainter painter(&image);
    painter.setPen(aColour);
    painter.drawGlyphRun(QPointF(2, 2), run);
    return image;
}

class FormScreenshotTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        const QByteArray folder = qgetenv("QM_SCREENSHOT_DIR");
        if (folder.isEmpty() || QGuiApplication::platformName() != "xcb")
        {
#ifdef QM_XVFB_RUN
            GTEST_SKIP() << "draws on an X server only: run by the test tesmarin_screenshots under xvfb-run";
#else
            GTEST_SKIP() << "needs xvfb-run, which was not found when the build was configured "
                            "(bash tools/deps.sh installs it)";
#endif
        }
        fShots = QDir(QString::fromLocal8Bit(folder));
        ASSERT_TRUE(fShots.mkpath("."));
        ASSERT_TRUE(study::BuildStudyDatabase(BankBuild(fFolder.Path())).Built);
    }

    void Save(app::TForm1& aForm, int aPage, const QString& aName)
    {
        auto* pages = aForm.findChild<QTabWidget*>("PageControl1");
        pages->setCurrentIndex(aPage);
        QCoreApplication::processEvents();
        const QPixmap shot = aForm.grab();
        ASSERT_FALSE(shot.isNull());
        ASSERT_TRUE(shot.save(fShots.filePath(aName))) << aName.toStdString();
    }

    TScratchFolder fFolder{"qm_test_screenshots"};
    QDir fShots;
    std::vector<QString> fMessages;
};

TEST_F(FormScreenshotTest, TheRealWindowAnswersAQuestionAndDrawsJapanese)
{
    app::TFormSeams seams = app::DesktopSeams();
    seams.Now = [] { return EncodeDate(2023, 5, 29) + EncodeTime(9, 15, 0, 0); };
    seams.ShowMessage = [this](const QString& aMessage) { fMessages.push_back(aMessage); };
    seams.DatabaseFolder = QString::fromStdU16String(fFolder.Path().u16string());
    app::TForm1 form(std::move(seams));
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    Save(form, 0, "menu.png");

    // All questions, then the first one answered right.
    form.findChild<QWidget*>("rgpAll")->findChildren<QRadioButton*>()[3]->setChecked(true);
    form.findChild<QPushButton*>("Button8")->click();
    auto* choices = form.findChild<QComboBox*>("cbxAns");
    choices->setCurrentIndex(choices->findText(form.findChild<QLineEdit*>("dbeCorrect")->text()));
    form.findChild<QPushButton*>("Button1")->click();
    EXPECT_EQ(form.findChild<QLineEdit*>("edtHantei")->text(), "○");
    EXPECT_EQ(form.findChild<QLineEdit*>("edtAnsRC")->text(), "1");
    Save(form, 1, "question.png");
    Save(form, 8, "study-record.png");
    // The history, the statistics grids with both charts, and the key points.
    Save(form, 3, "history.png");
    Save(form, 4, "question-rates.png");
    Save(form, 5, "middle-category-rates.png");
    Save(form, 6, "examination-and-day-rates.png");
    Save(form, 7, "key-points.png");
    for (const QString& message : fMessages)
        EXPECT_TRUE(message.contains("not supported yet") || message.contains("Method not implemented"))
            << message.toStdString();

    // A caption of the menu, as the label draws it and as the font draws it.
    form.findChild<QTabWidget*>("PageControl1")->setCurrentIndex(0);
    QCoreApplication::processEvents();
    const QString text = "全ての問題数";
    QLabel* label = nullptr;
    for (QLabel* candidate : form.findChildren<QLabel*>())
        if (candidate->text() == text) label = candidate;
    ASSERT_NE(label, nullptr);
    const QRawFont font = QRawFont::fromFont(label->font());
    ASSERT_TRUE(font.isValid());
    EXPECT_EQ(font.familyName(), "Noto Sans CJK JP");
    const QList<quint32> glyphs = font.glyphIndexesForString(text);
    ASSERT_EQ(glyphs.size(), text.size());
    for (quint32 glyph : glyphs)
        EXPECT_NE(glyph, 0u) << "the font has no glyph for a character of " << text.toStdString();

    const QImage drawn = label->grab().toImage();
    const QColor background = drawn.pixelColor(0, 0);
    const QColor colour = label->palette().color(label->foregroundRole());
    const TInk labelInk = InkOf(drawn, background);
    const QSize size(drawn.width() + 8, drawn.height() + 8);
    const TInk fontInk = InkOf(DrawGlyphs(font, glyphs, size, colour, background), background);
    const TInk boxInk =
        InkOf(DrawGlyphs(font, QList<quint32>(glyphs.size(), 0), size, colour, background), background);
    drawn.save(fShots.filePath("label.png"));
    ASSERT_GT(labelInk.Count(), 0);
    EXPECT_NEAR(labelInk.Box.width(), fontInk.Box.width(), 2);
    EXPECT_NEAR(labelInk.Box.height(), fontInk.Box.height(), 2);
    const double likeFont = Agreement(labelInk, fontInk), likeBoxes = Agreement(labelInk, boxInk);
    EXPECT_GT(likeFont, 0.8);
    EXPECT_LT(likeBoxes, 0.5);
    RecordProperty("AgreementWithFont", std::to_string(likeFont));
    RecordProperty("AgreementWithBoxes", std::to_string(likeBoxes));
    std::cout << "label ink " << labelInk.Count() << " px, agreement with the font " << likeFont
              << ", with missing-glyph boxes " << likeBoxes << "\n";
}

} // namespace
} // namespace qm::test
