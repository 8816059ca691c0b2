#include "core/firstadminconfig.h"

#include "core/cryptomanager.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace {

// The founder of the default network. Its private key never leaves the founder's keystore.
const char* const s_defaultUserId = "45983511e854d4ad";
const char* const s_defaultFingerprint = "051c05f70d2330c164364d96dd8c1f4ef58c16b8bad70c28e1d6f76dd6149726";
const char* const s_defaultUsername = "founder";
const char* const s_defaultDisplayName = "ZirovaNet Founder";
const char* const s_defaultPublicKeyPem = "-----BEGIN PUBLIC KEY-----\n"
                                          "MIICIjANBgkqhkiG9w0BAQEFAAOCAg8AMIICCgKCAgEAlOIDPTF6kwRFwqnUewBu\n"
                                          "QzgM4g9UTuHBEVA2lJConwiDROtdd54wW+kcG4mJq2W3LH/HsqMrn7qGIGDy0NHU\n"
                                          "pPc/IXwMeXRVrLrXVqayZJ7bjsgA5bsf8YgUmjYeysRLD0u3yoQimZcnV597lvEu\n"
                                          "3miODmXTSGlurOtSQ0X+kai1yWxjnprLizKvlTG8J+YgRmZThdkD34r5FiZLqKZB\n"
                                          "OqttV9iPS7FueawnObL2sPLXwNzaXJUwX0OxEMMeV9purnIHTO4ECelRqS8KwwW5\n"
                                          "04X64Rbb1vxTNvTgxwNEemMEhFH+I8EHdl5y2CFqhoRZWVqisHr+ohjkNsMp3W6J\n"
                                          "3pKveawbjGjg/XT+LMvPHGukEBWlzeyxvTzNONnp4LaKd3c12LQcsf+WBnabhsDZ\n"
                                          "Va60+y57BBzrx8yE34O1VMSJponosfRcwidqWLlbrTIh+iVqP6yCDNgBfKcLg+zP\n"
                                          "9Jy3ZilhH1uEBPLcURaX+jG6hihAXJrd+5PromJlcd0uYac7MVCQ3facxMJA/NoY\n"
                                          "1MrCPuj68rnmBGHhYt4Az0MqZbLSq+CvSM77E/q4d5hu+6nods5QivJMMrBbF5AT\n"
                                          "1IFfCJI7Cd2ZBqSIJPU2co0Ahrc/PdHWTE14U2ZCH8D3JSoXH8FA9TNQ1W0mScQa\n"
                                          "yD8y8I7fWA99fVm/wemFDXkCAwEAAQ==\n"
                                          "-----END PUBLIC KEY-----\n";

// A broken setting is reported once per process, not on every founder check.
void warnOnce(const QString& key, const QString& value, const QString& reason)
{
    static QMutex s_warnedMutex;
    static QSet<QString> s_warnedSettings;
    {
        QMutexLocker locker(&s_warnedMutex);
        const QString setting = key + QLatin1Char('\n') + value;
        if (s_warnedSettings.contains(setting)) {
            return;
        }
        s_warnedSettings.insert(setting);
    }
    qWarning().noquote() << "[FirstAdminConfig] Ignoring the setting" << key << "-" << reason
                         << "- using the built-in value";
}

// The stored value when it is set and has the expected shape, else nothing.
QString validOverride(const QSettings& settings, const char* key, const QRegularExpression& shape,
    const QString& description)
{
    if (!settings.contains(QLatin1String(key))) {
        return QString();
    }
    const QString value = settings.value(QLatin1String(key)).toString().trimmed();
    if (!shape.match(value).hasMatch()) {
        warnOnce(QLatin1String(key), value, description);
        return QString();
    }
    return value;
}

// The founder settings that decide rights, as the settings store holds them.
struct FounderOverrides
{
    QString userId;
    QString fingerprint;
    QString publicKeyPem;
    QString publicKeyPemFingerprint; // of publicKeyPem, when one is set
};

FounderOverrides readOverrides()
{
    static const QRegularExpression idShape(QStringLiteral("^[0-9a-f]{16}$"));
    static const QRegularExpression fingerprintShape(QStringLiteral("^[0-9a-f]{64}$"));
    static const QRegularExpression pemShape(QStringLiteral("-----BEGIN PUBLIC KEY-----"));
    const QSettings settings;
    FounderOverrides overrides {
        validOverride(settings, FirstAdminConfig::UserIdKey, idShape, QStringLiteral("not 16 lowercase hex digits")),
        validOverride(settings, FirstAdminConfig::KeyFingerprintKey, fingerprintShape,
            QStringLiteral("not 64 lowercase hex digits")),
        validOverride(settings, FirstAdminConfig::PublicKeyPemKey, pemShape, QStringLiteral("not a PEM public key")),
        QString(),
    };
    if (!overrides.publicKeyPem.isEmpty()) {
        overrides.publicKeyPemFingerprint = FirstAdminConfig::derFingerprint(overrides.publicKeyPem.toUtf8());
    }
    return overrides;
}

