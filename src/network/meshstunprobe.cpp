/*
 * A request goes straight to send() when the server's address is known, and otherwise through a
 * host lookup whose result handler sends it. The transaction id links the two directions: send()
 * sets it, acceptResponse() clears it on the matching answer, and one still present at the next
 * send() counts as unanswered. Only the newest request can be answered, since each send() replaces
 * the id.
 */
#include "meshstunprobe.h"

#include <QDateTime>
#include <QDebug>
#include <QHostInfo>
#include <QSettings>
#include <QUdpSocket>

MeshStunProbe::MeshStunProbe(QObject* parent)
    : QObject(parent)
{
    const QSettings settings;
    // Text that is not a number becomes 0, and 0 or anything above 65535 falls back to the default
    // port.
    const int port = settings.value(QStringLiteral("mesh/stunPort"), DefaultServerPort).toInt();
    setServer(settings.value(QStringLiteral("mesh/stunHost"), defaultServerHost()).toString(),
        port > 0 && port <= 0xFFFF ? quint16(port) : DefaultServerPort);
}

QString MeshStunProbe::defaultServerHost()
{
    return QStringLiteral("stun.l.google.com");
}

void MeshStunProbe::setServer(const QString& host, quint16 port)
{
    // A result for the former name must not become the new server's address, so the lookup is
    // aborted and its id forgotten.
    if (m_lookupId >= 0) {
        QHostInfo::abortHostLookup(m_lookupId);
        m_lookupId = -1;
    }
    m_serverHost = host.trimmed();
    m_serverPort = port;
    // An address written as such needs no lookup.
    m_serverAddress = QHostAddress(m_serverHost);
    // With no id outstanding, acceptResponse() refuses whatever the former server still sends.
    m_transactionId.clear();
    m_unanswered = 0;
}

void MeshStunProbe::requestPublicMapping(QUdpSocket* socket)
{
    if (!socket || m_serverHost.isEmpty() || m_serverPort == 0) {
        return;
    }
    m_socket = socket;
    if (!m_serverAddress.isNull()) {
        send();
        return;
    }
    // Calls made during a lookup start no second one; the single result sends one request, from
    // the socket passed last.
    if (m_lookupId < 0) {
        m_lookupId = QHostInfo::lookupHost(m_serverHost, this, &MeshStunProbe::onLookedUp);
    }
}

void MeshStunProbe::onLookedUp(const QHostInfo& info)
{
    if (info.lookupId() != m_lookupId) {
        return;
    }
    // Cleared before the error check, so that after a failed lookup the next request can start
    // another.
    m_lookupId = -1;
    const QList<QHostAddress> addresses = info.addresses();
    if (info.error() != QHostInfo::NoError || addresses.isEmpty()) {
        qWarning().noquote() << "[BootstrapConnector] Failed to resolve STUN server"
                             << m_serverHost + QStringLiteral(":") + info.errorString();
        return;
    }
    m_serverAddress = addresses.first();
    for (const QHostAddress& address : addresses) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol) {
            m_serverAddress = address;
            break;
        }
    }
    send();
}

void MeshStunProbe::send()
{
    // The socket may have been destroyed while the lookup ran; the QPointer is then null.
    if (!m_socket) {
        return;
    }
    if (!m_transactionId.isEmpty() && ++m_unanswered >= UnansweredBeforeLookup
        && QHostAddress(m_serverHost).isNull()) {
        // The name may point elsewhere by now; the next request looks it up afresh.
        m_serverAddress.clear();
        m_unanswered = 0;
    }
    m_transactionId = StunMessage::randomTransactionId();
    const qint64 written = m_socket->writeDatagram(
        StunMessage::bindingRequest(m_transactionId), m_serverAddress, m_serverPort);
    if (written < 0) {
        qWarning().noquote() << "[BootstrapConnector] Failed to send STUN binding request:" << m_socket->errorString();
    } else {
        qDebug().noquote() << "[BootstrapConnector] Sent STUN binding request to" << m_serverAddress.toString()
                           << m_serverPort;
    }
    m_lastRequestAt = QDateTime::currentMSecsSinceEpoch();
    Q_EMIT requestSent(written >= 0);
}

QList<StunMessage::AddressAttribute> MeshStunProbe::acceptResponse(
    const QByteArray& datagram, const QHostAddress& sender, quint16 senderPort)
{
    QList<StunMessage::AddressAttribute> mapped;
    // The tolerant comparison lets an IPv4 server match when a dual-stack socket reports it as an
    // IPv4-mapped IPv6 address.
    if (m_transactionId.isEmpty() || senderPort != m_serverPort
        || !sender.isEqual(m_serverAddress, QHostAddress::TolerantConversion)) {
        return mapped;
    }
    QByteArray transactionId;
    QList<StunMessage::AddressAttribute> attributes;
    if (!StunMessage::readBindingSuccess(datagram, &transactionId, &attributes)
        || transactionId != m_transactionId) {
        return mapped;
    }
    // Reached only after every check, so a stray datagram leaves the request outstanding. A
    // repeated copy of the answer finds no id and yields nothing.
    m_transactionId.clear();
    m_unanswered = 0;
    for (const StunMessage::AddressAttribute& attribute : std::as_const(attributes)) {
        const bool mappedType = attribute.type == StunMessage::MappedAddress
            || attribute.type == StunMessage::XorMappedAddress;
        // Unusable addresses are left out, so the result can be empty although the request is
        // complete.
        if (mappedType && !attribute.address.isNull() && attribute.address != QHostAddress::AnyIPv4) {
            mapped.append(attribute);
        }
    }
    return mapped;
}
