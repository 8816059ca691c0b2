/*
 * Keeps the users' safety profiles and the content reports in memory, each set behind its own
 * mutex, and stores them through SafetyRecordStore. Changes are made under the profile mutex; once
 * it is released, a save is arranged and the signals are sent, so slots and the installed checks
 * run without the lock and may call back in. Loading and saving need both a settings manager and a
 * store key, and work that comes too early waits for the store's keyReady signal. Users, linked
 * parents and age recording have separate ways in, each with its own rules on what may change.
 */
#include "safety/contentpermissionmanager.h"

#include "safety/agerules.h"
#include "safety/safetyrecordstore.h"

#include "core/securesettingsmanager.h"

#include <QJsonDocument>
#include <QMutexLocker>

const QString ContentPermissionManager::PROFILES_KEY = QStringLiteral("user_safety_profiles");
const QString ContentPermissionManager::REPORTS_KEY = QStringLiteral("content_reports");
const QString ContentPermissionManager::SelfReportedMethod = QStringLiteral("self-reported");

namespace {

// Both values are milliseconds for QTimer: changes are gathered for 30 seconds before a save, and
// the report statistics run every 5 minutes.
constexpr int s_defaultSaveDelay = 30000;
constexpr int s_statisticsInterval = 300000;

} // namespace

ContentPermissionManager::ContentPermissionManager(QObject* parent)
    : QObject(parent)
    , m_store(new SafetyRecordStore(this))
    , m_statisticsTimer(new QTimer(this))
    , m_saveTimer(new QTimer(this))
{
    m_statisticsTimer->setInterval(s_statisticsInterval);
    connect(m_statisticsTimer, &QTimer::timeout, this, &ContentPermissionManager::updateReportStatistics);
    m_statisticsTimer->start();
    m_saveTimer->setSingleShot(true);
    m_saveTimer->setInterval(s_defaultSaveDelay);
    connect(m_saveTimer, &QTimer::timeout, this, &ContentPermissionManager::performScheduledSave);
    // Loading comes before the waiting save, so that the save writes the stored profiles together
    // with those made before the key was there. Saving just what is in memory would leave the
    // stored ones out.
    connect(m_store, &SafetyRecordStore::keyReady, this, [this] {
        loadUserProfiles();
        if (m_pendingSave) {
            performScheduledSave();
        }
    });
    qDebug().noquote() << "[ContentPermissionManager] Initialized";
}

// The save timer goes away with this object, so changes still waiting are written here. m_store is
// a child object, which Qt deletes in the QObject base destructor, so it can still be used at this
// point.
ContentPermissionManager::~ContentPermissionManager()
{
    if (m_pendingSave) {
        qDebug().noquote() << "[ContentPermissionManager] Destructor: saving pending changes";
        saveUserProfiles();
    }
}

void ContentPermissionManager::initialize(SecureSettingsManager* settingsManager)
{
    if (!settingsManager) {
        qWarning().noquote() << "[ContentPermissionManager] Cannot initialize with null settings manager";
        return;
    }
    m_store->setSettings(settingsManager);
    // Marks the content of the new store as not read yet. If there is no key now, the flag stays
    // false, and saveUserProfiles loads before it writes.
    m_loaded = false;
    loadUserProfiles();
    // Taken after the load and not around it, because loadUserProfiles locks the same mutex
    // itself.
    QMutexLocker locker(&m_profilesMutex);
    qDebug().noquote() << "[ContentPermissionManager] Initialized with" << m_userProfiles.size()
                       << "user profiles";
}

void ContentPermissionManager::setAdministratorCheck(UserCheck check)
{
    m_administratorCheck = std::move(check);
}

void ContentPermissionManager::setPasswordCheck(PasswordCheck check)
{
    m_passwordCheck = std::move(check);
}

// A negative delay counts as 0, so -5 saves on the next pass of the event loop. Changing the
// interval of a running QTimer starts its wait anew.
void ContentPermissionManager::setSaveDelay(int milliseconds)
{
    m_saveTimer->setInterval(qMax(0, milliseconds));
}

