#include "loopbacknode.h"

#include "fixtureaccounts.h"
#include "zirovatest.h"

LoopbackNode::LoopbackNode(const QString& account)
    : m_manager(std::make_unique<NetworkManager>())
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
