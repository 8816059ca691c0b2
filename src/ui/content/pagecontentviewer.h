#pragma once

#include <QHash>
#include <QList>
#include <QPointer>
#include <QScrollArea>
#include <QString>
#include <QStringList>

class AttachmentTransferManager;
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
    // Follows the downloads of the page's files, which the transfer manager names by
    // transferPageId: a placeholder shows its file's progress as it stands when it is made
    // (a download resumed after a restart is well under way) and as chunks arrive, and a
    // finished or playable file takes its placeholder's place. A placeholder whose file is not
    // fetched says why, from the page's files notice. Not owned; null stops following.
    void followTransfers(AttachmentTransferManager* manager, const QString& transferPageId);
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
    void showProgress(const QString& fileId, int percent);
    // Every placeholder as the page's files notice and the downloads stand.
    void showFilesNotice();
    void showPlaceholderState(const QString& fileId, const VideoPlaceholder& placeholder);
    void showReady(const QString& fileId, const QString& filePath);
    void rebuildKeepingScroll(int scrollValue);

    QWidget* m_contentWidget = nullptr;
    QVBoxLayout* m_contentLayout = nullptr;
    QPointer<PageAttachmentManager> m_attachmentManager;
    QString m_pageId;
    QStringList m_lookupPageIds;
    QString m_html;
    QList<QPointer<VideoPlayerWidget>> m_videoPlayers;
    QHash<QString, VideoPlaceholder> m_placeholders;
    QPointer<AttachmentTransferManager> m_transfers;
    QString m_transferPageId;
    QList<QMetaObject::Connection> m_transferConnections;
};
