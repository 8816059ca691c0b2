#pragma once

#include <QHash>
#include <QList>
#include <QPointer>
#include <QScrollArea>
#include <QString>
#include <QStringList>

class PageAttachmentManager;
class PageTextBrowser;
class QLabel;
class QProgressBar;
class QVBoxLayout;
class VideoPlayerWidget;

// Shows a page's HTML read-only as a column of segments: text segments (borderless browsers
// that grow to their content) cut at every "zirova-video://" reference, and for each video a
// player, or a download placeholder while its file is not on disk yet. Pictures named
// "zirova-image://<file id>" come from the attachment store; page links ("zirova-page:")
// are handed on as share codes and no other link acts.
class PageContentViewer : public QScrollArea
{
    Q_OBJECT

public:
    struct VideoPlaceholder
    {
        QWidget* container = nullptr;
        QProgressBar* progressBar = nullptr;
        QLabel* statusLabel = nullptr;
    };

    explicit PageContentViewer(QWidget* parent = nullptr);
    ~PageContentViewer() override;

    void setAttachmentManager(PageAttachmentManager* manager);
    void setPageId(const QString& pageId);
    void setAttachmentLookupPageIds(const QStringList& pageIds);
    QStringList lookupPageIds() const { return m_lookupPageIds; }
    void setContent(const QString& html);
    void refreshAttachments();
    void clear();

    // The text of the page as shown, its text segments one after the other.
    QString toPlainText() const;
    // For the window that owns the viewer, and tests: the widgets of the column in order.
    QList<QWidget*> segments() const;
    QList<VideoPlayerWidget*> videoPlayers() const;
    QHash<QString, VideoPlaceholder> placeholders() const { return m_placeholders; }

Q_SIGNALS:
    void pageLinkClicked(const QString& shareCode);

public Q_SLOTS:
    void onAttachmentProgress(const QString& pageId, const QString& fileId, int percent);
    void onAttachmentReady(const QString& pageId, const QString& fileId, const QString& filePath);

private:
    void buildContent(const QString& html);
    PageTextBrowser* createTextSegment(const QString& html);
    VideoPlayerWidget* createVideoSegment(const QString& fileId);
    QWidget* createVideoPlaceholder(const QString& fileId);
    VideoPlayerWidget* makePlayer(const QString& path, const QString& title);
    void handleAnchor(const QString& rawHref);
    bool isShownPage(const QString& pageId) const;
    void rebuildKeepingScroll(int scrollValue);

    QWidget* m_contentWidget = nullptr;
    QVBoxLayout* m_contentLayout = nullptr;
    QPointer<PageAttachmentManager> m_attachmentManager;
    QString m_pageId;
    QStringList m_lookupPageIds;
    QString m_html;
    QList<QPointer<VideoPlayerWidget>> m_videoPlayers;
    QHash<QString, VideoPlaceholder> m_placeholders;
};
