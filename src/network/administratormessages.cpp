#include "network/administratormessages.h"

#include "core/clock.h"
#include "core/loggingutils.h"
#include "network/networkmanager.h"
#include "network/peerbanlist.h"

#include <QDateTime>
#include <QDebug>
#include <QSettings>

namespace {

QString textOf(const QJsonObject& body, const char* member)
{
    return body.value(QLatin1String(member)).toString();
}

qint64 millisecondsOf(const QJsonObject& body)
{
    return qint64(body.value(QLatin1String("timestamp")).toDouble());
}

} // namespace

AdministratorMessages::AdministratorMessages(NetworkManager* network)
    : QObject(network)
    , m_network(network)
{
    network->registerMessageHandler(QStringLiteral("admin_announcement"), this,
        [this](const PeerMessage& message) { handleAdminAnnouncement(message); });
    network->registerMessageHandler(
        QStringLiteral("admin_kick"), this, [this](const PeerMessage& message) { handleAdminKick(message); });
    network->registerMessageHandler(QStringLiteral("admin_verbose_logging"), this,
        [this](const PeerMessage& message) { handleAdminVerboseLogging(message); });
}

bool AdministratorMessages::isAdministrator(const QString& userId) const
{
    return !userId.isEmpty() && m_verifier && m_verifier(userId);
}

QString AdministratorMessages::acceptedSender(
    const PeerMessage& message, const QString& what) const
{
    // Only the account the connection proved speaks here: the id a peer merely announced in
    // "user_info" could be anybody's.
    const QString sender = message.verifiedUserId;
    const QString claimed = textOf(message.body, "adminId");
    if (sender.isEmpty()) {
        qWarning().noquote() << "[NetworkManager] SECURITY:" << what
                             << "rejected — unknown or unverified sender peer"
                             << PeerBanList::shortId(message.peerKey);
        return {};
    }
    if (!claimed.isEmpty() && claimed != sender) {
        qWarning().noquote() << "[NetworkManager] SECURITY:" << what << "rejected — sender userId"
                             << PeerBanList::shortId(sender) << "does not match claimed adminId"
                             << PeerBanList::shortId(loggableText(claimed));
        return {};
    }
    if (!isAdministrator(sender)) {
        qWarning().noquote() << "[NetworkManager] SECURITY:" << what << "rejected — userId"
                             << PeerBanList::shortId(sender) << "is not a verified super-admin";
        return {};
    }
    return sender;
}

bool AdministratorMessages::acceptedSignedCommand(const PeerMessage& message, const QString& what)
{
    if (acceptedSender(message, what).isEmpty()) {
        return false;
    }
    if (!message.encrypted) {
        qWarning().noquote() << "[NetworkManager] SECURITY:" << what
                             << "rejected — it came outside the encrypted session";
        return false;
    }
    const QString target = textOf(message.body, "targetPeer");
    if (!target.isEmpty() && target != m_network->getUserId()) {
        qWarning().noquote() << "[NetworkManager] SECURITY:" << what << "rejected — it is addressed to"
                             << PeerBanList::shortId(loggableText(target));
        return false;
    }
    QString refusal;
    if (!m_signatures.admit(message.body, Clock::system().nowMs(), &refusal)) {
        qWarning().noquote() << "[NetworkManager] SECURITY:" << what << "rejected —" << refusal;
        return false;
    }
    return true;
}

void AdministratorMessages::handleAdminAnnouncement(const PeerMessage& message)
{
    if (!acceptedSignedCommand(message, QStringLiteral("Admin announcement"))) {
        return;
    }
    const QString text = textOf(message.body, "message");
    qDebug() << "Received admin announcement from verified admin:" << loggableText(text, 256);
    Q_EMIT adminAnnouncementReceived(text, textOf(message.body, "priority"),
        textOf(message.body, "adminName"), millisecondsOf(message.body));
}

void AdministratorMessages::handleAdminKick(const PeerMessage& message)
{
    if (!acceptedSignedCommand(message, QStringLiteral("Admin kick"))) {
        return;
    }
    const QString reason = textOf(message.body, "reason");
    qDebug() << "Received admin kick from verified admin:" << loggableText(reason, 256);
    Q_EMIT adminKickReceived(reason, millisecondsOf(message.body));
}

void AdministratorMessages::handleAdminVerboseLogging(const PeerMessage& message)
{
    // It changes this node's state, so like every such command it counts only signed, once
    // and in its time: a captured copy cannot switch the diagnostics back later.
    if (!acceptedSignedCommand(message, QStringLiteral("Admin verbose logging"))) {
        return;
    }
    const bool enabled = message.body.value(QLatin1String("enabled")).toBool(false);
    const QString adminName = textOf(message.body, "adminName");
    qDebug() << "[NetworkManager] Verified admin" << loggableText(adminName) << "remotely"
             << (enabled ? "enabled" : "disabled") << "verbose logging";
    QSettings settings;
    settings.setValue(QStringLiteral("debug/verbose_logging"), enabled);
    settings.sync();
    if (settings.status() != QSettings::NoError) {
        qWarning() << "[NetworkManager] The verbose logging switch could not be saved";
    }
    applyVerboseLogging(enabled);
    qDebug() << "[LoggingUtils] Verbose logging" << (enabled ? "ENABLED" : "DISABLED");
    Q_EMIT adminVerboseLoggingChanged(enabled, adminName, millisecondsOf(message.body));
}
