#pragma once

#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QWidget>

class QFlowLayout;
class QPushButton;

// A strip of clickable tag chips that wraps over several lines. A click toggles the chip's tag
// in or out of the selection; any number of tags may be selected, and every change of the
// selection is announced with the complete selection. The debug console uses it as its module
// filter.
class TagFilterWidget : public QWidget
{
    Q_OBJECT

public:
    explicit TagFilterWidget(QWidget* parent = nullptr);
    ~TagFilterWidget() override;

    // Adds a chip unless the tag is empty or already has one (letter case matters).
    void addTag(const QString& tag);
    void addTags(const QList<QString>& tags);
    // Removes every chip and, silently, the selection.
    void clearTags();
    // Replaces the selection with the given tags that have chips; always announces it.
    void setSelectedTags(const QList<QString>& tags);
    // The selection, sorted without regard to letter case.
    QList<QString> selectedTags() const;
    // Deselects everything; announces the change only when something was selected.
    void clearSelection();
    bool hasSelection() const;

    // The chips in the order they were added.
    QList<QPushButton*> chips() const;

Q_SIGNALS:
    void selectionChanged(const QList<QString>& selectedTags);

private Q_SLOTS:
    void onTagClicked();

private:
    void updateTagButton(QPushButton* button, bool selected);
    QString getTagStyleSheet(bool selected) const;

    QFlowLayout* m_flowLayout = nullptr;
    QMap<QString, QPushButton*> m_tagButtons;
    QSet<QString> m_selectedTags;
};
