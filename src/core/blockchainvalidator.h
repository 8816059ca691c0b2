#pragma once

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>

namespace ZirovaCrypto {

class CryptoManager;

// Checks the validator's signature on a block header. The signed payload is the compact JSON
// of the header without "validatorSignature" - the same text whose SHA-256 is the block hash.
class BlockchainValidator : public QObject
{
    Q_OBJECT

public:
    explicit BlockchainValidator(CryptoManager* crypto, QObject* parent = nullptr);

    // header: the block header's JSON including "validatorSignature" (Base64); publicKey: PEM.
    bool validateBlockSignature(const QJsonObject& header, const QString& publicKey) const;

    // The exact text a validator signs for this header.
    static QString signingPayload(const QJsonObject& header);

private:
    QPointer<CryptoManager> m_crypto;
};

} // namespace ZirovaCrypto
