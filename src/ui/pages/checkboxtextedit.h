#pragma once

#include <QTextEdit>

class RichTextEditor;

// The text area of the rich-text editor. It knows its editor, which decides what a click on
// a page link or a checkbox does, builds the context menu and handles pasted images and share
// codes; Enter here leaves a heading or an empty list item for plain body text. Without an
// editor it behaves as a plain QTextEdit.
class CheckboxTextEdit : public QTextEdit
{
    Q_OBJECT

public:
    explicit CheckboxTextEdit(QWidget* parent = nullptr);

    void setParentEditor(RichTextEditor* editor);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool canInsertFromMimeData(const QMimeData* source) const override;
    void insertFromMimeData(const QMimeData* source) override;
    // Video references paint their placeholder even before their thumbnails are registered.
    QVariant loadResource(int type, const QUrl& name) override;

private:
    // The Enter steps after QTextEdit has handled the key.
    void handleEnter(QKeyEvent* event);
    bool insertPageLinkHtml(const QMimeData* source);
    bool insertShareCode(const QMimeData* source);
    bool insertLinesIntoList(const QMimeData* source);

    RichTextEditor* m_parentEditor = nullptr;
};
