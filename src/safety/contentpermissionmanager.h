#pragma once

#include "safety/contentmetadata.h"
#include "safety/contentreport.h"
#include "safety/usersafetyprofile.h"

#include <QHash>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>

#include <functional>

class SafetyRecordStore;
class SecureSettingsManager;

// Every user's safety profile and every content report of this node, kept in the encrypted
// settings store, and the decisions taken on them: who may see what, who may contact whom, who
// blocked whom, and reports with their resolution.
//
// Rights are not taken from the profiles themselves: moderation follows the ledger's
// administrator chain (setAdministratorCheck), and a supervised child's protected settings
// change only with the linked parent's password (setPasswordCheck).
class ContentPermissionManager : public QObject
{
    Q_OBJECT

public:
    static const QString PROFILES_KEY;
    static const QString REPORTS_KEY;
    // What a self-reported age records as its method; it never marks the age as verified.
    static const QString SelfReportedMethod;

    using UserCheck = std::function<bool(const QString& userId)>;
    using PasswordCheck = std::function<bool(const QString& userId, const QString& password)>;

    explicit ContentPermissionManager(QObject* parent = nullptr);
    ~ContentPermissionManager() override;

    void initialize(SecureSettingsManager* settingsManager);
    void setAdministratorCheck(UserCheck check);
    void setPasswordCheck(PasswordCheck check);
    // How long changes wait to be saved together (30 s unless a test shortens it).
    void setSaveDelay(int milliseconds);

    void loadUserProfiles();
    // Writes both tables now; false when they could not be stored (no key yet, no store, or a
    // stored value that could not be read). A failed save stays pending.
    bool saveUserProfiles();

    bool createUserProfile(const QString& userId, const QString& username);
    // A copy of the profile (moderation level as the ledger grants it), or a default profile
    // with an empty userId.
    UserSafetyProfile getUserProfile(const QString& userId);
    // The user's own changes. Fields this manager owns (age, verification, reports, suspension,
    // moderation, supervision links) keep their stored values. Refused with a warning: a change
    // to a supervised child's protected settings, and strict mode switched off without an adult
    // age on record.
    bool updateUserProfile(const QString& userId, const UserSafetyProfile& profile);
    // The linked parent's changes to a child's profile, the protected settings included.
    bool updateSupervisedProfile(const QString& parentUserId, const QString& parentPassword,
        const QString& childUserId, const UserSafetyProfile& profile);
    bool userExists(const QString& userId);
    QStringList getAllUsers();
    bool updateUserActivity(const QString& userId);
    // Records a stated or verified age and sets the ceiling the age admits. A self-report
    // (SelfReportedMethod) leaves ageVerified false. Saves at once. Refused (changeRefused) on a
    // supervised child's profile: the ceiling there is the parent's.
    bool verifyUserAge(const QString& userId, int age, const QString& verificationMethod);
    // False, with changeRefused, when the user is a supervised child whose age and ceiling only
    // the linked parent may change.
    bool ageMayBeRecorded(const QString& userId);

    // Supervision links, kept on the child's profile by the parental control manager.
    bool setSupervision(const QString& childUserId, const QString& parentUserId);
    bool clearSupervision(const QString& childUserId, const QString& parentUserId);
    // Who supervises the account: the linked parent's user name (the user id when no profile of
    // the parent's is here); empty when the account is not supervised.
    QString supervisorName(const QString& childUserId);
    bool verifyPassword(const QString& userId, const QString& password) const;

