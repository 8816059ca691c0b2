/*
 * Keeps the master key in a State that several stores share, so a key written through one instance
 * is read back by the next, and two flags in that State make reads or writes fail.
 */
#include "memorykeystore.h"

#include "core/securesettingsmanager.h"

MemoryKeyStore::MemoryKeyStore(std::shared_ptr<State> state, const QString& name)
    : m_state(std::move(state))
    , m_name(name)
{ }

void MemoryKeyStore::install(const std::shared_ptr<State>& state)
{
    // The factory holds its own shared pointer, so the State lives at least as long as the
    // factory.
    SecureSettingsManager::setKeyStoreFactory(
        [state](const QString&) { return std::make_unique<MemoryKeyStore>(state); });
}

PlatformKeyStore::ReadResult MemoryKeyStore::readMasterKey(QByteArray& key, QString* errorText)
{
    if (m_state->failReads) {
        if (errorText) {
            *errorText = QStringLiteral("no answer");
        }
        return ReadResult::Failed;
    }
    key = m_state->key;
    return key.isEmpty() ? ReadResult::Missing : ReadResult::Loaded;
}

bool MemoryKeyStore::writeMasterKey(const QByteArray& key, QString* errorText)
{
    if (m_state->refuseWrites) {
        if (errorText) {
            *errorText = QStringLiteral("refused");
        }
        return false;
    }
    m_state->key = key;
    return true;
}

bool MemoryKeyStore::deleteMasterKey(QString*)
{
    m_state->key.clear();
    return true;
}
