// libFuzzer target over the community page versions peers send: the edit metadata comment
// (block authors and the signed version stamp, Base64 JSON inside an HTML comment), the stamp
// read from it and the editor's signature over the version. A version signed at start-up is
// the seed of every input: the first byte chooses what the rest is
//   0: a whole page as a peer sends it;
//   1: the signed page with the rest put in at a place the next two bytes choose;
//   2: the signed body with the rest as its metadata comment;
//   3: the signed page with the rest as the separate metadata comment the receiver set aside.
//
// Properties checked besides the sanitisers: only the signed body, block authors, editor and
// time verify (whatever a peer changes or adds, the version it keeps is the one the editor
// signed); the content kept reads back to the same stamp and verifies again.
//
// The editor's key is RSA-2048, the smallest the signature check accepts; a signature already
// verified is not verified again (VerifiedVersions), as on a node.

#include "community/pageeditmetadata.h"
#include "community/pageversioncheck.h"
#include "community/verifiedversions.h"
#include "core/cryptomanager.h"
#include "core/digitalsignature.h"
#include "core/keypair.h"
#include "fuzzsupport.h"

#include <QJsonDocument>

#include <cstdint>

namespace {

using FuzzSupport::quietMessages;
using FuzzSupport::require;

const QString s_community = QStringLiteral("c1");
const QString s_page = QStringLiteral("p1");
const QString s_name = QStringLiteral("Rules");

struct SignedVersion
{
    ZirovaCrypto::CryptoManager crypto;
    ZirovaCrypto::KeyPair key;
    VerifiedVersions verified;
    QString body = QStringLiteral("<h1>Rules</h1>\n<p>Be kind.</p>");
    QList<PageBlockAuthor> authors { { QStringLiteral("u1"), 1767225600 }, { QStringLiteral("u2"), 1767225700 } };
    PageVersionStamp stamp;
    QString content;

    SignedVersion()
    {
        key = FuzzSupport::smallSigningKey(QStringLiteral("fuzz-editor"));
        stamp.editorUserId = QStringLiteral("u1");
        stamp.modifiedAt = QStringLiteral("2026-10-09T08:00:00.000Z");
        const QString text = PageVersionCheck::signedText(s_community, s_page, s_name, stamp.modifiedAt,
            crypto.sha256Hash(body), crypto.sha256Hash(QString::fromUtf8(PageEditMetadata::authorshipText(authors))));
        stamp.signature = QString::fromUtf8(
            QJsonDocument(crypto.signString(text, key).toJson()).toJson(QJsonDocument::Compact));
        content = PageEditMetadata::append(body, authors, stamp);
    }
};

SignedVersion& seed()
{
    static SignedVersion* instance = [] {
        qInstallMessageHandler(quietMessages);
        return new SignedVersion();
    }();
    return *instance;
}

void check(const QString& content, const QString& metadataComment)
{
    SignedVersion& version = seed();
    PageVersionStamp stamp;
    QDateTime received;
    const PageVersionCheck::Reading reading
        = PageVersionCheck::readStamp(s_community, s_page, content, metadataComment, &stamp, &received);
    require(reading == PageVersionCheck::Reading::Signed || reading == PageVersionCheck::Reading::Unsigned);
    if (reading != PageVersionCheck::Reading::Signed) {
        return;
    }
    require(received.isValid() && received.timeSpec() == Qt::UTC && !stamp.isEmpty());
    // The key is the one the ledger gives the editor the stamp names; only the signer's is
    // known here, and a version by anybody else is refused before any signature is checked.
    if (stamp.editorUserId != version.stamp.editorUserId) {
        return;
    }
    QList<PageBlockAuthor> authors;
    QString kept;
    if (!PageVersionCheck::verify(s_community, s_page, s_name, content, stamp, version.key.publicKey,
            &version.crypto, &version.verified, &authors, &kept)) {
        return;
    }
    // The signature's own text may differ in members it does not cover (its key id, its time).
    require(stamp.modifiedAt == version.stamp.modifiedAt && authors == version.authors);
    QList<PageBlockAuthor> keptAuthors;
    PageVersionStamp keptStamp;
    require(PageEditMetadata::strip(kept, &keptAuthors, &keptStamp).trimmed() == version.body);
    require(keptStamp == stamp && keptAuthors == version.authors);
    QList<PageBlockAuthor> again;
    QString keptAgain;
    require(PageVersionCheck::verify(s_community, s_page, s_name, kept, keptStamp, version.key.publicKey,
        &version.crypto, &version.verified, &again, &keptAgain));
    require(keptAgain == kept);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3) {
        return 0;
    }
    const SignedVersion& version = seed();
    const QString rest = QString::fromUtf8(reinterpret_cast<const char*>(data) + 3, qsizetype(size) - 3);
    switch (data[0] % 4) {
    case 0:
        check(rest, QString());
        break;
    case 1: {
        const qsizetype at = (qsizetype(data[1]) << 8 | data[2]) % (version.content.size() + 1);
        check(QString(version.content).insert(at, rest), QString());
        break;
    }
    case 2:
        check(version.body + QLatin1Char('\n') + rest, QString());
        break;
    default:
        check(version.content, rest);
        break;
    }
    return 0;
}
