#pragma once

#include "core/securesettingsmanager.h"

#include <condition_variable>
#include <memory>
#include <mutex>

// Keeps whoever settles the settings key waiting in the key store factory until the test lets
// it go, as a slow desktop key store would. It lets go by itself after a generous bound, so a
// caller that wrongly waits for the key on the thread that would release it shows up as a
// failed check instead of a hung test. Uninstalls the factory when destroyed.
class KeyStoreHold
{
public:
    static constexpr int SelfReleaseMs = 30000;

    // The stores handed out after the wait come from `inner` (the platform default when empty).
    explicit KeyStoreHold(SecureSettingsManager::KeyStoreFactory inner = {});
    ~KeyStoreHold();
    KeyStoreHold(const KeyStoreHold&) = delete;
    KeyStoreHold& operator=(const KeyStoreHold&) = delete;

    void release();
    // False when a caller waiting in the factory was let go by the bound instead of release().
    bool releasedByTest() const;

private:
    struct State
    {
        std::mutex mutex;
        std::condition_variable released;
        bool releasedByTest = false;
        bool timedOut = false;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};