// Leaves m_loaded false when there are no settings or no key, which tells saveUserProfiles that
// the stored records still have to be read. The two mutexes are held one after the other, never
// together, so no lock order has to be kept here.
void ContentPermissionManager::loadUserProfiles()
{
    if (!m_store->settings()) {
        qWarning().noquote() << "[ContentPermissionManager] Cannot load profiles without settings manager";
        return;
    }
    QJsonObject profiles;
    const SafetyRecordStore::ReadResult profilesRead = m_store->read(PROFILES_KEY, &profiles);
    if (profilesRead == SafetyRecordStore::ReadResult::NoKey) {
        qWarning().noquote() << "[ContentPermissionManager] The settings store has no key yet; profiles "
                                "are loaded once it has one";
        return;
    }
    QJsonObject reports;
    m_store->read(REPORTS_KEY, &reports);

    int profileCount = 0;
    {
        QMutexLocker locker(&m_profilesMutex);
        for (auto it = profiles.constBegin(); it != profiles.constEnd(); ++it) {
            // Merges instead of replacing: a profile that exists only in memory stays, and one
            // with the same id is overwritten by the stored record.
            m_userProfiles.insert(it.key(), UserSafetyProfile::fromJson(it.value().toObject()));
        }
        profileCount = int(m_userProfiles.size());
    }
    int reportCount = 0;
    {
        QMutexLocker locker(&m_reportsMutex);
        // Unlike the profiles, the reports are rebuilt from the store. Both containers are cleared
        // together, so that m_activeReports lists exactly the unresolved reports of
        // m_contentReports.
        m_contentReports.clear();
        m_activeReports.clear();
        for (auto it = reports.constBegin(); it != reports.constEnd(); ++it) {
            const ContentReport report = ContentReport::fromJson(it.value().toObject());
            m_contentReports.insert(it.key(), report);
            if (!report.resolved) {
                m_activeReports.append(it.key());
            }
        }
        reportCount = int(m_contentReports.size());
    }
    m_loaded = true;
    qDebug().noquote() << "[ContentPermissionManager] Loaded" << profileCount << "profiles and" << reportCount
                       << "reports";
}

// Writes all profiles and reports, not just the changed ones. Each set is turned into JSON under
// its mutex and written after the lock is released, so other callers do not wait for the store.
bool ContentPermissionManager::saveUserProfiles()
{
    if (!m_store->settings()) {
        qWarning().noquote() << "[ContentPermissionManager] Cannot save profiles without settings manager";
        return false;
    }
    if (!m_store->isReady()) {
        qWarning().noquote() << "[ContentPermissionManager] The settings store has no key yet; profiles "
                                "are saved once it has one";
        // Keeps the request for a save alive: the keyReady handler saves when this flag is set.
        m_pendingSave = true;
        return false;
    }
    // The write replaces the whole set of profiles, so the stored ones have to be merged in first.
    if (!m_loaded) {
        loadUserProfiles();
    }
    QJsonObject profiles;
    {
        QMutexLocker locker(&m_profilesMutex);
        for (auto it = m_userProfiles.cbegin(); it != m_userProfiles.cend(); ++it) {
            profiles.insert(it.key(), it->toJson());
        }
    }
    QJsonObject reports;
    {
        QMutexLocker locker(&m_reportsMutex);
        for (auto it = m_contentReports.cbegin(); it != m_contentReports.cend(); ++it) {
            reports.insert(it.key(), it->toJson());
        }
    }
    const bool profilesSaved = m_store->write(PROFILES_KEY, profiles, true);
    const bool reportsSaved = m_store->write(REPORTS_KEY, reports);
    // One failed write is enough to keep the save pending, and a later scheduled save or the
    // destructor then tries both again.
    m_pendingSave = !(profilesSaved && reportsSaved);
    qDebug().noquote() << "[ContentPermissionManager] Saved" << profiles.size() << "profiles and"
                       << reports.size() << "reports" << (m_pendingSave ? "(incompletely)" : "");
    return !m_pendingSave;
}

// A running timer is left alone, so the delay counts from the first change: with the default,
// changes at 0, 10 and 29 seconds are written together at 30. Restarting it at each change would
// let steady activity put the save off without end.
void ContentPermissionManager::scheduleProfileSave()
{
    m_pendingSave = true;
    if (!m_saveTimer->isActive()) {
        m_saveTimer->start();
    }
}

void ContentPermissionManager::performScheduledSave()
{
    // The change may have been written already while the timer ran, since verifyUserAge saves at
    // once; then there is nothing left to do.
    if (m_pendingSave) {
        saveUserProfiles();
    }
}

