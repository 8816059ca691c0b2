// The message families of the peer layer, each a class of its own registered with the dispatch;
// the network manager keeps their operations and signals as its facade.
#include "networkmanager.h"

#include "core/clock.h"
#include "network/administratormessages.h"
#include "network/nodeidentity.h"
#include "network/passwordresetmessages.h"
#include "network/peerstatusmessages.h"
#include "network/remotelogexchange.h"

// Builds the three families and joins their signals to the manager's own. Most forwarding methods
// below use these pointers without a null test, so this must run before they are called. The key
// lookup reads m_accountKeyLookup at the moment of each question instead of copying it here, so
// setAccountKeyLookup may come later or replace the function; until one is set, the answer is an
// empty key.
void NetworkManager::createMessageFamilies()
{
    m_administratorMessages = new AdministratorMessages(this);
    // Administrators sign their commands with the key the ledger holds for them.
    m_administratorMessages->setKeyLookup(
        [this](const QString& userId) { return m_accountKeyLookup ? m_accountKeyLookup(userId) : QString(); });
    connect(m_administratorMessages, &AdministratorMessages::adminAnnouncementReceived, this,
        &NetworkManager::adminAnnouncementReceived);
    connect(m_administratorMessages, &AdministratorMessages::adminKickReceived, this,
        &NetworkManager::adminKickReceived);
    connect(m_administratorMessages, &AdministratorMessages::adminVerboseLoggingChanged, this,
        &NetworkManager::adminVerboseLoggingChanged);

    m_passwordResetMessages = new PasswordResetMessages(this);
    // The target is messageReceived of the LedgerNetwork base, not a signal of the manager's own,
    // so these messages reach whoever listens through that interface.
    connect(
        m_passwordResetMessages, &PasswordResetMessages::deliverToBus, this, &LedgerNetwork::messageReceived);

    m_peerStatus = new PeerStatusMessages(this, m_peers);
    connect(m_peerStatus, &PeerStatusMessages::textUpdateReceived, this, &NetworkManager::textUpdateReceived);
    connect(m_peerStatus, &PeerStatusMessages::peerTextReceived, this, &NetworkManager::peerTextReceived);

    m_remoteLogs = new RemoteLogExchange(this, m_peers);
    // A log upload request has to pass the same signed command check as the administrator
    // messages. The lambda follows m_administratorMessages when a request arrives, which is why
    // that family is created first.
    m_remoteLogs->setRequestCheck([this](const PeerMessage& request) {
        return m_administratorMessages->acceptedSignedCommand(request, QStringLiteral("Log upload request"));
    });
    connect(m_remoteLogs, &RemoteLogExchange::logUploadOfferChanged, this,
        &NetworkManager::logUploadOfferChanged);
    connect(m_remoteLogs, &RemoteLogExchange::remoteLogsSaved, this, &NetworkManager::remoteLogsSaved);
}

// Signs as the account, with the account's id and key, and not with the node id that getNodeUserId
// returns. The current time in milliseconds goes into the signature call, so signing the same
// command again later uses a different time.
QJsonObject NetworkManager::signAdministratorCommand(const QJsonObject& command) const
{
    return SignedAdminCommand::sign(
        command, m_identity->accountUserId(), m_identity->accountKey(), Clock::system().nowMs());
}

void NetworkManager::setAdminVerifier(AdministratorVerifier verifier)
{
    m_administratorMessages->setVerifier(std::move(verifier));
}

bool NetworkManager::isVerifiedAdministrator(const QString& userId) const
{
    return m_administratorMessages->isAdministrator(userId);
}

QString NetworkManager::textContent() const
{
    return m_peerStatus->textContent();
}

void NetworkManager::setTextContent(const QString& text)
{
    m_peerStatus->setTextContent(text);
}

void NetworkManager::broadcastTextUpdate(const QString& text)
{
    m_peerStatus->broadcastTextUpdate(text);
}

void NetworkManager::requestPeerText(const QString& peerId)
{
    m_peerStatus->requestPeerText(peerId);
}

// Unlike its neighbours this one tolerates a missing family: populateUserInfoPayload calls it for
// each announcement, and one built before createMessageFamilies has run then simply reports no
// offer.
bool NetworkManager::isLogUploadOfferEnabled() const
{
    return m_remoteLogs && m_remoteLogs->isOfferEnabled();
}

void NetworkManager::setLogUploadOfferEnabled(bool enabled)
{
    m_remoteLogs->setLogUploadOfferEnabled(enabled);
}

// The status sent is the caller's value; it is not read back from isLogUploadOfferEnabled here.
void NetworkManager::sendLogUploadOfferStatus(QTcpSocket* socket, bool available)
{
    m_remoteLogs->sendLogUploadOfferStatus(socket, available);
}

int NetworkManager::requestLogUploadFromOptedInPeers()
{
    return m_remoteLogs->requestLogUploadFromOptedInPeers();
}

void NetworkManager::setLogFolder(const QString& folder)
{
    m_remoteLogs->setLogFolder(folder);
}
