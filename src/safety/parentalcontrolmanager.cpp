/*
 * Keeps the links between parents and supervised children, the settings of each pair and the
 * approval requests in memory, and writes them to the store after a short delay. A change by a
 * parent runs in a fixed order: the link is tested, the parent must hold a live unlock from
 * authenticateParent, the hashes are altered, a save is scheduled and then any signals go out. A
 * refusal leaves the hashes untouched. Loading merges stored records into memory, so links made
 * before the store's key is ready stay in force and are saved once it is.
 */
#include "safety/parentalcontrolmanager.h"

#include "safety/ageverificationmanager.h"
#include "safety/contentpermissionmanager.h"
#include "safety/safetyjson.h"
#include "safety/safetyrecordstore.h"

const QString ParentalControlManager::PARENTAL_SETTINGS_KEY = QStringLiteral("parental_settings");
const QString ParentalControlManager::ACTIVITY_LOGS_KEY = QStringLiteral("activity_logs");
const QString ParentalControlManager::APPROVAL_REQUESTS_KEY = QStringLiteral("approval_requests");
// This one record holds both the child-to-parent map, under "links", and the pair settings, under
// "settings". Saved data is found again by this text, so renaming it would leave existing links
// unread.
const QString ParentalControlManager::RELATIONSHIP_DATA_KEY = QStringLiteral("relationship_data");

namespace {

// In milliseconds: both sweep timers fire once a minute, so whatever a sweep looks for can be up
// to a minute old when it is noticed.
constexpr int s_sweepInterval = 60000;
// In milliseconds, counted from the latest change; setSaveDelay replaces it.
constexpr int s_defaultSaveDelay = 2000;

} // namespace

QJsonObject ParentalControlManager::ParentalSettings::toJson() const
{
    QJsonObject json;
    json.insert(QStringLiteral("parentId"), parentId);
    json.insert(QStringLiteral("childId"), childId);
    // Written as its number, which makes the values of SupervisionLevel part of the saved format.
    json.insert(QStringLiteral("level"), int(level));
    json.insert(QStringLiteral("settingsLastUpdated"), SafetyJson::dateTimeText(settingsLastUpdated));
    json.insert(QStringLiteral("lastUpdatedBy"), lastUpdatedBy);
    json.insert(QStringLiteral("timeRestrictions"), timeRestrictions.toJson());
    json.insert(QStringLiteral("notifyOnNewContact"), notifyOnNewContact);
    json.insert(QStringLiteral("notifyOnFlaggedContent"), notifyOnFlaggedContent);
    json.insert(QStringLiteral("requireApprovalForContacts"), requireApprovalForContacts);
    json.insert(QStringLiteral("requireApprovalForSharing"), requireApprovalForSharing);
    json.insert(QStringLiteral("requireApprovalForContent"), requireApprovalForContent);
    json.insert(QStringLiteral("allowDirectMessages"), allowDirectMessages);
    json.insert(QStringLiteral("allowGroupChats"), allowGroupChats);
    json.insert(QStringLiteral("allowFileSharing"), allowFileSharing);
    json.insert(QStringLiteral("allowStreaming"), allowStreaming);
    json.insert(QStringLiteral("notificationEmail"), notificationEmail);
    json.insert(QStringLiteral("notes"), notes);
    json.insert(QStringLiteral("dailySummaryEnabled"), dailySummaryEnabled);
    return json;
}

