#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>

// One kind of overlay network the node can join (Yggdrasil is the only kind so far). A subclass
// drives the daemon that carries the node into its overlay: it starts and stops it, reports the
// addresses and listening endpoints the daemon handed out, and asks it to peer with an endpoint
// that another node shared. Providers never act on their own: OverlayManager owns them, feeds
// them their settings, decides when they run and forwards what their two signals say.
class OverlayService : public QObject
{
    Q_OBJECT

public:
    // Travels in signals and status payloads as its integer value.
    enum State { Stopped = 0, Starting = 1, Running = 2, Error = 3 };

    // What a provider can do. Nothing in the node decides on these yet; they describe the
    // provider to diagnostics.
    struct Capabilities
    {
        bool providesAddresses = false;
        bool needsTunnelInterface = false;
        bool acceptsManualPeers = false;
        bool publishesListeners = false;
    };

    OverlayService(const QString& id, const QString& displayName, QObject* parent = nullptr);
    ~OverlayService() override;

    QString id() const { return m_id; }
    QString displayName() const { return m_displayName; }
    State state() const { return m_state; }

    virtual Capabilities capabilities() const = 0;
    // Every key is optional: a provider keeps its current value for an absent key.
    virtual void applyConfiguration(const QJsonObject& config);
    // True when the start was launched or the provider already runs; what happens after the
    // launch is reported through stateChanged.
    virtual bool start() = 0;
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;
    virtual QString primaryAddress() const = 0;
    virtual QStringList allAddresses() const = 0;
    virtual QJsonObject statusPayload() const;
    // True when the enrolment was accepted; its outcome follows as peerEnrollmentFinished.
    // errorMessage may be null.
    virtual bool addPeerEndpoint(const QString& endpoint, QString* errorMessage);
    virtual QStringList listenerEndpoints() const;
    virtual QStringList shareableListenerEndpoints(const QStringList& localAddresses) const;

Q_SIGNALS:
    void stateChanged(OverlayService::State state, const QString& message);
    void addressesUpdated(const QStringList& addresses);
    // The daemon's answer to an accepted addPeerEndpoint.
    void peerEnrollmentFinished(const QString& endpoint, bool success, const QString& message);

protected:
    // Emits stateChanged when the state changes or the message says something.
    void setState(State state, const QString& message);
    void notifyAddressesChanged(const QStringList& addresses);

private:
    QString m_id;
    QString m_displayName;
    State m_state = Stopped;
};