    // ---- decisions (contentpermissionmanager_access.cpp) ----
    bool canUserAccessContent(const QString& userId, const ContentMetadata& metadata);
    static bool validateContentAccess(const UserSafetyProfile& profile, const ContentMetadata& metadata);
    // True when the text holds none of the keywords as a whole word; blank keywords are ignored.
    static bool checkKeywordFilter(const QStringList& keywords, const QString& text);
    static bool checkTagFilter(const QStringList& blockedTags, const QStringList& contentTags);
    bool canUsersInteract(const QString& userId, const QString& otherUserId);
    static bool validateUserInteraction(const UserSafetyProfile& user, const UserSafetyProfile& other);
    bool canUserShareContent(const QString& fromUserId, const QString& toUserId, const ContentMetadata& metadata);
    bool checkSuspensionStatus(const QString& userId);
    bool validateModerationPermission(const QString& userId, const QString& permission);
    bool isUserBlocked(const QString& userId, const QString& otherUserId);
    QStringList getBlockedUsers(const QString& userId);
    bool blockUser(const QString& blockerUserId, const QString& blockedUserId, const QString& reason);
    bool unblockUser(const QString& blockerUserId, const QString& blockedUserId);

    // ---- reports (contentpermissionmanager_reports.cpp) ----
    QString reportContent(const QString& contentId, const QString& reporterId, const QString& reportedUserId,
        ContentReport::ReportType type, const QString& reason, const QString& details);
    bool resolveReport(const QString& reportId, const QString& moderatorId, const QString& resolution);
    QList<ContentReport> getActiveReports();
    static QString generateReportId();

public Q_SLOTS:
    void scheduleProfileSave();
    void performScheduledSave();
    void onUserActivity(const QString& userId);
    void updateReportStatistics();

Q_SIGNALS:
    void userProfileCreated(const QString& userId);
    // Anything the user's safety windows show changed: the user's own settings, a parent's
    // change, the supervision link or the recorded age. Those windows read the profile again.
    void userProfileUpdated(const QString& userId);
    void userBlocked(const QString& blockerUserId, const QString& blockedUserId);
    void userUnblocked(const QString& blockerUserId, const QString& blockedUserId);
    void contentShared(const QString& fromUserId, const QString& toUserId, const QString& contentId);
    void contentReported(const QString& reportId, const QString& contentId, const QString& reporterId);
    void contentModerated(const QString& contentId, const QString& moderatorId, const QString& action);
    void ageVerified(const QString& userId, int age);
    void parentalControlsEnabled(const QString& parentUserId, const QString& childUserId);
    void userSuspended(const QString& userId, const QDateTime& until, const QString& reason);
    void userPromoted(const QString& userId, int newLevel);
    void emergencyAlert(const QString& userId, const QString& alert);
    void moderationRequired(const QString& contentId, const QString& reason);
    void suspiciousActivity(const QString& userId, const QString& activity);
    // A change was refused; the text is a complete sentence for the user.
    void changeRefused(const QString& userId, const QString& message);

private:
    // A fresh profile with the defaults of a new account.
    UserSafetyProfile newProfile(const QString& userId, const QString& username) const;
    // Present: an entry whose userId is set. Caller holds m_profilesMutex.
    bool presentLocked(const QString& userId) const;
    int effectiveAdminLevel(const QString& userId) const;
    // Why a user's own update may not be applied; empty when it may.
    static QString refusalOfOwnUpdate(const UserSafetyProfile& stored, const UserSafetyProfile& wanted);
    static void keepManagedFields(const UserSafetyProfile& stored, UserSafetyProfile& wanted);
    bool storeUpdate(const QString& userId, UserSafetyProfile profile);

    SafetyRecordStore* m_store;
    QHash<QString, UserSafetyProfile> m_userProfiles;
    QHash<QString, ContentReport> m_contentReports;
    QStringList m_activeReports;
    QTimer* m_statisticsTimer;
    QTimer* m_saveTimer;
    bool m_pendingSave = false;
    // Whether the stored tables have been read since the store got its key: nothing is written
    // before, so an early change never replaces what is on disk.
    bool m_loaded = false;
    UserCheck m_administratorCheck;
    PasswordCheck m_passwordCheck;
    mutable QMutex m_profilesMutex;
    mutable QMutex m_reportsMutex;
};
