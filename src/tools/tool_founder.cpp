// zirova-founder: founds a new network. Creates the founder's RSA key pair and user id, seals the
// private key in "founder_keystore.json" under a passphrase read from standard input, and writes
// the matching "founder/…" settings to "founder.ini".

#include "core/cryptomanager.h"
#include "core/firstadminconfig.h"
#include "core/founderkeystore.h"
#include "signingkeyfile.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSettings>
#include <QTextStream>

#include <unistd.h>

namespace {

const int s_minimumPassphraseLength = 12;
// The names of both output files and the twelve-character minimum are repeated as plain words in
// the usage notes below, so a change here has to be made there too.
const char* const s_settingsFileName = "founder.ini";

// Appended to the parser's description, so it appears under --help and also in the help text that
// main prints when --out is missing.
const char* const s_usageNotes
    = "The passphrase is read from standard input (one line; typed twice on a terminal, never\n"
      "echoed). It is at least 12 characters long and is needed whenever the founder's key is\n"
      "restored from the keystore.\n"
      "\n"
      "Afterwards:\n"
      "  1. Put the [founder] group of founder.ini into the settings of every node of the new\n"
      "     network (~/.config/ZirovaNet/ZirovaNet.conf).\n"
      "  2. Run 'ZirovaNet --generate-starter-db <path>' with those settings in place to write\n"
      "     the new network's starter database.\n"
      "  3. Keep founder_keystore.json on the founder's machine only, in the ledger data folder.";

// The stream is built on first use and shared by every later call, so help text and error messages
// go out through one buffer in the order they were written.
QTextStream& errorStream()
{
    static QTextStream s_stream(stderr);
    return s_stream;
}

// Returns the exit code as well as printing, so main can leave with "return fail(...)". Qt::endl
// flushes, which puts the message out before the process ends.
int fail(const QString& message)
{
    errorStream() << "zirova-founder: " << message << Qt::endl;
    return 1;
}

// Writes what was typed into *passphrase before checking it, so the text is there even when the
// result is false. The caller therefore has to overwrite it on both outcomes, as main does.
bool readPassphrase(QString* passphrase, QString* errorText)
{
    if (!readSecretLine(QStringLiteral("Founder keystore passphrase: "), passphrase)) {
        *errorText = QStringLiteral("no passphrase on standard input");
        return false;
    }
    // The length counts UTF-16 units: 11 are refused and 12 are accepted.
    if (passphrase->size() < s_minimumPassphraseLength) {
        *errorText = QStringLiteral("the passphrase must have at least %1 characters")
                         .arg(s_minimumPassphraseLength);
        return false;
    }
    // Only a terminal gets the second prompt, because typing that isn't echoed can hide a slip.
    // Piped input supplies a single line and is taken as it is.
    if (::isatty(STDIN_FILENO)) {
        QString repeated;
        readSecretLine(QStringLiteral("Repeat the passphrase: "), &repeated);
        // The comparison has to be stored before the next line overwrites the repeated text, or it
        // would compare against zeros.
        const bool same = repeated == *passphrase;
        repeated.fill(QLatin1Char('\0'));
        if (!same) {
            *errorText = QStringLiteral("the passphrases differ");
            return false;
        }
    }
    return true;
}

// Takes 64 bits from the system's random source and writes them as exactly 16 lowercase hex
// digits. The padding keeps the length fixed: a value of 255 gives "ff" and becomes
// "00000000000000ff".
QString newUserId()
{
    quint64 value = QRandomGenerator::system()->generate64();
    return QString::fromLatin1(QByteArray::number(value, 16).rightJustified(16, '0'));
}

// Writes the public half of the founder's identity: the user id, the fingerprint and public key
// taken from the sealed keystore, and the two names. Neither the private key nor the passphrase is
// passed in.
bool writeSettings(const QString& path, const QString& userId, const FounderKeystore& keystore,
    const QString& username, const QString& displayName, QString* errorText)
{
    QSettings settings(path, QSettings::IniFormat);
    settings.setValue(QLatin1String(FirstAdminConfig::UserIdKey), userId);
    settings.setValue(QLatin1String(FirstAdminConfig::KeyFingerprintKey), keystore.fingerprint);
    settings.setValue(QLatin1String(FirstAdminConfig::PublicKeyPemKey), keystore.publicKeyPem);
    settings.setValue(QLatin1String(FirstAdminConfig::UsernameKey), username);
    settings.setValue(QLatin1String(FirstAdminConfig::DisplayNameKey), displayName);
    // setValue only changes the settings in memory. sync writes them to the file, so the status is
    // meaningful only after it.
    settings.sync();
    if (settings.status() != QSettings::NoError) {
        *errorText = QStringLiteral("cannot write %1").arg(path);
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zirova-founder"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Founds a new ZirovaNet network.\n\n") + QLatin1String(s_usageNotes));
    parser.addHelpOption();
    const QCommandLineOption outOption(QStringLiteral("out"),
        QStringLiteral("Folder for the keystore and settings."), QStringLiteral("dir"));
    const QCommandLineOption usernameOption(QStringLiteral("username"), QStringLiteral("Founder user name."),
        QStringLiteral("name"), QStringLiteral("founder"));
    const QCommandLineOption displayNameOption(QStringLiteral("display-name"),
        QStringLiteral("Founder display name."), QStringLiteral("name"), QStringLiteral("ZirovaNet Founder"));
    parser.addOptions({ outOption, usernameOption, displayNameOption });
    // Handles --help and unknown options itself by ending the process, so the code below sees only
    // options that were parsed.
    parser.process(application);

