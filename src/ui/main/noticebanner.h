#pragma once

#include <QFrame>
#include <QString>

class QLabel;

// A red bar across the top of the main window that says in a sentence what keeps this node from
// working as it should; hidden while there is nothing to say. The bar's object name is the given
// name followed by "Banner", its label's the name followed by "Message".
class NoticeBanner : public QFrame
{
    Q_OBJECT

public:
    explicit NoticeBanner(const QString& name, QWidget* parent = nullptr);

    // Shows the notice, or hides the bar when it is empty.
    void showNotice(const QString& notice);

    QLabel* messageLabel() const { return m_message; }

private:
    QLabel* m_message = nullptr;
};
