#include "nattypeprobe.h"

#include "network/stunmessage.h"

#include <QNetworkInterface>
#include <QUdpSocket>

NatTypeProbe::NatTypeProbe(QObject* parent)
    : QObject(parent)
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &NatTypeProbe::onPhaseTimeout);
}

void NatTypeProbe::start(QUdpSocket* socket, const QHostAddress& server, quint16 port)
{
    m_socket = socket;
    m_server = server;
    m_port = port;
    m_otherAddress.clear();
    m_mappedAddress.clear();
    m_mappedPort = 0;
    m_otherMappedAddress.clear();
    m_otherMappedPort = 0;
    for (int test = 0; test < TestCount; ++test) {
        m_ids[test] = StunMessage::randomTransactionId();
        m_answered[test] = false;
    }
    m_phase = Phase::Mapping;
    m_resent = false;
    send(MappingTest);
    m_timer.start(PhaseMs / 2);
}

void NatTypeProbe::send(Test test)
{
    if (!m_socket) {
        return;
    }
    quint32 flags = 0;
    QHostAddress target = m_server;
    if (test == ChangeBothTest) {
        flags = StunMessage::ChangeAddressFlag | StunMessage::ChangePortFlag;
    } else if (test == ChangePortTest) {
        flags = StunMessage::ChangePortFlag;
    } else if (test == OtherAddressTest) {
        target = m_otherAddress;
    }
    m_socket->writeDatagram(StunMessage::bindingRequest(m_ids[test], flags), target, m_port);
}

bool NatTypeProbe::handleDatagram(const QByteArray& datagram, const QHostAddress& sender, quint16 senderPort)
{
    if (m_phase == Phase::Idle) {
        return false;
    }
    QByteArray id;
    QList<StunMessage::AddressAttribute> attributes;
    if (!StunMessage::readBindingSuccess(datagram, &id, &attributes)) {
        return false;
    }
    int test = 0;
    while (test < TestCount && m_ids[test] != id) {
        ++test;
    }
    if (test == TestCount || m_answered[test]) {
        return false;
    }
    // Where each answer must come from: the change tests from the server's other endpoints.
    const auto from = [&](const QHostAddress& address, bool otherPort) {
        const bool portMatches = otherPort ? senderPort != m_port : senderPort == m_port;
        return portMatches && sender.isEqual(address, QHostAddress::TolerantConversion);
    };
    bool expected = false;
    switch (Test(test)) {
    case MappingTest:
        expected = from(m_server, false);
        break;
    case ChangeBothTest:
        expected = !m_otherAddress.isNull() && from(m_otherAddress, true);
        break;
    case ChangePortTest:
        expected = from(m_server, true);
        break;
    case OtherAddressTest:
        expected = from(m_otherAddress, false);
        break;
    case TestCount:
        break;
    }
    if (!expected) {
        return false;
    }
    QHostAddress mapped;
    quint16 mappedPort = 0;
    QHostAddress changed;
    for (const StunMessage::AddressAttribute& attribute : std::as_const(attributes)) {
        if (attribute.type == StunMessage::ChangedAddress) {
            changed = attribute.address;
        } else {
            mapped = attribute.address;
            mappedPort = attribute.port;
        }
    }
    if (mapped.isNull()) {
        return false;
    }
    m_answered[test] = true;
    if (test == MappingTest) {
        if (changed.isNull() || changed.isEqual(m_server, QHostAddress::TolerantConversion)) {
            // A server without a second address cannot tell more than that a NAT maps.
            m_phase = Phase::Idle;
            m_timer.stop();
            m_mappedAddress = mapped;
            m_mappedPort = mappedPort;
            finish();
            return true;
        }
        m_mappedAddress = mapped;
        m_mappedPort = mappedPort;
        m_otherAddress = changed;
        m_phase = Phase::Filtering;
        m_resent = false;
        send(ChangeBothTest);
        send(ChangePortTest);
        m_timer.start(PhaseMs / 2);
    } else if (test == OtherAddressTest) {
        m_otherMappedAddress = mapped;
        m_otherMappedPort = mappedPort;
        m_timer.stop();
        finish();
    }
    return true;
}

void NatTypeProbe::onPhaseTimeout()
{
    if (!m_resent) {
        m_resent = true;
        if (m_phase == Phase::Mapping) {
            send(MappingTest);
        } else if (m_phase == Phase::Filtering) {
            if (!m_answered[ChangeBothTest]) {
                send(ChangeBothTest);
            }
            if (!m_answered[ChangePortTest]) {
                send(ChangePortTest);
            }
        } else if (m_phase == Phase::OtherAddress) {
            send(OtherAddressTest);
        }
        m_timer.start(PhaseMs / 2);
        return;
    }
    switch (m_phase) {
    case Phase::Mapping:
        m_phase = Phase::Idle;
        Q_EMIT unanswered();
        return;
    case Phase::Filtering:
        // The other address is contacted only now that the filtering answers are in.
        m_phase = Phase::OtherAddress;
        m_resent = false;
        send(OtherAddressTest);
        m_timer.start(PhaseMs / 2);
        return;
    case Phase::OtherAddress:
        finish();
        return;
    case Phase::Idle:
        return;
    }
}

void NatTypeProbe::finish()
{
    m_phase = Phase::Idle;
    bool local = false;
    const QList<QHostAddress> addresses = QNetworkInterface::allAddresses();
    for (const QHostAddress& address : addresses) {
        local = local || address.isEqual(m_mappedAddress, QHostAddress::TolerantConversion);
    }
    const bool sameMapping = m_answered[OtherAddressTest] && m_otherMappedAddress == m_mappedAddress
        && m_otherMappedPort == m_mappedPort;
    QString type;
    if (local && (m_socket.isNull() || m_socket->localPort() == m_mappedPort)) {
        type = QStringLiteral("Open Internet");
    } else if (m_otherAddress.isNull()) {
        // A server with one address shows the mapping but not how the NAT filters.
        type = QStringLiteral("Unknown");
    } else if (m_answered[ChangeBothTest]) {
        type = QStringLiteral("Full Cone");
    } else if (m_answered[OtherAddressTest] && !sameMapping) {
        type = QStringLiteral("Symmetric");
    } else if (m_answered[ChangePortTest]) {
        type = QStringLiteral("Restricted Cone");
    } else {
        type = QStringLiteral("Port Restricted Cone");
    }
    Q_EMIT classified(type);
}
