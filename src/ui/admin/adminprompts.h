#pragma once

#include "ui/accounts/accountprompts.h"

#include <QStringList>

// The console's modal questions beyond the account dialogs' boxes: longer texts, a choice from
// a list, the one-time display of a reset token, a typed confirmation and a file to save to.
// The console asks through this class, so a test can answer for the administrator and read
// what was shown.
class AdminPrompts : public AccountPrompts
{
public:
    static AdminPrompts& standardAdmin();

    // Several lines of text; *accepted is false when the administrator cancelled.
    virtual QString multiLineText(QWidget* parent, const QString& title, const QString& label, bool* accepted);
    // One of items (the first preselected); *accepted is false on Cancel.
    virtual QString item(QWidget* parent, const QString& title, const QString& label, const QStringList& items,
        bool* accepted);
    // Shows a password-reset token once; true when the administrator chose to copy it.
    virtual bool showToken(QWidget* parent, const QString& title, const QString& text, const QString& token);
    // The text typed into a confirmation dialog, or a null text when it was cancelled.
    virtual QString typedConfirmation(QWidget* parent, const QString& title, const QString& label);
    // A file to write; empty when cancelled.
    virtual QString saveFileName(QWidget* parent, const QString& title, const QString& proposed, const QString& filter);
    // A folder to write into; empty when cancelled.
    virtual QString existingFolder(QWidget* parent, const QString& title);
    // A passphrase asked twice; *accepted is false when cancelled. The caller wipes it.
    virtual QString newPassphrase(QWidget* parent, const QString& title, const QString& label, bool* accepted);
};
