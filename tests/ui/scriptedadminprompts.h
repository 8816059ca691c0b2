#pragma once

#include "ui/admin/adminprompts.h"

#include <QList>
#include <QString>
#include <QStringList>

// Answers the administration console's boxes for the administrator, from a script, and keeps
// what was shown (the token box records the token it showed).
class ScriptedAdminPrompts : public AdminPrompts
{
public:
    struct Shown
    {
        QString kind; // "information", "warning", "critical", "question", "text", "item", "token", ...
        QString title;
        QString text;
    };

    // Answers in the order the boxes come: questions "yes"/"no", texts the text (a null
    // QString() for Cancel), items the item, the token box "copy" to copy, file and folder
    // choosers the path.
    QStringList answers;
    QList<Shown> shown;

    QStringList titles() const;
    Shown last() const;
    // Whether some box of that title was shown.
    bool showedTitle(const QString& title) const { return titles().contains(title); }

    void information(QWidget* parent, const QString& title, const QString& text) override;
    void warning(QWidget* parent, const QString& title, const QString& text) override;
    void critical(QWidget* parent, const QString& title, const QString& text) override;
    bool question(QWidget* parent, const QString& title, const QString& text) override;
    int choose(QWidget* parent, const QString& title, const QString& text, const QStringList& actions) override;
    QString text(QWidget* parent, const QString& title, const QString& label, QLineEdit::EchoMode echo,
        bool* accepted) override;
    QString multiLineText(QWidget* parent, const QString& title, const QString& label, bool* accepted) override;
    QString item(QWidget* parent, const QString& title, const QString& label, const QStringList& items,
        bool* accepted) override;
    bool showToken(QWidget* parent, const QString& title, const QString& text, const QString& token) override;
    QString typedConfirmation(QWidget* parent, const QString& title, const QString& label) override;
    QString saveFileName(QWidget* parent, const QString& title, const QString& proposed, const QString& filter) override;
    QString existingFolder(QWidget* parent, const QString& title) override;
    QString newPassphrase(QWidget* parent, const QString& title, const QString& label, bool* accepted) override;

private:
    QString nextAnswer();
};
