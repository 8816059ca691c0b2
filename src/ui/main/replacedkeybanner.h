#pragma once

#include <QFrame>
#include <QString>

class QLabel;

// The bar across the top of the main window while the signed-in account's key was replaced on
// another computer: it says so, when, that this computer can read but not sign, and what the
// user can do.
class ReplacedKeyBanner : public QFrame
{
    Q_OBJECT

public:
    explicit ReplacedKeyBanner(QWidget* parent = nullptr);

    // Shows the notice, or hides the bar when it is empty.
    void showNotice(const QString& notice);

    QLabel* messageLabel() const { return m_message; }

private:
    QLabel* m_message = nullptr;
};
