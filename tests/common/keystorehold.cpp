/*
 * Installs a key store factory that makes its caller wait on a condition variable until release()
 * or the time bound, and then builds the store.
 */
#include "keystorehold.h"

#include "platform/platformkeystore.h"

#include <chrono>

KeyStoreHold::KeyStoreHold(SecureSettingsManager::KeyStoreFactory inner)
{
    // The factory holds its own share of the state, so a caller still waiting can finish after
    // this object is gone.
    std::shared_ptr<State> state = m_state;
    SecureSettingsManager::setKeyStoreFactory([state, inner](const QString& directory) {
        {
            std::unique_lock<std::mutex> lock(state->mutex);
            // The flag is checked before waiting, so a release() made earlier lets later callers
            // straight through.
            if (!state->released.wait_for(lock, std::chrono::milliseconds(SelfReleaseMs),
                    [&state] { return state->releasedByTest; })) {
                state->timedOut = true;
            }
        }
        return inner ? inner(directory) : PlatformKeyStore::createDefault(directory);
    });
}

KeyStoreHold::~KeyStoreHold()
{
    release();
    SecureSettingsManager::setKeyStoreFactory({});
}

void KeyStoreHold::release()
{
    {
        const std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->releasedByTest = true;
    }
    m_state->released.notify_all();
}

bool KeyStoreHold::releasedByTest() const
{
    const std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->releasedByTest && !m_state->timedOut;
}
