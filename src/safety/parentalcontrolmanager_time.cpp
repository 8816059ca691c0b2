/*
 * Decides whether a child may use the program now and keeps account of session and daily minutes.
 * A session's start is held in m_sessionStart; ending it adds its whole minutes to the day's total
 * in m_usedMinutes, and until then the running part is computed on demand. restrictionsFor
 * supplies the limits in force, including any extension, to the access and remaining-time queries.
 * checkTimeRestrictions applies the access rule to running sessions and signals violations, using
 * m_reportedViolations to avoid repeats.
 */
#include "safety/parentalcontrolmanager.h"

ParentalTimeRestrictions ParentalControlManager::restrictionsFor(const QString& childId) const
{
    const QString parentId = m_parentByChild.value(childId);
    ParentalTimeRestrictions restrictions = m_settingsByPair.value(pairKey(parentId, childId)).timeRestrictions;
    // The extension is added to a copy, so the stored limit stays as the parent set it: 60 minutes
    // with an extension of 15 gives 75 here.
    restrictions.maxSessionMinutes += m_sessionExtensions.value(childId);
    return restrictions;
}

// The order of the tests sets their priority: a child who is not linked or is unsupervised has no
// limits, and an override lifts even the Locked level. Window, week day and daily minutes are
// judged for the given moment, but the override and the session length are read as of now.
bool ParentalControlManager::isAccessAllowedAtTime(const QString& childId, const QDateTime& moment) const
{
    if (!m_parentByChild.contains(childId)) {
        return true;
    }
    const SupervisionLevel level = getSupervisionLevel(childId);
    if (level == Unsupervised) {
        return true;
    }
    if (isParentalOverrideEnabled(childId)) {
        return true;
    }
    if (level == Locked) {
        return false;
    }
    const ParentalTimeRestrictions restrictions = restrictionsFor(childId);
    return restrictions.allowsMoment(moment)
        && restrictions.allowsUsage(calculateUsedDailyMinutes(childId, moment.date()),
            calculateCurrentSessionMinutes(childId));
}

// Invalid limits and a missing link return false before the password is considered. An extension
// already granted still counts on top of the new session limit.
bool ParentalControlManager::updateTimeRestrictions(
    const QString& parentId, const QString& childId, const ParentalTimeRestrictions& restrictions)
{
    if (!validateParentChildRelationship(parentId, childId) || !isValidTimeRestriction(restrictions)) {
        return false;
    }
    if (!isParentUnlocked(parentId)) {
        return refuse(parentId, QStringLiteral("Changing time limits needs the parent's password."));
    }
    ParentalSettings& settings = m_settingsByPair[pairKey(parentId, childId)];
    settings.timeRestrictions = restrictions;
    settings.settingsLastUpdated = QDateTime::currentDateTime();
    settings.lastUpdatedBy = parentId;
    // Forgetting the earlier report lets checkTimeRestrictions judge the child afresh under the
    // new limits.
    m_reportedViolations.remove(childId);
    scheduleDataSave();
    return true;
}

// Extensions add up, so 15 and then 10 minutes give 25. They raise the session limit but not the
// daily one, and endChildSession discards them.
bool ParentalControlManager::extendSessionTime(const QString& parentId, const QString& childId, int minutes)
{
    if (!validateParentChildRelationship(parentId, childId) || minutes <= 0 || minutes > 24 * 60) {
        return false;
    }
    if (!isParentUnlocked(parentId)) {
        return refuse(parentId, QStringLiteral("Extending a session needs the parent's password."));
    }
    m_sessionExtensions[childId] += minutes;
    m_reportedViolations.remove(childId);
    return true;
}

// Signals for a linked child without testing the limits or the report mark, so each call produces
// a signal.
void ParentalControlManager::enforceTimeRestrictions(const QString& childId)
{
    if (m_parentByChild.contains(childId)) {
        Q_EMIT timeRestrictionViolation(childId, QStringLiteral("Time limits enforced"));
    }
}

bool ParentalControlManager::startChildSession(const QString& childId)
{
    if (!m_parentByChild.contains(childId)) {
        return false;
    }
    // A session still running is ended first, so its minutes are counted before the start time is
    // overwritten. Listeners then get sessionEnded before sessionStarted.
    if (m_sessionStart.contains(childId)) {
        endChildSession(childId);
    }
    m_sessionStart.insert(childId, QDateTime::currentDateTime());
    Q_EMIT sessionStarted(childId);
    return true;
}

