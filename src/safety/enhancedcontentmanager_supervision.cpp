/*
 * Takes a save through its checks in turn: whether the user may create at all, whether the rating
 * and the warnings fit the profile, and whether a parent must approve first. Content that needs
 * approval is kept in m_pendingApprovals instead of being saved. The slots at the end pass age and
 * supervision events on as signals of this class.
 */
#include "safety/enhancedcontentmanager.h"

#include "safety/ageverificationmanager.h"
#include "safety/contentpermissionmanager.h"
#include "safety/contentratinganalyzer.h"
#include "safety/parentalcontrolmanager.h"

// Refuses without a permission manager, since no profile can be read, but treats a missing
// parental manager as no time limits.
bool EnhancedContentManager::canUserCreateContent(const QString& userId)
{
    if (!m_permissions || userId.isEmpty()) {
        return false;
    }
    const UserSafetyProfile profile = m_permissions->getUserProfile(userId);
    // A verification that is still open holds creation back; a stated age does not.
    const QString method = profile.verificationMethod;
    // An empty method, "none" or a self-reported age passes whatever ageVerified says; any other
    // method passes once ageVerified is set.
    if (!method.isEmpty() && method != QLatin1String("none") && method != ContentPermissionManager::SelfReportedMethod
        && !profile.ageVerified) {
        return false;
    }
    if (profile.isSuspendedAt(QDateTime::currentDateTime())) {
        return false;
    }
    return !m_parentalControl || m_parentalControl->isAccessAllowedAtTime(userId, QDateTime::currentDateTime());
}

// The rating plays no part: for a linked child either the explicit setting or a supervision level
// of Restricted or higher is enough.
bool EnhancedContentManager::requiresParentalApproval(const QString& userId, ContentRating rating)
{
    Q_UNUSED(rating)
    if (!m_parentalControl || !m_parentalControl->isChildAccount(userId)) {
        return false;
    }
    const QString parentId = m_parentalControl->getParentForChild(userId);
    const ParentalControlManager::ParentalSettings settings = m_parentalControl->getParentalSettings(parentId, userId);
    return settings.requireApprovalForContent || settings.level >= ParentalControlManager::Restricted;
}

// Files the request first and records the content after an id has come back, so a failed request
// leaves no pending entry behind.
bool EnhancedContentManager::requestParentalApproval(
    const QString& userId, const QString& content, const ContentMetadata& metadata, ContentRating rating)
{
    qDebug().noquote() << "Requesting parental approval for user" << userId << "content rating" << int(rating);
    if (!m_parentalControl) {
        return false;
    }
    ContentMetadata recorded = metadata;
    if (recorded.contentId.isEmpty()) {
        // Generated once and stored in the copy, so that the request data, the pending entry and
        // the signal all carry the same id.
        recorded.contentId = generateContentId(content, userId);
    }
    QJsonObject data;
    data.insert(QStringLiteral("contentId"), recorded.contentId);
    data.insert(QStringLiteral("contentRating"), int(rating));
    const QString requestId = m_parentalControl->requestParentalApproval(
        userId, QStringLiteral("content_approval"), QStringLiteral("User wants to share content"), data);
    if (requestId.isEmpty()) {
        return false;
    }
    // Keyed by content id: a second request for the same id replaces the content held for the
    // first.
    m_pendingApprovals.insert(
        recorded.contentId, PendingApproval { userId, content, recorded, rating, QDateTime::currentDateTime() });
    Q_EMIT parentalApprovalRequested(userId, recorded.contentId);
    return true;
}

// True means either saved or filed for approval; contentSavedSafely and parentalApprovalRequested
// tell the two apart. The first three refusals emit contentCreationDenied with a reason, while a
// failed request or save returns false without it.
bool EnhancedContentManager::saveUserContentSafe(
    const QString& userId, const QString& content, const ContentMetadata& metadata)
{
    qDebug().noquote() << "EnhancedContentManager: Attempting to save content for user" << userId;
    if (!canUserCreateContent(userId)) {
        qWarning().noquote() << "User" << userId << "is not permitted to create content";
        Q_EMIT contentCreationDenied(userId, QStringLiteral("User not permitted to create content"));
        return false;
    }
    const ContentRating rating = ContentRatingAnalyzer::analyze(content);
    if (!canUserAccessContent(userId, rating)) {
        qWarning().noquote() << "Content rating" << int(rating) << "exceeds user" << userId << "permissions";
        Q_EMIT contentCreationDenied(userId, QStringLiteral("Content rating exceeds user permissions"));
        return false;
    }
    const ContentWarnings warnings = detectContentWarnings(ContentRatingAnalyzer::plainText(content));
    // m_permissions needs no check here, because canUserCreateContent has already refused when it
    // is null. One shared bit is enough to refuse: warnings 5 against blocked 4 leaves 4, while 5
    // against blocked 10 leaves 0 and passes.
    if (warnings && (warnings & m_permissions->getUserProfile(userId).blockedWarnings)) {
        qWarning().noquote() << "Content contains warnings not allowed for user" << userId;
        Q_EMIT contentCreationDenied(userId, QStringLiteral("Content contains restricted warnings"));
        return false;
    }
    if (requiresParentalApproval(userId, rating)) {
        qDebug().noquote() << "Content requires parental approval for user" << userId;
        return requestParentalApproval(userId, content, metadata, rating);
    }
    return saveContentWithMetadata(userId, content, metadata, rating, warnings);
}

// True means that a request with the stated age was accepted and given an id, not that the age has
// been verified.
bool EnhancedContentManager::verifyUserAge(const QString& userId, int age)
{
    return m_ageVerification
        && !m_ageVerification->requestAgeVerification(userId, age, AgeVerificationManager::SelfReported, QString())
                .isEmpty();
}

// Reports success in each case, as rejections arrive through onAgeVerificationFailed.
void EnhancedContentManager::onAgeVerificationCompleted(const QString& userId, int verifiedAge, int method)
{
    Q_UNUSED(verifiedAge)
    Q_UNUSED(method)
    qDebug().noquote() << "Age verification completed for user" << userId;
    Q_EMIT ageVerificationCompleted(userId, true);
}

// Identifies the request, not the user, so a listener has to match it by request id.
void EnhancedContentManager::onAgeVerificationFailed(const QString& requestId, const QString& reason)
{
    qDebug().noquote() << "Age verification failed for request" << requestId << "Reason:" << reason;
    Q_EMIT ageVerificationFailed(requestId, reason);
}

void EnhancedContentManager::onTimeRestrictionEnforced(const QString& childId, const QString& restriction)
{
    qDebug().noquote() << "Time restriction enforced for child" << childId << "Restriction:" << restriction;
    Q_EMIT timeRestrictionEnforced(childId, restriction);
}

// The request type is not examined, so approval requests of other kinds than content are announced
// as well.
void EnhancedContentManager::onParentalApprovalRequired(
    const QString& requestId, const QString& parentId, const QString& childId, const QString& requestType)
{
    Q_UNUSED(parentId)
    Q_UNUSED(requestType)
    qDebug().noquote() << "Parental approval required for request" << requestId << "child" << childId;
    Q_EMIT parentalApprovalRequested(childId, requestId);
}
