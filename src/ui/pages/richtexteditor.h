#pragma once

#include "ui/icons/uiicons.h"

#include <QColor>
#include <QImage>
#include <QList>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QTextCharFormat>
#include <QTextFormat>
#include <QTextImageFormat>
#include <QWidget>

#include <functional>

class CheckboxTextEdit;
class FindBar;
class PageAttachmentManager;
class PagePrompts;
class QAction;
class QActionGroup;
class QFontComboBox;
class QMouseEvent;
class QSpinBox;
class QSplitter;
class QTextCursor;
class QTextEdit;
class QTimer;
class QToolBar;
class QVBoxLayout;
class SpellCheckHighlighter;
class SpellChecker;

// The widget in which a user writes one page of rich text: a formatting toolbar, the text
// area and a find bar hidden until Ctrl+F. The page's stored form is the HTML it exports;
// videos are attachments of the page named by "zirova-video://" + file id, images are local
// files of the application's images folder, page links are "zirova-page:" + share code.
//
// Typing shortcuts: "#" to "#####", "[]", "*" and "-" followed by Space turn the line into a
// heading, a checkbox line or a bullet item; a pair of asterisks around a word makes it bold
// or italic; Tab and Shift+Tab move list items; Enter leaves a heading for body text; a
// click near "☐" or "☑" toggles the box. In read-only mode none of these change anything.
//
// The class's members are split over sources by concern:
//   richtexteditor.cpp          construction, toolbar, modes, content, block highlights
//   richtexteditor_format.cpp   character and paragraph formats, lists, tables, links, rules
//   richtexteditor_typing.cpp   key and mouse handling, inline Markdown, checkboxes, paste
//   richtexteditor_media.cpp    images, videos, embedded-image HTML
//   richtexteditor_menu.cpp     the context menu with its spelling entries
class RichTextEditor : public QWidget
{
    Q_OBJECT

public:
    enum EditorMode { Editable = 0, ReadOnly = 1 };
    Q_ENUM(EditorMode)

    static const QString DEFAULT_FONT_FAMILY;
    // Text properties of image characters in the live document (not written to HTML).
    static constexpr int ImageIdProperty = QTextFormat::UserProperty + 1;
    static constexpr int MediaTypeProperty = QTextFormat::UserProperty + 2;
    static constexpr int VideoFileIdProperty = QTextFormat::UserProperty + 3;
    // Videos above this size are inserted only after the user confirms.
    static constexpr qint64 LargeVideoBytes = 524288000;

    explicit RichTextEditor(QWidget* parent = nullptr);
    ~RichTextEditor() override;

    QString toHtml() const;
    // Loads page HTML without marking the page modified; paints the thumbnails of its videos.
    void setHtml(const QString& html);
    void setPlainText(const QString& text);
    QString toPlainText() const;
    // Shows the text literally (no Markdown rendering), like setPlainText.
    void setMarkdown(const QString& text);
    QString toMarkdown() const;
    bool isEmpty() const;

    void setEditorMode(EditorMode mode);
    EditorMode getCurrentMode() const { return m_mode; }
    bool isModified() const { return m_modified; }
    void setModified(bool modified) { m_modified = modified; }
    QTextEdit* getCurrentEditor() const;
    CheckboxTextEdit* textArea() const { return m_textArea; }

    void setAttachmentManager(PageAttachmentManager* manager);
    void setCurrentPageId(const QString& pageId);
    QString currentPageId() const { return m_pageId; }

    void setSpellCheckEnabled(bool enabled);
    bool isSpellCheckEnabled() const;
    SpellChecker* spellChecker() const { return m_spellChecker; }
    SpellCheckHighlighter* spellHighlighter() const { return m_spellHighlighter; }
    // Loads this list in place of the search-path one (the dictionary setting, tests).
    void loadSpellDictionary(const QString& path);

    QStringList blockPlainTexts() const;
    void setBlockHighlightColors(const QList<QColor>& colors);
    void clearBlockHighlights();

