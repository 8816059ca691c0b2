/*
 * Picks the store for the master key.
 */
#include "platform/platformkeystore.h"

#include "platform/filekeystore.h"
#include "platform/secretservicekeystore.h"

#include <QDebug>
#include <QFileInfo>

PlatformKeyStore::~PlatformKeyStore() = default;

std::unique_ptr<PlatformKeyStore> PlatformKeyStore::createDefault(const QString& fallbackDirectory)
{
    auto fileStore = std::make_unique<FileKeyStore>(fallbackDirectory);
    // Tested before the Secret Service is contacted; the file's existence alone decides, so one
    // that cannot be opened is still chosen.
    if (QFileInfo::exists(fileStore->filePath())) {
        return fileStore;
    }
    std::unique_ptr<PlatformKeyStore> secretService = SecretServiceKeyStore::createIfAvailable();
    if (secretService) {
        return secretService;
    }
    return fileStore;
}
