#pragma once

#include "core/opensslhandles.h"

#include <QByteArray>
#include <QString>

// SHA-256 over data that arrives in pieces (a download), through OpenSSL's digest, which runs
// several times faster than a portable implementation on processors with SHA instructions.
class Sha256Stream
{
public:
    Sha256Stream();
    void addData(const QByteArray& data);
    // 64 lowercase hex digits; empty when the digest failed. Ends the stream.
    QString finish();

private:
    ZirovaCrypto::OpenSsl::DigestContext m_context;
    bool m_failed = false;
};
