#pragma once

#include <QString>
#include <QStringList>

// Accounts beyond the fixture ones, for labs of many nodes: "lab000", "lab001", ... each with
// an RSA-4096 key pair of its own, as the application makes them. Making such a key takes
// about a second, so the pairs are made once, in parallel, and kept in a folder that later
// runs reuse (under the build folder). The folder is named to child processes by the
// variable ZIROVA_LAB_KEYS, so that a node driver finds the same keys; the fixture helpers
// (fixtureKeyPair, fixtureUserId, fixtureNameOf) then know these accounts too.
class LabAccounts
{
public:
    // The account of that number.
    static QString name(int index);
    // The first count accounts: key pairs made where the folder lacks them, and the folder
    // named in ZIROVA_LAB_KEYS for this process and the ones it starts. False with *error when
    // a key cannot be made or written.
    static bool prepare(const QString& folder, int count, QString* error);
    // The folder of this process's lab keys (from ZIROVA_LAB_KEYS), empty when none.
    static QString folder();
    // The text of a lab account's key half ("private" or "public"); empty when it has none.
    static QString keyText(const QString& name, const QString& half);
    // The names of every account whose pair the folder holds.
    static QStringList names();
};
