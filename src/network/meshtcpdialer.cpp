/*
 * Candidates for one peer are tried in list order, one at a time, until one connects or the list
 * runs out. dial() resets the socket, binds it and connects; success, error or timeout then ends
 * the attempt, and the last two lead to a retry or to the next candidate. m_generation holds this
 * together: it moves on whenever an attempt starts or ends, and a delayed step runs only if the
 * number it captured is still current. The outcome leaves through established() or exhausted().
 */
#include "meshtcpdialer.h"

#include "platform/reusabletcpport.h"

#include <QDateTime>
#include <QDebug>
#include <QTcpSocket>
#include <QTimer>

MeshTcpDialer::MeshTcpDialer(
    const QString& peerId, const QList<ConnectionCandidate>& candidates, quint16 localPort, QObject* parent)
    : QObject(parent)
    , m_peerId(peerId)
    , m_candidates(candidates)
    , m_localPort(localPort)
    , m_lastOfferHandledAt(QDateTime::currentMSecsSinceEpoch())
{
    m_connectTimer.setSingleShot(true);
    connect(&m_connectTimer, &QTimer::timeout, this, &MeshTcpDialer::onConnectTimeout);
}

void MeshTcpDialer::start()
{
    dial(0);
}

// BoundState counts because the socket is in it between its bind and the connect. During the pause
// before a retry the socket is unconnected, so the answer is false although another dial is
// scheduled.
bool MeshTcpDialer::isDialling() const
{
    if (!m_socket) {
        return false;
    }
    const auto state = m_socket->state();
    return state == QAbstractSocket::HostLookupState || state == QAbstractSocket::ConnectingState
        || state == QAbstractSocket::BoundState;
}

void MeshTcpDialer::bindToMeshPort()
{
    // Stays 0 when no bind succeeds, which means the system picks the local port.
    m_boundPort = 0;
    if (m_localPort == 0) {
        return;
    }
    ReusableTcpPort::Failure failure;
    if (ReusableTcpPort::bindDialer(m_socket, m_localPort, &failure)) {
        // If Qt reports no local port for the adopted socket, the requested one is recorded.
        m_boundPort = m_socket->localPort() != 0 ? m_socket->localPort() : m_localPort;
        qDebug().noquote() << "[BootstrapConnector] Bound TCP dialer to local port" << m_boundPort;
        return;
    }
    // The step only selects the log text; each of these failures goes on to the second attempt
    // with Qt's own bind.
    switch (failure.step) {
    case ReusableTcpPort::Step::Create:
        qWarning().noquote() << "[BootstrapConnector] socket() failed while creating reusable TCP dialer"
                             << failure.text;
        break;
    case ReusableTcpPort::Step::ReuseOption:
        qWarning().noquote() << "[BootstrapConnector] Failed to enable SO_REUSEADDR for TCP dialer socket"
                             << failure.text;
        break;
    case ReusableTcpPort::Step::Bind:
        qWarning().noquote() << "[BootstrapConnector] Failed to bind reusable TCP dialer to port" << m_localPort
                             << "errno" << failure.errorNumber << failure.text;
        break;
    case ReusableTcpPort::Step::NonBlocking:
        qWarning().noquote() << "[BootstrapConnector] Failed to mark reusable TCP dialer as non-blocking"
                             << failure.text;
        break;
    default:
        qWarning().noquote() << "[BootstrapConnector] Failed to adopt reusable TCP dialer socket" << failure.text;
        break;
    }
    // Qt's own bind sets only SO_REUSEADDR, which Linux refuses while the listener holds the
    // port; the dial then leaves from a port the system chooses.
    m_socket->abort();
    if (!m_socket->bind(QHostAddress::AnyIPv4, m_localPort,
            QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint)) {
        const auto error = m_socket->error();
        if (error == QAbstractSocket::AddressInUseError || error == QAbstractSocket::SocketAccessError) {
            qWarning().noquote() << "[BootstrapConnector] Failed to bind TCP dialer to local port" << m_localPort
                                 << "error" << m_socket->errorString() << "- falling back to ephemeral port";
        } else {
            qWarning().noquote() << "[BootstrapConnector] Unexpected error binding TCP dialer to port"
                                 << m_localPort << "error" << m_socket->errorString();
        }
        // Drops what the failed bind left on the socket, so that connectToHost() can start from an
        // unbound one.
        m_socket->abort();
        return;
    }
    m_boundPort = m_socket->localPort();
    qDebug().noquote() << "[BootstrapConnector] Bound TCP dialer to local port" << m_boundPort;
}

