#pragma once

#include "safety/contentmetadata.h"
#include "safety/contentrating.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QStringList>

class AgeVerificationManager;
class ContentManager;
class ContentPermissionManager;
class ParentalControlManager;
class TextWords;

// The content-safety face the rest of the application uses for pages: rates text, detects
// warnings and moderation concerns, decides whether a user may see a page, and saves content
// with its safety metadata. Its decisions go to the application's own safety managers, so a
// user's stored profile is what decides.
class EnhancedContentManager : public QObject
{
    Q_OBJECT

public:
    struct PendingApproval
    {
        QString userId;
        QString content;
        ContentMetadata metadata;
        ContentRating requestedRating = General;
        QDateTime requestTime;
    };

    explicit EnhancedContentManager(QObject* parent = nullptr);

    // The application's safety managers; any may be null in a reduced set-up (decisions that
    // need a missing one refuse).
    void setSafetyManagers(ContentPermissionManager* permissions, AgeVerificationManager* ageVerification,
        ParentalControlManager* parentalControl);
    void setBaseContentManager(ContentManager* manager);

    // A page as the access checks see it: rating and warnings from its visible text, the text
    // itself for keyword filters, and its author.
    ContentMetadata describePage(const QString& html, const QString& authorId) const;
    // The gate for a shared page. Without a user only General content passes; otherwise the
    // user's profile decides on the page's rating, warnings, words and author.
    bool canUserAccessPage(const QString& userId, const QString& html, const QString& authorId);
    bool canUserAccessContent(const QString& userId, ContentRating rating);
    bool canUserCreateContent(const QString& userId);
    ContentRating analyzeContentRating(const QString& html) const;
    ContentWarnings detectContentWarnings(const QString& content) const;
    static ContentWarnings detectWarnings(const TextWords& words);
    QStringList performContentModeration(const QString& content) const;
    QString generateContentId(const QString& content, const QString& authorId) const;
    ContentMetadata moderateContent(const QString& content, const QString& authorId);
    // Whether saving content of this rating needs a parent's approval (a linked child whose
    // supervision asks for it). Files nothing.
    bool requiresParentalApproval(const QString& userId, ContentRating rating);
    // Files one approval request with the parent; false when none could be filed.
    bool requestParentalApproval(
        const QString& userId, const QString& content, const ContentMetadata& metadata, ContentRating rating);
    bool saveContentWithMetadata(const QString& userId, const QString& content, const ContentMetadata& metadata,
        ContentRating rating, ContentWarnings warnings);
    bool saveUserContentSafe(const QString& userId, const QString& content, const ContentMetadata& metadata);
    QString reportContent(const QString& contentId, const QString& reporterId, const QString& reason);
    bool verifyUserAge(const QString& userId, int age);
    QString blockUser(const QString& userId, const QString& reason);

    QHash<QString, PendingApproval> pendingApprovals() const { return m_pendingApprovals; }
    // The safety-metadata comment appended to saved content.
    static QString metadataComment(const ContentMetadata& metadata, const QString& userId, ContentRating rating,
        ContentWarnings warnings);

Q_SIGNALS:
    void contentSavedSafely(const QString& userId, const QString& contentId, ContentRating rating);
    void contentCreationDenied(const QString& userId, const QString& reason);
    void parentalApprovalRequested(const QString& userId, const QString& contentId);
    void userBlocked(const QString& userId, const QString& reason);
    void contentReported(const QString& reportId, const QString& contentId, const QString& reporterId);
    void ageVerificationCompleted(const QString& userId, bool success);
    void ageVerificationFailed(const QString& requestId, const QString& reason);
    void timeRestrictionEnforced(const QString& childId, const QString& restriction);

private Q_SLOTS:
    void onBaseContentLoaded(const QString& userId, const QString& content);
    void onBaseContentSaved(const QString& userId, bool success);
    void onAgeVerificationCompleted(const QString& userId, int verifiedAge, int method);
    void onAgeVerificationFailed(const QString& requestId, const QString& reason);
    void onTimeRestrictionEnforced(const QString& childId, const QString& restriction);
    void onParentalApprovalRequired(
        const QString& requestId, const QString& parentId, const QString& childId, const QString& requestType);
    void onContentReported(const QString& reportId, const QString& contentId, const QString& reporterId);
    void onUserBlocked(const QString& blockerUserId, const QString& blockedUserId);

private:
    void setupConnections();

    QPointer<ContentPermissionManager> m_permissions;
    QPointer<AgeVerificationManager> m_ageVerification;
    QPointer<ParentalControlManager> m_parentalControl;
    QPointer<ContentManager> m_contentManager;
    QHash<QString, PendingApproval> m_pendingApprovals;
};
