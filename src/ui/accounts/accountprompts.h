#pragma once

#include <QLineEdit>
#include <QString>
#include <QStringList>

class QWidget;

// The modal questions and notices of the account dialogs. The dialogs ask through this class
// rather than calling the message and input boxes directly, so a test can answer for the user
// and see exactly what was shown.
class AccountPrompts
{
public:
    virtual ~AccountPrompts() = default;

    // The application's message and input boxes.
    static AccountPrompts& standard();

    virtual void information(QWidget* parent, const QString& title, const QString& text);
    virtual void warning(QWidget* parent, const QString& title, const QString& text);
    virtual void critical(QWidget* parent, const QString& title, const QString& text);
    // Yes or No; true for Yes.
    virtual bool question(QWidget* parent, const QString& title, const QString& text);
    // Offers the action buttons in order, then a Cancel button: the index of the button
    // chosen, or -1 for Cancel.
    virtual int choose(
        QWidget* parent, const QString& title, const QString& text, const QStringList& actions);
    // A line of text; *accepted is false when the user cancelled.
    virtual QString text(QWidget* parent, const QString& title, const QString& label,
        QLineEdit::EchoMode echo, bool* accepted);
    // A line of text in normal echo that starts out as initialText (what the user edits, such
    // as the current name); *accepted is false on Cancel.
    virtual QString textWithDefault(QWidget* parent, const QString& title, const QString& label,
        const QString& initialText, bool* accepted);
};
