#pragma once

#include "ledger/globalidentity.h"

#include <QString>

class SecureSettingsManager;

// The copies of identities that this node keeps in its encrypted settings: the current
// identity under "identity/<field>" and each local account under "users/<name>/<field>"
// (its password salt as "users/<name>/salt").
class LocalIdentityStorage
{
public:
    static void saveCurrent(SecureSettingsManager& settings, const GlobalIdentity& identity);
    static void saveUser(
        SecureSettingsManager& settings, const QString& username, const GlobalIdentity& identity);
    // Moves every key under "users/<oldName>/" to "users/<newName>/"; "system/lastUser"
    // follows when it named the old user.
    static void migrateUser(SecureSettingsManager& settings, const QString& oldName, const QString& newName);
    // "users/<name>/".
    static QString userPrefix(const QString& username);
};
