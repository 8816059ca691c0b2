#pragma once

#include "community/pageeditmetadata.h"

#include <QDateTime>
#include <QList>
#include <QString>

class VerifiedVersions;

namespace ZirovaCrypto {
class CryptoManager;
}

// What every node checks of a community page version a peer sent before any right or time is
// looked at: the ids name folders safely, the page carries a signed version stamp, and the
// editor's signature covers the community, the page id, the name, the stamp's time, the body
// and who wrote which block. Needs no state of its own: safe on any thread.
class PageVersionCheck
{
public:
    PageVersionCheck() = delete;

    enum class Reading {
        Refused, // an id that is not a safe folder name
        Unsigned, // no stamp, or its time is not UTC
        Signed,
    };

    // The text an editor signs for a version; authorshipHash is the SHA-256 of
    // PageEditMetadata::authorshipText of the version's block authors.
    static QString signedText(const QString& communityId, const QString& pageId, const QString& name,
        const QString& modifiedAt, const QString& contentHash, const QString& authorshipHash);
    // The version's stamp and its time, from metadataComment when given (the short comment alone
    // holds it), else from content.
    static Reading readStamp(const QString& communityId, const QString& pageId, const QString& content,
        const QString& metadataComment, PageVersionStamp* stamp, QDateTime* received);
    // Whether the whole content carries `stamp` and its signature verifies with keyText.
    // *authors gets the block authors the content carries; on success *storedContent gets the
    // verified body with its metadata, as it is kept. A signature verified before (verified)
    // is not verified again.
    static bool verify(const QString& communityId, const QString& pageId, const QString& pageName,
        const QString& content, const PageVersionStamp& stamp, const QString& keyText,
        ZirovaCrypto::CryptoManager* crypto, VerifiedVersions* verified, QList<PageBlockAuthor>* authors,
        QString* storedContent);
};
