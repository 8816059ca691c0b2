/*
 * Keeps a row of push buttons, one per tag, and a set of the tags now selected. The map from tag
 * to button decides which tags exist, the set decides how each button looks, and the flow layout
 * holds the order of insertion. Clicks and calls from code both change the set first, restyle the
 * affected buttons and then emit the complete selection, so a listener that reads the widget back
 * sees the new state.
 */
#include "ui/debug/tagfilterwidget.h"

#include "ui/debug/qflowlayout.h"

#include <QPushButton>

#include <algorithm>

TagFilterWidget::TagFilterWidget(QWidget* parent)
    : QWidget(parent)
{
    m_flowLayout = new QFlowLayout(this, 4, 6, 6);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    setMinimumHeight(40);
}

TagFilterWidget::~TagFilterWidget() = default;

void TagFilterWidget::addTag(const QString& tag)
{
    // The map holds one button per tag; a second insert would replace the entry and leave the
    // first button in the layout with nothing tracking it.
    if (tag.isEmpty() || m_tagButtons.contains(tag)) {
        return;
    }
    auto* button = new QPushButton(tag, this);
    button->setCheckable(false);
    button->setCursor(Qt::PointingHandCursor);
    // The click slot learns just which button was pressed, so the button carries its tag. It must
    // equal the map key exactly, since the selection is compared with those keys.
    button->setProperty("tagName", tag);
    updateTagButton(button, false);
    connect(button, &QPushButton::clicked, this, &TagFilterWidget::onTagClicked);
    m_tagButtons.insert(tag, button);
    m_flowLayout->addWidget(button);
    updateGeometry();
}

void TagFilterWidget::addTags(const QList<QString>& tags)
{
    for (const QString& tag : tags) {
        addTag(tag);
    }
}

// Clears the map after its buttons are deleted, so that no dangling pointer stays behind. No
// signal goes out, so a caller that filters by the selection has to update itself.
void TagFilterWidget::clearTags()
{
    for (QPushButton* button : std::as_const(m_tagButtons)) {
        m_flowLayout->removeWidget(button);
        delete button;
    }
    m_tagButtons.clear();
    m_selectedTags.clear();
    updateGeometry();
}

// Tags without a chip are dropped: with chips A and B, asking for B and C selects just B. The
// restyling covers the unselected chips too, since an earlier selection may have to be undone.
void TagFilterWidget::setSelectedTags(const QList<QString>& tags)
{
    m_selectedTags.clear();
    for (const QString& tag : tags) {
        if (m_tagButtons.contains(tag)) {
            m_selectedTags.insert(tag);
        }
    }
    for (auto it = m_tagButtons.cbegin(); it != m_tagButtons.cend(); ++it) {
        updateTagButton(it.value(), m_selectedTags.contains(it.key()));
    }
    Q_EMIT selectionChanged(selectedTags());
}

QList<QString> TagFilterWidget::selectedTags() const
{
    // A QSet has no fixed order, so sorting gives listeners a steady list. Tags that differ merely
    // in letter case compare as equal here, and their order among themselves is not fixed.
    QList<QString> tags(m_selectedTags.cbegin(), m_selectedTags.cend());
    std::sort(tags.begin(), tags.end(),
        [](const QString& a, const QString& b) { return QString::compare(a, b, Qt::CaseInsensitive) < 0; });
    return tags;
}

void TagFilterWidget::clearSelection()
{
    // Stopping here spares listeners a needless round of filtering when nothing was selected.
    if (m_selectedTags.isEmpty()) {
        return;
    }
    m_selectedTags.clear();
    for (QPushButton* button : std::as_const(m_tagButtons)) {
        updateTagButton(button, false);
    }
    Q_EMIT selectionChanged(QList<QString>());
}

bool TagFilterWidget::hasSelection() const
{
    return !m_selectedTags.isEmpty();
}

// Reads the layout rather than the map, because the map is sorted by tag and would lose the order
// in which chips were added.
QList<QPushButton*> TagFilterWidget::chips() const
{
    QList<QPushButton*> chips;
    for (int i = 0; i < m_flowLayout->count(); ++i) {
        if (auto* button = qobject_cast<QPushButton*>(m_flowLayout->itemAt(i)->widget())) {
            chips.append(button);
        }
    }
    return chips;
}

void TagFilterWidget::onTagClicked()
{
    auto* button = qobject_cast<QPushButton*>(sender());
    if (!button) {
        return;
    }
    const QString tag = button->property("tagName").toString();
    if (tag.isEmpty()) {
        return;
    }
    // QSet::remove reports whether the tag was there, so one call both tests and deselects; a tag
    // that was absent is selected instead.
    if (m_selectedTags.remove(tag)) {
        updateTagButton(button, false);
    } else {
        m_selectedTags.insert(tag);
        updateTagButton(button, true);
    }
    Q_EMIT selectionChanged(selectedTags());
}

void TagFilterWidget::updateTagButton(QPushButton* button, bool selected)
{
    if (!button) {
        return;
    }
    // The whole style sheet is swapped, and neither sheet refers to the "selected" property, so
    // setting the property afterwards has no effect on the look.
    button->setStyleSheet(getTagStyleSheet(selected));
    button->setProperty("selected", selected);
}

QString TagFilterWidget::getTagStyleSheet(bool selected) const
{
    // Both sheets are built once and shared by the chips. Border width, padding and font size
    // agree in the two, while the bold font of the selected look can still change a chip's width.
    static const QString selectedLook = QStringLiteral(R"(
            QPushButton {
                background-color: #2471a3;
                color: #ffffff;
                border: 2px solid #2980b9;
                border-radius: 6px;
                padding: 6px 12px;
                font-weight: bold;
                font-size: 11px;
                min-width: 60px;
            }
            QPushButton:hover {
                background-color: #1f618d;
                border: 2px solid #1f6391;
            }
            QPushButton:pressed {
                background-color: #1f6391;
                border: 2px solid #174a6d;
            }
        )");
    static const QString unselectedLook = QStringLiteral(R"(
            QPushButton {
                background-color: #34495e;
                color: #bdc3c7;
                border: 2px solid #4a5f7a;
                border-radius: 6px;
                padding: 6px 12px;
                font-weight: normal;
                font-size: 11px;
                min-width: 60px;
            }
            QPushButton:hover {
                background-color: #4a5f7a;
                color: #ecf0f1;
                border: 2px solid #5d728f;
            }
            QPushButton:pressed {
                background-color: #5d728f;
                border: 2px solid #708da3;
            }
        )");
    return selected ? selectedLook : unselectedLook;
}
