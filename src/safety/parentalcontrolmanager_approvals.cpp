/*
 * Handles approval requests, each child's activity log, emergency mode, temporary overrides and
 * daily summaries. A request is stored by id in m_approvalRequests and listed under its parent in
 * m_pendingByParent; answering it or letting it expire takes it off that list, so both containers
 * have to change together. Changes made in a parent's name check the parent-child link first and
 * then need isParentUnlocked. Other code learns of results through signals, which are emitted
 * after the state has changed.
 */
#include "safety/parentalcontrolmanager.h"

#include "safety/safetyjson.h"

#include <QUuid>

// The keys must match those in fromJson. Times are written to the second, so a reloaded request
// loses the milliseconds of its expiry, and an unset responseTime becomes an empty text that reads
// back as an invalid date-time.
QJsonObject ParentalControlManager::ApprovalRequest::toJson() const
{
    QJsonObject json;
    json.insert(QStringLiteral("requestId"), requestId);
    json.insert(QStringLiteral("childId"), childId);
    json.insert(QStringLiteral("parentId"), parentId);
    json.insert(QStringLiteral("requestType"), requestType);
    json.insert(QStringLiteral("description"), description);
    json.insert(QStringLiteral("requestData"), requestData);
    json.insert(QStringLiteral("requestTime"), SafetyJson::dateTimeText(requestTime));
    json.insert(QStringLiteral("expiryTime"), SafetyJson::dateTimeText(expiryTime));
    json.insert(QStringLiteral("action"), int(action));
    json.insert(QStringLiteral("parentResponse"), parentResponse);
    json.insert(QStringLiteral("responseTime"), SafetyJson::dateTimeText(responseTime));
    json.insert(QStringLiteral("autoApproved"), autoApproved);
    return json;
}

// Reads key by key, so one missing or mistyped entry leaves the other fields intact. A request
// without a readable expiryTime gets an invalid one.
ParentalControlManager::ApprovalRequest ParentalControlManager::ApprovalRequest::fromJson(const QJsonObject& json)
{
    using J = SafetyJson;
    ApprovalRequest request;
    request.requestId = J::readString(json, QStringLiteral("requestId"));
    request.childId = J::readString(json, QStringLiteral("childId"));
    request.parentId = J::readString(json, QStringLiteral("parentId"));
    request.requestType = J::readString(json, QStringLiteral("requestType"));
    request.description = J::readString(json, QStringLiteral("description"));
    request.requestData = json.value(QStringLiteral("requestData")).toObject();
    request.requestTime = J::readDateTime(json, QStringLiteral("requestTime"));
    request.expiryTime = J::readDateTime(json, QStringLiteral("expiryTime"));
    // The action is saved as its number, so renumbering the ParentalAction values would change the
    // meaning of records already saved.
    request.action = ParentalAction(J::readInt(json, QStringLiteral("action"), 0));
    request.parentResponse = J::readString(json, QStringLiteral("parentResponse"));
    request.responseTime = J::readDateTime(json, QStringLiteral("responseTime"));
    request.autoApproved = J::readBool(json, QStringLiteral("autoApproved"), false);
    return request;
}

QJsonObject ParentalControlManager::ActivityLog::toJson() const
{
    QJsonObject json;
    json.insert(QStringLiteral("logId"), logId);
    json.insert(QStringLiteral("childId"), childId);
    json.insert(QStringLiteral("parentId"), parentId);
    json.insert(QStringLiteral("timestamp"), SafetyJson::dateTimeText(timestamp));
    json.insert(QStringLiteral("activityType"), activityType);
    json.insert(QStringLiteral("details"), details);
    json.insert(QStringLiteral("contentId"), contentId);
    json.insert(QStringLiteral("otherUserId"), otherUserId);
    json.insert(QStringLiteral("flaggedAsInappropriate"), flaggedAsInappropriate);
    json.insert(QStringLiteral("parentNotified"), parentNotified);
    return json;
}

