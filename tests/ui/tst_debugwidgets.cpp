// The flow layout and the tag chips of the debug console's module filter.
#include "ui/debug/qflowlayout.h"
#include "ui/debug/tagfilterwidget.h"
#include "zirovatest.h"

#include <QCommonStyle>
#include <QHBoxLayout>
#include <QPushButton>
#include <QSignalSpy>

namespace {

// A widget of a fixed preferred size, as the layout sees a chip.
class Block : public QWidget
{
public:
    // The size is only stored here; the block gets its real geometry from the layout under test.
    Block(int width, int height, QWidget* parent)
        : QWidget(parent)
        , m_size(width, height)
    { }
    QSize sizeHint() const override { return m_size; }
    // Equal to sizeHint, so a layout that asks for either one gets the same numbers.
    QSize minimumSizeHint() const override { return m_size; }

private:
    QSize m_size;
};

// A style whose layout gaps are known, to see the layout ask its environment.
class GapStyle : public QCommonStyle
{
public:
    // Only the two layout gaps are answered here. They differ, 9 across and 7 down, so a layout
    // that mixed up the axes would fail the test.
    int pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const override
    {
        if (metric == PM_LayoutHorizontalSpacing) {
            return 9;
        }
        if (metric == PM_LayoutVerticalSpacing) {
            return 7;
        }
        return QCommonStyle::pixelMetric(metric, option, widget);
    }
};

// Top-left corners in the parent's coordinates, in the order the blocks are given, which is the
// order they were added to the layout.
QList<QPoint> positions(const QList<Block*>& blocks)
{
    QList<QPoint> points;
    for (const Block* block : blocks) {
        points.append(block->geometry().topLeft());
    }
    return points;
}

} // namespace

