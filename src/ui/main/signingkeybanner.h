#pragma once

#include <QFrame>
#include <QString>

class QLabel;
class QPushButton;

// The bar across the top of the main window while this node is a validator that cannot sign:
// it says so in a sentence and offers the unlock of the signing key.
class SigningKeyBanner : public QFrame
{
    Q_OBJECT

public:
    explicit SigningKeyBanner(QWidget* parent = nullptr);

    // The sentence for the signed-in user (the founder unlocks with the keystore passphrase).
    void setAccount(const QString& username, bool founder);

    QLabel* messageLabel() const { return m_message; }
    QPushButton* unlockButton() const { return m_unlock; }

Q_SIGNALS:
    void unlockRequested();

private:
    QLabel* m_message = nullptr;
    QPushButton* m_unlock = nullptr;
};
