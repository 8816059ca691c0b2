#pragma once

#include "community/pageeditmetadata.h"

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QMainWindow>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QStringList>

class AccountPrompts;
class CommunityManager;
class CommunityPageSync;
class ContentManager;
class GlobalIdentityManager;
class NetworkManager;
class PermissionManager;
class QCheckBox;
class QLabel;
class QListWidget;
class QPushButton;
class QSplitter;
class QTimer;
class RichTextEditor;

// The editor of one community's pages: its moderators read, create, edit, save and delete
// them in the rich-text editor; everybody else reads. Every save records who last changed each
// block and goes through the page-sync service, which signs the version. Peers' copies of the
// open page are pulled on request (or every 20 seconds) and shown once the sync service has
// kept them. "Show Edits" paints each block in its last contributor's colour. The window's
// geometry, state and splitter survive restarts (settings group "CommunityPagesWindow").
class CommunityPagesWindow : public QMainWindow
{
    Q_OBJECT

public:
    static constexpr int AutoSyncIntervalMs = 20000;

    CommunityPagesWindow(const QString& communityId, const QString& communityName,
        ContentManager* contentManager, PermissionManager* permissionManager,
        GlobalIdentityManager* identityManager, CommunityManager* communityManager,
        NetworkManager* networkManager, QWidget* parent = nullptr);

    ~CommunityPagesWindow() override;

    // The content of a new page: its name as a heading over an empty body line. No sample
    // sentences: a hint that became page text would stay until someone deleted it by hand.
    static QString newPageHtml(const QString& name);

    void setPageSync(CommunityPageSync* pageSync);
    // The message boxes; the application's own unless a test answers for the user.
    void setPrompts(AccountPrompts* prompts);
    void setCommunity(const QString& communityId, const QString& communityName);
    void openPage(const QString& pageId);

    QString appendEditMetadata(const QString& html, const QList<PageBlockAuthor>& authors) const;
    QString stripEditMetadata(const QString& html, QList<PageBlockAuthor>& authors) const;
    QList<PageBlockAuthor> diffBlockAuthors(const QStringList& oldTexts,
        const QList<PageBlockAuthor>& oldAuthors, const QStringList& newTexts, const QString& currentUserId);

    bool checkPermissions() const;
    QList<PageBlockAuthor> blockAuthors() const { return m_blockAuthors; }
    QString currentPageId() const { return m_currentPageId; }
    bool isModified() const { return m_isModified; }
    RichTextEditor* editor() const { return m_editor; }
    // The community's creator and moderators as (user id, shown name), for the colour dialog.
    QList<QPair<QString, QString>> getEditorsForCurrentCommunity() const;

Q_SIGNALS:
    void pageChanged(const QString& communityId);
    void windowCloseRequested();

public Q_SLOTS:
    void createNewPage();
    void deletePage();
    void savePage();
    void loadPage();
    void refreshPageList();
    void toggleMaximized();
    void onShowEditsToggled(bool checked);
    void showContributorColorsDialog();
    void resyncCurrentPage();
    void onAutoSyncToggled(bool checked);
    // The page's earlier versions kept on this computer.
    void showHistory();

private Q_SLOTS:
    void onPageSelectionChanged();
    void onTextChanged();
    void onPageSaved(const QString& communityId, const QString& pageId, bool localVersion);
    void onPageNotSaved(const QString& communityId, const QString& pageId);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // The save offered before the open page is left: true once it is on the disk.
    bool saveBeforeLeaving();
    void setupUI();
    void setupShortcuts();
    void saveWindowState() const;
    void restoreWindowState();
    void updateButtonStates();
    void clearEditor();
    // Fills the editor from the page store: content without its metadata, authors per block.
    void fillEditor(const QString& pageId);
    QStringList blockPlainTexts() const;
    void applyEditHighlightsIfEnabled();
    // A peer's newer version of the open page is on the disk while the user has typed in it:
    // the user chooses whether the editor loads it; the typed text goes into the page's
    // history first.
    void offerNewerVersion(const QString& pageId);
    // The name of the editor of the page's stored version.
    QString shownEditorOf(const QString& pageId) const;
    QString currentPageName() const;
    QString currentUserId() const;
    QString shownName(const QString& userId) const;

    QString m_communityId;
    QString m_communityName;
    QPointer<ContentManager> m_contentManager;
    QPointer<PermissionManager> m_permissionManager;
    QPointer<GlobalIdentityManager> m_identityManager;
    QPointer<CommunityManager> m_communityManager;
    QPointer<NetworkManager> m_networkManager;
    QPointer<CommunityPageSync> m_pageSync;
    AccountPrompts* m_prompts = nullptr;

    QString m_currentPageId;
    bool m_isModified = false;
    bool m_isLoading = false;
    bool m_showEdits = false;
    QList<PageBlockAuthor> m_blockAuthors;
    QStringList m_lastBlockTexts;
    QString m_lastLoadedPageId;
    QElapsedTimer m_loadTimer;
    QTimer* m_autoSyncTimer = nullptr;
    // This window's own saves on their way to the disk: page id -> the name saved.
    QHash<QString, QString> m_savesUnderWay;
    bool m_offeringNewerVersion = false;

    QSplitter* m_splitter = nullptr;
    QListWidget* m_pageList = nullptr;
    RichTextEditor* m_editor = nullptr;
    QLabel* m_statusText = nullptr;
    QPushButton* m_createButton = nullptr;
    QPushButton* m_deleteButton = nullptr;
    QPushButton* m_refreshButton = nullptr;
    QPushButton* m_saveButton = nullptr;
    QPushButton* m_showEditsButton = nullptr;
    QPushButton* m_colorsButton = nullptr;
    QPushButton* m_resyncButton = nullptr;
    QPushButton* m_historyButton = nullptr;
    QCheckBox* m_autoSyncCheck = nullptr;
};
