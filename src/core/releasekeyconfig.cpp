/*
 * Turns the text of one setting into the public key to trust. current() fetches the text and
 * read() judges it: an empty value gives the built-in key, a good one gives its own key, and
 * anything else gives no key but a sentence for the user. publicKeyPem() logs that sentence and
 * hands on the key. Nothing is kept between calls, so each one reads the setting again.
 */
#include "core/releasekeyconfig.h"

#include "core/opensslhandles.h"
#include "core/release_keys.h"

#include <QDebug>
#include <QDir>
#include <QRegularExpression>
#include <QSettings>

namespace {

const QLatin1String s_beginMarker("-----BEGIN PUBLIC KEY-----");
const QLatin1String s_endMarker("-----END PUBLIC KEY-----");

// The lines the administration console writes before the key in release_public.key; the
// development key's file ("DEV PUBLIC KEY") is not one of them.
bool isConsoleHeader(const QString& text)
{
    // Something visible must follow "Key ID: ": the line is trimmed before the match, so a bare
    // "Key ID:" fails. Blank lines pass, and so does the empty text in front of a bare key.
    static const QRegularExpression keyId(QStringLiteral("^Key ID: \\S.*$"));
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (const QString& line : lines) {
        const QString trimmed = line.trimmed();
        if (!trimmed.isEmpty() && trimmed != QLatin1String("RELEASE PUBLIC KEY") && !keyId.match(trimmed).hasMatch()) {
            return false;
        }
    }
    return true;
}

bool isUsableKey(const QString& pem)
{
    const ZirovaCrypto::OpenSsl::SharedKey key = ZirovaCrypto::OpenSsl::readPublicKey(pem.toLatin1());
    return key && ZirovaCrypto::OpenSsl::isUsableRsaKey(key.get());
}

} // namespace

ReleaseKeyConfig::Reading ReleaseKeyConfig::read(const QString& stored, const QString& settingsFile)
{
    Reading reading;
    QString text = stored;
    // With line ends unified and outer whitespace gone, the end marker must be the very last thing
    // in the text; the size comparison below relies on that.
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text = text.trimmed();
    if (text.isEmpty()) {
        reading.publicKeyPem = QString::fromLatin1(ZirovaRelease::OFFICIAL_PUBLIC_KEY);
        return reading;
    }
    const qsizetype begin = text.indexOf(s_beginMarker);
    const qsizetype end = text.indexOf(s_endMarker);
    QString reason;
    // Also catches a missing end marker, since -1 is less than the begin found.
    if (begin < 0 || end < begin) {
        reason = QStringLiteral("it holds no key between \"%1\" and \"%2\"").arg(s_beginMarker, s_endMarker);
    } else if (!isConsoleHeader(text.left(begin)) || end + s_endMarker.size() != text.size()) {
        // A bare key of 799 characters has its 24-character end marker at 775, and 775 + 24 = 799;
        // a second key pasted after the first breaks that sum and is refused.
        reason = QStringLiteral("it holds other text than the key and the lines \"RELEASE PUBLIC KEY\" and "
                                "\"Key ID: ...\" that the administration console writes before it");
    } else {
        const QString pem = text.mid(begin);
        if (isUsableKey(pem)) {
            reading.publicKeyPem = pem;
            return reading;
        }
        reason = QStringLiteral("its key cannot be read as an RSA public key of 2048 bits or more");
    }
    // All three texts go into one arg() call, so a "%1" inside the path is not replaced in turn.
    reading.problem = QStringLiteral(
        "The release key in the setting %1 of %2 cannot be used: %3. Until it is mended no update and no "
        "tool package is trusted. Paste the whole release_public.key that \"Generate Release Keys\" wrote (or "
        "what its \"Copy RELEASE Key to Clipboard\" button copied) into the setting, or remove the setting to "
        "trust the official release key, and restart ZirovaNet.")
                          .arg(QLatin1String(PublicKeyPemKey), QDir::toNativeSeparators(settingsFile), reason);
    return reading;
}

ReleaseKeyConfig::Reading ReleaseKeyConfig::current()
{
    const QSettings settings;
    // A value with a comma outside quotes reads as a list; joined again, it is judged like any text.
    const QVariant value = settings.value(QLatin1String(PublicKeyPemKey));
    const QString stored = value.typeId() == QMetaType::QStringList ? value.toStringList().join(QLatin1String(", "))
                                                                     : value.toString();
    return read(stored, settings.fileName());
}

QString ReleaseKeyConfig::publicKeyPem()
{
    const Reading reading = current();
    if (!reading.problem.isEmpty()) {
        qWarning().noquote() << "[ReleaseKeyConfig]" << reading.problem;
    }
    return reading.publicKeyPem;
}