// Accepts a partial or empty object: loadParentalData passes an empty one for a link that has no
// saved settings.
ParentalControlManager::ParentalSettings ParentalControlManager::ParentalSettings::fromJson(const QJsonObject& json)
{
    using J = SafetyJson;
    ParentalSettings settings;
    settings.parentId = J::readString(json, QStringLiteral("parentId"));
    settings.childId = J::readString(json, QStringLiteral("childId"));
    // The number is clamped before the cast so that a damaged record cannot yield a level outside
    // the enum: 7 becomes 3 (Locked) and -1 becomes 0 (Unsupervised).
    settings.level = SupervisionLevel(qBound(0, J::readInt(json, QStringLiteral("level"), 0), 3));
    settings.settingsLastUpdated = J::readDateTime(json, QStringLiteral("settingsLastUpdated"));
    settings.lastUpdatedBy = J::readString(json, QStringLiteral("lastUpdatedBy"));
    // A missing or wrongly typed value turns into an empty object here, so
    // ParentalTimeRestrictions::fromJson has to cope with having no keys.
    settings.timeRestrictions
        = ParentalTimeRestrictions::fromJson(json.value(QStringLiteral("timeRestrictions")).toObject());
    // A fresh object supplies the fallbacks, so the initialisers in the struct stay the one place
    // where defaults are set.
    const ParentalSettings defaults;
    settings.notifyOnNewContact = J::readBool(json, QStringLiteral("notifyOnNewContact"), defaults.notifyOnNewContact);
    settings.notifyOnFlaggedContent
        = J::readBool(json, QStringLiteral("notifyOnFlaggedContent"), defaults.notifyOnFlaggedContent);
    settings.requireApprovalForContacts
        = J::readBool(json, QStringLiteral("requireApprovalForContacts"), defaults.requireApprovalForContacts);
    settings.requireApprovalForSharing
        = J::readBool(json, QStringLiteral("requireApprovalForSharing"), defaults.requireApprovalForSharing);
    settings.requireApprovalForContent
        = J::readBool(json, QStringLiteral("requireApprovalForContent"), defaults.requireApprovalForContent);
    settings.allowDirectMessages = J::readBool(json, QStringLiteral("allowDirectMessages"), defaults.allowDirectMessages);
    settings.allowGroupChats = J::readBool(json, QStringLiteral("allowGroupChats"), defaults.allowGroupChats);
    settings.allowFileSharing = J::readBool(json, QStringLiteral("allowFileSharing"), defaults.allowFileSharing);
    settings.allowStreaming = J::readBool(json, QStringLiteral("allowStreaming"), defaults.allowStreaming);
    settings.notificationEmail = J::readString(json, QStringLiteral("notificationEmail"));
    settings.notes = J::readString(json, QStringLiteral("notes"));
    settings.dailySummaryEnabled = J::readBool(json, QStringLiteral("dailySummaryEnabled"), defaults.dailySummaryEnabled);
    return settings;
}

ParentalControlManager::ParentalControlManager(QObject* parent)
    : QObject(parent)
    , m_store(new SafetyRecordStore(this))
    , m_restrictionTimer(new QTimer(this))
    , m_approvalTimer(new QTimer(this))
    , m_saveTimer(new QTimer(this))
{
    m_restrictionTimer->setInterval(s_sweepInterval);
    connect(m_restrictionTimer, &QTimer::timeout, this, &ParentalControlManager::checkTimeRestrictions);
    m_approvalTimer->setInterval(s_sweepInterval);
    connect(m_approvalTimer, &QTimer::timeout, this, &ParentalControlManager::processApprovalTimeouts);
    // Single shot, because scheduleDataSave starts it again for each new change.
    m_saveTimer->setSingleShot(true);
    m_saveTimer->setInterval(s_defaultSaveDelay);
    connect(m_saveTimer, &QTimer::timeout, this, &ParentalControlManager::saveParentalData);
    // The key may arrive after setSettingsStore has tried to load and given up. Loading comes
    // first so that stored links are merged in before a waiting change is written over them.
    connect(m_store, &SafetyRecordStore::keyReady, this, [this] {
        loadParentalData();
        if (m_dirty) {
            saveParentalData();
        }
    });
    // Both sweeps run from construction on, before initialize or setSettingsStore has been called,
    // so their slots must cope with empty hashes and null managers.
    m_restrictionTimer->start();
    m_approvalTimer->start();
}

ParentalControlManager::~ParentalControlManager()
{
    // A change may still be waiting for the save timer, which will not fire any more. The store is
    // a child object and is deleted only after this body has run, so it can still be written to.
    if (m_dirty) {
        saveParentalData();
    }
}