// Both flags fall back to false, so an entry whose flag cannot be read counts as not flagged and
// not notified.
ParentalControlManager::ActivityLog ParentalControlManager::ActivityLog::fromJson(const QJsonObject& json)
{
    using J = SafetyJson;
    ActivityLog log;
    log.logId = J::readString(json, QStringLiteral("logId"));
    log.childId = J::readString(json, QStringLiteral("childId"));
    log.parentId = J::readString(json, QStringLiteral("parentId"));
    log.timestamp = J::readDateTime(json, QStringLiteral("timestamp"));
    log.activityType = J::readString(json, QStringLiteral("activityType"));
    log.details = J::readString(json, QStringLiteral("details"));
    log.contentId = J::readString(json, QStringLiteral("contentId"));
    log.otherUserId = J::readString(json, QStringLiteral("otherUserId"));
    log.flaggedAsInappropriate = J::readBool(json, QStringLiteral("flaggedAsInappropriate"), false);
    log.parentNotified = J::readBool(json, QStringLiteral("parentNotified"), false);
    return log;
}

// Id128 gives 32 hexadecimal digits without braces or dashes. The loop draws again if the id is
// already in use, because inserting under an existing id would replace that request.
QString ParentalControlManager::generateApprovalRequestId() const
{
    QString id;
    do {
        id = QUuid::createUuid().toString(QUuid::Id128);
    } while (m_approvalRequests.contains(id));
    return id;
}

// Returns the new request's id, or an empty string when the child has no linked parent, in which
// case nothing is stored or signalled. The parent is looked up here rather than passed in, so a
// caller cannot direct a request to someone else.
QString ParentalControlManager::requestParentalApproval(
    const QString& childId, const QString& requestType, const QString& description, const QJsonObject& requestData)
{
    const QString parentId = m_parentByChild.value(childId);
    if (parentId.isEmpty()) {
        return QString();
    }
    ApprovalRequest request;
    request.requestId = generateApprovalRequestId();
    request.childId = childId;
    request.parentId = parentId;
    request.requestType = requestType;
    request.description = description;
    request.requestData = requestData;
    request.requestTime = QDateTime::currentDateTime();
    // The lifetime counts from the request's own time, so both stamps come from a single reading
    // of the clock.
    request.expiryTime = request.requestTime.addSecs(ApprovalLifetimeSeconds);
    // The request is stored and listed before the signal goes out, so a directly connected slot
    // can already look it up or answer it.
    m_approvalRequests.insert(request.requestId, request);
    m_pendingByParent[parentId].append(request.requestId);
    scheduleDataSave();
    Q_EMIT approvalRequested(request.requestId, parentId, childId, requestType);
    return request.requestId;
}

// An unknown id, or AwaitingAnswer given as the answer, simply returns false; later failures go
// through refuse with a text for the parent. An answered request stays in m_approvalRequests,
// where getApprovalRequest still finds it, but it cannot be answered a second time.
bool ParentalControlManager::respondToApprovalRequest(
    const QString& requestId, const QString& parentId, ParentalAction action, const QString& response)
{
    auto it = m_approvalRequests.find(requestId);
    if (it == m_approvalRequests.end() || action == AwaitingAnswer) {
        return false;
    }
    // The parent must match both the request and the child's present link, so a parent who was
    // unlinked after the request was made can no longer answer it.
    if (it->parentId != parentId || m_parentByChild.value(it->childId) != parentId) {
        return refuse(parentId, QStringLiteral("Only the child's linked parent can answer this request."));
    }
    // The expiry is tested here as well because an expired request stays stored until
    // processApprovalTimeouts next runs. The exact moment of expiry already counts as too late.
    if (it->action != AwaitingAnswer || it->expiryTime <= QDateTime::currentDateTime()) {
        return refuse(parentId, QStringLiteral("This request has already been answered or has expired."));
    }
    if (!isParentUnlocked(parentId)) {
        return refuse(parentId, QStringLiteral("Answering a request needs the parent's password."));
    }
    it->action = action;
    it->parentResponse = response;
    it->responseTime = QDateTime::currentDateTime();
    m_pendingByParent[parentId].removeAll(requestId);
    // The parent's entry is dropped with its last pending id, so m_pendingByParent does not
    // collect empty lists.
    if (m_pendingByParent[parentId].isEmpty()) {
        m_pendingByParent.remove(parentId);
    }
    scheduleDataSave();
    Q_EMIT approvalResponseReceived(requestId, action);
    return true;
}

