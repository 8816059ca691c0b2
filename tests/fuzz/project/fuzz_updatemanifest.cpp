// libFuzzer target over a peer's "manifest_response": reading the release it describes, the
// canonical text the release signature covers, the signature check, the file-list check and
// the signing sidecar the node writes from it. Each input is a JSON object laid over the body
// of a release signed at start-up (its members replace the signed body's), so most inputs are
// a signed release with something changed, as a peer tampering with one would send it.
//
// Properties checked besides the sanitisers: a release verifies only when its canonical text
// is the signed one, and the signed body, read again, still verifies; a file list that passes
// names only relative paths inside the application folder, each once, with SHA-256 digests;
// the sidecar written from a release reads back to the same canonical text.
//
// The release key is RSA-2048, the smallest the signature check accepts: a signature is only
// computed when the canonical text matches the signed one (its digest is compared first).

#include "core/cryptomanager.h"
#include "core/digitalsignature.h"
#include "core/keypair.h"
#include "fuzzsupport.h"
#include "update/canonicalmanifest.h"
#include "update/manifestresponse.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>

#include <cstdint>

namespace {

using FuzzSupport::quietMessages;
using FuzzSupport::require;

struct Release
{
    ZirovaCrypto::CryptoManager crypto;
    ZirovaCrypto::KeyPair key;
    QJsonObject signedBody;
    QString signedText;

    Release()
    {
        key = FuzzSupport::smallSigningKey(QStringLiteral("fuzz-release"));

        const QJsonArray files {
            QJsonObject { { "filename", "ZirovaNet" }, { "hash", QString(64, QLatin1Char('a')) }, { "size", 4096 },
                { "isExecutable", true }, { "isRequired", true } },
            QJsonObject { { "filename", "lib/libzirova_core.so" }, { "hash", QString(64, QLatin1Char('0')) },
                { "size", "123" } },
        };
        signedBody = QJsonObject {
            { "type", "manifest_response" },
            { "version",
                QJsonObject { { "major", 1 }, { "minor", 4 }, { "patch", 2 }, { "buildHash", "Release_x" },
                    { "buildDate", "2026-10-08T19:41:51Z" } } },
            { "manifest", files },
            { "releaseNotes", "Fixes." },
            { "releaseDate", "2026-10-09T08:00:00Z" },
        };
        const UpdatePackage package = ManifestResponse::read(signedBody);
        signedText = CanonicalManifest::text(package);
        signedBody.insert("signature", crypto.signString(signedText, key).toJson());
        require(verifies(ManifestResponse::read(signedBody)));
    }

    bool verifies(const UpdatePackage& package)
    {
        return package.signature.isValid()
            && crypto.verifyStringSignature(CanonicalManifest::text(package), package.signature, key.publicKey);
    }
};

Release& release()
{
    static Release* instance = [] {
        qInstallMessageHandler(quietMessages);
        return new Release();
    }();
    return *instance;
}

void checkFiles(const UpdatePackage& package)
{
    if (!ManifestResponse::listsValidFiles(package)) {
        return;
    }
    QSet<QString> names;
    for (const FileManifest& file : package.files) {
        require(!file.filename.isEmpty() && !file.filename.startsWith(QLatin1Char('/'))
            && !file.filename.contains(QLatin1Char('\\')) && !file.filename.contains(QChar(0)));
        for (const QString& part : file.filename.split(QLatin1Char('/'))) {
            require(!part.isEmpty() && part != QLatin1String(".") && part != QLatin1String(".."));
        }
        require(ManifestResponse::isDigest(file.hash) && file.size >= 0);
        require(!names.contains(file.filename));
        names.insert(file.filename);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Release& signedRelease = release();
    const QJsonDocument document
        = QJsonDocument::fromJson(QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size)));
    if (!document.isObject()) {
        return 0;
    }
    QJsonObject body = signedRelease.signedBody;
    const QJsonObject changes = document.object();
    for (auto member = changes.constBegin(); member != changes.constEnd(); ++member) {
        body.insert(member.key(), member.value());
    }

    for (const QJsonObject& read : { body, changes }) {
        const UpdatePackage package = ManifestResponse::read(read);
        const QString text = CanonicalManifest::text(package);
        const bool verified = signedRelease.verifies(package);
        require(!verified || text == signedRelease.signedText);
        if (text == signedRelease.signedText
            && read.value(QLatin1String("signature")) == signedRelease.signedBody.value(QLatin1String("signature"))) {
            require(verified);
        }
        checkFiles(package);
        const UpdatePackage fromSidecar
            = CanonicalManifest::packageFromSidecar(CanonicalManifest::sidecarFromPackage(package));
        require(CanonicalManifest::text(fromSidecar) == text);
    }
    return 0;
}