void ParentalControlManager::initialize(ContentPermissionManager* permissionManager, AgeVerificationManager* ageVerification)
{
    // Neither manager is owned here. Until a permission manager is set, authenticateParent refuses
    // everyone, and so no change that needs an unlock can be made.
    m_permissionManager = permissionManager;
    m_ageVerification = ageVerification;
}

void ParentalControlManager::setSettingsStore(SecureSettingsManager* settings)
{
    m_store->setSettings(settings);
    // The new store may hold records that are not in memory yet. With the flag cleared,
    // saveParentalData reads them before it overwrites them, even if the load below finds no key.
    m_loaded = false;
    loadParentalData();
}

void ParentalControlManager::setSaveDelay(int milliseconds)
{
    // A negative delay becomes 0, which makes the save run as soon as control is back in the event
    // loop.
    m_saveTimer->setInterval(qMax(0, milliseconds));
}

QString ParentalControlManager::pairKey(const QString& parentId, const QString& childId)
{
    return parentId + QLatin1Char(':') + childId;
}

// Returns false in every case, so a caller can report and fail in one statement. A plain false
// without this call marks bad input or a missing link, and the user gets no message for it.
bool ParentalControlManager::refuse(const QString& parentId, const QString& message)
{
    qWarning().noquote() << "[ParentalControlManager]" << message;
    Q_EMIT actionRefused(parentId, message);
    return false;
}

bool ParentalControlManager::authenticateParent(const QString& parentId, const QString& password)
{
    // Without a permission manager nothing can be verified, and that counts as a wrong password.
    if (!m_permissionManager || !m_permissionManager->verifyPassword(parentId, password)) {
        return refuse(parentId, QStringLiteral("The parent's password is not correct."));
    }
    // UTC keeps a daylight saving change from stretching or cutting the unlock. A second login
    // replaces the end time and does not add to it: 12:00 and then 12:04 gives 12:14, not 12:20.
    m_unlockedUntil.insert(parentId, QDateTime::currentDateTimeUtc().addSecs(ParentUnlockSeconds));
    return true;
}

void ParentalControlManager::lockParentControls(const QString& parentId)
{
    m_unlockedUntil.remove(parentId);
}

bool ParentalControlManager::isParentUnlocked(const QString& parentId) const
{
    // An unknown parent yields an invalid QDateTime, which counts as locked. The end time itself
    // is already locked: unlocked at 12:00:00, the parent is refused from 12:10:00 on.
    const QDateTime until = m_unlockedUntil.value(parentId);
    return until.isValid() && QDateTime::currentDateTimeUtc() < until;
}

bool ParentalControlManager::linkChildAccount(const QString& parentId, const QString& childId, const QString& note)
{
    Q_UNUSED(note)
    if (parentId.isEmpty() || childId.isEmpty() || parentId == childId) {
        return false;
    }
    // Linking the same pair again would put its settings back to the starting values below and
    // list the child twice.
    if (m_childrenByParent.value(parentId).contains(childId)) {
        return false;
    }
    if (!isParentUnlocked(parentId)) {
        return refuse(parentId, QStringLiteral("Linking a child account needs the parent's password."));
    }
    // This is a copy because removeLink erases the entry it comes from. Empty means that the child
    // has no parent yet and that one unlock is enough.
    const QString oldParent = m_parentByChild.value(childId);
    if (!oldParent.isEmpty() && !isParentUnlocked(oldParent)) {
        return refuse(parentId, QStringLiteral("This child is supervised by another parent, whose password is needed "
                                              "to hand the supervision over."));
    }
    // All checks have passed by now. The old link has to go before the new one is entered, since
    // removeLink erases the child's entry in m_parentByChild whichever parent it names and would
    // wipe the new link too.
    if (!oldParent.isEmpty()) {
        removeLink(oldParent, childId);
    }
    m_childrenByParent[parentId].append(childId);
    m_parentByChild.insert(childId, parentId);
    // A new pair starts at Guided with the struct's other defaults. Settings made by a former
    // parent are not carried over, as removeLink has just dropped them.
    ParentalSettings settings;
    settings.parentId = parentId;
    settings.childId = childId;
    settings.level = Guided;
    settings.settingsLastUpdated = QDateTime::currentDateTime();
    settings.lastUpdatedBy = parentId;
    m_settingsByPair.insert(pairKey(parentId, childId), settings);
    // This follows the clearSupervision call in removeLink, so the new parent is the last one
    // reported for the child.
    if (m_permissionManager) {
        m_permissionManager->setSupervision(childId, parentId);
    }
    scheduleDataSave();
    // Signals wait until all hashes agree, so a slot that asks for the child's parent gets the new
    // one. The former parent's signal goes first.
    if (!oldParent.isEmpty()) {
        Q_EMIT childAccountUnlinked(oldParent, childId, QStringLiteral("Supervision transferred"));
    }
    Q_EMIT childAccountLinked(parentId, childId);
    return true;
}

