// Saves safety profiles in a loop until it is killed: each pass blocks one more user and writes
// the encrypted settings file, then prints the number of blocks that are now on disk.
#include "core/datapathmanager.h"
#include "core/securesettingsmanager.h"
#include "platform/filekeystore.h"
#include "safety/contentpermissionmanager.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: safetycrashdriver <settings folder>\n");
        return 2;
    }
    DataPathManager::createInstance(&app)->setOverride(DataPathManager::SecureSettings, QString::fromLocal8Bit(argv[1]));
    SecureSettingsManager::setKeyStoreFactory(
        [](const QString& directory) { return std::make_unique<FileKeyStore>(directory); });
    SecureSettingsManager store;
    store.initializeUserSecurity();
    ContentPermissionManager permissions;
    permissions.initialize(&store);
    if (!permissions.createUserProfile(QStringLiteral("crash-user"), QStringLiteral("crash-user"))) {
        return 3;
    }
    int blocked = permissions.getBlockedUsers(QStringLiteral("crash-user")).size();
    for (;;) {
        permissions.blockUser(QStringLiteral("crash-user"), QStringLiteral("blocked-%1").arg(blocked + 1), {});
        if (!permissions.saveUserProfiles()) {
            return 4;
        }
        ++blocked;
        std::printf("%d\n", blocked);
        std::fflush(stdout);
    }
}
