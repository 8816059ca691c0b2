#pragma once

#include "network/peermessage.h"
#include "network/signedadmincommand.h"

#include <QObject>
#include <QString>

#include <functional>

class NetworkManager;

// The commands a network administrator addresses to other users' nodes: "admin_announcement",
// "admin_kick" and "admin_verbose_logging". A command counts only when it arrives on a
// connection that proved its account with the session proof, and that account is one the
// administrator check accepts; an id written inside the message never makes an administrator.
// Every command must moreover come inside the encrypted session, signed by that administrator's
// ledger key with a time and a nonce, and addressed to this node when it names one: a command
// injected as plain text, altered, or played again is refused. Accepted commands become
// signals; only the verbose-logging switch changes local state.
class AdministratorMessages : public QObject
{
    Q_OBJECT

public:
    using Verifier = std::function<bool(const QString& userId)>;

    // Registers its message types with the network manager's dispatch.
    explicit AdministratorMessages(NetworkManager* network);

    // Until one is installed, every command is refused.
    void setVerifier(Verifier verifier) { m_verifier = std::move(verifier); }
    // How the ledger key (PEM) of a user is found; until one is set, no signature verifies.
    void setKeyLookup(SignedAdminCommand::KeyLookup lookup) { m_signatures.setKeyLookup(std::move(lookup)); }
    bool isAdministrator(const QString& userId) const;

    void handleAdminAnnouncement(const PeerMessage& message);
    void handleAdminKick(const PeerMessage& message);
    void handleAdminVerboseLogging(const PeerMessage& message);

    // acceptedSender for a signed command: also encrypted, signed by the sender, fresh, and
    // (when it names one) addressed to this node. Other families that take administrators'
    // commands ask it too.
    bool acceptedSignedCommand(const PeerMessage& message, const QString& what);

Q_SIGNALS:
    void adminAnnouncementReceived(
        const QString& message, const QString& priority, const QString& adminName, qint64 timestamp);
    void adminKickReceived(const QString& reason, qint64 timestamp);
    void adminVerboseLoggingChanged(bool enabled, const QString& adminName, qint64 timestamp);

private:
    // The administrator the command may be taken from, empty (after a warning) when it may
    // not. what names the command in the warnings ("Admin announcement", ...).
    QString acceptedSender(const PeerMessage& message, const QString& what) const;

    NetworkManager* m_network = nullptr;
    Verifier m_verifier;
    SignedAdminCommand m_signatures;
};
