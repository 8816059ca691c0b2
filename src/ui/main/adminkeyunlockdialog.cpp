/*
 * Builds the small modal form that collects the password for the administrative key and the wish
 * to stay unlocked. It checks nothing itself: it closes as accepted or rejected, and the caller
 * then reads the two values while the dialog object still exists.
 */
#include "ui/main/adminkeyunlockdialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

// The founder flag changes the wording only; fields and behaviour are the same for both kinds of
// administrator. The child widgets are parented to the dialog, which deletes them.
AdminKeyUnlockDialog::AdminKeyUnlockDialog(bool founder, const QString& username, QWidget* parent)
    : QDialog(parent)
{
    setWindowTitle(tr("Administrative Access"));
    setMinimumWidth(400);
    auto* column = new QVBoxLayout(this);
    column->setSpacing(12);

    m_explanation = new QLabel(
        founder ? tr(
            "To enable administrative signing, enter the original founder keystore passphrase (which may "
            "differ from your login password).\n\nAdmin: %1\n\nThe original founder key will be unlocked; "
            "no replacement key will be generated.")
                      .arg(username)
                : tr("To enable full administrative capabilities, please enter your password.\n\nAdmin: "
                     "%1\n\nThis "
                     "will securely load your private key for administrative transaction signing.")
                      .arg(username),
        this);
    m_explanation->setWordWrap(true);
    column->addWidget(m_explanation);

    m_password = new QLineEdit(this);
    m_password->setEchoMode(QLineEdit::Password);
    m_password->setPlaceholderText(
        founder ? tr("Enter founder keystore passphrase") : tr("Enter your password"));
    // Enter in the field accepts just as OK does, with an empty field too; the caller has to deal
    // with an empty password.
    connect(m_password, &QLineEdit::returnPressed, this, &QDialog::accept);
    column->addWidget(m_password);

    m_stayUnlocked = new QCheckBox(tr("Stay logged into Admin for this session"), this);
    column->addWidget(m_stayUnlocked);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    column->addWidget(buttons);
    // Requested before the dialog is shown; Qt gives the field the focus once the window becomes
    // active, so the user can type at once.
    m_password->setFocus();
}

QString AdminKeyUnlockDialog::password() const
{
    return m_password->text();
}

bool AdminKeyUnlockDialog::staysUnlocked() const
{
    return m_stayUnlocked->isChecked();
}
