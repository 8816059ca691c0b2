#pragma once

#include "network/manualpeerrecord.h"

#include <QHash>
#include <QMap>
#include <QJsonObject>
#include <QPointer>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <functional>

class SecureSettingsManager;

// The peers the user reached with share codes, kept under "manualPeers" in the settings (the
// encrypted store while it is usable, else the plain one) and dialled again by a reconnection
// pass: a direct TCP dial, a mesh introduction and the enrolment of the peer's overlay
// listeners, at most once a minute per peer.
//
// The table is bounded: beyond maximumRecords() the peer stored longest ago makes room. Stored
// data that cannot be read is skipped entry by entry; the rest loads.
class ManualPeerCache
{
public:
    static constexpr const char* SettingsKey = "manualPeers";
    static constexpr const char* BackupSuffix = ".manualPeers.bak";
    static constexpr int DefaultMaximumRecords = 1024;
    static constexpr qint64 AttemptHoldOffMs = 60000;
    static constexpr qint64 PassHoldOffMs = 3000;

    // What the owner (the network manager) knows and does.
    struct Hooks
    {
        // Secure storage is usable: the encrypted store holds the list.
        std::function<bool()> secureStorageUsable;
        std::function<qint64()> clock;
        // Connected, or a dial to it under way.
        std::function<bool(const QString& peerId)> isConnectedOrDialling;
        std::function<void(const QString& address, quint16 port, const QString& peerId,
            const QStringList& overlayAddresses)>
            dial;
        // Introduces the peer to the P2P mesh; false when the mesh is not running (nothing tried).
        std::function<bool(const ManualPeerRecord& record, const QStringList& directAddresses)> introduceToMesh;
        // Asks the overlay providers to peer with the listener endpoints; false when there is no
        // overlay manager (nothing tried).
        std::function<bool(const QMap<QString, QStringList>& listeners)> enrollOverlayEndpoints;
    };

    void setStore(SecureSettingsManager* store) { m_store = store; }
    void setHooks(Hooks hooks) { m_hooks = std::move(hooks); }
    // How many peers are kept; the peer stored longest ago makes room for a new one.
    void setMaximumRecords(int maximum) { m_maximumRecords = qMax(1, maximum); }
    int maximumRecords() const { return m_maximumRecords; }

    void load();
    void save() const;
    void persist(const ManualPeerRecord& record);
    // Forgets every remembered peer in memory and in both stores (and in the encrypted file
    // itself, keeping a private backup of it); true when anything was removed.
    bool clear();
    void attemptReconnects();
    void attemptReconnect(const ManualPeerRecord& record);

    bool isLoaded() const { return m_loaded; }
    const QHash<QString, ManualPeerRecord>& records() const { return m_records; }
    const QHash<QString, qint64>& lastAttempts() const { return m_lastAttempt; }

    static QStringList sanitizeAddressList(const QStringList& list);
    static QStringList variantToStringList(const QVariant& value);
    static ManualPeerRecord recordFromMap(const QVariantMap& map);
    static QVariantMap recordToMap(const ManualPeerRecord& record);
    static QJsonObject recordToJson(const ManualPeerRecord& record);
    // directAddresses with publicIP in front when missing, sanitised.
    static QStringList dialAddresses(const ManualPeerRecord& record);

private:
    qint64 now() const;
    bool secureUsable() const { return m_hooks.secureStorageUsable && m_hooks.secureStorageUsable(); }
    void insertBounded(const ManualPeerRecord& record);
    void forget(const QString& peerId);
    bool removeFromSettingsFile();

    QPointer<SecureSettingsManager> m_store;
    Hooks m_hooks;
    QHash<QString, ManualPeerRecord> m_records;
    // Each record's stored form as compact JSON text, kept beside it (in the order of the saved
    // list): a save of a thousand records then only strings them together.
    QMap<QString, QByteArray> m_storedTexts;
    QHash<QString, qint64> m_lastAttempt;
    bool m_loaded = false;
    int m_maximumRecords = DefaultMaximumRecords;
    qint64 m_lastPass = 0;
};
