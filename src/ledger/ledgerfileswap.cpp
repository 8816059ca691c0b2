/*
 * Two threads take turns to swap the ledger file. start() queues one job that prepares the fresh
 * file, posts prepared to the owner's thread and, if that went well, sleeps on m_handedOver.
 * handOver() gives up the connection and wakes the job, whose swapFiles() then renames the files
 * and opens a connection again. The result travels in a shared Outcome, filled by the job and read
 * by the completion callback once the work is over.
 */
#include "ledger/ledgerfileswap.h"

#include "ledger/ledgerdatabase.h"

#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QStringList>

#include <cstdio>
#include <memory>

namespace {

const QStringList& ledgerFileSuffixes()
{
    static const QStringList suffixes { QString(), QStringLiteral("-wal"), QStringLiteral("-shm"),
        QStringLiteral("-journal") };
    return suffixes;
}

// Moves the files of a ledger set aside back to path (the journal files with it).
void putBack(const QString& archivedPath, const QString& path)
{
    // A failed rename is logged and the loop goes on, so the remaining files are still moved back.
    for (const QString& suffix : ledgerFileSuffixes()) {
        if (QFileInfo::exists(archivedPath + suffix)
            && !QFile::rename(archivedPath + suffix, path + suffix)) {
            qCritical() << "[BlockchainStorage] Could not move" << archivedPath + suffix << "back to"
                        << path + suffix;
        }
    }
}

} // namespace

LedgerFileSwap::LedgerFileSwap(LedgerDatabase& database, QObject* parent)
    : QObject(parent)
    , m_database(database)
{ }

LedgerFileSwap::~LedgerFileSwap()
{
    if (m_job.isRunning()) {
        // The flag is set before the permit is released, so a job woken by it finds m_abandoned
        // true and leaves the files alone. A job already swapping runs to its end, and wait()
        // keeps the members it uses alive until then.
        m_abandoned = true;
        m_handedOver.release();
        m_job.wait();
    }
}

bool LedgerFileSwap::start(const QString& freshPath, Preparation prepare)
{
    if (m_job.isRunning()) {
        return false;
    }
    m_abandoned = false;
    // Shared, because both callbacks run after this call has returned.
    auto outcome = std::make_shared<Outcome>();
    return m_job.run(
        [this, freshPath, prepare = std::move(prepare), outcome]() {
            QString errorText;
            outcome->prepared = prepare(&errorText);
            const bool ready = outcome->prepared;
            // Queued before anything that lets the destructor go on (see LedgerFileJob).
            QMetaObject::invokeMethod(
                this, [this, ready, errorText]() { Q_EMIT prepared(ready, errorText); },
                Qt::QueuedConnection);
            // Waiting for a hand-over after a failed preparation would block the file thread.
            if (!ready) {
                return;
            }
            m_handedOver.acquire();
            if (!m_abandoned) {
                const Outcome swap = swapFiles(freshPath);
                outcome->swapped = swap.swapped;
                outcome->archivedPath = swap.archivedPath;
                outcome->errorText = swap.errorText;
            }
        },
        [this, outcome]() {
            if (outcome->prepared) {
                Q_EMIT finished(outcome->swapped, outcome->archivedPath, outcome->errorText);
            }
        });
}

void LedgerFileSwap::handOver()
{
    {
        QMutexLocker locker(&m_database.mutex());
        m_database.handOver();
    }
    // Released once the mutex is free, since swapFiles() takes it as soon as the job wakes.
    m_handedOver.release();
}

LedgerFileSwap::Outcome LedgerFileSwap::swapFiles(const QString& freshPath)
{
    Outcome outcome;
    // Held until the return, so a statement on another thread waits out the time between the old
    // connection and the new one.
    QMutexLocker locker(&m_database.mutex());
    m_database.closeHandedOver();
    const QString path = m_database.path();
    const auto reopenOld = [this]() {
        QString reopenError;
        if (!m_database.open(&reopenError)) {
            qCritical().noquote() << "[BlockchainStorage] The old ledger could not be reopened:"
                                  << reopenError;
        }
    };
    QString archived;
    // With no file at path, setAside() is skipped and archived stays empty, so there is nothing to
    // put back later. Unlike QFile::rename, std::rename does not fall back to copying, so a fresh
    // file that cannot be renamed fails here instead of arriving in pieces.
    if (QFileInfo::exists(path) && !setAside(path, &archived)) {
        reopenOld();
        outcome.errorText = QStringLiteral("The current ledger could not be archived.");
    } else if (std::rename(QFile::encodeName(freshPath).constData(), QFile::encodeName(path).constData())
        != 0) {
        if (!archived.isEmpty()) {
            putBack(archived, path);
        }
        reopenOld();
        outcome.errorText = QStringLiteral("The fresh ledger could not be moved into place at %1.").arg(path);
    } else if (QString openError; !m_database.openPrepared(&openError)) {
        outcome.errorText
            = QStringLiteral("The fresh ledger could not be opened: %1 (the old ledger is kept as %2)")
                  .arg(openError, archived);
    } else {
        outcome.swapped = true;
        outcome.archivedPath = archived;
    }
    // Runs after each of the branches, failed ones included, and still under the mutex.
    m_database.returnToOwner();
    return outcome;
}

bool LedgerFileSwap::setAside(const QString& path, QString* archivedPath)
{
    const QString base = path + QStringLiteral(".archived_")
        + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmmss"));
    // A name counts as taken even if just a journal file bears it, as that journal would otherwise
    // end up beside the wrong archive.
    const auto taken = [](const QString& candidate) {
        for (const QString& suffix : ledgerFileSuffixes()) {
            if (QFileInfo::exists(candidate + suffix)) {
                return true;
            }
        }
        return false;
    };
    QString target = base;
    // The names tried are base, base_2, base_3 and so on.
    for (int attempt = 2; taken(target); ++attempt) {
        target = base + QLatin1Char('_') + QString::number(attempt);
    }

    QStringList moved;
    for (const QString& suffix : ledgerFileSuffixes()) {
        if (!QFileInfo::exists(path + suffix)) {
            continue;
        }
        if (!QFile::rename(path + suffix, target + suffix)) {
            qCritical() << "[BlockchainStorage] Could not archive" << path + suffix << "as"
                        << target + suffix;
            // If the third file fails, the two already moved return to their old names, and
            // archivedPath is left unwritten.
            for (const QString& undo : std::as_const(moved)) {
                QFile::rename(target + undo, path + undo);
            }
            return false;
        }
        moved.append(suffix);
    }
    *archivedPath = target;
    return true;
}
