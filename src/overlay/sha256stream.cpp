/*
 * Feeds pieces of data into one OpenSSL SHA-256 context and turns the result into hex; the first
 * failure latches a flag that makes later calls do nothing.
 */
#include "sha256stream.h"

#include <openssl/evp.h>

Sha256Stream::Sha256Stream()
    : m_context(EVP_MD_CTX_new())
{
    m_failed = !m_context || EVP_DigestInit_ex(m_context.get(), EVP_sha256(), nullptr) != 1;
}

void Sha256Stream::addData(const QByteArray& data)
{
    if (!m_failed && EVP_DigestUpdate(m_context.get(), data.constData(), size_t(data.size())) != 1) {
        m_failed = true;
    }
}

QString Sha256Stream::finish()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (m_failed || EVP_DigestFinal_ex(m_context.get(), digest, &length) != 1) {
        m_failed = true;
        return {};
    }
    // A finalised context takes no more data, so success sets the flag too.
    m_failed = true;
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), int(length)).toHex());
}
