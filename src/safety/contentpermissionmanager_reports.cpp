/*
 * Files content reports, marks the profiles involved, and closes reports on a moderator's word. A
 * report stays in m_contentReports after it is resolved, while m_activeReports holds the ids of
 * the open ones; both change together under m_reportsMutex. Saves are scheduled after the locks
 * are released.
 */
#include "safety/contentpermissionmanager.h"

#include <QMutexLocker>
#include <QUuid>

QString ContentPermissionManager::generateReportId()
{
    // A UUID beginning 3f2a9c1e gives "report_3f2a9c1e". With braces kept, one of the eight
    // characters would be the brace. Uniqueness is left to the caller.
    return QStringLiteral("report_") + QUuid::createUuid().toString(QUuid::WithoutBraces).left(8);
}

QString ContentPermissionManager::reportContent(const QString& contentId, const QString& reporterId,
    const QString& reportedUserId, ContentReport::ReportType type, const QString& reason, const QString& details)
{
    ContentReport report;
    report.contentId = contentId;
    report.reporterId = reporterId;
    report.reportedUserId = reportedUserId;
    report.type = type;
    report.reason = reason;
    report.details = details;
    report.reportTime = QDateTime::currentDateTime();
    {
        // Held from drawing the id to inserting the report, so two threads cannot claim the same
        // id.
        QMutexLocker reportsLocker(&m_reportsMutex);
        // Eight hex digits collide now and then: draw again rather than overwrite a report.
        do {
            report.reportId = generateReportId();
        } while (m_contentReports.contains(report.reportId));
        m_contentReports.insert(report.reportId, report);
        m_activeReports.append(report.reportId);

        // Taken while m_reportsMutex is held. Code needing both locks must keep this order, or two
        // threads could each wait for the other.
        QMutexLocker profilesLocker(&m_profilesMutex);
        // Only profiles that exist are marked: a report never creates a profile.
        if (!reporterId.isEmpty() && !reportedUserId.isEmpty() && presentLocked(reporterId)) {
            UserSafetyProfile& reporter = m_userProfiles[reporterId];
            if (!reporter.reportedUsers.contains(reportedUserId)) {
                reporter.reportedUsers.append(reportedUserId);
            }
        }
        if (!reportedUserId.isEmpty() && presentLocked(reportedUserId)) {
            UserSafetyProfile& reported = m_userProfiles[reportedUserId];
            if (!reporterId.isEmpty() && !reported.reportedByUsers.contains(reporterId)) {
                reported.reportedByUsers.append(reporterId);
            }
            // Counts reports, not reporters: two from the same user add 2 here but leave one entry
            // in reportedByUsers. A report without a reporter id counts too.
            ++reported.reportCount;
        }
    }
    scheduleProfileSave();
    Q_EMIT contentReported(report.reportId, contentId, reporterId);
    qDebug().noquote() << "[ContentPermissionManager] Content reported:" << contentId << "by" << reporterId;
    return report.reportId;
}

bool ContentPermissionManager::resolveReport(const QString& reportId, const QString& moderatorId, const QString& resolution)
{
    {
        // An unknown id ends here, before the permission is asked for.
        QMutexLocker locker(&m_reportsMutex);
        if (!m_contentReports.contains(reportId)) {
            return false;
        }
    }
    // The permission may read the ledger: asked without holding a lock.
    if (!validateModerationPermission(moderatorId, QStringLiteral("manage_reports"))) {
        qWarning().noquote() << "[ContentPermissionManager] User" << moderatorId
                             << "does not have permission to resolve reports";
        return false;
    }
    {
        QMutexLocker locker(&m_reportsMutex);
        // Searched again because the table was unlocked during the permission check; an iterator
        // from before could be stale.
        auto it = m_contentReports.find(reportId);
        if (it == m_contentReports.end()) {
            return false;
        }
        it->resolved = true;
        it->resolution = resolution;
        it->moderatorId = moderatorId;
        it->resolutionTime = QDateTime::currentDateTime();
        m_activeReports.removeOne(reportId);
    }
    scheduleProfileSave();
    qDebug().noquote() << "[ContentPermissionManager] Report resolved:" << reportId << "by" << moderatorId;
    return true;
}

QList<ContentReport> ContentPermissionManager::getActiveReports()
{
    QMutexLocker locker(&m_reportsMutex);
    QList<ContentReport> reports;
    // as_const keeps the loop from detaching the implicitly shared list. The reports are returned
    // as copies, so the caller needs no lock to read them.
    for (const QString& id : std::as_const(m_activeReports)) {
        reports.append(m_contentReports.value(id));
    }
    return reports;
}

// Only logs the number of open reports; no report or profile changes.
void ContentPermissionManager::updateReportStatistics()
{
    QMutexLocker locker(&m_reportsMutex);
    qDebug().noquote() << "[ContentPermissionManager] Updating report statistics - Active reports:"
                       << m_activeReports.size();
}
