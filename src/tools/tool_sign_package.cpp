// zirova-sign-package: signs a tool package for the node's verified installs. Writes the
// statement "<package>.sig" (tool, version, file name, SHA-256 and size, signed with the
// release private key) next to the package, to be published with it as a release asset.
// The private key is read from a file and is never written anywhere.

#include "overlay/toolpackagesignature.h"
#include "signingkeyfile.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTextStream>

namespace {

// Reports on standard error, flushes and returns the exit code for main to pass on.
int fail(const QString& message)
{
    QTextStream(stderr) << "zirova-sign-package: " << message << Qt::endl;
    return 1;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zirova-sign-package"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Signs a tool package and writes \"<package>.sig\" beside it."));
    parser.addHelpOption();
    const QCommandLineOption packageOption(
        QStringLiteral("package"), QStringLiteral("The package file to sign."), QStringLiteral("file"));
    const QCommandLineOption toolOption(
        QStringLiteral("tool"), QStringLiteral("Id of the tool (yggdrasil)."), QStringLiteral("id"));
    const QCommandLineOption versionOption(
        QStringLiteral("version"), QStringLiteral("Version of the release, as its tag without \"v\"."), QStringLiteral("x.y.z"));
    const QCommandLineOption keyOption(QStringLiteral("key"),
        QStringLiteral("PEM file of the release private key (PKCS#8 or traditional RSA)."), QStringLiteral("file"));
    const QCommandLineOption keyIdOption(
        QStringLiteral("key-id"), QStringLiteral("Key id written into the signature."), QStringLiteral("id"));
    parser.addOptions({ packageOption, toolOption, versionOption, keyOption, keyIdOption });
    parser.process(application);
    // All five options are required. The first one missing, in this order, is the one named in the
    // message.
    for (const QCommandLineOption& required : { packageOption, toolOption, versionOption, keyOption, keyIdOption }) {
        if (!parser.isSet(required)) {
            return fail(QStringLiteral("The option --%1 is required.").arg(required.names().first()));
        }
    }

    // Stays open until the end, so the hash and the size are taken through the same file object.
    QFile package(parser.value(packageOption));
    if (!package.open(QIODevice::ReadOnly)) {
        return fail(QStringLiteral("Cannot read the package %1.").arg(package.fileName()));
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // Reads the device to its end piece by piece, so a large package need not fit in memory. False
    // means that reading failed, and a digest of part of the file must not be signed.
    if (!hash.addData(&package)) {
        return fail(QStringLiteral("Cannot read the package %1.").arg(package.fileName()));
    }
    QString keyError;
    // Comes after the package was read, so an unreadable package is reported before any passphrase
    // is asked for.
    const ZirovaCrypto::KeyPair keyPair = readSigningKeyFile(parser.value(keyOption), parser.value(keyIdOption), &keyError);
    if (keyPair.publicKey.isEmpty()) {
        return fail(keyError);
    }

    // Everything the statement says is filled in before sign is called on it below.
    ToolPackageSignature facts;
    facts.toolId = parser.value(toolOption);
    facts.version = parser.value(versionOption);
    // Only the bare name is recorded: "/build/out/tool.deb" becomes "tool.deb". The statement then
    // doesn't depend on the folder the package was signed in.
    facts.file = QFileInfo(package.fileName()).fileName();
    // A SHA-256 digest is 32 bytes, written here as 64 lowercase hex digits.
    facts.sha256 = QString::fromLatin1(hash.result().toHex());
    facts.size = package.size();
    // The suffix is added to the full path as it was given, so the statement lands beside the
    // package.
    QSaveFile output(package.fileName() + QLatin1String(ToolPackageSignature::FileSuffix));
    // The conditions run in order and stop at the first failure. Without a successful commit, an
    // earlier statement of the same name is kept.
    if (!output.open(QIODevice::WriteOnly) || output.write(facts.sign(keyPair)) < 0 || !output.commit()) {
        return fail(QStringLiteral("Cannot write %1.").arg(output.fileName()));
    }
    // Only the path written goes to standard output and errors go to standard error, so a script
    // can take the output as it is.
    QTextStream(stdout) << output.fileName() << Qt::endl;
    return 0;
}
