#pragma once

#include "safety/remotepagegate.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

class BlockchainStorage;
class ContentCacheManager;
class EnhancedContentManager;
class PageAttachmentManager;
class PageContentViewer;
class PagePrompts;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QProgressBar;
class QPushButton;

// The user's view of the content cache: the pages of other users that this node keeps and
// re-hosts, with owner, size and caching time, a preview with pictures and players, a
// full-page dialog that can copy the page's share code, removal of one page or all, and how
// much of the cache limit is used.
//
// A cached page is known by its page id and its owner together; its files are looked up in
// the attachment store under that pair only, so a cached page never shows the files of the
// user's own page, or of another owner's page, that happens to share its id or title.
class CachedPagesWindow : public QWidget
{
    Q_OBJECT

public:
    // Item data of the list's rows.
    static constexpr int OwnerRole = Qt::UserRole + 1;
    static constexpr int SizeRole = Qt::UserRole + 2;
    static constexpr int TitleRole = Qt::UserRole + 3;

    // None of the services is owned; each may be null.
    CachedPagesWindow(ContentCacheManager* cacheManager, BlockchainStorage* storage,
        PageAttachmentManager* attachmentManager, QWidget* parent = nullptr);

    // The boxes are asked through these prompts (the standard ones unless set; not owned).
    void setPrompts(PagePrompts* prompts);
    // The content-safety gate of the pages the window shows, and who the local user is
    // (empty while nobody is signed in). Without a gate or a user no page is shown.
    void setEnhancedContentManager(EnhancedContentManager* manager);
    void setSafetyCheck(RemotePageGate::Check check);
    void setLocalUserSource(std::function<QString()> source);

    // "1023 B", "1.0 KB", "1.00 MB".
    static QString formatBytes(qint64 bytes);

    QListWidget* pageList() const { return m_pageList; }
    PageContentViewer* preview() const { return m_preview; }
    QPushButton* removeButton() const { return m_removeButton; }
    QPushButton* openButton() const { return m_openButton; }
    QPushButton* clearButton() const { return m_clearButton; }
    QLabel* statusLabel() const { return m_statusLabel; }
    QProgressBar* usageBar() const { return m_usageBar; }

public Q_SLOTS:
    void refreshList();

private Q_SLOTS:
    void onPageSelected(QListWidgetItem* current, QListWidgetItem* previous);
    void onPageItemDoubleClicked(QListWidgetItem* item);
    void onOpenFullPageClicked();
    void onRemoveClicked();
    void onClearAllClicked();
    void updateStatusBar();

protected:
    // Each time the window is opened it shows the cache as it is now.
    void showEvent(QShowEvent* event) override;

private:
    void setupUI();
    void openPageDialog(const QString& pageId, const QString& ownerId, const QString& title, const QString& content);
    // Points a viewer at the cached page's files and shows the content.
    void showInViewer(PageContentViewer* viewer, const QString& pageId, const QString& ownerId, const QString& content);
    void showNothingSelected();
    // Whether the local user's safety profile admits the owner's cached page.
    bool admits(const QString& ownerId, const QString& content) const;
    PagePrompts& prompts() const;

    QPointer<ContentCacheManager> m_cacheManager;
    BlockchainStorage* m_storage = nullptr;
    QPointer<PageAttachmentManager> m_attachmentManager;
    PagePrompts* m_prompts = nullptr;
    RemotePageGate m_pageGate;
    std::function<QString()> m_localUser;

    QListWidget* m_pageList = nullptr;
    PageContentViewer* m_preview = nullptr;
    QPushButton* m_refreshButton = nullptr;
    QPushButton* m_removeButton = nullptr;
    QPushButton* m_clearButton = nullptr;
    QPushButton* m_openButton = nullptr;
    QLabel* m_statusLabel = nullptr;
    QProgressBar* m_usageBar = nullptr;
};