// Erases the link in both directions, along with the pair's settings and the child's session and
// activity state. It neither tests the unlock nor schedules a save nor emits a signal; its callers
// do that.
void ParentalControlManager::removeLink(const QString& parentId, const QString& childId)
{
    QStringList& children = m_childrenByParent[parentId];
    children.removeAll(childId);
    // An emptied list must not stay behind, because isParentAccount only asks whether the key
    // exists. The reference above is dead after this removal.
    if (children.isEmpty()) {
        m_childrenByParent.remove(parentId);
    }
    m_parentByChild.remove(childId);
    m_settingsByPair.remove(pairKey(parentId, childId));
    m_sessionStart.remove(childId);
    // The log goes with the link, so a later parent does not see entries made under this one.
    m_activityLogs.remove(childId);
    m_lastActivity.remove(childId);
    m_reportedViolations.remove(childId);
    if (m_permissionManager) {
        m_permissionManager->clearSupervision(childId, parentId);
    }
}

bool ParentalControlManager::unlinkChildAccount(const QString& parentId, const QString& childId, const QString& reason)
{
    if (!validateParentChildRelationship(parentId, childId)) {
        return false;
    }
    if (!isParentUnlocked(parentId)) {
        return refuse(parentId, QStringLiteral("Ending supervision needs the parent's password."));
    }
    removeLink(parentId, childId);
    scheduleDataSave();
    Q_EMIT childAccountUnlinked(parentId, childId, reason);
    return true;
}

bool ParentalControlManager::transferChildSupervision(
    const QString& fromParentId, const QString& toParentId, const QString& childId, const QString& note)
{
    // The giving parent must be the current one. Naming the same parent on both sides fails in
    // linkChildAccount, where the pair already counts as linked.
    if (!validateParentChildRelationship(fromParentId, childId) || toParentId.isEmpty()) {
        return false;
    }
    // Linking moves the child and checks both parents; nothing changes when it refuses.
    if (!linkChildAccount(toParentId, childId, note)) {
        return false;
    }
    // By now linkChildAccount has emitted childAccountUnlinked and childAccountLinked, so this
    // signal comes third.
    Q_EMIT supervisionTransferred(fromParentId, toParentId, childId);
    return true;
}

bool ParentalControlManager::validateParentChildRelationship(const QString& parentId, const QString& childId) const
{
    return m_childrenByParent.value(parentId).contains(childId);
}

bool ParentalControlManager::isParentAccount(const QString& userId) const
{
    return m_childrenByParent.contains(userId);
}

bool ParentalControlManager::isChildAccount(const QString& userId) const
{
    return m_parentByChild.contains(userId);
}

QStringList ParentalControlManager::getChildrenForParent(const QString& parentId) const
{
    return m_childrenByParent.value(parentId);
}

QString ParentalControlManager::getParentForChild(const QString& childId) const
{
    return m_parentByChild.value(childId);
}

bool ParentalControlManager::validateSupervisionPermissions(const QString& parentId, const QString& childId) const
{
    return validateParentChildRelationship(parentId, childId);
}

