#include "safety/agequestionpolicy.h"

#include "core/securesettingsmanager.h"
#include "safety/ageverificationmanager.h"

const QString AgeQuestionPolicy::DeclinedKey = QStringLiteral("safety/age_question_declined");

AgeQuestionPolicy::AgeQuestionPolicy(SecureSettingsManager* settings, AgeVerificationManager* ages)
    : m_settings(settings)
    , m_ages(ages)
{ }

bool AgeQuestionPolicy::shouldAsk(const QString& userId) const
{
    if (userId.isEmpty() || declinedAccounts().contains(userId)) {
        return false;
    }
    if (!m_ages) {
        return true;
    }
    // A pending request is an answer on its way; a rejected one leaves the age open.
    const int status = m_ages->getVerificationStatus(userId);
    return status == AgeVerificationManager::NotVerified || status == AgeVerificationManager::Rejected;
}

void AgeQuestionPolicy::recordDeclined(const QString& userId)
{
    if (!m_settings || userId.isEmpty()) {
        return;
    }
    QStringList declined = declinedAccounts();
    if (declined.contains(userId)) {
        return;
    }
    declined.append(userId);
    m_settings->setSecureValue(DeclinedKey, declined);
    // Written now: a crash after the answer must not bring the question back.
    m_settings->sync();
}

QStringList AgeQuestionPolicy::declinedAccounts() const
{
    return m_settings ? m_settings->getSecureValue(DeclinedKey).toStringList() : QStringList();
}