    FindBar* findBar() const { return m_findBar; }
    // The first toolbar row; every row is enabled and disabled with it.
    QToolBar* toolbar() const { return m_toolbar; }
    const QList<QToolBar*>& toolbarRows() const { return m_toolbarRows; }
    QFontComboBox* fontChooser() const { return m_fontChooser; }
    QSpinBox* sizeChooser() const { return m_sizeChooser; }
    // The toolbar action whose tooltip is given ("Bold", "Header 1 (Ctrl+1)", ...).
    QAction* toolbarAction(const QString& toolTip) const;

    // Where pictures the editor writes go: the application's images folder, the only
    // folder whose pictures are sent with a served page.
    static QString imagesFolder();

    // ---- images and videos ----
    void insertImageAtCursor(const QString& path, int width, int height);
    QTextImageFormat getImageFormatAtCursor() const;
    bool isImageAtCursor();
    static QSize getImageOriginalSize(const QString& path);
    void ensureAllImagesHaveUniqueIds();
    void insertVideoPlaceholder(const QString& fileId, const QString& fileName, int width, int height);
    void restoreVideoThumbnails();
    // The placeholder picture of a video of the current page, named by its attachment's file.
    QImage videoThumbnail(const QString& fileId) const;
    bool isVideoAtCursor() const;
    QString getVideoFileIdAtCursor() const;
    // Self-contained HTML: local pictures of the allowed kinds travel as "data:" URIs.
    QString toHtmlWithEmbeddedImages() const;
    // Loads such HTML, writing each allowed embedded picture to the images folder first.
    void setHtmlWithEmbeddedImages(const QString& html);
    // The image kinds that may be embedded or copied in: png, jpeg, gif, bmp, webp.
    static bool isAllowedImageType(const QString& type);

    // ---- typing and clicks (called by the text area) ----
    void handleInlineMarkdownFormatting();
    bool handleCheckboxClick(QMouseEvent* event);
    bool handlePageLinkClick(QMouseEvent* event);

    // Plain 12-point body text of the family, normal weight, upright.
    static QTextCharFormat bodyTextFormat(const QString& family);
    // A heading level or margins, or bold text above 12.5 points.
    static bool looksLikeHeading(const QTextBlockFormat& block, const QTextCharFormat& text);

    // The dialogs and menus the editor opens (the application's own unless a test sets others).
    void setPrompts(PagePrompts* prompts);
    PagePrompts& prompts() const;

public Q_SLOTS:
    void clear();
    void undo();
    void redo();
    void cut();
    void copy();
    void paste();
    void selectAll();
    void save();
    void setBold(bool enabled);
    void setItalic(bool enabled);
    void setUnderline(bool enabled);
    void setStrikethrough(bool enabled);
    void setHeader1();
    void setHeader2();
    void setHeader3();
    void setHeader4();
    void setHeader5();
    void setNormalText();
    void setTextColor();
    void setBackgroundColor();
    void setFontFamily(const QString& family);
    void setFontSize(int size);
    void setAlignLeft();
    void setAlignCenter();
    void setAlignRight();
    void setAlignJustify();
    void insertList();
    void insertNumberedList();
    void increaseIndent();
    void decreaseIndent();
    void insertLink();
    void insertImage();
    void insertImageWithSize();
    void resizeSelectedImage();
    void showImageContextMenu(const QPoint& pos);
    void insertTable();
    void insertHorizontalRule();
    void insertVideo();
    void removeVideoAtCursor();
    void showFindBar();
    void hideFindBar();
    void findNext();
    void findPrevious();

Q_SIGNALS:
    void textChanged();
    void modeChanged(RichTextEditor::EditorMode mode);
    void contentSaved();
    void contentLoaded();
    void saveRequested();
    void pageLinkClicked(QString shareCode);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private Q_SLOTS:
    void onTextChanged();
    void onCursorPositionChanged();
    void onCurrentCharFormatChanged(const QTextCharFormat& format);
    void updateFormatActions();

private:
    friend class CheckboxTextEdit;