// Rights checks ask for the founder many times per block, and a settings store opened for
// each ask cost a sizeable share of a catch-up. The values are read once and again only when
// the settings file changed: every save replaces the file (a new file, a new time to the
// nanosecond, or a new size), and a change of the application's names, which moves the file,
// reads them again too. Where the settings are not a file that can be watched this way (the
// Windows registry) they are read on every ask.
class FounderSettingsSnapshot
{
public:
    FounderOverrides current()
    {
#ifdef Q_OS_UNIX
        QMutexLocker locker(&m_mutex);
        const QString organization = QCoreApplication::organizationName();
        const QString application = QCoreApplication::applicationName();
        if (m_path.isEmpty() || organization != m_organization || application != m_application) {
            m_organization = organization;
            m_application = application;
            m_path = QFile::encodeName(QSettings().fileName());
            m_read = false;
        }
        const Stamp stamp = stampOf(m_path);
        if (!m_read || stamp != m_stamp) {
            m_values = readOverrides();
            m_stamp = stamp;
            m_read = true;
        }
        return m_values;
#else
        return readOverrides();
#endif
    }

#ifdef Q_OS_UNIX
private:
    struct Stamp
    {
        bool exists = false;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        timespec modified {};
        timespec changed {};
        bool operator!=(const Stamp& other) const
        {
            return exists != other.exists || device != other.device || inode != other.inode || size != other.size
                || modified.tv_sec != other.modified.tv_sec || modified.tv_nsec != other.modified.tv_nsec
                || changed.tv_sec != other.changed.tv_sec || changed.tv_nsec != other.changed.tv_nsec;
        }
    };

    static Stamp stampOf(const QByteArray& path)
    {
        struct stat status {};
        if (::stat(path.constData(), &status) != 0) {
            return Stamp();
        }
        return Stamp { true, status.st_dev, status.st_ino, status.st_size, status.st_mtim, status.st_ctim };
    }

    QMutex m_mutex;
    QString m_organization;
    QString m_application;
    QByteArray m_path;
    bool m_read = false;
    Stamp m_stamp;
    FounderOverrides m_values;
#endif
};

FounderOverrides founderOverrides()
{
    static FounderSettingsSnapshot s_snapshot;
    return s_snapshot.current();
}

QString overriddenPublicKeyPem()
{
    return founderOverrides().publicKeyPem;
}

QString textSetting(const char* key, const char* defaultValue)
{
    const QString value = QSettings().value(QLatin1String(key)).toString().trimmed();
    return value.isEmpty() ? QString::fromUtf8(defaultValue) : value;
}

} // namespace

QString FirstAdminConfig::founderUserId()
{
    const QString value = founderOverrides().userId;
    return value.isEmpty() ? QString::fromLatin1(s_defaultUserId) : value;
}

QString FirstAdminConfig::pinnedFingerprint()
{
    const FounderOverrides overrides = founderOverrides();
    if (!overrides.fingerprint.isEmpty()) {
        return overrides.fingerprint;
    }
    // A deployment that names only its founder's key pins that key, never the default founder's.
    if (!overrides.publicKeyPem.isEmpty()) {
        return overrides.publicKeyPemFingerprint;
    }
    return QString::fromLatin1(s_defaultFingerprint);
}

QString FirstAdminConfig::founderPublicKeyPem()
{
    const QString pem = overriddenPublicKeyPem();
    if (pem.isEmpty()) {
        return QString::fromLatin1(s_defaultPublicKeyPem);
    }
    // Settings trim values; the seeded identity carries the key with its trailing newline.
    return pem + QLatin1Char('\n');
}

QString FirstAdminConfig::founderUsername()
{
    return textSetting(UsernameKey, s_defaultUsername);
}

QString FirstAdminConfig::founderDisplayName()
{
    return textSetting(DisplayNameKey, s_defaultDisplayName);
}

QString FirstAdminConfig::derFingerprint(const QByteArray& pem)
{
    return ZirovaCrypto::CryptoManager::derKeyFingerprint(QString::fromUtf8(pem));
}

bool FirstAdminConfig::verifyFounderIdentity(const QString& userId, const QByteArray& publicKeyPem)
{
    if (userId != founderUserId()) {
        return false;
    }
    if (publicKeyPem.isEmpty()) {
        return false;
    }
    const QString expected = pinnedFingerprint();
    const QString actual = derFingerprint(publicKeyPem);
    if (actual != expected) {
        qWarning().noquote() << "[SECURITY] Founder public key fingerprint MISMATCH!"
                             << "expected:" << expected.left(16) + "..."
                             << "got:" << actual.left(16) + "...";
        return false;
    }
    return true;
}
