/*
 * Runs one node that is steered over standard input and output. start() builds the services in
 * dependency order, ties their signals to emitEvent(), lets the registered sets fill the command
 * table and only then listens for input. From there readCommands() cuts the stream into lines,
 * runCommand() finds the handler, and its answer leaves as a "reply" event among the events the
 * services raise. Setups and command sets must be added before start(), which goes through each
 * list once.
 */
#include "nodedriver.h"

#include "core/clock.h"
#include "core/cryptomanager.h"
#include "core/datapathmanager.h"
#include "ledger/blockchainasynccommandhandler.h"
#include "ledger/blockchainstorage.h"
#include "ledgertestfixture.h"
#include "network/networkmanager.h"

#include <QCoreApplication>
#include <QJsonDocument>

#include <cstdio>
#include <unistd.h>

namespace {

// Texts of a bus message longer than this are reported by their length: a file's chunks
// would otherwise fill the pipe to the test faster than it reads, and slow the node down.
constexpr qsizetype s_longestReportedText = 65536;

// Works on its own copy, so the message the signal carries stays as it was. Only strings directly
// in the message are shortened, not those in nested objects or arrays: 65536 characters still
// pass, 65537 become "<65537 characters>".
QJsonObject reportedBody(QJsonObject message)
{
    for (auto member = message.begin(); member != message.end(); ++member) {
        if (member->isString() && member->toString().size() > s_longestReportedText) {
            *member = QStringLiteral("<%1 characters>").arg(member->toString().size());
        }
    }
    return message;
}

// A function-local static, because other files add to the list from their own static initialisers,
// whose order across files is not fixed: the first call builds it, whoever makes it.
QList<void (*)(NodeDriver&)>& commandSets()
{
    static QList<void (*)(NodeDriver&)> sets;
    return sets;
}

QList<void (*)()>& networkSetups()
{
    static QList<void (*)()> setups;
    return setups;
}

// Takes a key stored as PEM text or as base64 of PEM text. Base64 decoding skips foreign
// characters instead of failing, so the check of the decoded text is what turns anything else into
// an empty string.
QString pemOf(const QByteArray& storedKey)
{
    if (storedKey.trimmed().startsWith("-----BEGIN")) {
        return QString::fromUtf8(storedKey);
    }
    const QByteArray decoded = QByteArray::fromBase64(storedKey);
    return decoded.trimmed().startsWith("-----BEGIN") ? QString::fromUtf8(decoded) : QString();
}

} // namespace

NodeDriver::NodeDriver(QObject* parent)
    : QObject(parent)
{ }

NodeDriver::~NodeDriver()
{
    shutDown();
}

// Compact JSON holds no raw line breaks, so the added one marks the end of the event. Without the
// flush, a piped stdout would hold events back in its buffer.
void NodeDriver::emitEvent(const QString& event, QJsonObject members)
{
    members.insert(QStringLiteral("event"), event);
    const QByteArray line = QJsonDocument(members).toJson(QJsonDocument::Compact) + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fflush(stdout);
}

bool NodeDriver::start()
{
    // Every node of a harness network recognises the same test founder, as nodes of one real
    // network share one founder.
    LedgerTestFixture::installFixtureFounder();
    // As the application does: the node's clock may be moved by the environment.
    Clock::configureFromEnvironment();
    DataPathManager::createInstance(&m_root);
    for (const auto setup : networkSetups()) {
        setup();
    }
    NetworkManager::createInstance(&m_root);
    m_network = NetworkManager::instance();
    // Set before the ledger exists, so the lookup copes with a null or unopened one: it answers
    // with an empty string then, as it does for an unknown user.
    m_network->setAccountKeyLookup([this](const QString& userId) {
        if (!m_ledger || !m_ledger->isInitialized()) {
            return QString();
        }
        const GlobalIdentity identity = m_ledger->getIdentity(userId);
        return identity.userId.isEmpty() ? QString() : pemOf(identity.publicKey);
    });

    connect(
        m_network, &LedgerNetwork::peerConnected, this, [](const QString& peerId, const QString& username) {
            emitEvent(QStringLiteral("peerConnected"), { { "peerId", peerId }, { "username", username } });
        });
    connect(m_network, &LedgerNetwork::peerDisconnected, this, [](const QString& peerId) {
        emitEvent(QStringLiteral("peerDisconnected"), { { "peerId", peerId } });
    });
    connect(m_network, &NetworkManager::peerRefused, this, [](const QString& address, const QString& reason) {
        emitEvent(QStringLiteral("peerRefused"), { { "address", address }, { "reason", reason } });
    });
    connect(m_network, &LedgerNetwork::messageReceived, this,
        [](const QString& peerKey, const QJsonObject& message) {
            emitEvent(QStringLiteral("bus"),
                { { "peerKey", peerKey }, { "type", message.value("type").toString() },
                    { "body", reportedBody(message) } });
        });

    m_crypto = std::make_unique<ZirovaCrypto::CryptoManager>();
    m_ledger = std::make_unique<BlockchainStorage>();
    connect(
        m_ledger.get(), &BlockchainStorage::identityStored, m_network, &NetworkManager::recheckSessionProofs);
    m_ledgerQueue = std::make_unique<BlockchainAsyncCommandHandler>();
    // Connected before initialize(), so that a completion signalled during that call is still
    // reported.
    connect(
        m_ledgerQueue.get(), &BlockchainAsyncCommandHandler::initializationComplete, this, [](bool success) {
            emitEvent(QStringLiteral("ledgerReady"), { { "ok", success } });
        });
    m_ledgerQueue->initialize(m_ledger.get(), m_network, m_network->secureSettings(), m_crypto.get());
    if (!m_ledger->isInitialized()) {
        std::fputs("The node's ledger could not be opened\n", stderr);
        return false;
    }

    for (const auto registerOn : commandSets()) {
        registerOn(*this);
    }
    // Listening begins once the handlers are in the table; commands written earlier wait in the
    // pipe.
    m_input = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
    connect(m_input.get(), &QSocketNotifier::activated, this, &NodeDriver::readCommands);
    emitEvent(QStringLiteral("ready"),
        { { "nodeUserId", m_network->getNodeUserId() }, { "deviceId", m_network->getDeviceId() },
            { "pid", QCoreApplication::applicationPid() } });
    return true;
}

