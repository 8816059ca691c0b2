#pragma once

#include "safety/remotepagegate.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QMainWindow>
#include <QMap>
#include <QPointer>
#include <QString>

#include <functional>

class AttachmentTransferManager;
class ContentManager;
class EnhancedContentManager;
class FollowManager;
class NetworkManager;
class PageAttachmentManager;
class PageMessageTransport;
class PageMessages;
class PagePrompts;
class QDialog;
class QPushButton;
class QShortcut;
class QTimer;
class RichTextEditor;
class UniversalSettingsWidget;
struct PageSharePayload;

namespace Ui {
class PagesWindow;
}

// The user's writing desk: the list of the user's own pages, the rich-text editor for the
// selected one, automatic saving while the user types, export and import of page files, share
// links, pages shared by other users, page permissions and a preview.
//
// Edits are never dropped: switching to another page, closing the window and quitting save
// the page being edited first, and "saved successfully" is shown only when the store wrote
// the file. A shared page is asked for by the page id its link names and taken only from its
// owner with that id; a request nobody answers times out with a message. Shared pages pass
// the content-safety check, which refuses when it cannot decide.
//
// The class's members are split over sources by concern:
//   pageswindow.cpp           construction, list, loading, saving, auto-save, window state
//   pageswindow_files.cpp     creating, deleting, exporting and importing pages
//   pageswindow_sharing.cpp   share links, shared-page requests and their dialogs
//   pageswindow_dialogs.cpp   permissions and preview
class PagesWindow : public QMainWindow
{
    Q_OBJECT

public:
    // The idle and continuous-typing auto-save delays.
    static constexpr int IdleSaveMs = 2000;
    static constexpr int TypingSaveMs = 60000;
    // How long a shared-page request waits for its owner.
    static constexpr int SharedPageTimeoutMs = 30000;
    // Import files larger than this are refused unread.
    static constexpr qint64 MaximumImportBytes = 8 * 1024 * 1024;

    // Whether the local user may see a shared page's HTML written by its author.
    using SafetyCheck = RemotePageGate::Check;

    explicit PagesWindow(ContentManager* contentManager, QWidget* parent = nullptr);
    ~PagesWindow() override;

    void setNetworkManager(NetworkManager* manager);
    // The page messages through which shared pages are asked for and arrive, and the
    // transport that knows the local user.
    void setPageMessages(PageMessages* messages, PageMessageTransport* transport);
    void setFollowManager(FollowManager* manager);
    void setAttachmentManager(PageAttachmentManager* manager);
    void setAttachmentTransferManager(AttachmentTransferManager* manager);
    // The content-safety gate of shared pages: the user's safety profile decides. Without a
    // gate no shared page is shown.
    void setEnhancedContentManager(EnhancedContentManager* manager);
    void setSafetyCheck(SafetyCheck check);
    void setSharedPageTimeoutMs(int milliseconds);
    void setPrompts(PagePrompts* prompts);

    RichTextEditor* editor() const { return m_editor; }
    QString currentPageId() const { return m_currentPageId; }
    bool hasUnsavedChanges() const { return m_hasUnsavedChanges; }
    Ui::PagesWindow* form() const { return m_ui; }
    QPushButton* previewButton() const { return m_previewButton; }
    bool isSharedPageRequestPending() const { return !m_pendingOwnerId.isEmpty(); }
    // The open shared-page dialog of that owner's page, if any.
    QDialog* sharedPageDialog(const QString& ownerId, const QString& pageId) const;
    // Selects the page's row (which opens it); false when it is not listed.
    bool selectPage(const QString& pageId);

public Q_SLOTS:
    void createNewPage();
    void deletePage();
    void savePage();
    void loadPage();
    void onPageSelectionChanged();
    void toggleMaximized();
    void copyShareLink();
    void openShareLink();
    void openShareCode(QString shareCode);
    void previewPage();
    void exportPage();
    void importPage();
    void showPagePermissions();

Q_SIGNALS:
    void pageChanged();
    // A page shared by another user is shown (after the safety check).
    void sharedPageOpened(QString ownerId, QString pageId);
    // A followed share code names a community page: the communities window opens it.
    void communityPageRequested(QString communityId, QString pageId, QString title);

protected:
    void closeEvent(QCloseEvent* event) override;

private Q_SLOTS:
    void onAutoSaveTimeout();
    void onMaxTypingTimeout();
    void onEditorTextChanged();
    void onSharedPageArrived(const QString& ownerId, const QString& pageName, const QString& pageId,
        const QString& content, const QJsonArray& attachments);
    void onSharedPageTimeout();
    // The store finished writing a page handed to it by storeCurrentPage().
    void onPageSaved(const QString& pageId, bool ok, const QString& errorText);

private:
    void setupUI();
    void setupMenuBar();
    void setupKeyboardShortcuts();
    void refreshPageList();
    void updateButtonStates();
    void saveWindowState();
    void restoreWindowState();
    void showPageListMenu(const QPoint& position);

    // Saves the open page when it has edits not yet stored; false when the store refused.
    bool savePendingEdits();
    void onCurrentUserChanged();
    // Hands the open page to the store, which writes it in the background (onPageSaved tells
    // the outcome); false (with the reason on the status bar) when the store refused it.
    bool storeCurrentPage();
    QString currentItemName() const;
    QString localUserId() const;
    QString localUsername() const;
    PagePrompts& prompts() const;
    // The dialog of a page shared by another user.
    QDialog* buildSharedPageDialog(const QString& ownerId, const QString& ownerName, const QString& pageName,
        const QString& pageId, const QString& content, const QJsonArray& attachments);

    Ui::PagesWindow* m_ui = nullptr;
    RichTextEditor* m_editor = nullptr;
    ContentManager* m_contentManager = nullptr;
    NetworkManager* m_networkManager = nullptr;
    PageMessages* m_pageMessages = nullptr;
    PageMessageTransport* m_transport = nullptr;
    FollowManager* m_followManager = nullptr;
    PageAttachmentManager* m_attachmentManager = nullptr;
    AttachmentTransferManager* m_transferManager = nullptr;
    RemotePageGate m_pageGate;
    QString m_currentPageId;
    UniversalSettingsWidget* m_settingsWidget = nullptr;
    QPushButton* m_previewButton = nullptr;
    QShortcut* m_newPageShortcut = nullptr;
    QShortcut* m_saveShortcut = nullptr;
    QShortcut* m_deleteShortcut = nullptr;
    QShortcut* m_maximizeShortcut = nullptr;
    QTimer* m_autoSaveTimer = nullptr;
    QTimer* m_maxTypingTimer = nullptr;
    QTimer* m_sharedPageTimer = nullptr;
    bool m_hasUnsavedChanges = false;
    // The name each page was last handed to the store under, by page id.
    QHash<QString, QString> m_namesBeingSaved;
    QElapsedTimer m_lastLoadTimer;
    QString m_lastLoadedPageId;
    QString m_pendingPageId;
    QString m_pendingOwnerId;
    QString m_pendingPageTitle;
    QString m_pendingOwnerName;
    QMap<QString, QPointer<QDialog>> m_sharedPageDialogs;
    PagePrompts* m_prompts = nullptr;
    QMetaObject::Connection m_pageConnection;
    // The name of the open page as it was when it was opened.
    QString m_currentPageName;
};
