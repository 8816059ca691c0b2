#pragma once

#include "safety/contentrating.h"

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>

class ContentPermissionManager;

// Answers questions about age (which rating and warnings suit it, whether a user still has to
// state or verify it) and carries out verification requests. A self-reported age is recorded
// on the user's profile at once, as a statement, not as a verified age. Requests, codes and the
// attempt log live in memory only.
class AgeVerificationManager : public QObject
{
    Q_OBJECT

public:
    enum VerificationMethod : int { SelfReported = 0, ParentalEmail = 1, ExternalVerification = 2 };
    enum Status : int { NotVerified = 0, Pending = 1, Verified = 2, Rejected = 3, Expired = 4 };

    struct VerificationRequest
    {
        QString requestId;
        QString userId;
        int method = 0;
        int status = 0;
        int reportedAge = 0;
        QString parentEmail;
        QString verificationCode;
        QDateTime requestTime;
        QDateTime verificationTime;
        QDateTime expiryTime;
        QString additionalInfo;
        int attemptCount = 0;

        QJsonObject toJson() const;
        static VerificationRequest fromJson(const QJsonObject& json);
    };

    static const QString VERIFICATION_REQUESTS_KEY;
    static const QString VERIFICATION_CODES_KEY;
    static const QString VERIFICATION_HISTORY_KEY;
    static const QString SAFE_MODE_KEY;
    // Wrong codes a request accepts before it is rejected.
    static constexpr int MaximumCodeAttempts = 5;
    static constexpr int CodeValiditySeconds = 86400;

    explicit AgeVerificationManager(QObject* parent = nullptr);

    void initialize(ContentPermissionManager* permissionManager);

    static ContentRating getMaxContentRatingForAge(int age);
    static ContentWarnings getBlockedWarningsForAge(int age);
    static ContentRating calculateMaxRatingForAge(int age, bool strict);
    static ContentWarnings calculateBlockedWarningsForAge(int age, bool strict);
    static bool isContentAppropriateForAge(int age, ContentRating rating, ContentWarnings warnings);
    static bool isValidAge(int age);

    // A self-report is applied to the user's profile and answered with its request id; the
    // other methods open a pending request with a code. Empty when refused (no user, an age
    // outside 3..120, too many failed attempts, no permission manager).
    QString requestAgeVerification(const QString& userId, int age, VerificationMethod method, const QString& additionalInfo);
    int getVerificationStatus(const QString& userId) const;
    bool canRequestVerification(const QString& userId) const;
    int getVerificationAttempts(const QString& userId) const;
    QDateTime getLastVerificationAttempt(const QString& userId) const;
    QStringList getAttemptLog(const QString& userId) const;
    bool detectSuspiciousActivity(const QString& userId, VerificationMethod method) const;
    void logVerificationAttempt(const QString& userId, VerificationMethod method, bool success);
    void storeVerificationRequest(const VerificationRequest& request);
    void updateVerificationRequest(const QString& requestId, const VerificationRequest& request);
    VerificationRequest* findVerificationRequest(const QString& requestId);
    bool rejectVerification(const QString& requestId, const QString& reason);
    // Completes a pending request whose code matches (ignoring letter case); a wrong code counts
    // against the request and rejects it after MaximumCodeAttempts.
    bool completeVerification(const QString& requestId, const QString& code);
    void storeVerificationCode(const QString& requestId, const QString& code);
    static bool isValidVerificationCode(const QString& first, const QString& second);
    static QString generateVerificationCode();
    static QString generateSecureCode(int length);
    static QString generateRequestId();
    static bool validateEmailAddress(const QString& text);

    bool enableSafeMode(const QString& userId, bool enabled);
    bool isSafeModeEnabled(const QString& userId) const;
    bool reportSafetyEmergency(const QString& userId, const QString& emergencyType, const QString& details);

    void cleanupExpiredRequests();
    void updateVerificationStatistics();

public Q_SLOTS:
    void onVerificationCodeGenerated(const QString& requestId, const QString& code);
    void onEmailVerificationSent(const QString& requestId, bool success);
    void onEmailVerificationResponse(const QString& code, bool verified);
    void performCleanupTasks();

Q_SIGNALS:
    void verificationRequested(const QString& requestId, const QString& userId, int method);
    void verificationCodeSent(const QString& requestId, const QString& contactInfo);
    void verificationCompleted(const QString& userId, int verifiedAge, int method);
    void verificationRejected(const QString& requestId, const QString& reason);
    void verificationExpired(const QString& requestId);
    void parentVerificationRequested(const QString& parentEmail, const QString& childUsername, int age);
    void parentVerificationCompleted(const QString& userId, const QString& parentEmail);
    void parentApprovalRequired(const QString& userId, const QString& request);
    void safeModeToggled(const QString& userId, bool enabled);
    void emergencyReported(const QString& userId, const QString& emergency);
    void suspiciousVerificationActivity(const QString& userId, const QString& activity);
    void verificationOverrideApplied(const QString& adminUserId, const QString& targetUserId, const QString& reason);
    void verificationRevoked(const QString& adminUserId, const QString& targetUserId, const QString& reason);

private:
    bool applyVerifiedAge(const VerificationRequest& request);

    QPointer<ContentPermissionManager> m_permissionManager;
    QHash<QString, VerificationRequest> m_requests;
    QHash<QString, QString> m_codes;
    QHash<QString, QStringList> m_userRequests;
    QHash<QString, QDateTime> m_lastAttempt;
    QHash<QString, int> m_failedAttempts;
    QHash<QString, QStringList> m_attemptLog;
    // Times of the user's attempts in the last hour (older ones are dropped as new ones come).
    QHash<QString, QList<QDateTime>> m_recentAttempts;
    QHash<QString, bool> m_safeMode;
    QHash<QString, QDateTime> m_safeModeChanged;
    QTimer* m_cleanupTimer;
};
