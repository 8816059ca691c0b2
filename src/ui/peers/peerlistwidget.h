#pragma once

#include "network/peerinfo.h"

#include <QList>
#include <QListWidget>
#include <QString>

class QAction;
class QContextMenuEvent;
class QMenu;

// The list of connected peers in the peers window: one row per peer, keyed by the peer id kept
// in the row, showing the peer's name with a user icon. A peer that broadcasts a live stream is
// marked in its row, and its context menu offers "Watch Stream". The widget keeps no peer records
// of its own; the peers window decides who is listed.
class PeerListWidget : public QListWidget
{
    Q_OBJECT

public:
    // Item data of a row.
    static constexpr int PeerIdRole = Qt::UserRole;
    static constexpr int StreamTitleRole = Qt::UserRole + 1;
    static constexpr int StreamingRole = Qt::UserRole + 2;

    explicit PeerListWidget(QWidget* parent = nullptr);
    ~PeerListWidget() override;

    // Adds the peer at the end, or renames its existing row in place.
    void addPeer(const QString& peerId, const QString& name);
    void removePeer(const QString& peerId);
    void updatePeerList(const QList<PeerInfo>& peers);
    void updatePeerStreamStatus(const QString& peerId, bool isStreaming, const QString& streamTitle);
    void updatePeerText(const QString& peerId, bool hasText);
    void selectPeer(const QString& peerId);
    QString getSelectedPeerId() const;
    // The first row carrying the peer id, or null.
    QListWidgetItem* itemForPeer(const QString& peerId) const;

    QMenu* contextMenu() const { return m_contextMenu; }
    QAction* watchStreamAction() const { return m_watchStreamAction; }

Q_SIGNALS:
    void watchStreamRequested(const QString& peerId, const QString& username, const QString& streamTitle);
    void peerSelectionChanged();

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;

private Q_SLOTS:
    void watchStream();

private:
    QMenu* m_contextMenu = nullptr;
    QAction* m_watchStreamAction = nullptr;
    QString m_contextPeerId;
    QString m_contextUsername;
    QString m_contextStreamTitle;
};
