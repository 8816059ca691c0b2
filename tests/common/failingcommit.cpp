/*
 * Hooks into SQLite's commits through the raw handle of a Qt connection and vetoes the first one
 * that changed enough rows since the commit before.
 */
#include "failingcommit.h"

#include <QSqlDatabase>
#include <QSqlDriver>
#include <QVariant>

#include <sqlite3.h>

FailingCommit::FailingCommit(const QSqlDatabase& connection, qint64 minChangedRows)
    : m_minChangedRows(minChangedRows)
{
    const QVariant handle = connection.driver() ? connection.driver()->handle() : QVariant();
    // Any other driver leaves the handle null, so isArmed() tells a test that no hook was set.
    if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0) {
        return;
    }
    m_handle = *static_cast<sqlite3* const*>(handle.constData());
    if (m_handle) {
        m_changesAtLastCommit = sqlite3_total_changes64(m_handle);
        sqlite3_commit_hook(m_handle, &FailingCommit::onCommit, this);
    }
}

FailingCommit::~FailingCommit()
{
    if (m_handle) {
        sqlite3_commit_hook(m_handle, nullptr, nullptr);
    }
}

int FailingCommit::onCommit(void* self)
{
    auto* failing = static_cast<FailingCommit*>(self);
    const qint64 total = sqlite3_total_changes64(failing->m_handle);
    // With 500 changes before and 620 now, this commit counts 120: a minimum of 100 vetoes it, 200
    // lets it pass.
    const qint64 changed = total - failing->m_changesAtLastCommit;
    failing->m_changesAtLastCommit = total;
    if (failing->m_fired || changed < failing->m_minChangedRows) {
        return 0;
    }
    // Non-zero turns this commit into a rollback.
    failing->m_fired = true;
    return 1;
}