bool ParentalControlManager::endChildSession(const QString& childId)
{
    if (!m_sessionStart.contains(childId)) {
        return false;
    }
    // The length must be taken before m_sessionStart is cleared, since without a start it would
    // come out as 0.
    const int minutes = calculateCurrentSessionMinutes(childId);
    const QDate today = QDate::currentDate();
    QPair<QDate, int>& used = m_usedMinutes[childId];
    // Only one day is kept per child, so a total from another day is reset first. With 40 minutes
    // already counted today, a session of 25 makes 65.
    if (used.first != today) {
        used = qMakePair(today, 0);
    }
    used.second += minutes;
    m_sessionStart.remove(childId);
    m_sessionExtensions.remove(childId);
    m_reportedViolations.remove(childId);
    Q_EMIT sessionEnded(childId, QStringLiteral("Manual end"));
    return true;
}

int ParentalControlManager::calculateCurrentSessionMinutes(const QString& childId) const
{
    const QDateTime start = m_sessionStart.value(childId);
    if (!start.isValid()) {
        return 0;
    }
    // Whole minutes only: 119 seconds count as 1. The lower bound of 0 covers a clock that was set
    // back after the session began.
    return int(qMax<qint64>(0, start.secsTo(QDateTime::currentDateTime())) / 60);
}

// m_usedMinutes does not include the running session until endChildSession adds it, so adding it
// here does not count it twice. A date other than the stored one contributes 0 from the total.
int ParentalControlManager::calculateUsedDailyMinutes(const QString& childId, const QDate& date) const
{
    const QPair<QDate, int> used = m_usedMinutes.value(childId);
    int minutes = used.first == date ? used.second : 0;
    const QDateTime start = m_sessionStart.value(childId);
    if (start.isValid() && start.date() == date) {
        minutes += calculateCurrentSessionMinutes(childId);
    }
    return minutes;
}

int ParentalControlManager::getRemainingDailyMinutes(const QString& childId) const
{
    const ParentalTimeRestrictions restrictions = restrictionsFor(childId);
    if (!m_parentByChild.contains(childId) || !restrictions.enabled) {
        // A full day stands for no limit, for a child who is not linked or whose restrictions are
        // off.
        return 24 * 60;
    }
    // With a limit of 120 and 95 used, 25 remain; overuse gives 0, not a negative number.
    return qMax(0, restrictions.maxDailyMinutes - calculateUsedDailyMinutes(childId, QDate::currentDate()));
}

int ParentalControlManager::getRemainingSessionMinutes(const QString& childId) const
{
    const ParentalTimeRestrictions restrictions = restrictionsFor(childId);
    if (!m_parentByChild.contains(childId) || !restrictions.enabled) {
        return 24 * 60;
    }
    // The limit already includes extensions: 60 plus 15, less 50 used, leaves 25.
    return qMax(0, restrictions.maxSessionMinutes - calculateCurrentSessionMinutes(childId));
}

// Looks at the time window and blocked days alone; isAccessAllowedAtTime also weighs usage,
// overrides and the supervision level.
bool ParentalControlManager::isWithinAllowedTimeWindow(const QString& childId, const QDateTime& moment) const
{
    return !m_parentByChild.contains(childId) || restrictionsFor(childId).allowsMoment(moment);
}

// A limit of 0 is valid and permits no use at all, because allowsUsage needs the minutes used to
// be below the limit.
bool ParentalControlManager::isValidTimeRestriction(const ParentalTimeRestrictions& restrictions) const
{
    return restrictions.maxDailyMinutes >= 0 && restrictions.maxDailyMinutes <= 24 * 60
        && restrictions.maxSessionMinutes >= 0 && restrictions.maxSessionMinutes <= 24 * 60
        && restrictions.allowedStartTime.isValid() && restrictions.allowedEndTime.isValid();
}

void ParentalControlManager::checkTimeRestrictions()
{
    const QDateTime now = QDateTime::currentDateTime();
    // Works on a copy of the keys, because a slot on timeRestrictionViolation may end the session
    // and so change m_sessionStart during the loop.
    const QStringList children = m_sessionStart.keys();
    for (const QString& childId : children) {
        if (!m_parentByChild.contains(childId) || getSupervisionLevel(childId) == Unsupervised) {
            continue;
        }
        if (isAccessAllowedAtTime(childId, now)) {
            m_reportedViolations.remove(childId);
            continue;
        }
        // One report per violation: again only after the child was back within the limits.
        if (!m_reportedViolations.contains(childId)) {
            // Marked before the signal: if a slot ends the session, endChildSession clears the
            // mark, whereas marking afterwards would leave a stale one that silences the next
            // session's report.
            m_reportedViolations.insert(childId);
            Q_EMIT timeRestrictionViolation(childId, QStringLiteral("Time restrictions"));
        }
    }
}