// Builds the record without storing it; the caller inserts it while holding the profile mutex. The
// display name starts out as the username.
UserSafetyProfile ContentPermissionManager::newProfile(const QString& userId, const QString& username) const
{
    UserSafetyProfile profile;
    profile.userId = userId;
    profile.username = username;
    profile.displayName = username;
    profile.accountCreated = QDateTime::currentDateTime();
    profile.lastActivity = profile.accountCreated;
    profile.deviceId = m_store->deviceId();
    return profile;
}

// The caller must hold m_profilesMutex, as this function does not lock. An entry whose own userId
// is empty does not count as a profile, so createUserProfile can fill it.
bool ContentPermissionManager::presentLocked(const QString& userId) const
{
    const auto it = m_userProfiles.constFind(userId);
    return it != m_userProfiles.constEnd() && !it->userId.isEmpty();
}

bool ContentPermissionManager::createUserProfile(const QString& userId, const QString& username)
{
    if (userId.isEmpty() || username.isEmpty()) {
        qWarning().noquote() << "[ContentPermissionManager] Cannot create profile with empty userId or username";
        return false;
    }
    {
        QMutexLocker locker(&m_profilesMutex);
        // Asking for a profile that exists succeeds without changing it: the given username is
        // ignored, and neither a save nor a signal follows.
        if (presentLocked(userId)) {
            return true;
        }
        // Usernames are unique regardless of letter case, so "anna" is refused when "Anna" exists.
        // The search and the insert share one lock, so two threads cannot both take the same name.
        for (auto it = m_userProfiles.cbegin(); it != m_userProfiles.cend(); ++it) {
            if (it.key() != userId && it->username.compare(username, Qt::CaseInsensitive) == 0) {
                qWarning().noquote() << "[ContentPermissionManager] Cannot create profile: username already exists:"
                                     << username;
                return false;
            }
        }
        m_userProfiles.insert(userId, newProfile(userId, username));
    }
    scheduleProfileSave();
    Q_EMIT userProfileCreated(userId);
    qDebug().noquote() << "[ContentPermissionManager] Created profile for user:" << userId;
    return true;
}

// There are two outcomes, 3 for an administrator and 0 for everyone else. Without an installed
// check nobody is an administrator.
int ContentPermissionManager::effectiveAdminLevel(const QString& userId) const
{
    return m_administratorCheck && m_administratorCheck(userId) ? 3 : 0;
}

// Returns a copy, so changing it does not change the stored profile; an unknown user gives one
// with an empty userId. When a check is installed its answer replaces the stored admin level, in
// the copy alone. The check is called after the lock is released, so it may use this manager
// itself.
UserSafetyProfile ContentPermissionManager::getUserProfile(const QString& userId)
{
    UserSafetyProfile profile;
    {
        QMutexLocker locker(&m_profilesMutex);
        profile = m_userProfiles.value(userId);
    }
    if (!profile.userId.isEmpty() && m_administratorCheck) {
        profile.adminLevel = effectiveAdminLevel(userId);
    }
    return profile;
}

// Puts back the fields that neither a user's own update nor a parent's may set: identity, age,
// reports, suspension, admin rights, supervision links and device. The caller's values for them
// are dropped silently, without a refusal. A new profile field that is managed elsewhere has to be
// added here, or any update could overwrite it.
void ContentPermissionManager::keepManagedFields(const UserSafetyProfile& stored, UserSafetyProfile& wanted)
{
    wanted.userId = stored.userId;
    wanted.accountCreated = stored.accountCreated;
    wanted.userAge = stored.userAge;
    wanted.ageVerified = stored.ageVerified;
    wanted.verificationMethod = stored.verificationMethod;
    wanted.ageVerificationDate = stored.ageVerificationDate;
    wanted.reportedByUsers = stored.reportedByUsers;
    wanted.reportCount = stored.reportCount;
    wanted.warningCount = stored.warningCount;
    wanted.lastWarningDate = stored.lastWarningDate;
    wanted.isSuspended = stored.isSuspended;
    wanted.suspensionEndDate = stored.suspensionEndDate;
    wanted.suspensionReason = stored.suspensionReason;
    wanted.adminLevel = stored.adminLevel;
    wanted.adminVerificationKey = stored.adminVerificationKey;
    wanted.moderationPermissions = stored.moderationPermissions;
    wanted.canModerateContent = stored.canModerateContent;
    wanted.canBanUsers = stored.canBanUsers;
    wanted.canManageReports = stored.canManageReports;
    wanted.isParentalSupervisor = stored.isParentalSupervisor;
    wanted.supervisedAccounts = stored.supervisedAccounts;
    wanted.isChildAccount = stored.isChildAccount;
    wanted.parentSupervisorId = stored.parentSupervisorId;
    wanted.supervisonEndDate = stored.supervisonEndDate;
    wanted.deviceId = stored.deviceId;
}

