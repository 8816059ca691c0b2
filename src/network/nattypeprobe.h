#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

class QUdpSocket;

// Tells the kind of NAT in front of a UDP socket by the classic tests against a STUN server
// with two addresses and two ports: the mapping seen by the server, whether an answer from
// the server's other address and port gets through, whether the mapping changes towards the
// other address, and whether an answer from the other port gets through. Tests that could
// open the NAT to the server's other address run last, so they cannot spoil the earlier ones.
// Only answers from the server to an outstanding request of this round count.
class NatTypeProbe : public QObject
{
    Q_OBJECT

public:
    // How long each phase waits for its answers; requests are sent twice within it.
    static constexpr int PhaseMs = 1200;

    explicit NatTypeProbe(QObject* parent = nullptr);

    // Starts a round from socket to server; a round in progress is abandoned.
    void start(QUdpSocket* socket, const QHostAddress& server, quint16 port);
    bool isRunning() const { return m_phase != Phase::Idle; }
    // Feeds a datagram the socket received; true when it was an answer of this round.
    bool handleDatagram(const QByteArray& datagram, const QHostAddress& sender, quint16 senderPort);

    QHostAddress mappedAddress() const { return m_mappedAddress; }
    quint16 mappedPort() const { return m_mappedPort; }

Q_SIGNALS:
    // "Open Internet", "Full Cone", "Restricted Cone", "Port Restricted Cone", "Symmetric", or
    // "Unknown" when the server has no second address to test with.
    void classified(const QString& natType);
    // The server never answered the first test.
    void unanswered();

private:
    enum class Phase { Idle, Mapping, Filtering, OtherAddress };
    enum Test { MappingTest, ChangeBothTest, ChangePortTest, OtherAddressTest, TestCount };

    void send(Test test);
    void onPhaseTimeout();
    void finish();

    QPointer<QUdpSocket> m_socket;
    QHostAddress m_server;
    quint16 m_port = 0;
    QHostAddress m_otherAddress;
    Phase m_phase = Phase::Idle;
    bool m_resent = false;
    QByteArray m_ids[TestCount];
    bool m_answered[TestCount] = {};
    QHostAddress m_mappedAddress;
    quint16 m_mappedPort = 0;
    QHostAddress m_otherMappedAddress;
    quint16 m_otherMappedPort = 0;
    QTimer m_timer;
};
