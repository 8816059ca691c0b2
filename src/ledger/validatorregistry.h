#pragma once

#include "ledger/validator.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QSet>
#include <QString>
#include <QStringList>

class LedgerDatabase;

// The validators table and the cache in front of it: who may finalise blocks, with which
// key, in which state. It decides no rights: its callers (the store's operations, the
// update messages from peers) check who asks before they write.
//
// Locking: the database mutex (taken here) before the cache mutex; never the other way.
// Callers emit their signals after these calls return, with no mutex held.
class ValidatorRegistry
{
public:
    explicit ValidatorRegistry(LedgerDatabase& database);
    ValidatorRegistry(const ValidatorRegistry&) = delete;
    ValidatorRegistry& operator=(const ValidatorRegistry&) = delete;

    // Writes the whole entry (replacing one with the same id); the cache follows.
    bool store(const Validator& validator);
    // The cached entry, else the table's (then cached); an empty record when unknown. That
    // an id is unknown is remembered too, until any entry is written: a catch-up asks it of
    // every block's creator and of every signature's key.
    Validator find(const QString& validatorId);
    // The newest entry of the user that is not revoked; the cache is neither read nor filled.
    Validator findByUserId(const QString& userId);

    // Each is true only when a row changed; the cache follows the table. `now` is the time
    // (seconds) stamped on an activation or a revocation.
    bool updateStatus(const QString& validatorId, const QString& status, qint64 now);
    bool revoke(const QString& validatorId, const QString& adminId, const QString& reason, qint64 now);
    bool updateKey(const QString& validatorId, const QString& publicKey, const QString& keyId, qint64 now);
    bool remove(const QString& validatorId);

    // Listed as active (the status alone), earliest activation first.
    QList<Validator> listedActive();
    // Every entry, newest first.
    QList<Validator> all();
    int listedActiveCount();

    // Retires, all together or not at all, every other active entry of the kept entry's user;
    // the ids retired (none when the change was rolled back).
    QStringList revokeDuplicatesOf(const Validator& kept, const QList<Validator>& candidates, qint64 now);

    // Forgets every cached entry (the ledger under the registry changed as a whole).
    void clearCache();
    // Reads of the validators table since the registry was made: what a validation costs.
    qint64 tableReads() const;

    // Ids remembered as absent at most; past it the memory starts over.
    static constexpr int AbsentCapacity = 4096;

private:
    QList<Validator> listLocked(const QString& whereAndOrder, const char* failureText);
    void noteTableRead();

    LedgerDatabase& m_database;
    QMap<QString, Validator> m_cache; // guarded by m_cacheMutex
    // Ids the table was found not to hold since the last write; guarded by m_cacheMutex and
    // bounded, since peers may name any number of ids.
    QSet<QString> m_absent;
    // whole lists as a statement's WHERE and ORDER BY gave them, until the next write; guarded
    // by m_cacheMutex
    QHash<QString, QList<Validator>> m_lists;
    mutable QMutex m_cacheMutex;
    qint64 m_tableReads = 0; // guarded by m_cacheMutex
};
