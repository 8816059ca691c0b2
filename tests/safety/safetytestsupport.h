#pragma once

#include <QString>
#include <QTemporaryDir>

#include <memory>

#include "safety/ageverificationmanager.h"
#include "safety/contentpermissionmanager.h"
#include "safety/enhancedcontentmanager.h"
#include "safety/parentalcontrolmanager.h"

class SecureSettingsManager;

namespace SafetyTest {

// The encrypted settings store as the application has it: its file and its key file
// (".secure_key") in a temporary folder of this test. reopen() closes the store (writing its
// file) and opens it again from disk, as a restart does.
class SettingsFixture
{
public:
    SettingsFixture();
    ~SettingsFixture();

    SecureSettingsManager* store() const { return m_store.get(); }
    QString folder() const { return m_directory.path(); }
    QString settingsFile() const;
    // Closes the store and opens a new one on the same files; the old pointer dies.
    SecureSettingsManager* reopen();
    // Closes the store (it writes its file), so a test can damage the files before reopen().
    void close();

private:
    QTemporaryDir m_directory;
    std::unique_ptr<SecureSettingsManager> m_store;
};

// The four safety managers wired as the main window wires them, in memory or over a store.
// The parent account "mum" has the password "secret".
struct SafetyManagers
{
    explicit SafetyManagers(SecureSettingsManager* store = nullptr);

    ContentPermissionManager permissions;
    AgeVerificationManager ages;
    ParentalControlManager parental;
    EnhancedContentManager facade;
};

// Whether the text occurs anywhere in the store's file or in the plain settings file. The store
// writes Base64, so a short text of letters turns up in it by chance now and then: give one
// that Base64 cannot hold (with a '.', '-' or space in it) or that is long.
bool storedInClear(const SettingsFixture& fixture, const QByteArray& text);

} // namespace SafetyTest
