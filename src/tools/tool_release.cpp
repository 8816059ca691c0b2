// zirova-release: signs a release. Lists the files of an installation directory, signs the
// canonical manifest text with the release private key and writes the signing sidecar
// "version.json" into the directory, so that nodes running that build can serve it to peers.
// The private key is read from a file and is never written anywhere.

#include "core/cryptomanager.h"
#include "signingkeyfile.h"
#include "update/buildidentityrecords.h"
#include "update/canonicalmanifest.h"
#include "update/versionmanager.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTextStream>

#include <algorithm>

namespace {

// One stream on standard error, created at the first call and reused afterwards.
QTextStream& errorStream()
{
    static QTextStream s_stream(stderr);
    return s_stream;
}

// Prints the message, flushes it and returns the failing exit code, so each check in main can end
// the program in one statement.
int fail(const QString& message)
{
    errorStream() << "zirova-release: " << message << Qt::endl;
    return 1;
}

// Accepts exactly three dotted numbers: "0.1.7" gives 0, 1 and 7, while "0.1" and "0.1.7-beta" are
// refused. Only the three number fields are set, and *version is left alone on failure. The build
// hash and date are filled in by main.
bool parseVersion(const QString& text, AppVersion* version)
{
    // At most six digits each, so the largest value is 999999 and toInt cannot overflow.
    static const QRegularExpression pattern(QStringLiteral("^(\\d{1,6})\\.(\\d{1,6})\\.(\\d{1,6})$"));
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch()) {
        return false;
    }
    version->major = match.captured(1).toInt();
    version->minor = match.captured(2).toInt();
    version->patch = match.captured(3).toInt();
    return true;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zirova-release"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Signs the release in an installation directory and writes its \"version.json\"."));
    parser.addHelpOption();
    const QCommandLineOption directoryOption(
        QStringLiteral("dir"), QStringLiteral("Installation directory of the release."), QStringLiteral("path"));
    const QCommandLineOption keyOption(QStringLiteral("key"),
        QStringLiteral("PEM file of the release private key (PKCS#8 or traditional RSA)."), QStringLiteral("file"));
    const QCommandLineOption keyIdOption(
        QStringLiteral("key-id"), QStringLiteral("Key id written into the signatures."), QStringLiteral("id"));
    const QCommandLineOption versionOption(
        QStringLiteral("version"), QStringLiteral("Version of the build, major.minor.patch."), QStringLiteral("x.y.z"));
    const QCommandLineOption buildHashOption(QStringLiteral("build-hash"),
        QStringLiteral("Build identity the build was compiled with."), QStringLiteral("text"));
    const QCommandLineOption buildDateOption(QStringLiteral("build-date"),
        QStringLiteral("Build date the build was compiled with (ISO 8601)."), QStringLiteral("date"));
    const QCommandLineOption notesOption(
        QStringLiteral("notes"), QStringLiteral("Release notes (signed with the files)."), QStringLiteral("text"));
    parser.addOptions(
        { directoryOption, keyOption, keyIdOption, versionOption, buildHashOption, buildDateOption, notesOption });
    parser.process(application);

    // Only --notes may be left out. isSet tells whether an option was given, not whether its value
    // is usable, so an empty build hash passes here and is caught further down.
    for (const QCommandLineOption& required :
        { directoryOption, keyOption, keyIdOption, versionOption, buildHashOption, buildDateOption }) {
        if (!parser.isSet(required)) {
            return fail(QStringLiteral("The option --%1 is required.").arg(required.names().first()));
        }
    }

    // Made absolute once, so the file list, the sidecar path and the messages all refer to the
    // same directory.
    const QString directory = QDir(parser.value(directoryOption)).absolutePath();
    if (!QDir(directory).exists()) {
        return fail(QStringLiteral("The directory %1 does not exist.").arg(directory));
    }
    AppVersion version;
    if (!parseVersion(parser.value(versionOption), &version)) {
        return fail(QStringLiteral("The version must be three numbers such as 0.1.7."));
    }
    version.buildHash = parser.value(buildHashOption);
    version.buildDate = AppVersion::parseDateTime(parser.value(buildDateOption));
    // These two belong to the identity that is compared with the files below, so unusable values
    // are refused before that comparison.
    if (version.buildHash.isEmpty() || !version.buildDate.isValid()) {
        return fail(QStringLiteral("The build hash must not be empty and the build date must be ISO 8601."));
    }

    // A release is signed only as the build its files are: a node of that build would refuse a
    // release that names another.
    const QList<AppVersion> carried = BuildIdentityRecords::findIn(directory);
    // Handled apart from a mismatch: with no identities the check below would fail as well, but
    // with an empty list of reasons to show.
    if (carried.isEmpty()) {
        return fail(QStringLiteral("No file in %1 carries a ZirovaNet build identity, so the version to sign "
                                   "cannot be checked. Nothing was written.")
                        .arg(directory));
    }
    // One matching identity among those found is enough. No differences means that the version
    // given by the options and the identity in the files agree.
    const bool carriedByFiles = std::any_of(carried.cbegin(), carried.cend(),
        [&version](const AppVersion& identity) { return version.identityDifferences(identity).isEmpty(); });
    if (!carriedByFiles) {
        // Gives one entry for each identity found, with its own differences joined by "and". Two
        // identities therefore read as the differences from the first, then "; or, against another
        // build there, " and the differences from the second.
        QStringList reasons;
        for (const AppVersion& identity : carried) {
            reasons.append(version.identityDifferences(identity).join(QStringLiteral(" and ")));
        }
        // Both values go into a single arg call, which replaces the markers in one pass, so a "%2"
        // inside the directory name is not taken for a marker.
        return fail(QStringLiteral("The build in %1 is not the one the options name: they give %2. Nothing was "
                                   "written.")
                        .arg(directory, reasons.join(QStringLiteral("; or, against another build there, "))));
    }

    ZirovaCrypto::CryptoManager crypto;
    QString keyError;
    // The key is read only after the directory and the build identity have passed, so nobody is
    // asked for a passphrase for a release that would be refused anyway.
    const ZirovaCrypto::KeyPair keyPair = readSigningKeyFile(parser.value(keyOption), parser.value(keyIdOption), &keyError);
    // An empty public key marks an unusable key file, and the reason is then in keyError.
    if (keyPair.publicKey.isEmpty()) {
        return fail(keyError);
    }

    // The sidecar cannot list its own digest, so it is never part of the release's file list.
    VersionManager manifests(directory, nullptr);
    UpdatePackage package;
    package.version = version;
    // A version.json left by an earlier signing is skipped here, so signing the same directory
    // again does not list the old sidecar.
    for (const FileManifest& file : manifests.generateManifest(directory)) {
        if (file.filename != QLatin1String(VersionManager::SidecarFileName)) {
            package.files.append(file);
        }
    }
    // Also reached when the directory holds nothing but a sidecar, since that was just left out.
    if (package.files.isEmpty()) {
        return fail(QStringLiteral("The directory holds no release files."));
    }
    package.releaseNotes = parser.value(notesOption);
    // The milliseconds are taken off: 12:00:05.678 becomes 12:00:05.000. A text form with whole
    // seconds then names the same moment.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    package.releaseDate = now.addMSecs(-now.time().msec());

    // The version, files, notes and date have to be in place by now, because the signature is made
    // over the text built from them. The signature itself is added to the package afterwards.
    const ZirovaCrypto::DigitalSignature signature = crypto.signString(CanonicalManifest::text(package), keyPair);
    if (signature.signature.isEmpty()) {
        return fail(QStringLiteral("Signing failed: %1").arg(crypto.lastError()));
    }

    package.signature = signature;
    // Built after the signature was assigned, so that the sidecar carries it.
    const QJsonObject sidecar = CanonicalManifest::sidecarFromPackage(package);

    // Check the written form the way a node will read it before anything is replaced.
    const UpdatePackage reread = CanonicalManifest::packageFromSidecar(sidecar);
    // The text is built anew from the package read back out of the sidecar. If the JSON form lost
    // or changed anything that enters the canonical text, the signature no longer matches and the
    // program stops here.
    if (!crypto.verifyStringSignature(CanonicalManifest::text(reread), reread.signature, keyPair.publicKey)) {
        return fail(QStringLiteral("The signed sidecar does not verify; nothing was written."));
    }
    // QSaveFile writes to a temporary file and puts it in place only on commit. If opening,
    // writing or committing fails, an existing version.json stays as it was.
    QSaveFile output(manifests.sidecarPath());
    if (!output.open(QIODevice::WriteOnly)
        || output.write(QJsonDocument(sidecar).toJson(QJsonDocument::Indented)) < 0 || !output.commit()) {
        return fail(QStringLiteral("Cannot write %1.").arg(manifests.sidecarPath()));
    }
    // The count is that of the signed list, which leaves out the sidecar.
    QTextStream(stdout) << "Signed " << package.files.size() << " files of version " << version.toString()
                        << " into " << manifests.sidecarPath() << Qt::endl;
    return 0;
}
