/*
 * Declares the supervision state and the operations on it. Most state sits in hashes keyed by
 * child id, parent id or a key made from both, and a link exists in two of them at once, one for
 * each direction, so both must change together. Calls that alter a link or its settings return
 * false and leave the state alone when they fail, and where the missing unlock is the cause they
 * also emit actionRefused. Changes are collected and saved later by a timer, which means that
 * memory can be ahead of the store.
 */
#pragma once

#include "safety/parentaltimerestrictions.h"

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QTimer>

class AgeVerificationManager;
class ContentPermissionManager;
class SafetyRecordStore;
class SecureSettingsManager;

// Which children each parent supervises, at what level and within which time limits, the
// child's sessions and usage, approval requests between child and parent, the activity log and
// emergency mode. Links, pair settings and approval requests are kept in the encrypted settings
// store. Whatever loosens a child's supervision needs the parent unlocked with the parent's own
// password (authenticateParent); the child's profile mirrors the link.
class ParentalControlManager : public QObject
{
    Q_OBJECT

public:
    // Ordered from loosest to strictest. canChildPerformAction compares with <= and fromJson
    // clamps to 0 to 3, so a new level has to fit the order and needs the clamp widened.
    enum SupervisionLevel : int { Unsupervised = 0, Guided = 1, Restricted = 2, Locked = 3 };
    // AwaitingAnswer is the state before an answer, and the other two are answers. Loading lists a
    // request as pending only while it is in that state.
    enum ParentalAction : int { Denied = 0, Approved = 1, AwaitingAnswer = 2 };

    // The settings of one parent for one child. The two ids repeat what the hash key says, and the
    // manager sets them itself whenever it stores a pair.
    struct ParentalSettings
    {
        QString parentId;
        QString childId;
        // linkChildAccount raises this to Guided, so Unsupervised appears for a pair that has no
        // stored settings or was set to it.
        SupervisionLevel level = Unsupervised;
        ParentalTimeRestrictions timeRestrictions;
        // The flags start out permissive, with notices on and approvals off. They are also the
        // fallbacks for keys missing from saved settings, so changing a default here changes how
        // such records load.
        bool notifyOnNewContact = true;
        bool notifyOnFlaggedContent = true;
        bool requireApprovalForContacts = false;
        bool requireApprovalForSharing = false;
        bool requireApprovalForContent = false;
        bool allowDirectMessages = true;
        bool allowGroupChats = true;
        bool allowFileSharing = true;
        bool allowStreaming = true;
        QString notificationEmail;
        QString notes;
        bool dailySummaryEnabled = true;
        // This time and lastUpdatedBy are stamped by the manager on each change of the settings;
        // values passed to updateParentalSettings are overwritten.
        QDateTime settingsLastUpdated;
        QString lastUpdatedBy;

        QJsonObject toJson() const;
        static ParentalSettings fromJson(const QJsonObject& json);
    };

    // The request id is also the key in m_approvalRequests and in the saved record, and an entry
    // whose id and key differ is not loaded.
    struct ApprovalRequest
    {
        QString requestId;
        QString childId;
        QString parentId;
        QString requestType;
        QString description;
        QJsonObject requestData;
        QDateTime requestTime;
        QDateTime expiryTime;
        ParentalAction action = AwaitingAnswer;
        QString parentResponse;
        QDateTime responseTime;
        bool autoApproved = false;

        QJsonObject toJson() const;
        static ApprovalRequest fromJson(const QJsonObject& json);
    };

    // Entries are held per child in m_activityLogs. They go when the link is removed, and
    // saveParentalData does not write them.
    struct ActivityLog
    {
        QString logId;
        QString childId;
        QString parentId;
        QDateTime timestamp;
        QString activityType;
        QString details;
        QString contentId;
        QString otherUserId;
        bool flaggedAsInappropriate = false;
        bool parentNotified = false;

        QJsonObject toJson() const;
        static ActivityLog fromJson(const QJsonObject& json);
    };

    static const QString PARENTAL_SETTINGS_KEY;
    static const QString ACTIVITY_LOGS_KEY;
    static const QString APPROVAL_REQUESTS_KEY;
    static const QString RELATIONSHIP_DATA_KEY;
    // One day: 24 times 3600 seconds.
    static constexpr int ApprovalLifetimeSeconds = 86400;
    // Ten minutes, counted from the latest successful authenticateParent; using the controls in
    // between does not prolong it.
    static constexpr int ParentUnlockSeconds = 600;
    static constexpr int MaximumLogEntries = 1000;

    explicit ParentalControlManager(QObject* parent = nullptr);
    ~ParentalControlManager() override;

    // Call this before any parent logs in, since passwords are checked through the permission
    // manager. Both pointers may be null, and the caller keeps ownership.
    void initialize(ContentPermissionManager* permissionManager, AgeVerificationManager* ageVerification);
    // Where links, settings and approvals are kept; loads them.
    void setSettingsStore(SecureSettingsManager* settings);
    // Sets how long changes are collected before they are saved.
    void setSaveDelay(int milliseconds);

