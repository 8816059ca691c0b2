#pragma once

#include "ledger/globalidentity.h"

#include <QDialog>
#include <QString>

class AccountPrompts;
namespace Ui {
class EditUserDialog;
}

// An administrator's edit of another user's identity: tracks which fields differ from the
// identity it was given, wants a reason for every change (the audit trail) and one for every
// new ban, counts and lists the changes and can restore the loaded values. Only fields the
// administrator touched leave the dialog changed: a value the form cannot show exactly (a
// fractional reputation, a count above the box's range) is kept as loaded.
//
// The administrator flag is shown but not edited here: rights are granted and revoked through
// the permission manager, as signed ledger changes.
class EditUserDialog : public QDialog
{
    Q_OBJECT

public:
    explicit EditUserDialog(QWidget* parent = nullptr);
    ~EditUserDialog() override;

    void setIdentity(const GlobalIdentity& identity);
    // The loaded identity with the edited fields applied.
    GlobalIdentity getIdentity() const;
    bool hasChanges() const;
    QString getReason() const;
    // One line per changed field.
    QString getChangesSummary() const;

    // Where the reset question and the preview go (the standard boxes unless set).
    void setPrompts(AccountPrompts* prompts);

public Q_SLOTS:
    void onResetClicked();
    void onPreviewClicked();
    void validate();

private:
    void updateChangeIndicators();
    void setupValidation();

    Ui::EditUserDialog* m_ui = nullptr;
    GlobalIdentity m_loadedIdentity;
    bool m_hasChanges = false;
    // What the spin boxes showed right after loading: a box left at that value keeps the
    // loaded number, whatever the box could not show of it.
    int m_loadedReputationValue = 0;
    int m_loadedContributionsValue = 0;
    AccountPrompts* m_prompts = nullptr;
};
