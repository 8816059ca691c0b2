#include "community/pageversioncheck.h"

#include "community/verifiedversions.h"
#include "content/htmlsanitizer.h"
#include "core/cryptomanager.h"
#include "core/digitalsignature.h"

#include <QJsonDocument>
#include <QStringList>

QString PageVersionCheck::signedText(const QString& communityId, const QString& pageId, const QString& name,
    const QString& modifiedAt, const QString& contentHash, const QString& authorshipHash)
{
    return QStringList { QStringLiteral("community_page"), communityId, pageId, name, modifiedAt, contentHash,
        authorshipHash }
        .join(QLatin1Char('|'));
}

PageVersionCheck::Reading PageVersionCheck::readStamp(const QString& communityId, const QString& pageId,
    const QString& content, const QString& metadataComment, PageVersionStamp* stamp, QDateTime* received)
{
    *stamp = PageVersionStamp();
    *received = QDateTime();
    if (!HtmlSanitizer::isSafePathComponent(communityId) || !HtmlSanitizer::isSafePathComponent(pageId)) {
        return Reading::Refused;
    }
    QList<PageBlockAuthor> authors;
    PageEditMetadata::strip(metadataComment.isEmpty() ? content : metadataComment, &authors, stamp);
    *received = QDateTime::fromString(stamp->modifiedAt, Qt::ISODateWithMs);
    if (stamp->isEmpty() || !received->isValid() || received->timeSpec() != Qt::UTC) {
        return Reading::Unsigned;
    }
    return Reading::Signed;
}

bool PageVersionCheck::verify(const QString& communityId, const QString& pageId, const QString& pageName,
    const QString& content, const PageVersionStamp& stamp, const QString& keyText,
    ZirovaCrypto::CryptoManager* crypto, VerifiedVersions* verified, QList<PageBlockAuthor>* authors,
    QString* storedContent)
{
    // The body a signature covers: the HTML without the metadata comment, as every node holds
    // it after sanitising, without the white space around it. Read in place: pages are long,
    // and copies of them were most of what checking one cost.
    PageVersionStamp carried;
    QString copy;
    const QStringView body = PageEditMetadata::trimmedBody(content, authors, &carried, &copy);
    const QJsonDocument signature = QJsonDocument::fromJson(stamp.signature.toUtf8());
    // The key was looked up for the stamp read first; the whole page must carry that stamp.
    if (carried != stamp || !signature.isObject()) {
        return false;
    }
    // Who wrote which block is signed with the page: authorship rewritten by the peer that
    // served it does not verify.
    const QString text = signedText(communityId, pageId, pageName, stamp.modifiedAt, crypto->sha256Hash(body),
        crypto->sha256Hash(QString::fromUtf8(PageEditMetadata::authorshipText(*authors))));
    const QString known = VerifiedVersions::versionOf(keyText, text, stamp.signature);
    if (!verified->contains(known)) {
        if (!crypto->verifyStringSignature(
                text, ZirovaCrypto::DigitalSignature::fromJson(signature.object()), keyText)) {
            return false;
        }
        verified->remember(known);
    }
    // Kept as it came when it is already what the store keeps: the body and the comment.
    const QString tail = PageEditMetadata::comment(*authors, stamp);
    if (content.size() == body.size() + tail.size() && QStringView(content).startsWith(body)
        && QStringView(content).endsWith(tail)) {
        *storedContent = content;
    } else {
        storedContent->clear();
        storedContent->reserve(body.size() + tail.size());
        storedContent->append(body);
        storedContent->append(tail);
    }
    return true;
}
