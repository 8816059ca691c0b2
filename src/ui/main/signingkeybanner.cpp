/*
 * Lays out a warning sentence beside an unlock button and passes the button's click on as a
 * signal. The bar does no unlocking and does not decide when it is seen: the owner sets the
 * account and the visibility.
 */
#include "ui/main/signingkeybanner.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

SigningKeyBanner::SigningKeyBanner(QWidget* parent)
    : QFrame(parent)
    , m_message(new QLabel(this))
    , m_unlock(new QPushButton(tr("Unlock Signing Key"), this))
{
    setObjectName(QStringLiteral("signingKeyBanner"));
    m_message->setObjectName(QStringLiteral("signingKeyMessage"));
    m_unlock->setObjectName(QStringLiteral("unlockSigningKeyButton"));
    setStyleSheet(QStringLiteral("#signingKeyBanner { background-color: #fff3cd; border: 1px solid #f39c12; "
                                 "border-radius: 6px; } #signingKeyMessage { color: #7d5a00; }"));
    m_message->setWordWrap(true);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 8, 12, 8);
    layout->setSpacing(12);
    layout->addWidget(m_message, 1);
    layout->addWidget(m_unlock);
    // Signal to signal, so listeners depend on the bar and not on its button.
    connect(m_unlock, &QPushButton::clicked, this, &SigningKeyBanner::unlockRequested);
    // Gives the label a complete sentence from the start, with an empty name until the owner
    // supplies the account.
    setAccount(QString(), false);
}

// Changes the text only; a hidden bar stays hidden.
void SigningKeyBanner::setAccount(const QString& username, bool founder)
{
    m_message->setText(
        founder ? tr(
            "This node is a validator, but it cannot sign blocks because the founder key of %1 is locked. "
            "Until you unlock it with the founder keystore passphrase, new transactions are only passed "
            "on to other validators.")
                      .arg(username)
                : tr("This node is a validator, but it cannot sign blocks because the signing key of %1 is "
                     "locked. "
                     "Until you unlock it with your password, new transactions are only passed on to other "
                     "validators.")
                      .arg(username));
}
