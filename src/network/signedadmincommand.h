#pragma once

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>

#include <functional>
#include <memory>

namespace ZirovaCrypto {
class CryptoManager;
struct KeyPair;
}

// Checks the signature an administrator's node puts on a command it sends to another node
// ("admin_kick", "admin_announcement", "admin_verbose_logging", "log_upload_request"):
// "adminId", "timestamp" (milliseconds), "nonce" and "signature", the signature made with the
// administrator's ledger key over the compact JSON of every other member. A command counts once: one signed
// at a time too far from now, or whose nonce was already taken from that administrator, is refused, so a
// captured command cannot be played again later. Nonces are kept for the window (at most `capacity` of them,
// the oldest forgotten first); a command older than the window is refused by its time alone.
class SignedAdminCommand
{
public:
    using KeyLookup = std::function<QString(const QString& userId)>;

    static constexpr qint64 WindowMs = 10 * 60 * 1000;
    static constexpr int DefaultCapacity = 4096;

    explicit SignedAdminCommand(int capacity = DefaultCapacity);
    ~SignedAdminCommand();

    // The public key (PEM) the ledger holds for a user; until one is set, nothing passes.
    void setKeyLookup(KeyLookup lookup) { m_keyLookup = std::move(lookup); }

    // Whether the command is signed by adminId and new at nowMs; a command that passes is
    // noted as taken. *refusal says why one does not.
    bool admit(const QJsonObject& command, qint64 nowMs, QString* refusal);

    // The command as adminId signs it at nowMs with a fresh nonce, in the form admit checks;
    // empty when the key cannot sign.
    static QJsonObject sign(
        QJsonObject command, const QString& adminId, const ZirovaCrypto::KeyPair& key, qint64 nowMs);

private:
    bool verifies(const QJsonObject& command, const QString& adminId);

    const int m_capacity;
    KeyLookup m_keyLookup;
    std::unique_ptr<ZirovaCrypto::CryptoManager> m_crypto;
    QHash<QString, qint64> m_taken; // "adminId\nnonce" -> its signing time
    QList<QString> m_order;         // in the order taken
};