// Widgets and layouts are built on the stack for each test, so no state passes from one test to
// the next.
class TestDebugWidgets : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void flowLayoutPlacesItems_data()
    {
        QTest::addColumn<int>("margin");
        QTest::addColumn<int>("spacing");
        QTest::addColumn<int>("width");
        QTest::addColumn<QList<QSize>>("sizes");
        QTest::addColumn<QList<QPoint>>("expected");
        QTest::addColumn<int>("height");

        const QList<QSize> twoOfFifty = { { 50, 20 }, { 50, 20 } };
        // The fit test is x + w > right edge, and the right edge of 101 pixels from 0 is 100.
        QTest::newRow("two fit in 101") << 0 << 0 << 101 << twoOfFifty << QList<QPoint> { { 0, 0 }, { 50, 0 } } << 20;
        // One pixel less than above: the second block would end at 0 + 50 + 50 = 100, past the
        // right edge of 99, so it starts a line at y 20.
        QTest::newRow("two wrap in 100") << 0 << 0 << 100 << twoOfFifty << QList<QPoint> { { 0, 0 }, { 0, 20 } } << 40;
        const QList<QSize> chips = { { 40, 20 }, { 40, 20 }, { 40, 20 } };
        // The second chip sits at 4 + 40 + 6 = 50. The third would start at 96 and pass the right
        // edge, so it goes down to 4 + 20 + 6 = 30, and the height is 30 + 20 + 4 = 54.
        QTest::newRow("chips of the filter") << 4 << 6 << 100 << chips
                                             << QList<QPoint> { { 4, 4 }, { 50, 4 }, { 4, 30 } } << 54;
        // The first item of a line stays on it however wide; the next one wraps.
        QTest::newRow("overwide item") << 2 << 5 << 60 << QList<QSize> { { 200, 10 }, { 20, 10 } }
                                       << QList<QPoint> { { 2, 2 }, { 2, 17 } } << 29;
        // The 25 pixel block sets the height of the first line, so the next one starts at 25 + 4 =
        // 29, and the total is 29 + 5 = 34.
        QTest::newRow("lines as tall as their tallest") << 0 << 4 << 70 << QList<QSize> { { 30, 10 }, { 30, 25 }, { 30, 5 } }
                                                        << QList<QPoint> { { 0, 0 }, { 34, 0 }, { 0, 29 } } << 34;
        // Margins of 10 on both sides leave 101 of the 121 pixels, just enough for both blocks.
        QTest::newRow("wide margins") << 10 << 0 << 121 << twoOfFifty << QList<QPoint> { { 10, 10 }, { 60, 10 } } << 40;
    }

    void flowLayoutPlacesItems()
    {
        QFETCH(int, margin);
        QFETCH(int, spacing);
        QFETCH(int, width);
        QFETCH(QList<QSize>, sizes);
        QFETCH(QList<QPoint>, expected);
        QFETCH(int, height);

        QWidget container;
        // The container owns the layout and is also the parent of the blocks, so both go with it
        // at the end of the row.
        auto* layout = new QFlowLayout(&container, margin, spacing, spacing);
        QList<Block*> blocks;
        for (const QSize& size : sizes) {
            blocks.append(new Block(size.width(), size.height(), &container));
            layout->addWidget(blocks.last());
        }
        // The height is asked for before anything is placed, then used as the height of the
        // rectangle, so the prediction and the placement are checked against each other.
        QCOMPARE(layout->heightForWidth(width), height);
        layout->setGeometry(QRect(0, 0, width, height));
        QCOMPARE(positions(blocks), expected);
        // Wrapping must not squeeze a block: the 200 pixel item keeps its width in a layout 60
        // wide.
        for (int i = 0; i < blocks.size(); ++i) {
            QCOMPARE(blocks.at(i)->size(), sizes.at(i));
        }
    }

    void flowLayoutEdges()
    {
        QWidget container;
        auto* layout = new QFlowLayout(&container, 3, 0, 0);
        // With no items, only the top and bottom margins of 3 remain.
        QCOMPARE(layout->heightForWidth(100), 6);
        // A default QSize is -1 by -1, and adding two margins of 3 to that gives 5, not 6.
        QCOMPARE(layout->minimumSize(), QSize(5, 5));
        QVERIFY(layout->hasHeightForWidth());
        QCOMPARE(layout->expandingDirections(), Qt::Orientations());

        auto* block = new Block(30, 12, &container);
        layout->addWidget(block);
        // The block plus a margin on each side: 30 + 6 by 12 + 6.
        QCOMPARE(layout->minimumSize(), QSize(36, 18));
        QCOMPARE(layout->sizeHint(), layout->minimumSize());
        // Indexes outside the range give null from both itemAt and takeAt, and the count stays as
        // it was.
        QCOMPARE(layout->itemAt(-1), nullptr);
        QCOMPARE(layout->itemAt(1), nullptr);
        QCOMPARE(layout->takeAt(5), nullptr);
        QCOMPARE(layout->count(), 1);
        QLayoutItem* taken = layout->takeAt(0);
        QVERIFY(taken);
        QCOMPARE(taken->widget(), block);
        QCOMPARE(layout->count(), 0);
        // takeAt hands the item to the caller. Deleting it leaves the block alone, which still
        // belongs to the container.
        delete taken;
    }

    void flowLayoutAsksItsEnvironmentForGaps()
    {
        // setStyle does not take ownership, so the style is declared before the widgets and is
        // destroyed after them.
        GapStyle style;
        // A parent widget: its style's layout metrics.
        QWidget container;
        container.setStyle(&style);
        // A spacing of -1 means not set, which makes the layout look up the gap elsewhere.
        auto* layout = new QFlowLayout(&container, 0, -1, -1);
        QCOMPARE(layout->horizontalSpacing(), 9);
        QCOMPARE(layout->verticalSpacing(), 7);
        auto* first = new Block(20, 10, &container);
        auto* second = new Block(20, 10, &container);
        layout->addWidget(first);
        layout->addWidget(second);
        layout->setGeometry(QRect(0, 0, 200, 50));
        // The first block's width of 20 plus the style's 9.
        QCOMPARE(second->geometry().topLeft(), QPoint(29, 0));
        layout->setGeometry(QRect(0, 0, 30, 50));
        // At 30 pixels wide the second block no longer fits beside the first and drops to 10 + 7 =
        // 17.
        QCOMPARE(second->geometry().topLeft(), QPoint(0, 17));

        // Inside another layout: that layout's spacing.
        QWidget outer;
        outer.setStyle(&style);
        auto* box = new QHBoxLayout(&outer);
        // Different from the style's 9, so the result shows which source was asked.
        box->setSpacing(11);
        // Built without a parent; addLayout gives it one.
        auto* nested = new QFlowLayout(0, -1, -1);
        box->addLayout(nested);
        QCOMPARE(nested->horizontalSpacing(), 11);
        // No parent at all: nothing to ask.
        QFlowLayout orphan(0, -1, -1);
        QCOMPARE(orphan.horizontalSpacing(), -1);
    }

    void chipsAreAddedOnceEach()
    {
        TagFilterWidget filter;
        // The empty tag and the second "Network" add no chip, so five entries give three.
        filter.addTags({ "Network", "", "Network", "network", "DEBUG" });
        QStringList texts;
        for (QPushButton* chip : filter.chips()) {
            texts.append(chip->text());
            QCOMPARE(chip->property("selected").toBool(), false);
            QCOMPARE(chip->cursor().shape(), Qt::PointingHandCursor);
        }
        // In the order first added; letter case makes two chips.
        QCOMPARE(texts, QStringList({ "Network", "network", "DEBUG" }));
        QCOMPARE(filter.minimumHeight(), 40);
    }

    void clicksToggleAndAnnounceTheWholeSelection()
    {
        TagFilterWidget filter;
        filter.addTags({ "beta", "Alpha", "gamma" });
        // Attached after the chips exist, so the counts below cover selection changes only.
        QSignalSpy changes(&filter, &TagFilterWidget::selectionChanged);
        // Looks the chip up afresh on each call, by its exact text. An unknown tag gives null,
        // which the callers use without a check, so they must name a tag added above.
        const auto chip = [&filter](const QString& tag) {
            for (QPushButton* button : filter.chips()) {
                if (button->text() == tag) {
                    return button;
                }
            }
            return static_cast<QPushButton*>(nullptr);
        };
        chip("beta")->click();
        chip("Alpha")->click();
        chip("gamma")->click();
        QCOMPARE(changes.size(), 3);
        QCOMPARE(changes.at(0).at(0).value<QList<QString>>(), QList<QString>({ "beta" }));
        // Clicked as beta, Alpha, gamma, yet reported with Alpha first: the order follows neither
        // the clicks nor the chips.
        QCOMPARE(changes.at(2).at(0).value<QList<QString>>(), QList<QString>({ "Alpha", "beta", "gamma" }));
        QCOMPARE(filter.selectedTags(), QList<QString>({ "Alpha", "beta", "gamma" }));
        // A selected chip shows in two places, the property and the colour in its style sheet, and
        // both must follow a click.
        QCOMPARE(chip("Alpha")->property("selected").toBool(), true);
        QVERIFY(chip("Alpha")->styleSheet().contains("#2471a3"));

        chip("beta")->click();
        QCOMPARE(changes.size(), 4);
        QCOMPARE(changes.last().at(0).value<QList<QString>>(), QList<QString>({ "Alpha", "gamma" }));
        QCOMPARE(chip("beta")->property("selected").toBool(), false);
        QVERIFY(chip("beta")->styleSheet().contains("#34495e"));

        filter.clearSelection();
        // One signal for the whole clearing, though two tags were still selected.
        QCOMPARE(changes.size(), 5);
        QVERIFY(changes.last().at(0).value<QList<QString>>().isEmpty());
        QVERIFY(!filter.hasSelection());
        for (QPushButton* button : filter.chips()) {
            QCOMPARE(button->property("selected").toBool(), false);
        }
        filter.clearSelection();
        // Clearing an empty selection changes nothing and so sends no signal.
        QCOMPARE(changes.size(), 5);
    }

    void setSelectedTagsKeepsOnlyTagsWithChips()
    {
        TagFilterWidget filter;
        filter.addTags({ "One", "Two" });
        QSignalSpy changes(&filter, &TagFilterWidget::selectionChanged);
        // The unknown tag is dropped and the repeated one counts once, all in a single signal.
        filter.setSelectedTags({ "Two", "Missing", "Two" });
        QCOMPARE(changes.size(), 1);
        QCOMPARE(filter.selectedTags(), QList<QString>({ "Two" }));
        filter.setSelectedTags({});
        QCOMPARE(changes.size(), 2);
        QVERIFY(changes.last().at(0).value<QList<QString>>().isEmpty());

        filter.setSelectedTags({ "One" });
        // Empties the spy, so that the next check sees only what clearTags sends.
        changes.clear();
        filter.clearTags();
        // Removing the chips drops the selection without a signal, unlike clearSelection, so a
        // listener is not told.
        QVERIFY(changes.isEmpty());
        QVERIFY(!filter.hasSelection());
        QVERIFY(filter.chips().isEmpty());
        // No event loop runs in between, so a chip that was only marked for later deletion and
        // kept its parent would still be found.
        QVERIFY(filter.findChildren<QPushButton*>().isEmpty());
    }
};

ZIROVA_TEST_GUI_MAIN(TestDebugWidgets)
#include "tst_debugwidgets.moc"
