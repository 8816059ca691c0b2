#pragma once

#include <QDialog>
#include <QPointer>
#include <QString>

class AccountPrompts;
class AgeVerificationManager;
class QCheckBox;
class QCloseEvent;
class QKeyEvent;
class QLabel;
class QPushButton;
class QSpinBox;

// The modal dialog in which the logged-in user states an age: pick it, confirm it is accurate,
// save it to the profile (or skip for now). Saving goes through the age verification manager,
// which records the age on the user's own profile and answers with a request id.
class AgeVerificationDialog : public QDialog
{
    Q_OBJECT

public:
    enum VerificationMethod : int { SelfReported = 0, ParentalEmail = 1, ExternalVerification = 2 };
    enum Result : int { NoOutcome = 0, AgeAccepted = 1, Skipped = 2 };

    AgeVerificationDialog(AgeVerificationManager* manager, const QString& userId, QWidget* parent = nullptr,
        AccountPrompts* prompts = nullptr);

    // True while the user has neither a verified nor a stated age (and without a manager).
    static bool isVerificationRequired(AgeVerificationManager* manager, const QString& userId);

    int getResult() const { return m_result; }
    // The user left the dialog (Skip for Now, Close, Escape, the window's close button), as
    // opposed to the application closing it (shutting down).
    bool dismissedByUser() const { return m_dismissedByUser; }
    int getVerifiedAge() const;
    VerificationMethod getCurrentMethod() const { return SelfReported; }

    QSpinBox* ageSpinBox() const { return m_ageSpinBox; }
    QCheckBox* confirmAgeCheckBox() const { return m_confirmAgeCheckBox; }
    QPushButton* submitButton() const { return m_submitButton; }
    QPushButton* skipButton() const { return m_skipButton; }
    QPushButton* closeButton() const { return m_closeButton; }

public Q_SLOTS:
    void onSelfReportingSubmit();
    void onSkipVerification();

Q_SIGNALS:
    void verificationCompleted(int age, int method);
    void verificationSkipped();
    void verificationFailed(const QString& reason);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private Q_SLOTS:
    void validateInput();

private:
    void setupUi();

    QPointer<AgeVerificationManager> m_manager;
    QString m_userId;
    AccountPrompts* m_prompts;
    int m_result = NoOutcome;
    bool m_dismissedByUser = false;
    QSpinBox* m_ageSpinBox = nullptr;
    QCheckBox* m_confirmAgeCheckBox = nullptr;
    QPushButton* m_submitButton = nullptr;
    QPushButton* m_skipButton = nullptr;
    QPushButton* m_closeButton = nullptr;
    QLabel* m_resultMessageLabel = nullptr;
    QLabel* m_ageHintLabel = nullptr; // why an age cannot be saved
};