bool ParentalControlManager::validateParentPermissions(
    const QString& parentId, const QString& childId, const QString& action) const
{
    Q_UNUSED(action)
    return validateParentChildRelationship(parentId, childId);
}

bool ParentalControlManager::setSupervisionLevel(const QString& parentId, const QString& childId, SupervisionLevel level)
{
    // The second test keeps operator[] below from creating default settings for a pair that has
    // none.
    if (!validateParentChildRelationship(parentId, childId) || !m_settingsByPair.contains(pairKey(parentId, childId))) {
        return false;
    }
    if (!isParentUnlocked(parentId)) {
        return refuse(parentId, QStringLiteral("Changing the supervision level needs the parent's password."));
    }
    ParentalSettings& settings = m_settingsByPair[pairKey(parentId, childId)];
    // Read before it is overwritten, because the signal reports both levels. The signal also goes
    // out when the two are equal.
    const SupervisionLevel oldLevel = settings.level;
    settings.level = level;
    settings.settingsLastUpdated = QDateTime::currentDateTime();
    settings.lastUpdatedBy = parentId;
    scheduleDataSave();
    Q_EMIT supervisionLevelChanged(childId, oldLevel, level);
    return true;
}

ParentalControlManager::SupervisionLevel ParentalControlManager::getSupervisionLevel(const QString& childId) const
{
    // The settings are keyed by pair, so the child's parent has to be found first. A child with no
    // parent has no pair and counts as Unsupervised.
    const QString parentId = m_parentByChild.value(childId);
    if (parentId.isEmpty()) {
        return Unsupervised;
    }
    return m_settingsByPair.value(pairKey(parentId, childId)).level;
}

ParentalControlManager::ParentalSettings ParentalControlManager::getParentalSettings(
    const QString& parentId, const QString& childId) const
{
    return m_settingsByPair.value(pairKey(parentId, childId));
}

bool ParentalControlManager::updateParentalSettings(
    const QString& parentId, const QString& childId, const ParentalSettings& settings)
{
    if (!validateParentChildRelationship(parentId, childId)) {
        return false;
    }
    if (!isParentUnlocked(parentId)) {
        return refuse(parentId, QStringLiteral("Changing parental settings needs the parent's password."));
    }
    // The ids and the stamp are set here and the caller's values for them are ignored, so the
    // stored settings cannot name a pair other than their key.
    ParentalSettings stored = settings;
    stored.parentId = parentId;
    stored.childId = childId;
    stored.settingsLastUpdated = QDateTime::currentDateTime();
    stored.lastUpdatedBy = parentId;
    m_settingsByPair.insert(pairKey(parentId, childId), stored);
    scheduleDataSave();
    return true;
}

bool ParentalControlManager::canChildPerformAction(const QString& childId, const QString& action) const
{
    // The comparison relies on the order of the enum: Unsupervised (0) and Guided (1) pass,
    // Restricted (2) and Locked (3) do not. An unlinked child passes as Unsupervised.
    Q_UNUSED(action)
    return getSupervisionLevel(childId) <= Guided;
}

bool ParentalControlManager::canChildAccessContent(const QString& childId, const QString& contentId) const
{
    Q_UNUSED(contentId)
    return getSupervisionLevel(childId) != Locked;
}

bool ParentalControlManager::canChildShareContent(
    const QString& childId, const QString& contentId, const QString& recipientId) const
{
    Q_UNUSED(contentId)
    Q_UNUSED(recipientId)
    return getSupervisionLevel(childId) != Locked;
}

bool ParentalControlManager::canChildInteractWithUser(const QString& childId, const QString& otherUserId) const
{
    Q_UNUSED(otherUserId)
    return getSupervisionLevel(childId) != Locked;
}

