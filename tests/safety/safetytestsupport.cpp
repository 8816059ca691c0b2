/*
 * Puts a real encrypted settings store into a temporary folder and wires the four safety managers
 * over it. The folder override and the key store factory are static state shared by the whole
 * process, so useFolder() sets both before a SecureSettingsManager is made, and two fixtures alive
 * at once would disturb each other. storedInClear() reads the raw bytes on disk afterwards, so a
 * test can check what was really written.
 */
#include "safetytestsupport.h"

#include "core/datapathmanager.h"
#include "core/securesettingsmanager.h"
#include "platform/filekeystore.h"

#include "zirovatest.h"

#include <QCoreApplication>
#include <QSettings>

namespace SafetyTest {

namespace {

void useFolder(const QString& folder)
{
    if (!DataPathManager::instance()) {
        DataPathManager::createInstance(QCoreApplication::instance());
    }
    DataPathManager::instance()->setOverride(DataPathManager::SecureSettings, folder);
    SecureSettingsManager::setKeyStoreFactory(
        [](const QString& directory) { return std::make_unique<FileKeyStore>(directory); });
}

} // namespace

SettingsFixture::SettingsFixture()
{
    useFolder(m_directory.path());
    m_store = std::make_unique<SecureSettingsManager>();
    m_store->initializeUserSecurity();
}

SettingsFixture::~SettingsFixture()
{
    // Closed by hand while the key store factory is still set; m_directory removes the folder only
    // after this body.
    m_store.reset();
    SecureSettingsManager::setKeyStoreFactory({});
}

QString SettingsFixture::settingsFile() const
{
    return m_directory.filePath(QString::fromLatin1(SecureSettingsManager::FileName));
}

SecureSettingsManager* SettingsFixture::reopen()
{
    // Without this reset the assignment below would destroy the old store only after the new one
    // was built.
    m_store.reset();
    useFolder(m_directory.path());
    m_store = std::make_unique<SecureSettingsManager>();
    m_store->initializeUserSecurity();
    return m_store.get();
}

void SettingsFixture::close()
{
    m_store.reset();
}

SafetyManagers::SafetyManagers(SecureSettingsManager* store)
{
    if (store) {
        permissions.initialize(store);
    }
    permissions.setPasswordCheck(
        [](const QString& userId, const QString& password) { return userId == "mum" && password == "secret"; });
    ages.initialize(&permissions);
    parental.initialize(&permissions, &ages);
    facade.setSafetyManagers(&permissions, &ages, &parental);
}

bool storedInClear(const SettingsFixture& fixture, const QByteArray& text)
{
    if (ZirovaTest::readFileBytes(fixture.settingsFile()).contains(text)) {
        return true;
    }
    QSettings plain(QStringLiteral("ZirovaNet"), QStringLiteral("UserSettings"));
    plain.sync();
    return ZirovaTest::readFileBytes(plain.fileName()).contains(text);
}

} // namespace SafetyTest