// Expired requests that have not been cleared yet are left out, using the same boundary as
// respondToApprovalRequest: what is listed here can still be answered at that moment. The result
// follows the order in which the requests were made.
QList<ParentalControlManager::ApprovalRequest> ParentalControlManager::getPendingApprovals(const QString& parentId) const
{
    QList<ApprovalRequest> pending;
    const QDateTime now = QDateTime::currentDateTime();
    for (const QString& id : m_pendingByParent.value(parentId)) {
        const auto it = m_approvalRequests.constFind(id);
        if (it != m_approvalRequests.constEnd() && it->action == AwaitingAnswer && it->expiryTime > now) {
            pending.append(*it);
        }
    }
    return pending;
}

// An unknown id gives a default-constructed request, recognisable by its empty requestId.
ParentalControlManager::ApprovalRequest ParentalControlManager::getApprovalRequest(const QString& requestId) const
{
    return m_approvalRequests.value(requestId);
}

// Removes unanswered requests whose expiry has passed. Answered ones are skipped however old they
// are.
void ParentalControlManager::processApprovalTimeouts()
{
    const QDateTime now = QDateTime::currentDateTime();
    // The ids are collected first, because taking entries out of m_approvalRequests during the
    // loop would invalidate its iterator.
    QStringList expired;
    for (auto it = m_approvalRequests.cbegin(); it != m_approvalRequests.cend(); ++it) {
        if (it->action == AwaitingAnswer && it->expiryTime < now) {
            expired.append(it.key());
        }
    }
    for (const QString& id : std::as_const(expired)) {
        // The request is gone once taken, so its parentId is kept for cleaning the pending list. A
        // slot on approvalExpired gets only the id and can no longer look the request up.
        const QString parentId = m_approvalRequests.take(id).parentId;
        m_pendingByParent[parentId].removeAll(id);
        if (m_pendingByParent[parentId].isEmpty()) {
            m_pendingByParent.remove(parentId);
        }
        Q_EMIT approvalExpired(id);
    }
    // One save covers the whole batch, and a pass that removed nothing schedules none.
    if (!expired.isEmpty()) {
        scheduleDataSave();
    }
}

// Appends to the end of the child's list, so the newest entry is the last one; the flagging
// methods rely on this. A child without a linked parent is not logged.
void ParentalControlManager::logChildActivity(const QString& childId, const QString& activityType,
    const QString& details, const QString& contentId, const QString& otherUserId)
{
    if (!m_parentByChild.contains(childId)) {
        return;
    }
    ActivityLog log;
    // The counter keeps ids apart within one millisecond: with the counter at 7, two quick entries
    // end in _8 and _9.
    log.logId = QStringLiteral("%1_%2").arg(QDateTime::currentMSecsSinceEpoch()).arg(++m_logCounter);
    log.childId = childId;
    log.parentId = m_parentByChild.value(childId);
    log.timestamp = QDateTime::currentDateTime();
    log.activityType = activityType;
    log.details = details;
    log.contentId = contentId;
    log.otherUserId = otherUserId;
    QList<ActivityLog>& logs = m_activityLogs[childId];
    logs.append(log);
    // The oldest entries sit at the front, so going over the limit drops those first and keeps the
    // one just added.
    while (logs.size() > MaximumLogEntries) {
        logs.removeFirst();
    }
    m_lastActivity.insert(childId, log.timestamp);
}

void ParentalControlManager::flagInappropriateContent(
    const QString& childId, const QString& contentId, const QString& reason)
{
    logChildActivity(childId, QStringLiteral("content_flagged"), reason, contentId, QString());
    // The test uses value() because operator[] would create an empty log for a child that has
    // none, and last() must not be called on an empty list.
    if (!m_activityLogs.value(childId).isEmpty()) {
        m_activityLogs[childId].last().flaggedAsInappropriate = true;
    }
    Q_EMIT inappropriateContentDetected(childId, contentId, reason);
}