// Returns the reason for a refusal, or an empty text when the update may go ahead.
// updateSupervisedProfile does not ask it, which is how a linked parent can change what the child
// cannot.
QString ContentPermissionManager::refusalOfOwnUpdate(const UserSafetyProfile& stored, const UserSafetyProfile& wanted)
{
    if (stored.isSupervisedChild()) {
        // Blocked warnings may be added but not removed; the other settings must stay equal. With
        // bits 0011 stored and 0101 wanted, 0011 & ~0101 leaves 0010, a lost block, and is
        // refused; wanting 0111 leaves 0 and passes.
        const bool protectedChanged = wanted.maxContentRating != stored.maxContentRating
            || wanted.strictSafetyMode != stored.strictSafetyMode
            || wanted.parentalControlsActive != stored.parentalControlsActive
            || wanted.allowExplicitContent != stored.allowExplicitContent
            || (stored.blockedWarnings & ~wanted.blockedWarnings) != 0
            || wanted.parentEmail != stored.parentEmail;
        if (protectedChanged) {
            return QStringLiteral("These safety settings are supervised by a parent; they can be changed only with "
                                  "the parent's password.");
        }
    }
    // The stored age decides, not the one in the update, and an age below 0 counts as under 18.
    // Only the switch from on to off is checked, so a profile that already has strict mode off can
    // still save other changes.
    if (!wanted.strictSafetyMode && stored.strictSafetyMode && stored.userAge < 18) {
        return QStringLiteral("Strict safety mode can be switched off only after an age of 18 or more has been "
                              "stated.");
    }
    return QString();
}

// The way in for changes a user makes to their own profile. The managed fields are restored first,
// then the rest is judged as a whole: one refused setting rejects the entire update, and nothing
// of it is stored.
bool ContentPermissionManager::updateUserProfile(const QString& userId, const UserSafetyProfile& profile)
{
    if (userId.isEmpty() || !profile.isValid()) {
        qWarning().noquote() << "[ContentPermissionManager] Cannot update invalid profile for user:" << userId;
        return false;
    }
    UserSafetyProfile wanted = profile;
    QString refusal;
    {
        QMutexLocker locker(&m_profilesMutex);
        if (!presentLocked(userId)) {
            qWarning().noquote() << "[ContentPermissionManager] Cannot update non-existent profile for user:"
                                 << userId;
            return false;
        }
        const UserSafetyProfile stored = m_userProfiles.value(userId);
        keepManagedFields(stored, wanted);
        refusal = refusalOfOwnUpdate(stored, wanted);
    }
    if (!refusal.isEmpty()) {
        qWarning().noquote() << "[ContentPermissionManager] Refused a change to the profile of" << userId << "-"
                             << refusal;
        Q_EMIT changeRefused(userId, refusal);
        return false;
    }
    return storeUpdate(userId, wanted);
}

// The shared last step of both kinds of update. It checks no permissions, so callers must have
// done that. Presence is tested again because they released the lock in between. The profile is
// taken by value, so the new activity time does not reach the caller's object.
bool ContentPermissionManager::storeUpdate(const QString& userId, UserSafetyProfile profile)
{
    profile.lastActivity = QDateTime::currentDateTime();
    {
        QMutexLocker locker(&m_profilesMutex);
        if (!presentLocked(userId)) {
            return false;
        }
        m_userProfiles.insert(userId, profile);
    }
    scheduleProfileSave();
    Q_EMIT userProfileUpdated(userId);
    qDebug().noquote() << "[ContentPermissionManager] Updated profile for user:" << userId;
    return true;
}

// An empty result means the user is not a supervised child. If the parent has no username on
// record here, the parent's id is returned instead.
QString ContentPermissionManager::supervisorName(const QString& childUserId)
{
    QMutexLocker locker(&m_profilesMutex);
    const UserSafetyProfile child = m_userProfiles.value(childUserId);
    if (!child.isSupervisedChild()) {
        return QString();
    }
    const UserSafetyProfile parent = m_userProfiles.value(child.parentSupervisorId);
    return !parent.username.isEmpty() ? parent.username : child.parentSupervisorId;
}

