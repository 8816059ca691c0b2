/*
 * Arranges items in wrapping rows, with one routine, doLayout, serving both to measure and to
 * place. Qt asks heightForWidth for the height a width needs, which runs doLayout dry, and later
 * calls setGeometry, which runs the same pass and moves the items. Sharing that pass keeps the
 * reported height and the real arrangement in step. The gaps come from the constructor or, when
 * negative, from the surroundings through smartSpacing.
 */
#include "ui/debug/qflowlayout.h"

#include <QWidget>

QFlowLayout::QFlowLayout(QWidget* parent, int margin, int hSpacing, int vSpacing)
    : QLayout(parent)
    , m_hSpace(hSpacing)
    , m_vSpace(vSpacing)
{
    setContentsMargins(margin, margin, margin, margin);
}

QFlowLayout::QFlowLayout(int margin, int hSpacing, int vSpacing)
    : m_hSpace(hSpacing)
    , m_vSpace(vSpacing)
{
    setContentsMargins(margin, margin, margin, margin);
}

QFlowLayout::~QFlowLayout()
{
    // The items are ours; the widgets they stand for belong to the parent widget.
    while (QLayoutItem* item = takeAt(0)) {
        delete item;
    }
}

void QFlowLayout::addItem(QLayoutItem* item)
{
    m_itemList.append(item);
}

Qt::Orientations QFlowLayout::expandingDirections() const
{
    return {};
}

// Takes the largest width and the largest height separately, so that the biggest item fits on a
// row of its own: items of 60x20 and 40x30 give 60x30 plus the margins. The height for several
// rows comes from heightForWidth instead.
QSize QFlowLayout::minimumSize() const
{
    QSize size;
    for (const QLayoutItem* item : m_itemList) {
        size = size.expandedTo(item->minimumSize());
    }
    const QMargins margins = contentsMargins();
    size += QSize(margins.left() + margins.right(), margins.top() + margins.bottom());
    return size;
}

void QFlowLayout::setGeometry(const QRect& rect)
{
    QLayout::setGeometry(rect);
    doLayout(rect, false);
}

// Qt walks a layout by raising the index until null comes back, so an index out of range must give
// null rather than fail.
QLayoutItem* QFlowLayout::itemAt(int index) const
{
    return index >= 0 && index < m_itemList.size() ? m_itemList.at(index) : nullptr;
}

// Hands the item over to the caller, who must delete it. The destructor's loop relies on the null
// returned once the list is empty.
QLayoutItem* QFlowLayout::takeAt(int index)
{
    return index >= 0 && index < m_itemList.size() ? m_itemList.takeAt(index) : nullptr;
}

int QFlowLayout::count() const
{
    return int(m_itemList.size());
}

bool QFlowLayout::hasHeightForWidth() const
{
    return true;
}

int QFlowLayout::heightForWidth(int width) const
{
    return doLayout(QRect(0, 0, width, 0), true);
}

QSize QFlowLayout::sizeHint() const
{
    return minimumSize();
}

int QFlowLayout::horizontalSpacing() const
{
    return m_hSpace >= 0 ? m_hSpace : smartSpacing(QStyle::PM_LayoutHorizontalSpacing);
}

int QFlowLayout::verticalSpacing() const
{
    return m_vSpace >= 0 ? m_vSpace : smartSpacing(QStyle::PM_LayoutVerticalSpacing);
}

// A layout's parent is either a widget or another layout, which is what permits the second cast. A
// layout without a parent yields -1, and doLayout then asks the item's own style.
int QFlowLayout::smartSpacing(QStyle::PixelMetric metric) const
{
    QObject* parentObject = parent();
    if (!parentObject) {
        return -1;
    }
    if (parentObject->isWidgetType()) {
        auto* widget = static_cast<QWidget*>(parentObject);
        return widget->style()->pixelMetric(metric, nullptr, widget);
    }
    return static_cast<QLayout*>(parentObject)->spacing();
}

int QFlowLayout::doLayout(const QRect& rect, bool testOnly) const
{
    const QMargins margins = contentsMargins();
    const int left = rect.x() + margins.left();
    const int top = rect.y() + margins.top();
    // QRect::right() is x + width - 1, so a width of 100 without margins gives 99 here.
    const int right = rect.right() - margins.right();
    int x = left;
    int y = top;
    int lineHeight = 0;

    for (QLayoutItem* item : m_itemList) {
        const QWidget* widget = item->widget();
        int spaceX = horizontalSpacing();
        if (spaceX == -1 && widget) {
            spaceX = widget->style()->layoutSpacing(
                QSizePolicy::PushButton, QSizePolicy::PushButton, Qt::Horizontal);
        }
        int spaceY = verticalSpacing();
        if (spaceY == -1 && widget) {
            spaceY = widget->style()->layoutSpacing(QSizePolicy::PushButton, QSizePolicy::PushButton, Qt::Vertical);
        }
        // An item that has no widget gets no gap when nothing sets one.
        spaceX = qMax(spaceX, 0);
        spaceY = qMax(spaceY, 0);

        const QSize hint = item->sizeHint();
        int nextX = x + hint.width() + spaceX;
        // The first item of a line stays on it however wide it is.
        if (x + hint.width() > right && lineHeight > 0) {
            // With right at 99 and a gap of 6, a 60 wide item is followed by one starting at 66;
            // if that is 50 wide, 116 exceeds 99 and it moves to the left edge of a new row.
            x = left;
            y = y + lineHeight + spaceY;
            nextX = x + hint.width() + spaceX;
            lineHeight = 0;
        }
        if (!testOnly) {
            item->setGeometry(QRect(QPoint(x, y), hint));
        }
        x = nextX;
        lineHeight = qMax(lineHeight, hint.height());
    }
    // The top margin is already in y, so just the bottom one is added: two rows of 20 with a gap
    // of 6 and margins of 4 give 30 + 20 + 4 = 54.
    return y + lineHeight - rect.y() + margins.bottom();
}
