#pragma once

#include <QString>

class QSettings;

// What tells this installation of ZirovaNet from every other, even on a cloned machine or in
// another home on the same one: a random id made on the first start and kept in the
// application's settings store (the one the organisation and application name "ZirovaNet"
// select, which also keeps the window geometry). The device id that peers see is derived from it and
// from the machine (see MachineIdentity::deviceIdFor): nodes that share a machine id and host
// name (clones, several homes or network namespaces on one machine) still differ, and one
// installation keeps its device id from start to start.
//
// The device id is only a name: no key or stored file is derived from it, so a new one never
// makes anything unreadable.
class InstallationIdentity
{
public:
    InstallationIdentity() = delete;

    static constexpr const char* SettingKey = "device/installationId";
    static constexpr const char* StoreOrganization = "ZirovaNet";
    static constexpr const char* StoreApplication = "ZirovaNet";

    // The installation id from the store, made and stored there first when it has none. Empty
    // when a new one could not be stored (the settings file is not writable).
    static QString installationId(QSettings& store);

    // The device id of the installation that the store belongs to. When no installation id
    // can be kept, the machine's alone (the same on every installation of the machine), with a
    // warning.
    static QString deviceId(QSettings& store);
    // The same for the application's store.
    static QString deviceId();
};
