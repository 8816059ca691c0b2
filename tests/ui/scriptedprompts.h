#pragma once

#include "ui/accounts/accountprompts.h"

#include <QList>
#include <QStringList>
#include <QString>

#include <functional>

// Answers the account dialogs' boxes for the user, from a script, and keeps what was shown.
class ScriptedPrompts : public AccountPrompts
{
public:
    struct Shown
    {
        QString kind; // "information", "warning", "critical", "question", "choose" or "text"
        QString title;
        QString text;
        QString initialText; // what a text box started out holding
    };

    // Answers in the order the boxes come: questions take "yes"/"no", choices the index of an
    // action button ("-1" for Cancel), text boxes the text (null QString() for Cancel).
    QStringList answers;
    QList<Shown> shown;
    // Called as each box is shown, before it is answered: lets a test look at the window
    // while the box would be on screen.
    std::function<void(const Shown&)> onShown;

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
    QString textWithDefault(QWidget* parent, const QString& title, const QString& label,
        const QString& initialText, bool* accepted) override;

private:
    void record(const Shown& box);
    QString nextAnswer();
};
