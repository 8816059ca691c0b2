#include "loopbacknode.h"

#include "core/installationidentity.h"
#include "fixtureaccounts.h"
#include "zirovatest.h"

#include <QSettings>

namespace {

// The network manager takes its device id from the installation id when it is made.
std::unique_ptr<NetworkManager> managerOnComputer(const QString& computer)
{
    if (computer.isEmpty()) {
        return std::make_unique<NetworkManager>();
    }
    QSettings store { QString::fromLatin1(InstallationIdentity::StoreOrganization),
        QString::fromLatin1(InstallationIdentity::StoreApplication) };
    const QString key = QString::fromLatin1(InstallationIdentity::SettingKey);
    const QVariant shared = store.value(key);
    store.setValue(key, QStringLiteral("loopback computer ") + computer);
    store.sync();
    auto manager = std::make_unique<NetworkManager>();
    if (shared.isValid()) {
        store.setValue(key, shared);
    } else {
        store.remove(key);
    }
    store.sync();
    return manager;
}

} // namespace

LoopbackNode::LoopbackNode(const QString& account, const QString& computer)
    : m_manager(managerOnComputer(computer))
{
    m_manager->setPortMappingEnabled(false);
    m_manager->setAccountKeyLookup(&ZirovaTest::fixtureAccountPublicKey);
    if (!account.isEmpty()) {
        m_manager->setAccountIdentity(
            ZirovaTest::fixtureUserId(account), ZirovaTest::fixtureKeyPair(account));
    }
    m_manager->registerMessageHandler(
        QString::fromLatin1(NoteType), this, [this](const PeerMessage& message) { notes.append(message); });
    if (!m_manager->startServerOn(QHostAddress::LocalHost, 0)) {
        qFatal("A loopback node could not listen");
    }
}

LoopbackNode::~LoopbackNode() = default;

void LoopbackNode::dial(const LoopbackNode& other)
{
    m_manager->connectToPeer(QStringLiteral("127.0.0.1"), other.port(), other.userId());
}

bool LoopbackNode::waitForPeer(const QString& userId, bool verified, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        if (m_manager->isPeerConnected(userId)
            && (!verified || !m_manager->verifiedUserId(userId).isEmpty())) {
            return true;
        }
        QTest::qWait(10);
    }
    return false;
}

bool LoopbackNode::waitForNotes(int count, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (notes.size() < count && !deadline.hasExpired()) {
        QTest::qWait(10);
    }
    return notes.size() >= count;
}

bool LoopbackNode::exchangeNotes(LoopbackNode& alice, LoopbackNode& bob)
{
    return alice.manager().sendMessageToPeer(bob.userId(), note(QStringLiteral("to bob")))
        && bob.manager().sendMessageToPeer(alice.userId(), note(QStringLiteral("to alice")))
        && bob.waitForNotes(1) && alice.waitForNotes(1) && bob.notes.first().verifiedUserId == alice.userId()
        && alice.notes.first().verifiedUserId == bob.userId();
}

QJsonObject LoopbackNode::note(const QString& text)
{
    return QJsonObject { { QStringLiteral("type"), QString::fromLatin1(NoteType) },
        { QStringLiteral("text"), text } };
}
