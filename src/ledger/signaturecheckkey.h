#pragma once

#include <QHashFunctions>
#include <QString>

// What one signature verification covered: the signed text, the key and the signature (empty
// where the signature is read from elsewhere, as a block header's). A result noted under it
// stands only for exactly the same check.
class SignatureCheckKey
{
public:
    SignatureCheckKey() = default;
    SignatureCheckKey(const QString& signedText, const QString& publicKey, const QString& signature);

    const QString& signedText() const { return m_signedText; }
    const QString& publicKey() const { return m_publicKey; }
    // The key of work whose result the caller keeps itself.
    bool isEmpty() const { return m_signedText.isEmpty() && m_publicKey.isEmpty() && m_signature.isEmpty(); }

    friend bool operator==(const SignatureCheckKey& left, const SignatureCheckKey& right)
    {
        return left.m_signature == right.m_signature && left.m_publicKey == right.m_publicKey
            && left.m_signedText == right.m_signedText;
    }
    friend bool operator!=(const SignatureCheckKey& left, const SignatureCheckKey& right) { return !(left == right); }

    // A signature is as good as random over its text and key, so it alone spreads the keys;
    // hashing the long text and key as well would only cost the writing thread time.
    friend size_t qHash(const SignatureCheckKey& key, size_t seed = 0)
    {
        return qHash(key.m_signature.isEmpty() ? key.m_signedText : key.m_signature, seed);
    }

private:
    QString m_signedText;
    QString m_publicKey;
    QString m_signature;
};