// Adds stored records to what is in memory and clears nothing first. Where both know a child or a
// request, the one in memory wins, so the method can run again after changes have been made.
void ParentalControlManager::loadParentalData()
{
    QJsonObject relationships;
    // With no key, m_loaded stays false and the load is tried again on keyReady or before the next
    // save.
    if (m_store->read(RELATIONSHIP_DATA_KEY, &relationships) == SafetyRecordStore::ReadResult::NoKey) {
        return;
    }
    QJsonObject approvals;
    m_store->read(APPROVAL_REQUESTS_KEY, &approvals);
    const QJsonObject links = relationships.value(QStringLiteral("links")).toObject();
    const QJsonObject settings = relationships.value(QStringLiteral("settings")).toObject();
    for (auto it = links.constBegin(); it != links.constEnd(); ++it) {
        const QString childId = it.key();
        const QString parentId = it.value().toString();
        // A child already linked in memory keeps that parent; a second entry would leave it in the
        // lists of two parents.
        if (childId.isEmpty() || parentId.isEmpty() || m_parentByChild.contains(childId)) {
            continue;
        }
        m_parentByChild.insert(childId, parentId);
        m_childrenByParent[parentId].append(childId);
        const QString key = pairKey(parentId, childId);
        ParentalSettings pair = ParentalSettings::fromJson(settings.value(key).toObject());
        // The ids come from the link and not from the saved settings, which may be missing or name
        // someone else.
        pair.parentId = parentId;
        pair.childId = childId;
        m_settingsByPair.insert(key, pair);
    }
    for (auto it = approvals.constBegin(); it != approvals.constEnd(); ++it) {
        const ApprovalRequest request = ApprovalRequest::fromJson(it.value().toObject());
        // A record filed under an id other than its own is dropped. Skipping ids already known
        // also keeps a repeated load from listing a request twice as pending.
        if (request.requestId != it.key() || m_approvalRequests.contains(it.key())) {
            continue;
        }
        m_approvalRequests.insert(it.key(), request);
        // The pending lists are not saved; they are rebuilt here from the requests that still have
        // no answer.
        if (request.action == AwaitingAnswer) {
            m_pendingByParent[request.parentId].append(request.requestId);
        }
    }
    m_loaded = true;
    qDebug().noquote() << "[ParentalControlManager] Loaded" << m_parentByChild.size() << "links and"
                       << m_approvalRequests.size() << "approval requests";
}

bool ParentalControlManager::saveParentalData()
{
    // m_dirty stays set, so the keyReady handler makes up for this save later.
    if (!m_store->isReady()) {
        return false;
    }
    // Each write replaces a whole record. Without this load, links that are stored but not yet in
    // memory would be lost.
    if (!m_loaded) {
        loadParentalData();
    }
    QJsonObject links;
    // Links are written from the child's side only, which is enough because loading rebuilds the
    // parents' lists from them.
    for (auto it = m_parentByChild.cbegin(); it != m_parentByChild.cend(); ++it) {
        links.insert(it.key(), it.value());
    }
    QJsonObject settings;
    for (auto it = m_settingsByPair.cbegin(); it != m_settingsByPair.cend(); ++it) {
        settings.insert(it.key(), it->toJson());
    }
    QJsonObject relationships;
    relationships.insert(QStringLiteral("links"), links);
    relationships.insert(QStringLiteral("settings"), settings);
    QJsonObject approvals;
    for (auto it = m_approvalRequests.cbegin(); it != m_approvalRequests.cend(); ++it) {
        approvals.insert(it.key(), it->toJson());
    }
    // If the first write fails, the second is not tried. Either failure leaves m_dirty set, so the
    // destructor or the keyReady handler tries both again.
    const bool saved
        = m_store->write(RELATIONSHIP_DATA_KEY, relationships) && m_store->write(APPROVAL_REQUESTS_KEY, approvals);
    m_dirty = !saved;
    return saved;
}

void ParentalControlManager::scheduleDataSave()
{
    // Marked at once, so that the change is still written if the manager is destroyed before the
    // timer fires.
    m_dirty = true;
    // Starting a running timer begins its countdown afresh: with a delay of 2000 ms, changes at 0
    // and 1500 ms lead to one save at 3500 ms.
    m_saveTimer->start();
}