    void setupUI();
    void setupToolbar();
    void setupEditor();
    void connectSignals();
    void setupSpellChecking();
    // Starts a new toolbar row below the last one; later tools go there.
    void addToolbarRow();
    QAction* addToolbarAction(const QString& text, const QString& toolTip, bool checkable = false);
    // An icon-only tool button; words are its text for menus and screen readers.
    QAction* addToolbarAction(UiIcons::Kind icon, const QString& words, const QString& toolTip, bool checkable = false);

    bool isEditable() const { return m_mode == Editable; }
    // Replaces the document's content through load, leaving the spelling marks to be made
    // afterwards a few blocks at a time, so a long page opens without a long pause.
    void loadDocument(const std::function<void()>& load);
    // Marks the next blocks of the spelling pass; schedules the rest.
    void continueSpellPass();
    void settleHighlighterFirstPass();
    // Runs body with the loading flag set, then puts the flag back.
    template<typename Body> void whileLoading(Body body)
    {
        const bool wasLoading = m_loading;
        m_loading = true;
        body();
        m_loading = wasLoading;
    }
    void applyHeader(int level);
    void setCharacterToggle(QAction* action, int property, const QVariant& onValue, const QVariant& offValue,
        bool currentlyOn, bool enabled);
    // Handles a Space typed in a marker line; true when the key was consumed.
    bool applySpaceMarker();
    // Checkbox toggle at a viewport position; true when a box was toggled.
    bool toggleCheckboxAt(const QPoint& position);
    void replaceImageCharacter(int position, const QTextImageFormat& format);
    // Gives an id to every image without one between the two positions.
    void assignIdsToImagesIn(int from, int to);
    static QString newImageId();
    // Saves the picture into the images folder and inserts it at full size; false when it
    // could not be saved.
    bool pasteImage(const QImage& image, const char* logTag);

    QVBoxLayout* m_mainLayout = nullptr;
    QToolBar* m_toolbar = nullptr; // the first row
    QList<QToolBar*> m_toolbarRows; // tools are added to the last

    QSplitter* m_splitter = nullptr;
    CheckboxTextEdit* m_textArea = nullptr;
    QAction* m_boldAction = nullptr;
    QAction* m_italicAction = nullptr;
    QAction* m_underlineAction = nullptr;
    QAction* m_strikethroughAction = nullptr;
    QList<QAction*> m_headerActions;
    QAction* m_textColorAction = nullptr;
    QAction* m_backgroundColorAction = nullptr;
    QAction* m_alignLeftAction = nullptr;
    QAction* m_alignCenterAction = nullptr;
    QAction* m_alignRightAction = nullptr;
    QAction* m_alignJustifyAction = nullptr;
    QActionGroup* m_alignmentGroup = nullptr;
    QAction* m_bulletListAction = nullptr;
    QAction* m_numberedListAction = nullptr;
    QAction* m_increaseIndentAction = nullptr;
    QAction* m_decreaseIndentAction = nullptr;
    QAction* m_linkAction = nullptr;
    QAction* m_imageAction = nullptr;
    QAction* m_videoAction = nullptr;
    QAction* m_tableAction = nullptr;
    QAction* m_ruleAction = nullptr;
    QAction* m_undoAction = nullptr;
    QAction* m_redoAction = nullptr;
    QAction* m_cutAction = nullptr;
    QAction* m_copyAction = nullptr;
    QAction* m_pasteAction = nullptr;
    QAction* m_saveAction = nullptr;
    QFontComboBox* m_fontChooser = nullptr;
    QSpinBox* m_sizeChooser = nullptr;
    EditorMode m_mode = Editable;
    bool m_modified = false;
    bool m_loading = false;
    QPointer<PageAttachmentManager> m_attachmentManager;
    QString m_pageId;
    FindBar* m_findBar = nullptr;
    SpellChecker* m_spellChecker = nullptr;
    SpellCheckHighlighter* m_spellHighlighter = nullptr;
    PagePrompts* m_prompts = nullptr;
    QTimer* m_spellPassTimer = nullptr;
    int m_spellPassNextBlock = 0;
};