// Logs the event, marks it as flagged and alerts the linked parent. The details go into the log,
// while the signal carries only a fixed subject.
void ParentalControlManager::flagSuspiciousActivity(
    const QString& childId, const QString& activity, const QString& details)
{
    Q_UNUSED(activity)
    if (!m_parentByChild.contains(childId)) {
        return;
    }
    logChildActivity(childId, QStringLiteral("suspicious_activity"), details, QString(), QString());
    // last() is the entry just written: the link check above ensures that logChildActivity did not
    // return early.
    m_activityLogs[childId].last().flaggedAsInappropriate = true;
    Q_EMIT parentNotificationSent(m_parentByChild.value(childId), QStringLiteral("Suspicious Activity Alert"));
}

// An invalid since means no lower bound; a valid one is inclusive. A parent who is not linked to
// the child gets an empty list, the same result as for a child with no entries.
QList<ParentalControlManager::ActivityLog> ParentalControlManager::getChildActivityLog(
    const QString& parentId, const QString& childId, const QDateTime& since) const
{
    if (!validateParentChildRelationship(parentId, childId)) {
        return {};
    }
    QList<ActivityLog> logs;
    for (const ActivityLog& log : m_activityLogs.value(childId)) {
        if (!since.isValid() || log.timestamp >= since) {
            logs.append(log);
        }
    }
    return logs;
}

QList<ParentalControlManager::ActivityLog> ParentalControlManager::getFlaggedActivity(
    const QString& parentId, const QString& childId) const
{
    QList<ActivityLog> flagged;
    // The invalid date-time asks for the whole retained log, and the link check in
    // getChildActivityLog applies here too.
    for (const ActivityLog& log : getChildActivityLog(parentId, childId, QDateTime())) {
        if (log.flaggedAsInappropriate) {
            flagged.append(log);
        }
    }
    return flagged;
}

// Returns true once the signal is emitted, which says nothing about whether the parent saw the
// notice. An id that is not a parent account gives false.
bool ParentalControlManager::sendParentNotification(
    const QString& parentId, const QString& subject, const QString& message, const QString& priority)
{
    Q_UNUSED(message)
    Q_UNUSED(priority)
    if (!isParentAccount(parentId)) {
        return false;
    }
    Q_EMIT parentNotificationSent(parentId, subject);
    return true;
}

// Needs only a linked child, not the parent's password, whereas ending the mode does need it.
// Activating again while active restarts the time and replaces the reason.
bool ParentalControlManager::activateEmergencyMode(const QString& childId, const QString& reason)
{
    if (!m_parentByChild.contains(childId)) {
        return false;
    }
    m_emergencyFlag.insert(childId, true);
    m_emergencyStart.insert(childId, QDateTime::currentDateTime());
    m_emergencyReason.insert(childId, reason);
    Q_EMIT emergencyActivated(childId, reason);
    return true;
}

// Returns false without a refusal text when the link is missing or the mode is not active, so the
// password matters only when there is something to end.
bool ParentalControlManager::deactivateEmergencyMode(const QString& parentId, const QString& childId)
{
    if (!validateParentChildRelationship(parentId, childId) || !m_emergencyFlag.value(childId)) {
        return false;
    }
    if (!isParentUnlocked(parentId)) {
        return refuse(parentId, QStringLiteral("Ending emergency mode needs the parent's password."));
    }
    m_emergencyFlag.insert(childId, false);
    m_emergencyStart.remove(childId);
    m_emergencyReason.remove(childId);
    return true;
}

bool ParentalControlManager::isEmergencyModeActive(const QString& childId) const
{
    // A child with no entry reads as false, the same as one whose emergency was ended.
    return m_emergencyFlag.value(childId);
}

// Reports the setting only and does not start anything. The link test is needed because
// allowEmergencyOverride defaults to true, which a child without stored settings could otherwise
// receive.
bool ParentalControlManager::allowEmergencyOverride(const QString& childId, const QString& reason) const
{
    Q_UNUSED(reason)
    return m_parentByChild.contains(childId) && restrictionsFor(childId).allowEmergencyOverride;
}

