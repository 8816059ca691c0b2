/*
 * Asks the user for an age in a modal dialog and passes it to the age verification manager as
 * self-reported. The constructor builds the widgets, connects them and runs the input check once,
 * and each later change of the age or the check box runs it again. An attempt to save ends either
 * in a failure signal with the dialog still open, or in a stored result, a completion signal and a
 * close. Two values outlive the closing: the result, and whether the user was the one who left, so
 * callers should read those rather than the dialog's accept or reject code.
 */
#include "ui/safety/ageverificationdialog.h"

#include "safety/agequestionpolicy.h"
#include "safety/ageverificationmanager.h"
#include "ui/accounts/accountprompts.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QDebug>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

AgeVerificationDialog::AgeVerificationDialog(
    AgeVerificationManager* manager, const QString& userId, QWidget* parent, AccountPrompts* prompts)
    : QDialog(parent)
    , m_manager(manager)
    , m_userId(userId)
    , m_prompts(prompts ? prompts : &AccountPrompts::standard())
{
    // The widgets have to exist before the connections below, which would otherwise be made on
    // null pointers.
    setupUi();
    connect(m_submitButton, &QPushButton::clicked, this, &AgeVerificationDialog::onSelfReportingSubmit);
    connect(m_skipButton, &QPushButton::clicked, this, &AgeVerificationDialog::onSkipVerification);
    // Close accepts the dialog but leaves the result at NoOutcome, so an accepted dialog alone
    // does not mean that an age was saved.
    connect(m_closeButton, &QPushButton::clicked, this, [this] {
        m_dismissedByUser = true;
        accept();
    });
    connect(m_ageSpinBox, &QSpinBox::valueChanged, this, &AgeVerificationDialog::validateInput);
    connect(m_confirmAgeCheckBox, &QCheckBox::toggled, this, &AgeVerificationDialog::validateInput);
    // setupUi set the starting age before any signal was connected, so the button and the hint get
    // their first state from this call.
    validateInput();
    qDebug().noquote() << "[AgeVerificationDialog] Created for user:" << userId;
}

void AgeVerificationDialog::setupUi()
{
    setObjectName(QStringLiteral("AgeVerificationDialog"));
    resize(500, 400);
    setModal(true);
    setWindowTitle(tr("Age Verification - ZirovaNet"));
    auto* mainLayout = new QVBoxLayout(this);
    mainLayout->setObjectName(QStringLiteral("mainLayout"));

    auto* welcome = new QLabel(this);
    welcome->setObjectName(QStringLiteral("welcomeLabel"));
    welcome->setWordWrap(true);
    welcome->setText(tr("<p align=\"center\"><span style=\"font-size:16pt; font-weight:600;\">Welcome to "
                        "ZirovaNet</span></p><p align=\"center\">To provide you with age-appropriate content and "
                        "safety features, please verify your age.</p>"));
    mainLayout->addWidget(welcome);

    auto* group = new QGroupBox(tr("Age Verification"), this);
    group->setObjectName(QStringLiteral("selfReportingGroupBox"));
    auto* groupLayout = new QVBoxLayout(group);
    auto* title = new QLabel(
        tr("<span style=\"font-size:14pt; font-weight:600;\">Self-Reported Age Verification</span>"), group);
    title->setObjectName(QStringLiteral("selfReportingTitle"));
    groupLayout->addWidget(title);
    auto* description
        = new QLabel(tr("Please enter your age and confirm that the information is accurate."), group);
    description->setObjectName(QStringLiteral("selfReportingDescription"));
    description->setWordWrap(true);
    groupLayout->addWidget(description);
    auto* form = new QFormLayout;
    m_ageSpinBox = new QSpinBox(group);
    m_ageSpinBox->setObjectName(QStringLiteral("ageSpinBox"));
    // The lowest age is 1, which leaves 0 free for getVerifiedAge to mean that nothing was
    // accepted.
    m_ageSpinBox->setRange(1, 120);
    m_ageSpinBox->setValue(18);
    form->addRow(tr("Your Age:"), m_ageSpinBox);
    groupLayout->addLayout(form);
    m_ageHintLabel = new QLabel(group);
    m_ageHintLabel->setObjectName(QStringLiteral("ageHintLabel"));
    m_ageHintLabel->setWordWrap(true);
    groupLayout->addWidget(m_ageHintLabel);
    m_confirmAgeCheckBox = new QCheckBox(tr("I confirm that the age I have entered is accurate"), group);
    m_confirmAgeCheckBox->setObjectName(QStringLiteral("confirmAgeCheckBox"));
    groupLayout->addWidget(m_confirmAgeCheckBox);
    auto* info = new QLabel(tr("<i>This information helps us provide age-appropriate content and safety features. "
                               "Your age will be saved to your profile.</i>"),
        group);
    info->setObjectName(QStringLiteral("selfReportingInfo"));
    info->setWordWrap(true);
    groupLayout->addWidget(info);
    groupLayout->addStretch();
    m_submitButton = new QPushButton(tr("Save My Age"), group);
    m_submitButton->setObjectName(QStringLiteral("selfReportingSubmitButton"));
    groupLayout->addWidget(m_submitButton);
    mainLayout->addWidget(group);

    m_resultMessageLabel = new QLabel(this);
    m_resultMessageLabel->setObjectName(QStringLiteral("resultMessageLabel"));
    m_resultMessageLabel->setWordWrap(true);
    m_resultMessageLabel->setAlignment(Qt::AlignCenter);
    mainLayout->addWidget(m_resultMessageLabel);

    auto* buttons = new QHBoxLayout;
    m_skipButton = new QPushButton(tr("Skip for Now"), this);
    m_skipButton->setObjectName(QStringLiteral("skipButton"));
    m_closeButton = new QPushButton(tr("Close"), this);
    m_closeButton->setObjectName(QStringLiteral("closeButton"));
    buttons->addWidget(m_skipButton);
    buttons->addStretch();
    buttons->addWidget(m_closeButton);
    mainLayout->addLayout(buttons);
}

