#include "ui/accounts/edituserdialog.h"

#include "ui/accounts/accountprompts.h"
#include "ui_edituserdialog.h"

#include <QDateTime>
#include <QDebug>
#include <QPushButton>

#include <cmath>

namespace {

const QString s_invalidStyle = QStringLiteral("border: 2px solid red;");

QString yesNo(bool value)
{
    return value ? QStringLiteral("Yes") : QStringLiteral("No");
}

QString orNone(const QString& text)
{
    return text.isEmpty() ? QStringLiteral("<none>") : text;
}

QString avatarText(const QString& hash)
{
    return hash.isEmpty() ? QStringLiteral("<none>") : hash.left(16) + QStringLiteral("...");
}

} // namespace

EditUserDialog::EditUserDialog(QWidget* parent)
    : QDialog(parent)
    , m_ui(new Ui::EditUserDialog)
    , m_prompts(&AccountPrompts::standard())
{
    m_ui->setupUi(this);
    setWindowTitle(tr("Edit User Identity"));
    setMinimumWidth(600);
    // Rights are granted and revoked as signed ledger changes through the permission
    // manager; a box here would change nothing the ledger honours.
    m_ui->isZirovaNetAdminCheckBox->setEnabled(false);
    m_ui->isZirovaNetAdminCheckBox->setToolTip(
        tr("Administrator rights are granted and revoked with the console's promote and demote actions"));
    setupValidation();

    connect(m_ui->resetButton, &QPushButton::clicked, this, &EditUserDialog::onResetClicked);
    connect(m_ui->previewButton, &QPushButton::clicked, this, &EditUserDialog::onPreviewClicked);
    for (QLineEdit* edit : { m_ui->usernameEdit, m_ui->displayNameEdit, m_ui->statusEdit,
             m_ui->avatarHashEdit, m_ui->banReasonEdit }) {
        connect(edit, &QLineEdit::textChanged, this, &EditUserDialog::validate);
    }
    connect(m_ui->reputationSpinBox, &QSpinBox::valueChanged, this, &EditUserDialog::validate);
    connect(m_ui->contributionsSpinBox, &QSpinBox::valueChanged, this, &EditUserDialog::validate);
    for (QCheckBox* box :
        { m_ui->isVerifiedCheckBox, m_ui->isZirovaNetAdminCheckBox, m_ui->isBannedCheckBox }) {
        connect(box, &QCheckBox::stateChanged, this, &EditUserDialog::validate);
    }
    connect(m_ui->reasonEdit, &QTextEdit::textChanged, this, &EditUserDialog::validate);
}

EditUserDialog::~EditUserDialog()
{
    delete m_ui;
}

void EditUserDialog::setPrompts(AccountPrompts* prompts)
{
    m_prompts = prompts ? prompts : &AccountPrompts::standard();
}

void EditUserDialog::setupValidation()
{
    m_ui->reputationSpinBox->setRange(-1000, 10000);
    m_ui->contributionsSpinBox->setRange(0, 999999);
    validate();
}