    // ---- parent authority ----
    // Checks the parent's own password and unlocks the parent's controls for a while.
    bool authenticateParent(const QString& parentId, const QString& password);
    // Ends the unlock before its time runs out; for a parent who is not unlocked it does nothing.
    void lockParentControls(const QString& parentId);
    bool isParentUnlocked(const QString& parentId) const;

    // ---- links (parentalcontrolmanager.cpp) ----
    // Needs the parent unlocked; a child that has another parent needs that parent unlocked
    // too, and leaves it.
    bool linkChildAccount(const QString& parentId, const QString& childId, const QString& note);
    // Needs the parent unlocked. The reason is only passed on in childAccountUnlinked and is not
    // stored.
    bool unlinkChildAccount(const QString& parentId, const QString& childId, const QString& reason);
    // Needs both parents unlocked at the same time. The child starts with fresh settings under the
    // new parent.
    bool transferChildSupervision(
        const QString& fromParentId, const QString& toParentId, const QString& childId, const QString& note);
    bool validateParentChildRelationship(const QString& parentId, const QString& childId) const;
    bool isParentAccount(const QString& userId) const;
    bool isChildAccount(const QString& userId) const;
    QStringList getChildrenForParent(const QString& parentId) const;
    QString getParentForChild(const QString& childId) const;
    // Tests the link only and says nothing about the unlock; methods that change something ask
    // isParentUnlocked as well.
    bool validateSupervisionPermissions(const QString& parentId, const QString& childId) const;
    bool validateParentPermissions(const QString& parentId, const QString& childId, const QString& action) const;

    // Needs the parent unlocked and a linked pair that has settings.
    bool setSupervisionLevel(const QString& parentId, const QString& childId, SupervisionLevel level);
    SupervisionLevel getSupervisionLevel(const QString& childId) const;
    // Returns a copy, so editing it changes nothing until it is passed to updateParentalSettings.
    // An unlinked pair yields defaults, recognisable by their empty ids.
    ParentalSettings getParentalSettings(const QString& parentId, const QString& childId) const;
    // Replaces the whole set, level included. Start from getParentalSettings and change the fields
    // needed, because a freshly built struct would put the rest back to defaults and the level to
    // Unsupervised.
    bool updateParentalSettings(const QString& parentId, const QString& childId, const ParentalSettings& settings);

    bool canChildPerformAction(const QString& childId, const QString& action) const;
    bool canChildAccessContent(const QString& childId, const QString& contentId) const;
    bool canChildShareContent(const QString& childId, const QString& contentId, const QString& recipientId) const;
    bool canChildInteractWithUser(const QString& childId, const QString& otherUserId) const;
    // Unlinked or unsupervised: true. Locked: false. Otherwise the pair's time limits decide:
    // window, blocked days, minutes of the day and of the session.
    bool isAccessAllowedAtTime(const QString& childId, const QDateTime& moment) const;

    // ---- time limits and sessions (parentalcontrolmanager_time.cpp) ----
    bool updateTimeRestrictions(
        const QString& parentId, const QString& childId, const ParentalTimeRestrictions& restrictions);
    bool extendSessionTime(const QString& parentId, const QString& childId, int minutes);
    void enforceTimeRestrictions(const QString& childId);
    bool startChildSession(const QString& childId);
    bool endChildSession(const QString& childId);
    int calculateCurrentSessionMinutes(const QString& childId) const;
    int getRemainingDailyMinutes(const QString& childId) const;
    int getRemainingSessionMinutes(const QString& childId) const;
    bool isWithinAllowedTimeWindow(const QString& childId, const QDateTime& moment) const;
    bool isValidTimeRestriction(const ParentalTimeRestrictions& restrictions) const;
    int calculateUsedDailyMinutes(const QString& childId, const QDate& date) const;

    // ---- approvals, activity, emergency (parentalcontrolmanager_approvals.cpp) ----
    QString requestParentalApproval(
        const QString& childId, const QString& requestType, const QString& description, const QJsonObject& requestData);
    // Only the linked parent, unlocked, answers, and only a request still awaiting an answer.
    bool respondToApprovalRequest(
        const QString& requestId, const QString& parentId, ParentalAction action, const QString& response);
    QList<ApprovalRequest> getPendingApprovals(const QString& parentId) const;
    ApprovalRequest getApprovalRequest(const QString& requestId) const;
    QString generateApprovalRequestId() const;
    void logChildActivity(const QString& childId, const QString& activityType, const QString& details,
        const QString& contentId, const QString& otherUserId);
    void flagInappropriateContent(const QString& childId, const QString& contentId, const QString& reason);
    void flagSuspiciousActivity(const QString& childId, const QString& activity, const QString& details);
    QList<ActivityLog> getChildActivityLog(const QString& parentId, const QString& childId, const QDateTime& since) const;
    QList<ActivityLog> getFlaggedActivity(const QString& parentId, const QString& childId) const;
    bool sendParentNotification(
        const QString& parentId, const QString& subject, const QString& message, const QString& priority);
    bool activateEmergencyMode(const QString& childId, const QString& reason);
    bool deactivateEmergencyMode(const QString& parentId, const QString& childId);
    bool isEmergencyModeActive(const QString& childId) const;
    // Whether the child is linked and its limits let an emergency lift them.
    bool allowEmergencyOverride(const QString& childId, const QString& reason) const;
    bool sendEmergencyAlert(const QString& childId, const QString& alert, const QString& details);
    // The unlocked parent lifts the child's limits for a number of minutes.
    bool enableParentalOverride(const QString& parentId, const QString& childId, const QString& reason, int minutes);
    bool isParentalOverrideEnabled(const QString& childId) const;
    bool sendDailySummary(const QString& parentId, const QString& childId);
    // Today's activity of the child in a few lines, for the parent.
    QString generateDailySummaryContent(const QString& parentId, const QString& childId) const;

