#pragma once

#include <QDialog>
#include <QString>

class QCheckBox;
class QLabel;
class QLineEdit;

// Asks an administrator for the password that opens the administrative signing key (for the
// founder: the founder keystore passphrase), and whether to stay unlocked for the session.
// The password is handed on exactly as typed and never kept here beyond the dialog's life.
class AdminKeyUnlockDialog : public QDialog
{
    Q_OBJECT

public:
    AdminKeyUnlockDialog(bool founder, const QString& username, QWidget* parent = nullptr);

    QString password() const;
    bool staysUnlocked() const;

    QLabel* explanationLabel() const { return m_explanation; }
    QLineEdit* passwordEdit() const { return m_password; }
    QCheckBox* stayUnlockedCheck() const { return m_stayUnlocked; }

private:
    QLabel* m_explanation = nullptr;
    QLineEdit* m_password = nullptr;
    QCheckBox* m_stayUnlocked = nullptr;
};
