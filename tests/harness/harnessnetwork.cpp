#include "harnessnetwork.h"

#include "fixtureaccounts.h"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest/QtTest>

bool HarnessNetwork::start(const QStringList& accounts, QString* error)
{
    if (!m_lab.isReady()) {
        *error = m_lab.error();
        return false;
    }
    for (const QString& account : accounts) {
        auto node = std::make_unique<HarnessNode>(m_lab, account);
        if (!node->start()) {
            *error = node->error();
            return false;
        }
        for (const QString& other : accounts) {
            node->command("register", { { "account", other } });
        }
        const QJsonObject login = node->command("login", { { "account", account } });
        const QJsonObject listening = node->command("start");
        if (!login.value("ok").toBool() || !listening.value("ok").toBool()) {
            *error = QJsonDocument(login).toJson() + QJsonDocument(listening).toJson() + node->diagnostics();
            return false;
        }
        m_nodes.push_back(std::move(node));
    }
    return true;
}

QJsonObject HarnessNetwork::peerRecord(HarnessNode& node, const QString& account)
{
    const QJsonArray peers = node.command("peers").value("peers").toArray();
    for (const QJsonValue& peer : peers) {
        if (peer.toObject().value("userId").toString() == ZirovaTest::fixtureUserId(account)) {
            return peer.toObject();
        }
    }
    return {};
}

bool HarnessNetwork::waitForVerifiedPeer(HarnessNode& node, const QString& account, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        const QJsonObject record = peerRecord(node, account);
        if (record.value("verified").toBool() && record.value("encrypted").toBool()) {
            return true;
        }
        QTest::qWait(50);
    }
    return false;
}

bool HarnessNetwork::connect(
    HarnessNode& from, const QString& fromAccount, HarnessNode& to, const QString& toAccount)
{
    from.command("connect",
        { { "address", to.address() }, { "port", DefaultPort },
            { "peerId", ZirovaTest::fixtureUserId(toAccount) } });
    return waitForVerifiedPeer(from, toAccount) && waitForVerifiedPeer(to, fromAccount);
}
