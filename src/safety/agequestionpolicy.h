#pragma once

#include <QString>
#include <QStringList>

class AgeVerificationManager;
class SecureSettingsManager;

// Decides whether the age question is put to an account after it signs in on this node. It is
// put until the account has an age on its profile here or has declined the question here (the
// Skip button, or closing the dialog); the safety settings still let the user state an age at
// any time. A decline is kept in this node's encrypted settings, per account. An account's
// settings do not travel between its nodes, so a second node asks once as well.
class AgeQuestionPolicy
{
public:
    // Encrypted setting: the ids of the accounts that declined the question on this node.
    static const QString DeclinedKey;

    AgeQuestionPolicy(SecureSettingsManager* settings, AgeVerificationManager* ages);

    bool shouldAsk(const QString& userId) const;
    void recordDeclined(const QString& userId);

private:
    QStringList declinedAccounts() const;

    SecureSettingsManager* m_settings;
    AgeVerificationManager* m_ages;
};
