#pragma once

#include "ui/accounts/accountprompts.h"

#include <QList>
#include <QStringList>
#include <QString>

// Answers the account dialogs' boxes for the user, from a script, and keeps what was shown.
class ScriptedPrompts : public AccountPrompts
{
public:
    struct Shown
    {
        QString kind; // "information", "warning", "critical", "question", "choose" or "text"
        QString title;
        QString text;
    };

    // Answers in the order the boxes come: questions take "yes"/"no", choices the index of an
    // action button ("-1" for Cancel), text boxes the text (null QString() for Cancel).
    QStringList answers;
    QList<Shown> shown;

    QStringList titles() const;
    // The last box shown; empty when none was.
    Shown last() const;

    void information(QWidget* parent, const QString& title, const QString& text) override;
    void warning(QWidget* parent, const QString& title, const QString& text) override;
    void critical(QWidget* parent, const QString& title, const QString& text) override;
    bool question(QWidget* parent, const QString& title, const QString& text) override;
    int choose(
        QWidget* parent, const QString& title, const QString& text, const QStringList& actions) override;
    QString text(QWidget* parent, const QString& title, const QString& label, QLineEdit::EchoMode echo,
        bool* accepted) override;

private:
    QString nextAnswer();
};