bool AgeVerificationDialog::isVerificationRequired(AgeVerificationManager* manager, const QString& userId)
{
    // Whether the age is still open, whatever was declined at sign-in.
    return AgeQuestionPolicy(nullptr, manager).shouldAsk(userId);
}

// Reads the spin box at the time of the call and returns 0 unless a submit succeeded. After Skip
// for Now with 18 still showing, the answer is 0, not 18.
int AgeVerificationDialog::getVerifiedAge() const
{
    return m_result == AgeAccepted ? m_ageSpinBox->value() : 0;
}

void AgeVerificationDialog::validateInput()
{
    // At 12 the button is disabled and the hint shows. At 13 the hint disappears, but the button
    // stays disabled until the confirmation is ticked as well.
    const bool ageAccepted = m_ageSpinBox->value() > 12;
    m_submitButton->setEnabled(ageAccepted && m_confirmAgeCheckBox->isChecked());
    // A button that stays grey must say why.
    m_ageHintLabel->setText(ageAccepted
            ? QString()
            : tr("An age under 13 cannot be saved here. A parent can supervise this account: in Safety Settings, "
                 "\"Request Parental Verification\" links it to the parent's account on this computer with the "
                 "parent's password."));
    // Hiding the label, not just emptying it, keeps it from taking up room in the layout.
    m_ageHintLabel->setVisible(!ageAccepted);
}

void AgeVerificationDialog::onSelfReportingSubmit()
{
    // This is a public slot, so it can be called without the button; the confirmation is therefore
    // checked again here.
    if (!m_confirmAgeCheckBox->isChecked()) {
        m_prompts->warning(this, tr("Verification Required"), tr("Please confirm that your age is accurate."));
        return;
    }
    const int age = m_ageSpinBox->value();
    qDebug().noquote() << "[AgeVerificationDialog] Attempting age verification for userId:" << m_userId;
    // The manager is held in a QPointer, which turns null if the manager is destroyed while the
    // dialog is open, so it is tested at the moment of use.
    if (!m_manager) {
        const QString reason = tr("Age verification manager not available.");
        Q_EMIT verificationFailed(reason);
        m_prompts->warning(this, tr("Error"), reason);
        return;
    }
    const QString requestId
        = m_manager->requestAgeVerification(m_userId, age, AgeVerificationManager::SelfReported, QString());
    // An empty request id means the manager did not take the age. The dialog stays open with its
    // input untouched, so the user can try again.
    if (requestId.isEmpty()) {
        Q_EMIT verificationFailed(tr("Age verification request failed. Please try again."));
        m_prompts->warning(this, tr("Verification Failed"), tr("Age verification failed. Please try again."));
        return;
    }
    // The result is set before the signal goes out, so a slot that calls getVerifiedAge during
    // verificationCompleted already gets the age.
    m_result = AgeAccepted;
    Q_EMIT verificationCompleted(age, SelfReported);
    accept();
}

void AgeVerificationDialog::keyPressEvent(QKeyEvent* event)
{
    // The flag is set before the base class handles the key, because QDialog closes on Escape and
    // code reacting to that may ask dismissedByUser at once.
    if (event->key() == Qt::Key_Escape) {
        m_dismissedByUser = true;
    }
    QDialog::keyPressEvent(event);
}

void AgeVerificationDialog::closeEvent(QCloseEvent* event)
{
    // The window's close button; a close by the application itself is no answer.
    if (event->spontaneous()) {
        m_dismissedByUser = true;
    }
    QDialog::closeEvent(event);
}

// Both state fields are set before the signal and before reject, so listeners to either one see a
// finished state. Unlike Close, this ends the dialog as rejected.
void AgeVerificationDialog::onSkipVerification()
{
    m_result = Skipped;
    m_dismissedByUser = true;
    qDebug().noquote() << "[AgeVerificationDialog] User skipped verification";
    Q_EMIT verificationSkipped();
    reject();
}