bool NodeDriver::addCommandSet(void (*registerOn)(NodeDriver& driver))
{
    commandSets().append(registerOn);
    return true;
}

bool NodeDriver::addNetworkSetup(void (*setup)())
{
    networkSetups().append(setup);
    return true;
}

// The service is not owned. The table holds a QPointer, so service() gives null once the object is
// deleted.
void NodeDriver::provide(const QString& name, QObject* service)
{
    m_services.insert(name, service);
}

QObject* NodeDriver::service(const QString& name) const
{
    return m_services.value(name);
}

void NodeDriver::registerCommand(const QString& name, CommandHandler handler)
{
    m_commands.insert(name, std::move(handler));
}

// One call takes at most 65536 bytes, which may end in mid-line: the remainder stays in
// m_pendingInput until a later read brings its line break.
void NodeDriver::readCommands()
{
    char buffer[65536];
    const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof(buffer));
    if (count <= 0) {
        // The test is gone (or asked us to stop): end like a closed main window.
        m_input->setEnabled(false);
        QCoreApplication::quit();
        return;
    }
    m_pendingInput.append(buffer, count);
    qsizetype end = 0;
    while ((end = m_pendingInput.indexOf('\n')) >= 0) {
        const QByteArray line = m_pendingInput.left(end);
        // Taken out before it runs, so that a handler that spins the event loop and re-enters here
        // does not run the line twice.
        m_pendingInput.remove(0, end + 1);
        if (!line.trimmed().isEmpty()) {
            runCommand(line);
        }
    }
}

void NodeDriver::runCommand(const QByteArray& line)
{
    const QJsonObject command = QJsonDocument::fromJson(line).object();
    const QString name = command.value(QStringLiteral("cmd")).toString();
    QJsonObject reply;
    if (name == QLatin1String("quit")) {
        reply.insert(QStringLiteral("ok"), true);
        // Queued, so the reply below is written before the event loop ends.
        QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    } else if (const auto it = m_commands.constFind(name); it != m_commands.constEnd()) {
        reply = (*it)(command);
        if (!reply.contains(QStringLiteral("ok"))) {
            reply.insert(QStringLiteral("ok"), true);
        }
    } else {
        reply = { { "ok", false }, { "error", QStringLiteral("unknown command \"%1\"").arg(name) } };
    }
    // Set after the handler, so its answer cannot replace the caller's id. A command without an id
    // gets a reply without one, as inserting an undefined value removes the key.
    reply.insert(QStringLiteral("id"), command.value(QStringLiteral("id")));
    reply.insert(QStringLiteral("cmd"), name);
    emitEvent(QStringLiteral("reply"), reply);
}

void NodeDriver::shutDown()
{
    // In the main window's order: the ledger before the network manager, the registry last.
    if (m_ledgerQueue) {
        m_ledgerQueue->shutdown();
    }
    // The queue goes first because it was given raw pointers to the ledger and the manager. With
    // m_ledger null, the key lookup answers empty if the manager still asks while it is torn down.
    m_ledgerQueue.reset();
    m_ledger.reset();
    NetworkManager::destroyInstance();
    m_network = nullptr;
}
