#pragma once

#include <QLayout>
#include <QList>
#include <QStyle>

// Places its items left to right in insertion order and starts a new line when the next item
// does not fit, like words in a paragraph; so its height depends on its width. Items keep
// exactly their size hints. A gap below zero means "ask the environment" (the parent widget's
// style, or the parent layout's spacing).
class QFlowLayout : public QLayout
{
public:
    QFlowLayout(QWidget* parent, int margin = -1, int hSpacing = -1, int vSpacing = -1);
    explicit QFlowLayout(int margin = -1, int hSpacing = -1, int vSpacing = -1);
    ~QFlowLayout() override;

    void addItem(QLayoutItem* item) override;
    Qt::Orientations expandingDirections() const override;
    QSize minimumSize() const override;
    void setGeometry(const QRect& rect) override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    int count() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

    // The effective gaps; -1 when neither this layout nor its environment sets one.
    int horizontalSpacing() const;
    int verticalSpacing() const;

private:
    // Places the items in rect (or only measures them when testOnly); returns the height used.
    int doLayout(const QRect& rect, bool testOnly) const;
    int smartSpacing(QStyle::PixelMetric metric) const;

    QList<QLayoutItem*> m_itemList;
    int m_hSpace = -1;
    int m_vSpace = -1;
};
