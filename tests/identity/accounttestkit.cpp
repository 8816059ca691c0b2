#include "accounttestkit.h"

#include "core/cryptomanager.h"
#include "core/datapathmanager.h"
#include "core/securesettingsmanager.h"
#include "platform/filekeystore.h"

#include <QCoreApplication>
#include <QDir>
#include <QObject>
#include <QSettings>

AccountTestKit::AccountTestKit()
{
    // One registry for the whole test process, owned by the application object.
    if (!DataPathManager::instance()) {
        DataPathManager::createInstance(QCoreApplication::instance());
    }
    DataPathManager::instance()->setOverride(DataPathManager::SecureSettings, m_directory.path());
    DataPathManager::instance()->setOverride(DataPathManager::BlockchainData, m_directory.path());
    const QString keyDirectory = m_directory.path();
    SecureSettingsManager::setKeyStoreFactory(
        [keyDirectory](const QString&) { return std::make_unique<FileKeyStore>(keyDirectory); });
}

AccountTestKit::~AccountTestKit()
{
    SecureSettingsManager::setKeyStoreFactory({});
}

QString AccountTestKit::directory() const
{
    return m_directory.path();
}

std::unique_ptr<SecureSettingsManager> AccountTestKit::openEncryptedSettings() const
{
    auto settings = std::make_unique<SecureSettingsManager>();
    const int status = settings->initializeUserSecurity();
    if (status != SecureSettingsManager::ExistingKeyLoaded
        && status != SecureSettingsManager::NewKeyGenerated) {
        return nullptr;
    }
    return settings;
}

std::unique_ptr<SecureSettingsManager> AccountTestKit::openUnencryptedSettings() const
{
    return std::make_unique<SecureSettingsManager>();
}

void AccountTestKit::wipeSettings() const
{
    QDir directory(m_directory.path());
    for (const QString& name : directory.entryList(QDir::Files | QDir::Hidden)) {
        if (name.startsWith(QLatin1String("secure_settings"))
            || name == QLatin1String(FileKeyStore::FileName)) {
            directory.remove(name);
        }
    }
    QSettings plain(QStringLiteral("ZirovaNet"), QStringLiteral("UserSettings"));
    plain.clear();
    plain.sync();
}

QString AccountTestKit::sealedPrivateKey(const ZirovaCrypto::KeyPair& keyPair, const QString& password)
{
    ZirovaCrypto::CryptoManager crypto;
    return QString::fromLatin1(crypto.encryptPrivateKey(keyPair.privateKey, password));
}
