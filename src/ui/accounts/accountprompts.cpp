/*
 * Puts the account dialogs' questions and notices on screen with Qt's modal boxes. Each call
 * blocks until the user has answered and hands the answer back as a plain value, so callers hold
 * no box of their own.
 */
#include "ui/accounts/accountprompts.h"

#include <QInputDialog>
#include <QMessageBox>
#include <QPushButton>

AccountPrompts& AccountPrompts::standard()
{
    // One shared instance, created on first use. Callers get a reference and must not delete it.
    static AccountPrompts s_prompts;
    return s_prompts;
}

void AccountPrompts::information(QWidget* parent, const QString& title, const QString& text)
{
    QMessageBox::information(parent, title, text);
}

void AccountPrompts::warning(QWidget* parent, const QString& title, const QString& text)
{
    QMessageBox::warning(parent, title, text);
}

void AccountPrompts::critical(QWidget* parent, const QString& title, const QString& text)
{
    QMessageBox::critical(parent, title, text);
}

bool AccountPrompts::question(QWidget* parent, const QString& title, const QString& text)
{
    // Closing the box without pressing Yes counts as No.
    return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

int AccountPrompts::choose(
    QWidget* parent, const QString& title, const QString& text, const QStringList& actions)
{
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::NoButton, parent);
    QList<QPushButton*> buttons;
    for (const QString& action : actions) {
        buttons.append(box.addButton(action, QMessageBox::ActionRole));
    }
    // Return and Escape both cancel: an action is taken only when its button is pressed, so a
    // key pressed for the box before it (an OK) files no request and discards nothing.
    QPushButton* cancel = box.addButton(QMessageBox::Cancel);
    box.setDefaultButton(cancel);
    box.setEscapeButton(cancel);
    box.exec();
    // Cancel was never added to the list, so indexOf finds nothing and gives -1. With the actions
    // "Retry" and "Discard", pressing "Discard" gives 1.
    return int(buttons.indexOf(qobject_cast<QPushButton*>(box.clickedButton())));
}

QString AccountPrompts::text(
    QWidget* parent, const QString& title, const QString& label, QLineEdit::EchoMode echo, bool* accepted)
{
    // On cancel the returned text is empty, just as for an empty entry, so callers have to look at
    // *accepted to tell the two apart.
    return QInputDialog::getText(parent, title, label, echo, QString(), accepted);
}

QString AccountPrompts::textWithDefault(
    QWidget* parent, const QString& title, const QString& label, const QString& initialText, bool* accepted)
{
    return QInputDialog::getText(parent, title, label, QLineEdit::Normal, initialText, accepted);
}
