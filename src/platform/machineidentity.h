#pragma once

#include <QByteArray>
#include <QString>

// What identifies this machine and account to the program: the machine id (from
// /etc/machine-id, else Qt's unique machine id, else the host name), the numeric user id,
// and the form of the device id that peers see.
class MachineIdentity
{
public:
    static QByteArray machineId();
    static uint userId();
    // First 16 lowercase hex digits of SHA-256(machine id + "|" + host name + "|" +
    // installation id), free of "::", which joins it to user ids in peer keys. The machine and
    // host alone (no installation id) give the same on every installation of the machine and
    // its clones; the installation id (see InstallationIdentity) tells them apart.
    static QString deviceIdFor(
        const QByteArray& machineId, const QString& hostName, const QByteArray& installationId);
};
