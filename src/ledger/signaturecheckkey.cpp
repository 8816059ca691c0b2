#include "ledger/signaturecheckkey.h"

SignatureCheckKey::SignatureCheckKey(const QString& signedText, const QString& publicKey, const QString& signature)
    : m_signedText(signedText)
    , m_publicKey(publicKey)
    , m_signature(signature)
{ }