// Empty ids and passwords fail before the check is called, and without an installed check every
// password fails.
bool ContentPermissionManager::verifyPassword(const QString& userId, const QString& password) const
{
    return !userId.isEmpty() && !password.isEmpty() && m_passwordCheck && m_passwordCheck(userId, password);
}

// The way in for a parent. The link is tested before the password, so a user who is not the linked
// parent is refused without a password check. The password check runs after the lock is released,
// since it is outside code that may call back into this manager.
bool ContentPermissionManager::updateSupervisedProfile(const QString& parentUserId, const QString& parentPassword,
    const QString& childUserId, const UserSafetyProfile& profile)
{
    if (!profile.isValid()) {
        qWarning().noquote() << "[ContentPermissionManager] Cannot update invalid profile for user:" << childUserId;
        return false;
    }
    UserSafetyProfile wanted = profile;
    {
        QMutexLocker locker(&m_profilesMutex);
        if (!presentLocked(childUserId)) {
            return false;
        }
        const UserSafetyProfile stored = m_userProfiles.value(childUserId);
        // The empty test keeps an empty parentUserId from matching a child that has no parent.
        if (stored.parentSupervisorId.isEmpty() || stored.parentSupervisorId != parentUserId) {
            // Released by hand because the signal below is emitted inside the locked block, and a
            // slot may ask this manager for a profile.
            locker.unlock();
            qWarning().noquote() << "[ContentPermissionManager]" << parentUserId << "does not supervise"
                                 << childUserId;
            Q_EMIT changeRefused(childUserId, QStringLiteral("Only the linked parent can change these settings."));
            return false;
        }
        keepManagedFields(stored, wanted);
    }
    if (!verifyPassword(parentUserId, parentPassword)) {
        qWarning().noquote() << "[ContentPermissionManager] Wrong parent password for the profile of" << childUserId;
        Q_EMIT changeRefused(childUserId, QStringLiteral("The parent's password is not correct."));
        return false;
    }
    return storeUpdate(childUserId, wanted);
}

// Links a child to a parent and moves it away from an earlier one, all under one lock so that both
// sides of the link change together. Calling it again with the same parent adds no second list
// entry, but still saves and emits.
bool ContentPermissionManager::setSupervision(const QString& childUserId, const QString& parentUserId)
{
    if (childUserId.isEmpty() || parentUserId.isEmpty() || childUserId == parentUserId) {
        return false;
    }
    {
        QMutexLocker locker(&m_profilesMutex);
        if (!presentLocked(childUserId)) {
            return false;
        }
        UserSafetyProfile& child = m_userProfiles[childUserId];
        // Copied before the link is overwritten, because the earlier parent's list still has to be
        // cleaned up.
        const QString oldParent = child.parentSupervisorId;
        child.isChildAccount = true;
        child.parentalControlsActive = true;
        child.strictSafetyMode = true;
        child.parentSupervisorId = parentUserId;
        // presentLocked guards each use of operator[], which would otherwise create an empty
        // profile for an unknown id. If the moved child was the last one on the earlier parent's
        // list, that parent stops being a supervisor.
        if (!oldParent.isEmpty() && oldParent != parentUserId && presentLocked(oldParent)) {
            m_userProfiles[oldParent].supervisedAccounts.removeAll(childUserId);
            if (m_userProfiles[oldParent].supervisedAccounts.isEmpty()) {
                m_userProfiles[oldParent].isParentalSupervisor = false;
            }
        }
        // A parent without a profile here is accepted: the link is then held on the child alone.
        if (presentLocked(parentUserId)) {
            UserSafetyProfile& parent = m_userProfiles[parentUserId];
            parent.isParentalSupervisor = true;
            if (!parent.supervisedAccounts.contains(childUserId)) {
                parent.supervisedAccounts.append(childUserId);
            }
        }
    }
    scheduleProfileSave();
    Q_EMIT parentalControlsEnabled(parentUserId, childUserId);
    Q_EMIT userProfileUpdated(childUserId);
    return true;
}

