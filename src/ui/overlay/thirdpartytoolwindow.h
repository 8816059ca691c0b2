/*
 * Declares a dialog that keeps, per provider and per tool, one state entry and one tree row, held
 * in parallel hashes under the same string id. Slots write the state entry and then repaint the
 * row from it. The managers are watched through QPointer and not owned, so code tests them before
 * use.
 */
#pragma once

#include "overlay/overlayservice.h"

#include <QDialog>
#include <QHash>
#include <QPointer>
#include <QStringList>

class NetworkManager;
class OverlayManager;
class QCheckBox;
class QGroupBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;
class ThirdPartyToolManager;
class Ui_ThirdPartyToolWindow;

// "Third-Party Tool Manager": the overlay network (switch, status, addresses, one row per
// provider, restart and repair) and the external tools it needs (version, status, download
// progress, repair). It only reads and asks the managers; their signals keep it current.
//
// Split by concern:
//   thirdpartytoolwindow.cpp          construction and the overlay tab
//   thirdpartytoolwindow_tooling.cpp  the tooling tab
class ThirdPartyToolWindow : public QDialog
{
    Q_OBJECT

public:
    // What one provider row displays. A full refresh overwrites the state, addresses and waiting
    // flag; lastMessage changes only through the provider state signal.
    struct OverlayUiState
    {
        OverlayService::State state = OverlayService::Stopped;
        QStringList providerAddresses;
        QString lastMessage;
        bool awaitingTooling = false;
    };

    // What one tool row displays. An empty text means "not known yet" and makes updateToolRow ask
    // the tool manager, so clearing a text is the way to force a new lookup.
    struct ToolUiState
    {
        QString statusText;
        QString versionText;
        qint64 bytesReceived = 0;
        // A value below 1 means that no measurable download is running: the percentage stays blank
        // and the bar hidden.
        qint64 bytesTotal = 0;
    };

    ThirdPartyToolWindow(NetworkManager* networkManager, OverlayManager* overlayManager,
        ThirdPartyToolManager* toolManager, QWidget* parent = nullptr);
    ~ThirdPartyToolWindow() override;

Q_SIGNALS:
    // Carries log lines out of the window, which has no log view of its own; whoever connects to
    // it decides where they go.
    void logMessageRequested(const QString& message);

private Q_SLOTS:
    void onOverlayEnabledToggled(bool enabled);
    void onOverlayRefreshRequested();
    void onOverlayRepairRequested();
    void handleOverlayAvailabilityChanged(bool available);
    void handleOverlayAddressesChanged(const QStringList& addresses);
    void handleOverlayProviderStateChanged(const QString& providerId, OverlayService::State state, const QString& message);
    void handleOverlayProviderAddressesChanged(const QString& providerId, const QStringList& addresses);
    void handleOverlayEnabledChanged(bool enabled);
    void onToolRefreshRequested();
    void onToolEnsureRequested();
    void handleToolStatusChanged(const QString& toolId, const QString& message);
    void handleToolReady(const QString& toolId);
    void handleToolError(const QString& toolId, const QString& error);
    void handleToolDownloadProgress(const QString& toolId, qint64 received, qint64 total);

private:
    void initializeOverlayTab();
    void refreshOverlaySummary();
    void updateOverlayRow(const QString& providerId);
    void updateOverlayStatusLabel();
    QString overlayStateToText(OverlayService::State state) const;
    QString formatOverlayAddresses(const QStringList& addresses) const;
    void appendToolLog(const QString& toolId, const QString& message);
    bool overlayEnabled() const;

    // thirdpartytoolwindow_tooling.cpp
    void initializeToolingTab();
    void refreshToolingSummary();
    void updateToolRow(const QString& toolId);
    void showProgress(const ToolUiState& state);

    // Owned by the window and deleted in its destructor.
    Ui_ThirdPartyToolWindow* m_form = nullptr;
    // These three turn null by themselves when the manager is destroyed, so the window may outlive
    // them.
    QPointer<NetworkManager> m_networkManager;
    QPointer<OverlayManager> m_overlayManager;
    QPointer<ThirdPartyToolManager> m_toolManager;
    // This and the other widget pointers belong to the dialog's child tree and stay null if the
    // form lacks the named widget.
    QGroupBox* m_overlayGroupBox = nullptr;
    QTreeWidget* m_overlayProviderTree = nullptr;
    QPushButton* m_overlayRefreshButton = nullptr;
    QPushButton* m_overlayRepairButton = nullptr;
    QCheckBox* m_overlayEnabledCheckBox = nullptr;
    QLabel* m_overlayStatusLabel = nullptr;
    QLabel* m_overlayAddressesLabel = nullptr;
    QTreeWidget* m_toolStatusTree = nullptr;
    QProgressBar* m_toolProgressBar = nullptr;
    QPushButton* m_toolRefreshButton = nullptr;
    QPushButton* m_toolEnsureButton = nullptr;
    QLabel* m_toolStatusLabel = nullptr;
    bool m_overlayOnline = false;
    QStringList m_activeOverlayAddresses;
    QHash<QString, ToolUiState> m_toolStates;
    // The tree owns the items. A row must be deleted and its entry removed together, or the hash
    // is left with a dangling pointer; the same holds for m_overlayRows.
    QHash<QString, QTreeWidgetItem*> m_toolRows;
    QHash<QString, OverlayUiState> m_overlayStates;
    QHash<QString, QTreeWidgetItem*> m_overlayRows;
};
