#include "ledger/starterdatabasegenerator.h"

#include "core/firstadminconfig.h"
#include "ledger/blockchainstorage.h"
#include "ledger/blocktransactionorder.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>

#include <cstdio>

namespace {

// 2025-01-01T00:00:00Z, the genesis time: the bookkeeping columns of a starter file carry it
// too, so two runs write the same rows.
constexpr qint64 GenesisEpochSeconds = 1735689600;

const QStringList s_journalSuffixes { QStringLiteral("-wal"), QStringLiteral("-shm"),
    QStringLiteral("-journal") };

bool fail(QString* errorText, const QString& text)
{
    if (errorText) {
        *errorText = text;
    }
    qWarning().noquote() << "[StarterDatabaseGenerator]" << text;
    return false;
}

// The file, its journals and the block order cache its store kept beside it.
void removeWithJournals(const QString& path)
{
    QFile::remove(path);
    for (const QString& suffix : s_journalSuffixes) {
        QFile::remove(path + suffix);
    }
    BlockTransactionOrder::removeCache(path);
}

QString uniqueConnectionName(const char* purpose)
{
    return QStringLiteral("StarterDatabaseGenerator_%1_%2")
        .arg(QLatin1String(purpose), QUuid::createUuid().toString(QUuid::Id128));
}

// The ledger itself, written by a store of its own exactly as a node's first start writes
// a fresh ledger: schema, genesis (self-signed: no keys here) and the founder.
bool writeLedger(const QString& path, QString* problem)
{
    BlockchainStorage store(nullptr, uniqueConnectionName("store"));
    store.setDatabasePath(path);
    // Never seeded from a starter file lying beside the executable.
    store.setStarterDatabasePath(path + QStringLiteral(".none"));
    if (!store.initialize(nullptr, nullptr, nullptr)) {
        *problem = QStringLiteral("the ledger could not be created");
        return false;
    }
    if (store.getGenesisBlockHash().isEmpty()) {
        *problem = QStringLiteral("the genesis block is missing");
        return false;
    }
    const ZirovaBlockchain::Transaction founder = BlockchainStorage::founderSeedTransaction();
    if (!store.hasTransaction(founder.transactionId)
        || store.getIdentity(founder.fromUserId).userId.isEmpty()) {
        *problem = QStringLiteral("the founder could not be seeded (check the founder settings)");
        return false;
    }
    return true;
}

// Folds the write-ahead log into the file and leaves rollback-journal mode, so the file is
// complete on its own when copied; then checks it.
bool makeSelfContained(const QString& path, QString* problem)
{
    const QString name = uniqueConnectionName("finish");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        if (!db.open()) {
            *problem = db.lastError().text();
        }
        const QString stamp = QString::number(GenesisEpochSeconds);
        const QStringList statements {
            QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"),
            QStringLiteral("BEGIN IMMEDIATE"),
            QStringLiteral("UPDATE blocks SET created_at = %1").arg(stamp),
            QStringLiteral("UPDATE transactions SET created_at = %1").arg(stamp),
            QStringLiteral("UPDATE identities SET created_at = %1, updated_at = %1").arg(stamp),
            QStringLiteral("COMMIT"),
        };
        for (const QString& statement : statements) {
            if (!problem->isEmpty()) {
                break;
            }
            QSqlQuery query(db);
            if (!query.exec(statement)) {
                *problem = statement + QStringLiteral(": ") + query.lastError().text();
                QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
            }
        }
        if (problem->isEmpty()) {
            QSqlQuery mode(db);
            if (!mode.exec(QStringLiteral("PRAGMA journal_mode=DELETE")) || !mode.next()
                || mode.value(0).toString().compare(QLatin1String("delete"), Qt::CaseInsensitive) != 0) {
                *problem = QStringLiteral("could not leave write-ahead-log mode: ") + mode.lastError().text();
            }
        }
        if (problem->isEmpty()) {
            QSqlQuery integrity(db);
            if (!integrity.exec(QStringLiteral("PRAGMA integrity_check")) || !integrity.next()
                || integrity.value(0).toString() != QLatin1String("ok")) {
                *problem = QStringLiteral("integrity check failed");
            }
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return problem->isEmpty();
}

} // namespace

bool StarterDatabaseGenerator::generate(const QString& path, QString* errorText)
{
    if (path.trimmed().isEmpty()) {
        return fail(errorText, QStringLiteral("No path given for the starter database"));
    }
    const QFileInfo target(path);
    if (target.isDir()) {
        return fail(errorText, QStringLiteral("%1 is a folder").arg(path));
    }
    const QString folder = target.absolutePath();
    if (!QDir().mkpath(folder)) {
        return fail(errorText, QStringLiteral("Cannot create the folder %1").arg(folder));
    }
    const QString finalPath = target.absoluteFilePath();
    // Built beside the target (same file system, so the final rename is atomic) and moved
    // over it only when complete: a failed run leaves an existing file untouched.
    const QString partial = finalPath + QStringLiteral(".partial-%1").arg(QCoreApplication::applicationPid());
    removeWithJournals(partial);

    QString problem;
    if (!writeLedger(partial, &problem) || !makeSelfContained(partial, &problem)) {
        removeWithJournals(partial);
        return fail(
            errorText, QStringLiteral("Cannot write the starter database %1: %2").arg(finalPath, problem));
    }
    // Journal files of a replaced ledger would be applied to the new file when it opens.
    for (const QString& suffix : s_journalSuffixes) {
        if (QFileInfo::exists(finalPath + suffix) && !QFile::remove(finalPath + suffix)) {
            removeWithJournals(partial);
            return fail(errorText, QStringLiteral("Cannot remove %1").arg(finalPath + suffix));
        }
    }
    if (std::rename(QFile::encodeName(partial).constData(), QFile::encodeName(finalPath).constData()) != 0) {
        removeWithJournals(partial);
        return fail(
            errorText, QStringLiteral("Cannot move the starter database into place at %1").arg(finalPath));
    }
    // The starter is one file: the cache its store kept goes.
    BlockTransactionOrder::removeCache(partial);
    qInfo().noquote() << "[StarterDatabaseGenerator] Starter database written:" << finalPath << "founder"
                      << FirstAdminConfig::founderUserId();
    return true;
}
