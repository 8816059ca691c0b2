/*
 * Looks up the values that tell this machine and account apart and condenses them into a short
 * device id, keeping no state of its own.
 */
#include "platform/machineidentity.h"

#include <QCryptographicHash>
#include <QFile>
#include <QSysInfo>

#include <unistd.h>

QByteArray MachineIdentity::machineId()
{
    QFile file(QStringLiteral("/etc/machine-id"));
    if (file.open(QIODevice::ReadOnly)) {
        // Trimmed because a trailing newline would otherwise become part of the hashed input.
        const QByteArray id = file.readAll().trimmed();
        if (!id.isEmpty()) {
            return id;
        }
    }
    const QByteArray uniqueId = QSysInfo::machineUniqueId();
    if (!uniqueId.isEmpty()) {
        return uniqueId;
    }
    return QSysInfo::machineHostName().toUtf8();
}

uint MachineIdentity::userId()
{
    return uint(::getuid());
}

QString MachineIdentity::deviceIdFor(
    const QByteArray& machineId, const QString& hostName, const QByteArray& installationId)
{
    QByteArray input = machineId + "|" + hostName.toUtf8();
    // An empty installation id adds no second "|": the input stays "m|h", not "m|h|".
    if (!installationId.isEmpty()) {
        input += "|" + installationId;
    }
    const QByteArray digest = QCryptographicHash::hash(input, QCryptographicHash::Sha256);
    return QString::fromLatin1(digest.toHex().left(16));
}