void EditUserDialog::setIdentity(const GlobalIdentity& identity)
{
    m_loadedIdentity = identity;
    m_ui->userIdLabel->setText(identity.userId);
    m_ui->usernameEdit->setText(identity.username);
    m_ui->displayNameEdit->setText(identity.displayName);
    m_ui->statusEdit->setText(identity.status);
    m_ui->avatarHashEdit->setText(identity.avatarHash);
    // The boxes show what they can; the numbers themselves stay as loaded unless edited.
    const double reputation = std::trunc(identity.reputationScore);
    m_ui->reputationSpinBox->setValue(int(qBound(
        double(m_ui->reputationSpinBox->minimum()), reputation, double(m_ui->reputationSpinBox->maximum()))));
    m_ui->contributionsSpinBox->setValue(
        int(qMin(identity.communityContributions, quint64(m_ui->contributionsSpinBox->maximum()))));
    m_loadedReputationValue = m_ui->reputationSpinBox->value();
    m_loadedContributionsValue = m_ui->contributionsSpinBox->value();
    m_ui->isVerifiedCheckBox->setChecked(identity.isVerified);
    m_ui->isZirovaNetAdminCheckBox->setChecked(identity.isZirovaNetAdmin);
    m_ui->isBannedCheckBox->setChecked(identity.isBanned);
    m_ui->banReasonEdit->setText(identity.banReason);
    m_ui->banReasonEdit->setEnabled(identity.isBanned);
    m_ui->registrationLabel->setText(QDateTime::fromMSecsSinceEpoch(identity.registrationTimestamp)
                                         .toLocalTime()
                                         .toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")));
    m_ui->reasonEdit->clear();
    m_hasChanges = false;
    validate();
}

GlobalIdentity EditUserDialog::getIdentity() const
{
    GlobalIdentity edited = m_loadedIdentity;
    edited.username = m_ui->usernameEdit->text().trimmed();
    edited.displayName = m_ui->displayNameEdit->text().trimmed();
    edited.status = m_ui->statusEdit->text().trimmed();
    edited.avatarHash = m_ui->avatarHashEdit->text().trimmed();
    if (m_ui->reputationSpinBox->value() != m_loadedReputationValue) {
        edited.reputationScore = m_ui->reputationSpinBox->value();
    }
    if (m_ui->contributionsSpinBox->value() != m_loadedContributionsValue) {
        edited.communityContributions = quint64(m_ui->contributionsSpinBox->value());
    }
    edited.isVerified = m_ui->isVerifiedCheckBox->isChecked();
    edited.isBanned = m_ui->isBannedCheckBox->isChecked();
    edited.banReason = m_ui->banReasonEdit->text().trimmed();
    qDebug().noquote() << "[EditUserDialog] getIdentity() - userId:" << edited.userId
                       << "publicKey length:" << edited.publicKey.size()
                       << "registrationTimestamp:" << edited.registrationTimestamp;
    return edited;
}

bool EditUserDialog::hasChanges() const
{
    return m_hasChanges;
}

QString EditUserDialog::getReason() const
{
    return m_ui->reasonEdit->toPlainText().trimmed();
}

QString EditUserDialog::getChangesSummary() const
{
    const GlobalIdentity before = m_loadedIdentity;
    const GlobalIdentity after = getIdentity();
    QStringList lines;
    const auto quoted = [&lines](const char* label, const QString& from, const QString& to) {
        if (from != to) {
            lines << QStringLiteral("• %1: '%2' → '%3'").arg(QLatin1String(label), from, to);
        }
    };
    quoted("Username", before.username, after.username);
    quoted("Display Name", before.displayName, after.displayName);
    quoted("Status", before.status, after.status);
    if (before.avatarHash != after.avatarHash) {
        lines << QStringLiteral("• Avatar Hash: '%1' → '%2'")
                     .arg(avatarText(before.avatarHash), avatarText(after.avatarHash));
    }
    if (before.reputationScore != after.reputationScore) {
        lines << QStringLiteral("• Reputation: %1 → %2")
                     .arg(QString::number(before.reputationScore, 'g', 6),
                         QString::number(after.reputationScore, 'g', 6));
    }
    if (before.communityContributions != after.communityContributions) {
        lines << QStringLiteral("• Contributions: %1 → %2")
                     .arg(before.communityContributions)
                     .arg(after.communityContributions);
    }
    if (before.isVerified != after.isVerified) {
        lines << QStringLiteral("• Verified: %1 → %2").arg(yesNo(before.isVerified), yesNo(after.isVerified));
    }
    if (before.isBanned != after.isBanned) {
        lines << QStringLiteral("• Banned: %1 → %2").arg(yesNo(before.isBanned), yesNo(after.isBanned));
    }
    if (before.banReason != after.banReason) {
        lines << QStringLiteral("• Ban Reason: '%1' → '%2'")
                     .arg(orNone(before.banReason), orNone(after.banReason));
    }
    return lines.join(QLatin1Char('\n'));
}

void EditUserDialog::updateChangeIndicators()
{
    m_hasChanges = !getChangesSummary().isEmpty();
}

void EditUserDialog::validate()
{
    updateChangeIndicators();
    const bool usernameValid = !m_ui->usernameEdit->text().trimmed().isEmpty();
    const bool displayNameValid = !m_ui->displayNameEdit->text().trimmed().isEmpty();
    const bool reasonValid = !m_hasChanges || !getReason().isEmpty();
    const bool banned = m_ui->isBannedCheckBox->isChecked();
    m_ui->banReasonEdit->setEnabled(banned);
    // A new ban needs a reason; one that was already in place does not.
    const bool banValid
        = !banned || m_loadedIdentity.isBanned || !m_ui->banReasonEdit->text().trimmed().isEmpty();

    m_ui->usernameEdit->setStyleSheet(usernameValid ? QString() : s_invalidStyle);
    m_ui->displayNameEdit->setStyleSheet(displayNameValid ? QString() : s_invalidStyle);
    m_ui->reasonEdit->setStyleSheet(reasonValid ? QString() : s_invalidStyle);

    QPushButton* ok = m_ui->buttonBox->button(QDialogButtonBox::Ok);
    if (ok) {
        ok->setEnabled(usernameValid && displayNameValid && reasonValid && banValid && m_hasChanges);
    }

    if (!usernameValid) {
        m_ui->statusLabel->setText(tr("Username is required"));
    } else if (!displayNameValid) {
        m_ui->statusLabel->setText(tr("Display name is required"));
    } else if (!banValid) {
        m_ui->statusLabel->setText(tr("Ban reason is required when banning a user"));
    } else if (!reasonValid) {
        m_ui->statusLabel->setText(tr("Reason for changes is required"));
    } else if (m_hasChanges) {
        const int count = int(getChangesSummary().count(QLatin1Char('\n'))) + 1;
        m_ui->statusLabel->setText(tr("Ready to save %n change(s)", nullptr, count));
    } else {
        m_ui->statusLabel->setText(tr("No changes made"));
    }
}

void EditUserDialog::onPreviewClicked()
{
    const QString summary = getChangesSummary();
    m_prompts->information(this, tr("Preview Changes"),
        summary.isEmpty() ? tr("No changes have been made.")
                          : tr("The following changes will be applied:\n\n%1").arg(summary));
}

void EditUserDialog::onResetClicked()
{
    if (m_prompts->question(this, tr("Reset Changes"), tr("Are you sure you want to reset all changes?"))) {
        setIdentity(m_loadedIdentity);
    }
}
