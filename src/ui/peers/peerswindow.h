#pragma once

#include "safety/remotepagegate.h"

#include <QJsonArray>
#include <QList>
#include <QMainWindow>
#include <QMap>
#include <QPointer>
#include <QString>

#include <memory>

class AccountPrompts;
class AttachmentTransferManager;
class EnhancedContentManager;
class FollowManager;
class NetworkManager;
class PageAttachmentManager;
class PageMessages;
class PeerListWidget;
class QDialog;
class QLayout;
class StreamRouter;
class QTimer;
class UniversalSettingsWidget;
struct PeersWindowForm;

// The "Peers & Network" window: the peers connected right now with their details, following
// the selected peer, its page list and its pages in viewer dialogs (with their attachments),
// and the discovery and relay settings. Every peer fact comes from the network manager; the
// window keeps only the page names it was sent. Closing it only hides it.
//
// A page list or page is taken only when it comes from the peer that was asked (the page
// messages check the answering connection; the window checks the peer is still the one
// selected), and a request that gets no answer within RequestTimeoutMs gives the buttons back
// and says so.
class PeersWindow : public QMainWindow
{
    Q_OBJECT

public:
    static constexpr int DefaultRefreshIntervalSeconds = 15;
    static constexpr int MinimumRefreshIntervalSeconds = 5;
    static constexpr int MaximumRefreshIntervalSeconds = 300;
    static constexpr int RequestTimeoutMs = 30000;
    static const QString LoadingPagesText;
    static const QString NoPagesText;

    explicit PeersWindow(NetworkManager* networkManager, QWidget* parent = nullptr);
    ~PeersWindow() override;

    void setFollowManager(FollowManager* followManager);
    void setAttachmentTransferManager(AttachmentTransferManager* manager);
    void setAttachmentManager(PageAttachmentManager* manager);
    // Where the peers' live streams are announced (rows are marked while a peer streams).
    void setStreamRouter(StreamRouter* router);
    // Where page lists and pages are asked for and arrive.
    void setPageMessages(PageMessages* messages);
    // The content-safety gate of the pages the window shows: the user's safety profile
    // decides. Without a gate no page is shown.
    void setEnhancedContentManager(EnhancedContentManager* manager);
    void setSafetyCheck(RemotePageGate::Check check);
    // The boxes the window shows (the application's own unless set).
    void setPrompts(AccountPrompts* prompts);
    // How long a page list or page request may stay unanswered (RequestTimeoutMs unless set).
    void setRequestTimeoutMs(int milliseconds);

    // Clamps to 5..300 s, applies it to the running refresh and stores it. The preferences
    // page calls it with the value it stores, so the open window follows at once.
    void setRefreshInterval(int seconds);
    int refreshInterval() const { return m_refreshInterval; }

    PeersWindowForm* form() const { return ui.get(); }
    PeerListWidget* peerList() const { return m_peerListWidget; }
    QString currentPeerId() const { return m_currentPeerId; }
    // Open page viewer dialogs by "peer id|page name".
    QMap<QString, QPointer<QDialog>> pageDialogs() const { return m_pageDialogs; }

    void updatePeerDetails();
    void updateConnectionButtons();
    void updateFollowButton();
    void updatePagesList();
    void clearPagesList();

Q_SIGNALS:
    // "Watch Stream" on a streaming peer: its user id and the stream's title.
    void watchStreamRequested(const QString& streamerId, const QString& streamTitle);

public Q_SLOTS:
    void refreshPeerList();
    void onPeerSelectionChanged();
    void viewPeerPages();
    void loadPeerPages();
    void viewSelectedPage();
    void onPeerPageListReceived(const QString& peerId, const QList<QString>& pageList);
    void onPeerPageContentReceived(const QString& peerId, const QString& pageName, const QString& content);
    void onPeerPageContentWithAttachments(
        QString peerId, QString pageName, QString pageId, QString content, QJsonArray attachments);
    void onAutoDiscoveryToggled(bool enabled);
    void onRelayHostingToggled(bool enabled);
    void onDiscoveryIntervalChanged(int seconds);
    void onScanForPeersClicked();
    void onClearSavedPeersClicked();
    void onManualPeersCleared();

private:
    void loadSettings();
    void saveSettings();
    void setupUI();
    void connectFollowManager();
    void onFollowButtonClicked();
    void showFollowToolTip(const QString& text, int milliseconds);
    // The user id behind a list identifier: the peer's record's, else the identifier itself.
    QString resolvedUserId(const QString& peerKey) const;
    void showPageNames(const QList<QString>& names);
    void onPageListTimedOut();
    void onPageTimedOut();
    // Page viewer dialogs (peerswindow_pages.cpp).
    bool acceptPageContent(const QString& peerId, const QString& pageName);
    // Whether the local user may see the page; says so when not.
    bool passesSafetyGate(const QString& peerId, const QString& pageName, const QString& content);
    QString ownerNameOf(const QString& peerId) const;
    QString learnedPageId(const QString& peerId, const QString& pageName) const;
    bool raiseOpenDialog(const QString& key);
    QDialog* createPageDialog(const QString& pageName, const QString& ownerName, int height);
    void addShareButton(QDialog* dialog, QLayout* buttons, const QString& peerId, const QString& pageName,
        const QString& ownerName, bool withAttachments);
    void finishPageDialog(QDialog* dialog, const QString& key, QLayout* buttons);

    std::unique_ptr<PeersWindowForm> ui;
    PeerListWidget* m_peerListWidget = nullptr;
    QPointer<NetworkManager> m_networkManager;
    QPointer<FollowManager> m_followManager;
    QPointer<AttachmentTransferManager> m_attachmentTransferManager;
    QPointer<PageAttachmentManager> m_attachmentManager;
    QPointer<PageMessages> m_pageMessages;
    AccountPrompts* m_prompts = nullptr;
    RemotePageGate m_pageGate;
    QString m_currentPeerId;
    QString m_pendingPageOwnerId;
    QString m_pendingPageName;
    // The user id whose page list is awaited; empty when none is.
    QString m_pendingListUserId;
    QTimer* m_refreshTimer = nullptr;
    QTimer* m_listTimeout = nullptr;
    QTimer* m_pageTimeout = nullptr;
    QList<QString> m_currentPeerPages;
    // Page names by the user id that sent them.
    QMap<QString, QList<QString>> m_peerPagesCache;
    int m_refreshInterval = DefaultRefreshIntervalSeconds;
    UniversalSettingsWidget* m_universalSettings = nullptr;
    QMap<QString, QPointer<QDialog>> m_pageDialogs;
};