// The alert text becomes the notification's subject, while the details are kept in the child's
// log.
bool ParentalControlManager::sendEmergencyAlert(const QString& childId, const QString& alert, const QString& details)
{
    const QString parentId = m_parentByChild.value(childId);
    if (parentId.isEmpty()) {
        return false;
    }
    logChildActivity(childId, QStringLiteral("emergency_alert"), details, QString(), QString());
    Q_EMIT parentNotificationSent(parentId, alert);
    return true;
}

// Accepts 1 to 1440 minutes. A second call replaces the end time instead of adding to it: with 20
// minutes left, a new override of 30 ends 30 minutes from now.
bool ParentalControlManager::enableParentalOverride(
    const QString& parentId, const QString& childId, const QString& reason, int minutes)
{
    if (!validateParentChildRelationship(parentId, childId) || minutes <= 0 || minutes > 24 * 60) {
        return false;
    }
    if (!isParentUnlocked(parentId)) {
        return refuse(parentId, QStringLiteral("Lifting a child's limits needs the parent's password."));
    }
    // The end is kept in UTC, matching the comparison in isParentalOverrideEnabled. Ninety minutes
    // become 5400 seconds.
    m_overrideUntil.insert(childId, QDateTime::currentDateTimeUtc().addSecs(qint64(minutes) * 60));
    // Clearing the mark lets checkTimeRestrictions report again if the child is still over the
    // limits when the override ends.
    m_reportedViolations.remove(childId);
    Q_EMIT parentalOverrideActivated(childId, reason);
    return true;
}

// No timer ends an override; it lapses when the clock reaches the stored time. A child without an
// entry gets an invalid date-time and so counts as having none.
bool ParentalControlManager::isParentalOverrideEnabled(const QString& childId) const
{
    const QDateTime until = m_overrideUntil.value(childId);
    return until.isValid() && QDateTime::currentDateTimeUtc() < until && m_parentByChild.contains(childId);
}

QString ParentalControlManager::generateDailySummaryContent(const QString& parentId, const QString& childId) const
{
    const QDate today = QDate::currentDate();
    int activities = 0;
    int flagged = 0;
    // Today starts at local midnight, and an entry stamped exactly then is included.
    for (const ActivityLog& log : getChildActivityLog(parentId, childId, QDateTime(today, QTime(0, 0)))) {
        ++activities;
        // The flag adds 1 when set and 0 otherwise.
        flagged += log.flaggedAsInappropriate;
    }
    return QStringLiteral("Activities today: %1\nFlagged: %2\nMinutes used today: %3")
        .arg(activities)
        .arg(flagged)
        .arg(calculateUsedDailyMinutes(childId, today));
}

// Checks the link before building the text, since generateDailySummaryContent reads the used
// minutes without checking it.
bool ParentalControlManager::sendDailySummary(const QString& parentId, const QString& childId)
{
    if (!validateParentChildRelationship(parentId, childId)) {
        return false;
    }
    Q_EMIT dailySummaryReady(parentId, childId, generateDailySummaryContent(parentId, childId));
    return true;
}

void ParentalControlManager::generateDailySummaries()
{
    // Iterates over a copy, so a slot on dailySummaryReady may link or unlink children without
    // invalidating the loop. Qt shares the data until one side changes, which keeps the copy
    // cheap.
    const QHash<QString, QStringList> children = m_childrenByParent;
    for (auto it = children.cbegin(); it != children.cend(); ++it) {
        for (const QString& childId : it.value()) {
            sendDailySummary(it.key(), childId);
        }
    }
}

void ParentalControlManager::onChildActivity(const QString& childId, const QString& activity)
{
    logChildActivity(childId, QStringLiteral("general_activity"), activity, QString(), QString());
}

// Meant to be called repeatedly: it clears expired requests, then drops log entries older than 30
// days. An entry stamped exactly at the cutoff stays.
void ParentalControlManager::performMaintenanceTasks()
{
    processApprovalTimeouts();
    const QDateTime cutoff = QDateTime::currentDateTime().addDays(-30);
    // Entries are removed inside each child's list while the keys stay in place, so the outer
    // iterator remains valid.
    for (auto it = m_activityLogs.begin(); it != m_activityLogs.end(); ++it) {
        it->removeIf([&cutoff](const ActivityLog& log) { return log.timestamp < cutoff; });
    }
}