    if (!parser.isSet(outOption) || parser.value(outOption).isEmpty()) {
        errorStream() << parser.helpText() << Qt::endl;
        return fail(QStringLiteral("--out <dir> is required"));
    }
    const QString username = parser.value(usernameOption).trimmed();
    // The anchors make the whole name match: "abc" passes, while "ab" and "a b c" are refused.
    // Surrounding spaces are already trimmed.
    static const QRegularExpression usernameShape(QStringLiteral("^[a-zA-Z0-9_-]{3,30}$"));
    if (!usernameShape.match(username).hasMatch()) {
        return fail(QStringLiteral("the user name must be 3 to 30 letters, digits, '_' or '-'"));
    }
    const QString displayName = parser.value(displayNameOption).trimmed();
    if (displayName.isEmpty()) {
        return fail(QStringLiteral("the display name is empty"));
    }

    const QDir outDirectory(parser.value(outOption));
    const QString keystorePath = FounderKeystore::defaultPath(outDirectory.absolutePath());
    const QString settingsPath = outDirectory.absoluteFilePath(QLatin1String(s_settingsFileName));
    // A founder key that is overwritten is lost for good; check before any work is done.
    for (const QString& path : { keystorePath, settingsPath }) {
        // Both paths are checked, so a folder holding just one of the two files is refused as
        // well. This happens before the passphrase is asked for.
        if (QFileInfo::exists(path)) {
            return fail(QStringLiteral("%1 already exists; choose an empty folder").arg(path));
        }
    }
    // mkpath also succeeds when the folder already exists.
    if (!QDir().mkpath(outDirectory.absolutePath())) {
        return fail(QStringLiteral("cannot create %1").arg(outDirectory.absolutePath()));
    }

    QString passphrase;
    QString errorText;
    if (!readPassphrase(&passphrase, &errorText)) {
        passphrase.fill(QLatin1Char('\0'));
        return fail(errorText);
    }

    ZirovaCrypto::CryptoManager crypto;
    ZirovaCrypto::KeyPair keyPair = crypto.generateKeyPair();
    // Both halves are needed further on: the private one to be sealed, the public one for the
    // settings.
    if (keyPair.publicKey.isEmpty() || keyPair.privateKey.isEmpty()) {
        passphrase.fill(QLatin1Char('\0'));
        return fail(QStringLiteral("key generation failed: %1").arg(crypto.lastError()));
    }
    // The same id goes into the keystore and into the settings file, so it is made once, before
    // either is written.
    const QString userId = newUserId();
    const FounderKeystore keystore = FounderKeystore::seal(userId, keyPair, passphrase, &errorText);
    // Sealing was the last use of the passphrase and the private key. They are overwritten before
    // the result is looked at, so the failure path below is covered too.
    passphrase.fill(QLatin1Char('\0'));
    keyPair.privateKey.fill(QLatin1Char('\0'));
    if (!keystore.isLoaded()) {
        return fail(errorText);
    }
    // The keystore is saved before the settings, so there is never a settings file naming a key
    // that was not stored. If the settings then fail, the message says where the keystore is,
    // since a second run on that folder would stop at the existing file.
    if (!keystore.save(keystorePath, &errorText)) {
        return fail(errorText);
    }
    if (!writeSettings(settingsPath, userId, keystore, username, displayName, &errorText)) {
        return fail(errorText + QStringLiteral(" (the keystore was written to %1)").arg(keystorePath));
    }

    QTextStream out(stdout);
    out << "Founder user id: " << userId << Qt::endl;
    out << "Founder key fingerprint: " << keystore.fingerprint << Qt::endl;
    out << "Keystore: " << keystorePath << Qt::endl;
    out << "Settings: " << settingsPath << Qt::endl;
    return 0;
}