// Only the parent named in the child's profile can be unlinked. Strict safety mode, which
// setSupervision switched on, stays on; the user can switch it off later if the stored age is 18
// or more.
bool ContentPermissionManager::clearSupervision(const QString& childUserId, const QString& parentUserId)
{
    {
        QMutexLocker locker(&m_profilesMutex);
        if (!presentLocked(childUserId) || m_userProfiles.value(childUserId).parentSupervisorId != parentUserId) {
            return false;
        }
        UserSafetyProfile& child = m_userProfiles[childUserId];
        child.parentSupervisorId.clear();
        child.isChildAccount = false;
        child.parentalControlsActive = false;
        if (presentLocked(parentUserId)) {
            UserSafetyProfile& parent = m_userProfiles[parentUserId];
            parent.supervisedAccounts.removeAll(childUserId);
            parent.isParentalSupervisor = !parent.supervisedAccounts.isEmpty();
        }
    }
    scheduleProfileSave();
    Q_EMIT userProfileUpdated(childUserId);
    return true;
}

// Looks for an entry under this id and, unlike presentLocked, does not ask whether its userId is
// filled.
bool ContentPermissionManager::userExists(const QString& userId)
{
    QMutexLocker locker(&m_profilesMutex);
    return m_userProfiles.contains(userId);
}

QStringList ContentPermissionManager::getAllUsers()
{
    QMutexLocker locker(&m_profilesMutex);
    return m_userProfiles.keys();
}

// Changes the time in memory without asking for a save, so frequent activity causes no writes; it
// is stored with the next save that something else starts. An unknown user gets no entry.
bool ContentPermissionManager::updateUserActivity(const QString& userId)
{
    QMutexLocker locker(&m_profilesMutex);
    auto it = m_userProfiles.find(userId);
    if (it == m_userProfiles.end()) {
        return false;
    }
    it->lastActivity = QDateTime::currentDateTime();
    return true;
}

void ContentPermissionManager::onUserActivity(const QString& userId)
{
    updateUserActivity(userId);
}

// More than a question: a refusal also emits changeRefused, so call it when an age is really about
// to be recorded. requestAgeVerification asks before opening a request and verifyUserAge asks
// again, which covers an account that came under supervision in between.
bool ContentPermissionManager::ageMayBeRecorded(const QString& userId)
{
    bool supervised = false;
    {
        QMutexLocker locker(&m_profilesMutex);
        supervised = m_userProfiles.value(userId).isSupervisedChild();
    }
    if (!supervised) {
        return true;
    }
    const QString refusal = QStringLiteral("This account is supervised by a parent; its age and content limits can "
                                           "be changed only with the parent's password.");
    qWarning().noquote() << "[ContentPermissionManager] Refused an age statement for" << userId << "-" << refusal;
    Q_EMIT changeRefused(userId, refusal);
    return false;
}

// Records an age with its method and derives the rating ceiling from it. The range is not checked
// here; requestAgeVerification does that before it calls.
bool ContentPermissionManager::verifyUserAge(const QString& userId, int age, const QString& verificationMethod)
{
    if (userId.isEmpty() || !ageMayBeRecorded(userId)) {
        return false;
    }
    {
        QMutexLocker locker(&m_profilesMutex);
        // operator[] creates the entry when there is none, and the empty userId shows that it is
        // new. An age can thus be recorded before createUserProfile has run, under the placeholder
        // name "User".
        UserSafetyProfile& profile = m_userProfiles[userId];
        if (profile.userId.isEmpty()) {
            profile = newProfile(userId, QStringLiteral("User"));
        }
        profile.userAge = age;
        // "parental-email" sets the flag, while "self-reported" or an empty method clears it, even
        // if an earlier age was verified.
        profile.ageVerified = verificationMethod != SelfReportedMethod && !verificationMethod.isEmpty();
        profile.verificationMethod = verificationMethod;
        profile.ageVerificationDate = QDateTime::currentDateTime();
        // Replaces whatever ceiling was set before, using the strict limits.
        profile.maxContentRating = AgeRules::maxRatingForAge(age);
        // Strict mode is switched on for minors but not off for adults; from 18 on, the user may
        // do that through updateUserProfile.
        if (age < 18) {
            profile.strictSafetyMode = true;
        }
    }
    qDebug().noquote() << "[ContentPermissionManager] Age recorded for user:" << userId << "method:"
                       << verificationMethod;
    // Saved at once instead of through the timer. The flag is set first because saveUserProfiles
    // returns without setting it when there is no settings manager, and the age would then not be
    // marked as waiting.
    m_pendingSave = true;
    saveUserProfiles();
    // Sent for stated ages too, so a listener that needs a verified age has to look at the
    // profile's ageVerified flag.
    Q_EMIT ageVerified(userId, age);
    // The age sets the rating ceiling too.
    Q_EMIT userProfileUpdated(userId);
    return true;
}
