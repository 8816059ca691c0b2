#pragma once

#include "community/communityrecords.h"

#include <QDialog>
#include <QString>

class AccountPrompts;
class CommunityManager;
class GlobalIdentityManager;
class PermissionManager;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPlainTextEdit;
class QPushButton;
class QTreeWidget;

// The modal form that creates a community or edits one, and through which its creator or a
// network administrator appoints and removes moderators. The dialog ends Accepted exactly when
// the community manager has created or updated the community.
//
// Who may save: a network administrator (by the ledger's chain of grants) always; in edit mode
// also the creator and the community's moderators, whom the manager lets edit too.
class EditCommunityDialog : public QDialog
{
    Q_OBJECT

public:
    // The manager's limit; the form takes no longer name.
    static constexpr int MaximumNameLength = 50;

    EditCommunityDialog(CommunityManager* communityManager, PermissionManager* permissionManager,
        GlobalIdentityManager* identityManager, QWidget* parent = nullptr);

    // The boxes the dialog shows; the application's own unless a test answers them.
    void setPrompts(AccountPrompts* prompts);
    void setCommunity(const Community& community);
    Community getCommunity() const { return m_community; }
    bool isEditMode() const { return m_editMode; }

    bool canEditBasicInfo() const;
    bool canEditSettings() const { return canEditBasicInfo(); }
    bool canManageModerators() const;

public Q_SLOTS:
    void accept() override;

private Q_SLOTS:
    void onCommunityNameChanged();
    void onCommunityTypeChanged();
    void validateForm();
    void onAddModeratorClicked();
    void onRemoveModeratorClicked();
    void onModeratorSelectionChanged();

private:
    void setupUI();
    void updateFormFromCommunity();
    void updateCommunityFromForm();
    void setFormEnabled(bool enabled);
    void updateModeratorsList();
    void updateRemoveButton();
    QString currentUserId() const;
    bool isAdministrator() const;
    // Stores the invitation setting that creation cannot take, right after it.
    void finishCreation(const QString& communityId);

    CommunityManager* m_communityManager;
    PermissionManager* m_permissionManager;
    GlobalIdentityManager* m_identityManager;
    AccountPrompts* m_prompts;
    Community m_community;
    bool m_editMode = false;

    QLineEdit* m_nameEdit = nullptr;
    QPlainTextEdit* m_descriptionEdit = nullptr;
    QComboBox* m_typeCombo = nullptr;
    QLabel* m_createdByLabel = nullptr;
    QLabel* m_createdLabel = nullptr;
    QCheckBox* m_requireApprovalCheck = nullptr;
    QCheckBox* m_allowInvitesCheck = nullptr;
    QCheckBox* m_welcomeCheck = nullptr;
    QPlainTextEdit* m_welcomeEdit = nullptr;
    QCheckBox* m_publicViewingCheck = nullptr;
    QLabel* m_createNote = nullptr;
    QTreeWidget* m_moderatorsTree = nullptr;
    QPushButton* m_addModeratorButton = nullptr;
    QPushButton* m_removeModeratorButton = nullptr;
    QProgressBar* m_progressBar = nullptr;
    QPushButton* m_cancelButton = nullptr;
    QPushButton* m_saveButton = nullptr;
};
