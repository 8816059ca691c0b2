#include "core/installationidentity.h"

#include "platform/machineidentity.h"

#include <QDebug>
#include <QMutex>
#include <QMutexLocker>
#include <QRandomGenerator>
#include <QSettings>
#include <QSysInfo>

#include <array>

namespace {

// 128 random bits.
constexpr size_t s_idWords = 4;

// Several stores of one process (the settings service has short-lived instances on other
// threads) must not each make an id of their own on the first start.
QMutex s_creationMutex;

} // namespace

QString InstallationIdentity::installationId(QSettings& store)
{
    QMutexLocker locker(&s_creationMutex);
    const QString key = QLatin1String(SettingKey);
    // Another store object of this process may have made it since this one was read.
    store.sync();
    const QString stored = store.value(key).toString().trimmed();
    if (!stored.isEmpty()) {
        // Any text serves: it is only hashed. A hand-edited value is kept as it is.
        return stored;
    }
    std::array<quint32, s_idWords> random {};
    QRandomGenerator::system()->fillRange(random.data(), random.size());
    const QString created = QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(random.data()), qsizetype(sizeof(random))).toHex());
    store.setValue(key, created);
    store.sync();
    if (store.status() != QSettings::NoError) {
        store.remove(key);
        return QString();
    }
    qInfo().noquote() << "[InstallationIdentity] This installation's id was created";
    return created;
}

QString InstallationIdentity::deviceId(QSettings& store)
{
    const QString installation = installationId(store);
    if (installation.isEmpty()) {
        qWarning().noquote() << QStringLiteral(
            "[InstallationIdentity] The installation id could not be stored in %1, so "
            "the device id is this machine's alone; another installation on a "
            "copy of this machine would have the same one.")
                                    .arg(store.fileName());
    }
    return MachineIdentity::deviceIdFor(
        MachineIdentity::machineId(), QSysInfo::machineHostName(), installation.toUtf8());
}

QString InstallationIdentity::deviceId()
{
    QSettings store { QString::fromLatin1(StoreOrganization), QString::fromLatin1(StoreApplication) };
    return deviceId(store);
}
