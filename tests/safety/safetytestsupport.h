#pragma once

#include <QString>
#include <QTemporaryDir>

#include <memory>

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

// Whether the text occurs anywhere in the store's file or in the plain settings file.
bool storedInClear(const SettingsFixture& fixture, const QByteArray& text);

} // namespace SafetyTest