    void loadParentalData();
    // False when the store is not ready or a write fails; the data then stays in memory and marked
    // as unsaved.
    bool saveParentalData();
    void scheduleDataSave();

Q_SIGNALS:
    void childAccountLinked(const QString& parentId, const QString& childId);
    // The reason is the caller's text when a parent ends supervision, and a fixed text when
    // linking moved the child to another parent.
    void childAccountUnlinked(const QString& parentId, const QString& childId, const QString& reason);
    void supervisionTransferred(const QString& fromParentId, const QString& toParentId, const QString& childId);
    void approvalRequested(
        const QString& requestId, const QString& parentId, const QString& childId, const QString& requestType);
    void approvalResponseReceived(const QString& requestId, ParentalAction action);
    void approvalExpired(const QString& requestId);
    void sessionStarted(const QString& childId);
    void sessionEnded(const QString& childId, const QString& reason);
    void timeWarning(const QString& childId, int remainingMinutes);
    void timeRestrictionViolation(const QString& childId, const QString& restriction);
    void inappropriateContentDetected(const QString& childId, const QString& contentId, const QString& reason);
    void emergencyActivated(const QString& childId, const QString& reason);
    void parentNotificationSent(const QString& parentId, const QString& subject);
    void supervisionLevelChanged(const QString& childId, SupervisionLevel oldLevel, SupervisionLevel newLevel);
    void unknownContactAttempt(const QString& childId, const QString& contactId);
    void parentalOverrideActivated(const QString& childId, const QString& reason);
    void dailySummaryReady(const QString& parentId, const QString& childId, const QString& summary);
    // A parent's action was refused; the text is a complete sentence for the user.
    void actionRefused(const QString& parentId, const QString& message);

private Q_SLOTS:
    void checkTimeRestrictions();
    void processApprovalTimeouts();
    void performMaintenanceTasks();
    void generateDailySummaries();
    void onChildActivity(const QString& childId, const QString& activity);

private:
    // The parent comes first, so swapping the arguments gives a different key and finds nothing.
    static QString pairKey(const QString& parentId, const QString& childId);
    bool refuse(const QString& parentId, const QString& message);
    void removeLink(const QString& parentId, const QString& childId);
    ParentalTimeRestrictions restrictionsFor(const QString& childId) const;

    // A QPointer turns null when its object is destroyed, so it has to be tested before each use.
    QPointer<ContentPermissionManager> m_permissionManager;
    QPointer<AgeVerificationManager> m_ageVerification;
    // Created as a child of this object, which deletes it.
    SafetyRecordStore* m_store;
    // The reverse of m_parentByChild and rebuilt from it on loading. A parent without children has
    // no entry.
    QHash<QString, QStringList> m_childrenByParent;
    // Holds one parent per child at most, and is the side of the link that gets saved.
    QHash<QString, QString> m_parentByChild;
    // Keyed by pairKey. An entry is added with its link and removed with it.
    QHash<QString, ParentalSettings> m_settingsByPair;
    QHash<QString, QDateTime> m_sessionStart;
    // Minutes used per child on one day, sessions already ended.
    QHash<QString, QPair<QDate, int>> m_usedMinutes;
    QHash<QString, int> m_sessionExtensions;
    QSet<QString> m_reportedViolations;
    QHash<QString, QList<ActivityLog>> m_activityLogs;
    QHash<QString, QDateTime> m_lastActivity;
    QHash<QString, ApprovalRequest> m_approvalRequests;
    // Ids that point into m_approvalRequests, so a request that gets its answer has to leave this
    // list as well.
    QHash<QString, QStringList> m_pendingByParent;
    QHash<QString, bool> m_emergencyFlag;
    QHash<QString, QDateTime> m_emergencyStart;
    QHash<QString, QString> m_emergencyReason;
    // The UTC time at which each parent's unlock ends. saveParentalData does not write it, so
    // after a restart parents have to enter their password again.
    QHash<QString, QDateTime> m_unlockedUntil;
    QHash<QString, QDateTime> m_overrideUntil;
    QTimer* m_restrictionTimer;
    QTimer* m_approvalTimer;
    QTimer* m_saveTimer;
    // Set by scheduleDataSave and cleared by saveParentalData once both records have been written.
    bool m_dirty = false;
    // Tells whether the current store has been read. While it is false, a save must load first or
    // it would overwrite records it has not seen.
    bool m_loaded = false;
    quint64 m_logCounter = 0;
};