void MeshTcpDialer::dial(int index)
{
    if (index < 0 || index >= m_candidates.size()) {
        return;
    }
    // onConnected() gives the socket away, so a dial after that needs a new one with its own
    // signal connections.
    if (!m_socket) {
        m_socket = new QTcpSocket(this);
        connect(m_socket, &QTcpSocket::connected, this, &MeshTcpDialer::onConnected);
        connect(m_socket, &QTcpSocket::errorOccurred, this, &MeshTcpDialer::onError);
    }
    // The retry budget belongs to one candidate: dialling the same index again keeps the count,
    // moving to another resets it.
    if (index != m_index) {
        m_addressInUseRetries = 0;
    }
    // Raised before anything else happens, so a retry or next-candidate step still waiting in the
    // event loop finds its number outdated and does nothing.
    const quint64 generation = ++m_generation;
    m_socket->abort();
    // A failed bind reports itself as a socket error; it belongs to no dial.
    m_binding = true;
    bindToMeshPort();
    m_binding = false;
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    m_index = index;
    m_dialStartedAt = QDateTime::currentMSecsSinceEpoch();
    const ConnectionCandidate candidate = m_candidates.at(index);
    qDebug().noquote() << "[BootstrapConnector] Attempting TCP connect to" << m_peerId << "via"
                       << candidate.address.toString() + QStringLiteral(":") + QString::number(candidate.port);
    // The timer is shared by all dials, so it records which one it is timing. connectToHost()
    // comes last so that whatever it reports finds the index, generation and timer already set.
    m_timedGeneration = generation;
    m_connectTimer.start(ConnectTimeoutMs);
    m_socket->connectToHost(candidate.address, candidate.port);
}

void MeshTcpDialer::onConnectTimeout()
{
    // onError() does not stop the timer but raises the generation. If a dial with generation 5
    // fails, the count becomes 6, and a timeout still carrying 5 is ignored here.
    if (m_timedGeneration != m_generation || !m_socket || m_socket->state() == QAbstractSocket::ConnectedState
        || m_socket->state() == QAbstractSocket::UnconnectedState) {
        return;
    }
    const ConnectionCandidate candidate = m_candidates.value(m_index);
    qWarning().noquote() << "[BootstrapConnector] TCP connect attempt to"
                         << candidate.address.toString() + QStringLiteral(":") + QString::number(candidate.port)
                         << "timed out; trying next candidate";
    ++m_generation; // the abort's own error report belongs to no dial
    m_socket->abort();
    dialNextLater();
}

void MeshTcpDialer::dialNextLater()
{
    const int next = m_index + 1;
    // With three candidates, a failure at index 2 gives next 3 and ends the run. exhausted() is
    // emitted directly, inside the handler that reported the failure.
    if (next >= m_candidates.size()) {
        qWarning().noquote() << "[BootstrapConnector] Exhausted all TCP candidates for" << m_peerId;
        Q_EMIT exhausted();
        return;
    }
    const quint64 generation = m_generation;
    // The next dial waits for the event loop, because dial() aborts and rebinds the socket, which
    // should not happen inside that socket's own error signal.
    QTimer::singleShot(0, this, [this, generation, next] {
        if (generation == m_generation) {
            dial(next);
        }
    });
}

void MeshTcpDialer::onError()
{
    if (!m_socket || m_binding || m_socket->state() == QAbstractSocket::ConnectedState) {
        return;
    }
    const ConnectionCandidate candidate = m_candidates.value(m_index);
    const QString endpoint = candidate.address.toString() + QStringLiteral(":") + QString::number(candidate.port);
    // Dialling from a fixed local port can collide with an earlier connection to the same endpoint
    // that the system has not released yet. A pause may clear that, so the candidate is retried a
    // limited number of times before the next one gets its turn.
    if (m_socket->error() == QAbstractSocket::AddressInUseError
        && m_addressInUseRetries < MaxAddressInUseRetries) {
        ++m_addressInUseRetries;
        qWarning().noquote() << "[BootstrapConnector] TCP connect to" << endpoint << "for peer" << m_peerId
                             << "reported address-in-use; retrying after" << AddressInUseRetryMs << "ms";
        // The new number also silences the failed dial's timeout, which could otherwise fire
        // during the pause.
        const quint64 generation = ++m_generation;
        const int index = m_index;
        QTimer::singleShot(AddressInUseRetryMs, this, [this, generation, index] {
            if (generation == m_generation) {
                dial(index);
            }
        });
        return;
    }
    qWarning().noquote() << "[BootstrapConnector] TCP connect to" << endpoint << "for peer" << m_peerId
                         << "failed with error:" << m_socket->errorString();
    // Must come before dialNextLater(), which captures the current generation. Raised afterwards,
    // it would outdate the scheduled step and the next candidate would never be dialled.
    ++m_generation;
    dialNextLater();
}

void MeshTcpDialer::onConnected()
{
    QTcpSocket* socket = m_socket;
    if (!socket) {
        return;
    }
    ++m_generation;
    m_connectTimer.stop();
    // Disconnected before the handover, so later errors on the live session no longer reach
    // onError() and cannot start another dial.
    socket->disconnect(this);
    // Without a parent the socket outlives this dialer; whoever receives established() takes over
    // its ownership.
    socket->setParent(nullptr);
    m_socket = nullptr;
    qDebug().noquote() << "[BootstrapConnector] Established TCP session with" << m_peerId << "via"
                       << socket->peerAddress().toString() + QStringLiteral(":") + QString::number(socket->peerPort());
    // Emitted last, once m_socket is null and the timer stopped, so a slot that calls back into
    // the dialer finds no attempt in progress.
    Q_EMIT established(socket);
}
