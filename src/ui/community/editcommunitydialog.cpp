/*
 * Creates a community or edits an existing one, both with the same form. The dialog starts in
 * create mode and setCommunity() switches it to edit mode. m_community is the working copy: it
 * fills the form, takes the input back on saving and is then handed to the community manager,
 * whose callbacks decide whether the dialog closes. Moderators are handled apart from the form:
 * appointing and removing them goes to the manager at once, without waiting for Save, and only in
 * edit mode.
 */
#include "ui/community/editcommunitydialog.h"
#include "ui/community/personname.h"

#include "community/communitymanager.h"
#include "identity/globalidentitymanager.h"
#include "identity/permissionmanager.h"
#include "ui/accounts/accountprompts.h"
#include "ui/community/userselectordialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDebug>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeWidget>
#include <QUuid>
#include <QVBoxLayout>

#include <memory>

namespace {

// Takes seconds since the epoch and formats them in local time, so a moment close to midnight can
// show a different date on another device.
QString formatTime(qint64 seconds, const char* format)
{
    return QDateTime::fromSecsSinceEpoch(seconds).toString(QLatin1String(format));
}

} // namespace

// The widgets must exist and m_community must be filled before updateFormFromCommunity() copies
// one into the other. validateForm() is called explicitly because setting an empty name on an
// empty field emits no textChanged, and the Save button would keep its initial state.
EditCommunityDialog::EditCommunityDialog(CommunityManager* communityManager,
    PermissionManager* permissionManager, GlobalIdentityManager* identityManager, QWidget* parent)
    : QDialog(parent)
    , m_communityManager(communityManager)
    , m_permissionManager(permissionManager)
    , m_identityManager(identityManager)
    , m_prompts(&AccountPrompts::standard())
{
    // These three values only serve the form while the community is new. createCommunity() is not
    // given this id or timestamp; the id that counts comes back in its callback, and
    // finishCreation() then takes over the manager's record.
    m_community.communityId = QUuid::createUuid().toString();
    m_community.creatorUserId = currentUserId();
    m_community.createdTimestamp = QDateTime::currentSecsSinceEpoch();
    setupUI();
    setModal(true);
    setWindowTitle(tr("Create Community"));
    updateFormFromCommunity();
    validateForm();
}

// Passing null restores the standard prompts, so m_prompts can be used without a check. The
// pointer is only stored; this class does not delete it.
void EditCommunityDialog::setPrompts(AccountPrompts* prompts)
{
    m_prompts = prompts ? prompts : &AccountPrompts::standard();
}

// Builds the form from top to bottom and connects most signals at the end. Adding the first entry
// to the type box already changes its index, and onCommunityTypeChanged() uses check boxes that
// are created later, so that connection must not be made earlier.
void EditCommunityDialog::setupUI()
{
    resize(600, 700);
    auto* layout = new QVBoxLayout(this);

    auto* basic = new QGroupBox(tr("Basic Information"), this);
    auto* form = new QFormLayout(basic);
    m_nameEdit = new QLineEdit(basic);
    m_nameEdit->setObjectName(QStringLiteral("nameEdit"));
    m_nameEdit->setMaxLength(MaximumNameLength);
    m_nameEdit->setPlaceholderText(tr("Enter community name..."));
    m_descriptionEdit = new QPlainTextEdit(basic);
    m_descriptionEdit->setObjectName(QStringLiteral("descriptionEdit"));
    m_descriptionEdit->setMaximumHeight(100);
    m_descriptionEdit->setPlaceholderText(tr("Enter community description..."));
    m_typeCombo = new QComboBox(basic);
    m_typeCombo->setObjectName(QStringLiteral("typeCombo"));
    // The enum value is stored as item data and the rest of the code looks types up by it. The
    // entries can therefore be reordered or translated without changing which type is saved.
    m_typeCombo->addItem(tr("Public"), int(CommunityType::Public));
    m_typeCombo->addItem(tr("Private"), int(CommunityType::Private));
    m_typeCombo->addItem(tr("Read Only"), int(CommunityType::ReadOnly));
    m_createdByLabel = new QLabel(basic);
    m_createdByLabel->setObjectName(QStringLiteral("createdByLabel"));
    m_createdByLabel->setStyleSheet(QStringLiteral("color: #666;"));
    m_createdLabel = new QLabel(basic);
    m_createdLabel->setStyleSheet(QStringLiteral("color: #666;"));
    form->addRow(tr("Name:"), m_nameEdit);
    form->addRow(tr("Description:"), m_descriptionEdit);
    form->addRow(tr("Type:"), m_typeCombo);
    form->addRow(tr("Created by:"), m_createdByLabel);
    form->addRow(tr("Created:"), m_createdLabel);
    layout->addWidget(basic);

    auto* settings = new QGroupBox(tr("Community Settings"), this);
    auto* settingsLayout = new QVBoxLayout(settings);
    const auto check = [settings, settingsLayout](const char* name, const QString& text, const QString& tip) {
        auto* box = new QCheckBox(text, settings);
        box->setObjectName(QLatin1String(name));
        box->setToolTip(tip);
        settingsLayout->addWidget(box);
        return box;
    };
    m_requireApprovalCheck = check("requireApprovalCheck", tr("Require approval for new members"),
        tr("When enabled, moderators must approve membership requests"));
    m_allowInvitesCheck = check("allowInvitesCheck", tr("Allow members to invite others"),
        tr("When enabled, regular members can send invitations"));
    m_welcomeCheck
        = check("welcomeCheck", tr("Enable welcome message"), tr("Show a welcome message to new members"));
    m_welcomeEdit = new QPlainTextEdit(settings);
    m_welcomeEdit->setObjectName(QStringLiteral("welcomeEdit"));
    m_welcomeEdit->setMaximumHeight(80);
    m_welcomeEdit->setPlaceholderText(tr("Enter welcome message for new members..."));
    // Matches the check box, which starts unticked. toggled() fires only on a change, so the
    // initial state has to be set by hand.
    m_welcomeEdit->setEnabled(false);
    settingsLayout->addWidget(m_welcomeEdit);
    m_publicViewingCheck = check("publicViewingCheck", tr("Allow public viewing"),
        tr("Non-members can view community info (for public communities)"));
    connect(m_welcomeCheck, &QCheckBox::toggled, m_welcomeEdit, &QWidget::setEnabled);
    layout->addWidget(settings);

    auto* moderators = new QGroupBox(tr("Moderators"), this);
    auto* moderatorsLayout = new QVBoxLayout(moderators);
    m_createNote
        = new QLabel(tr("You'll need to finish creating the community first, then you can come back "
                        "and add users to the moderation list."),
            moderators);
    m_createNote->setWordWrap(true);
    m_createNote->setStyleSheet(QStringLiteral("QLabel { color: #666; font-style: italic; padding: 8px; "
                                               "background-color: #f0f0f0; border-radius: 4px; }"));
    moderatorsLayout->addWidget(m_createNote);
    m_moderatorsTree = new QTreeWidget(moderators);
    m_moderatorsTree->setObjectName(QStringLiteral("moderatorsTree"));
    m_moderatorsTree->setHeaderLabels({ tr("Username"), tr("Appointed"), tr("Appointed By") });
    m_moderatorsTree->setSelectionMode(QAbstractItemView::SingleSelection);
    m_moderatorsTree->setRootIsDecorated(false);
    m_moderatorsTree->setAlternatingRowColors(true);
    m_moderatorsTree->setMaximumHeight(150);
    moderatorsLayout->addWidget(m_moderatorsTree);
    auto* moderatorButtons = new QHBoxLayout;
    m_addModeratorButton
        = new QPushButton(QIcon(QStringLiteral(":/icons/plus.png")), tr("Add Moderator"), moderators);
    m_addModeratorButton->setObjectName(QStringLiteral("addModeratorButton"));
    // Stays disabled for a new community, which has no moderators to manage yet; setCommunity()
    // enables it.
    m_addModeratorButton->setEnabled(false);
    m_removeModeratorButton
        = new QPushButton(QIcon(QStringLiteral(":/icons/minus.png")), tr("Remove Moderator"), moderators);
    m_removeModeratorButton->setObjectName(QStringLiteral("removeModeratorButton"));
    m_removeModeratorButton->setEnabled(false);
    moderatorButtons->addWidget(m_addModeratorButton);
    moderatorButtons->addWidget(m_removeModeratorButton);
    moderatorButtons->addStretch();
    moderatorsLayout->addLayout(moderatorButtons);
    layout->addWidget(moderators);

    auto* buttons = new QHBoxLayout;
    m_progressBar = new QProgressBar(this);
    m_progressBar->setMaximumWidth(200);
    // An equal minimum and maximum make the bar a busy indicator, since the manager reports no
    // progress in steps.
    m_progressBar->setRange(0, 0);
    m_progressBar->hide();
    m_cancelButton = new QPushButton(tr("Cancel"), this);
    m_saveButton = new QPushButton(tr("Save"), this);
    m_saveButton->setObjectName(QStringLiteral("saveButton"));
    m_saveButton->setDefault(true);
    buttons->addWidget(m_progressBar);
    buttons->addStretch();
    buttons->addWidget(m_cancelButton);
    buttons->addWidget(m_saveButton);
    layout->addLayout(buttons);

    connect(m_cancelButton, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_saveButton, &QPushButton::clicked, this, &EditCommunityDialog::accept);
    connect(m_nameEdit, &QLineEdit::textChanged, this, &EditCommunityDialog::onCommunityNameChanged);
    connect(m_typeCombo, &QComboBox::currentIndexChanged, this, &EditCommunityDialog::onCommunityTypeChanged);
    connect(m_addModeratorButton, &QPushButton::clicked, this, &EditCommunityDialog::onAddModeratorClicked);
    connect(
        m_removeModeratorButton, &QPushButton::clicked, this, &EditCommunityDialog::onRemoveModeratorClicked);
    connect(m_moderatorsTree, &QTreeWidget::itemSelectionChanged, this,
        &EditCommunityDialog::onModeratorSelectionChanged);
}

// Empty without an identity manager. The creator and moderator checks below treat an empty id as
// nobody.
QString EditCommunityDialog::currentUserId() const
{
    return m_identityManager ? m_identityManager->getCurrentIdentity().userId : QString();
}

bool EditCommunityDialog::isAdministrator() const
{
    // The ledger's chain of grants, as everywhere else; a local flag grants nothing.
    return m_permissionManager && m_permissionManager->isZirovaNetAdmin(currentUserId());
}

// Switches the dialog to editing a copy of `community`. m_editMode must be set before the last two
// calls: updateModeratorsList() loads members only in edit mode, and validateForm() picks its
// texts and permission rule by it.
void EditCommunityDialog::setCommunity(const Community& community)
{
    m_community = community;
    m_editMode = true;
    setWindowTitle(tr("Edit Community"));
    m_createNote->hide();
    // Enabled whatever the user's rights are; onAddModeratorClicked() checks them and explains a
    // refusal.
    m_addModeratorButton->setEnabled(true);
    updateFormFromCommunity();
    validateForm();
}

// An administrator may always edit. In create mode nobody else may, even though the constructor
// has entered the current user as creator. In edit mode the creator and the community's moderators
// may as well.
bool EditCommunityDialog::canEditBasicInfo() const
{
    if (isAdministrator()) {
        return true;
    }
    if (!m_editMode) {
        return false;
    }
    const QString userId = currentUserId();
    // The manager lets the creator and the community's moderators edit; so does the form.
    return !userId.isEmpty()
        && (userId == m_community.creatorUserId
            || (m_communityManager && m_communityManager->isModeratorOf(userId, m_community.communityId)));
}

// Narrower than canEditBasicInfo(): a moderator who is neither administrator nor creator can
// change the form but not the moderator list. The test for an empty id keeps a missing identity
// from matching a community whose creator id is empty.
bool EditCommunityDialog::canManageModerators() const
{
    const QString userId = currentUserId();
    return isAdministrator() || (!userId.isEmpty() && userId == m_community.creatorUserId);
}

// Copies m_community into the widgets. The type comes before the check boxes because changing it
// can run onCommunityTypeChanged(), which ticks or clears some of them. A private community stored
// without approval, for example, gets the box ticked by that handler and then cleared again by the
// stored value.
void EditCommunityDialog::updateFormFromCommunity()
{
    m_nameEdit->setText(m_community.name);
    m_descriptionEdit->setPlainText(m_community.description);
    const int typeIndex = m_typeCombo->findData(int(m_community.type));
    // findData() returns -1 for a type that the box does not list; the current selection then
    // stays.
    if (typeIndex >= 0) {
        m_typeCombo->setCurrentIndex(typeIndex);
    }
    if (!m_community.creatorUserId.isEmpty()) {
        m_createdByLabel->setText(PersonName::of(m_identityManager, m_community.creatorUserId));
        m_createdByLabel->setToolTip(PersonName::idToolTip(m_community.creatorUserId));
    }
    if (m_community.createdTimestamp > 0) {
        m_createdLabel->setText(formatTime(m_community.createdTimestamp, "yyyy-MM-dd hh:mm"));
    }
    m_requireApprovalCheck->setChecked(m_community.requireApproval);
    m_allowInvitesCheck->setChecked(m_community.allowInvites);
    // Whether the welcome message is on is not stored as a flag of its own: a message that is not
    // empty means on. Changing the box also enables or disables the text field through the toggled
    // connection.
    m_welcomeCheck->setChecked(!m_community.welcomeMessage.isEmpty());
    m_welcomeEdit->setPlainText(m_community.welcomeMessage);
    m_publicViewingCheck->setChecked(m_community.allowPublicViewing);
    updateModeratorsList();
}

void EditCommunityDialog::onCommunityNameChanged()
{
    validateForm();
}

// Applies the limits of the chosen type to the check boxes. Read Only switches invitations off and
// locks them, Private does the same to public viewing and ticks approval, which the user can still
// untick. Public only unlocks: after a change from Private to Public, approval stays ticked and
// public viewing stays unticked until the user changes them.
void EditCommunityDialog::onCommunityTypeChanged()
{
    switch (CommunityType(m_typeCombo->currentData().toInt())) {
    case CommunityType::ReadOnly:
        m_allowInvitesCheck->setEnabled(false);
        m_allowInvitesCheck->setChecked(false);
        m_publicViewingCheck->setEnabled(true);
        break;
    case CommunityType::Private:
        m_allowInvitesCheck->setEnabled(true);
        m_publicViewingCheck->setEnabled(false);
        m_publicViewingCheck->setChecked(false);
        m_requireApprovalCheck->setChecked(true);
        break;
    case CommunityType::Public:
        m_allowInvitesCheck->setEnabled(true);
        m_publicViewingCheck->setEnabled(true);
        break;
    }
    validateForm();
}

// Sets the state, text and tooltip of the Save button. It runs after each change of name or type
// and after the form is filled.
void EditCommunityDialog::validateForm()
{
    QString error;
    bool valid = true;
    // The name is trimmed as it will be when saved, so a name of three spaces counts as missing.
    if (m_nameEdit->text().trimmed().isEmpty()) {
        error = tr("Community name is required");
        valid = false;
    }
    // A missing permission outranks a missing name: its message replaces the other one, because
    // filling in a name would not help.
    if (!canEditBasicInfo()) {
        error = m_editMode ? tr("You do not have permission to edit this community")
                           : tr("You do not have permission to create communities");
        m_saveButton->setEnabled(false);
        m_saveButton->setToolTip(error);
        return;
    }
    m_saveButton->setEnabled(valid);
    if (valid) {
        m_saveButton->setText(m_editMode ? tr("Update Community") : tr("Create Community"));
        m_saveButton->setToolTip(QString());
    } else {
        m_saveButton->setToolTip(error);
    }
}

// Copies the form back into m_community. The id, creator and creation time are left alone because
// the form only displays them. An unticked welcome box stores an empty message even if text is
// still in the field, which makes the box come up unticked when the community is next loaded.
void EditCommunityDialog::updateCommunityFromForm()
{
    m_community.name = m_nameEdit->text().trimmed();
    m_community.description = m_descriptionEdit->toPlainText().trimmed();
    m_community.type = CommunityType(m_typeCombo->currentData().toInt());
    m_community.requireApproval = m_requireApprovalCheck->isChecked();
    m_community.allowInvites = m_allowInvitesCheck->isChecked();
    m_community.allowPublicViewing = m_publicViewingCheck->isChecked();
    m_community.welcomeMessage
        = m_welcomeCheck->isChecked() ? m_welcomeEdit->toPlainText().trimmed() : QString();
}

// Called with false when a save starts and with true when its answer arrives; the busy bar shows
// in between. Enabling is not unconditional: inputs also need canEditBasicInfo(), and the
// moderator buttons need canManageModerators().
void EditCommunityDialog::setFormEnabled(bool enabled)
{
    const bool editable = enabled && canEditBasicInfo();
    for (QWidget* input : std::initializer_list<QWidget*> { m_nameEdit, m_descriptionEdit, m_typeCombo,
             m_requireApprovalCheck, m_allowInvitesCheck, m_welcomeCheck, m_publicViewingCheck }) {
        input->setEnabled(editable);
    }
    // Handled outside the loop because it also depends on its check box; enabling it with the
    // others would open the field while the welcome message is off.
    m_welcomeEdit->setEnabled(editable && m_welcomeCheck->isChecked());
    m_addModeratorButton->setEnabled(enabled && canManageModerators());
    m_removeModeratorButton->setEnabled(enabled && canManageModerators() && m_moderatorsTree->currentItem());
    m_saveButton->setEnabled(enabled);
    m_cancelButton->setEnabled(enabled);
    m_progressBar->setVisible(!enabled);
}

// Overrides QDialog::accept(), so Save submits the form and does not close the dialog. The dialog
// closes only after the manager reports success; after a refusal it stays open with the input
// intact. Without a community manager nothing happens.
void EditCommunityDialog::accept()
{
    if (!m_communityManager) {
        return;
    }
    updateCommunityFromForm();
    // Comes before the request, because the callback enables the form again. In the other order, a
    // callback that ran before the call returned would be undone and the form left locked.
    setFormEnabled(false);
    const QString userId = currentUserId();
    if (m_editMode) {
        m_communityManager->updateCommunity(
            m_community.communityId, m_community, userId, [this](bool ok, const QString& error) {
                setFormEnabled(true);
                if (ok) {
                    // Names the base class because a plain accept() would call this override and
                    // submit the form again.
                    QDialog::accept();
                } else {
                    m_prompts->warning(this, tr("Update Failed"), error);
                }
            });
        return;
    }
    // The invitation setting is not among the arguments; finishCreation() deals with it once the
    // community has an id.
    m_communityManager->createCommunity(m_community.name, m_community.description, m_community.type, userId,
        m_community.welcomeMessage, m_community.requireApproval, m_community.allowPublicViewing,
        [this](bool ok, const QString& communityId, const QString& error) {
            setFormEnabled(true);
            if (!ok) {
                m_prompts->warning(this, tr("Creation Failed"), error);
                return;
            }
            finishCreation(communityId);
        });
}

// Runs after a successful creation. It stores the one setting that creation does not take, takes
// over the manager's record and closes the dialog.
void EditCommunityDialog::finishCreation(const QString& communityId)
{
    // Creation always allows invitations; a form that says otherwise is stored by an edit.
    Community created = m_communityManager->state().communities.value(communityId);
    // The second request is made only when the two sides differ: a form with invitations unticked
    // and a created record that allows them. With the box ticked there is nothing to change.
    if (!m_community.allowInvites && created.allowInvites) {
        created.allowInvites = false;
        m_communityManager->updateCommunity(
            communityId, created, currentUserId(), [this](bool ok, const QString& error) {
                // The community exists by now, so a refusal here is only reported as a warning and
                // does not stop the dialog from being accepted.
                if (!ok) {
                    m_prompts->warning(this, tr("Update Failed"),
                        tr("The community was created, but inviting could not be turned off: %1").arg(error));
                }
            });
    }
    // If the manager's state has no entry for the id, the form's own values are kept instead of a
    // default Community.
    m_community = m_communityManager->state().communities.value(communityId, m_community);
    QDialog::accept();
}

// Rebuilds the tree from the manager's member list, keeping only members with the Moderator role.
// The tree is cleared first, so in create mode, or when the member list cannot be read, it stays
// empty without a message.
void EditCommunityDialog::updateModeratorsList()
{
    m_moderatorsTree->clear();
    if (m_editMode && !m_community.communityId.isEmpty() && m_communityManager) {
        m_communityManager->getCommunityMembers(m_community.communityId,
            [this](bool ok, const QList<CommunityMembership>& members, const QString&) {
                if (!ok) {
                    return;
                }
                for (const CommunityMembership& member : members) {
                    if (member.role != CommunityRole::Moderator) {
                        continue;
                    }
                    auto* row = new QTreeWidgetItem(m_moderatorsTree,
                        { PersonName::of(m_identityManager, member.userId),
                            formatTime(member.joinedTimestamp, "yyyy-MM-dd"),
                            member.moderatedBy.isEmpty() ? QString()
                                                         : PersonName::of(m_identityManager, member.moderatedBy) });
                    // Column 0 shows the result of PersonName, so the id is kept beside it in
                    // Qt::UserRole. onRemoveModeratorClicked() needs the id to name the user to
                    // the manager.
                    row->setData(0, Qt::UserRole, member.userId);
                    row->setToolTip(0, PersonName::idToolTip(member.userId));
                }
                // Done after the rows are added, because the widths are taken from their contents.
                for (int column = 0; column < m_moderatorsTree->columnCount(); ++column) {
                    m_moderatorsTree->resizeColumnToContents(column);
                }
            });
    }
    // Clearing the tree dropped the current row, so the Remove button has to be worked out again.
    updateRemoveButton();
}

// Removing needs both a current row and the right to manage moderators. setFormEnabled() repeats
// this condition when it unlocks the form, so a change to it belongs in both places.
void EditCommunityDialog::updateRemoveButton()
{
    m_removeModeratorButton->setEnabled(m_moderatorsTree->currentItem() && canManageModerators());
}

void EditCommunityDialog::onModeratorSelectionChanged()
{
    updateRemoveButton();
}

// Lets the user choose several people and sends one assignModerator() request for each. Refusals
// are shown one by one as they are reported, followed by a summary, and finally the tree is loaded
// again.
void EditCommunityDialog::onAddModeratorClicked()
{
    if (!canManageModerators()) {
        m_prompts->warning(
            this, tr("Permission Denied"), tr("You do not have permission to manage moderators."));
        return;
    }
    if (!m_editMode) {
        m_prompts->information(this, tr("Not Supported"),
            tr("Moderator management is only available for existing communities. Please create the community "
               "first, then edit it to add moderators."));
        return;
    }
    auto* selector = new UserSelectorDialog(m_identityManager, UserSelectorDialog::MultipleUsers, this);
    selector->setDialogInfo(tr("Select Moderators"),
        tr("Choose users to appoint as moderators for this community. You can select multiple users at "
           "once."));
    QList<QString> listed;
    for (int row = 0; row < m_moderatorsTree->topLevelItemCount(); ++row) {
        listed.append(m_moderatorsTree->topLevelItem(row)->text(0));
    }
    selector->setExcludedUsers(listed);
    // A cancelled dialog gives an empty list, so cancelling and accepting without a choice end the
    // same way below.
    const QStringList chosen
        = selector->exec() == QDialog::Accepted ? selector->getSelectedUserIds() : QStringList();
    // The selector is a child of this dialog and would otherwise live as long as it does, one more
    // for each click. The chosen ids have been copied out by now.
    selector->deleteLater();
    if (chosen.isEmpty()) {
        return;
    }
    m_progressBar->show();
    const QString assigningUserId = currentUserId();
    // Each batch counts its own answers; every refusal is reported by name.
    QStringList failed;
    for (const QString& userId : chosen) {
        // One request per user, so a refusal for one does not keep the others from being asked
        // for.
        m_communityManager->assignModerator(m_community.communityId, userId, assigningUserId,
            [this, &failed, userId](bool ok, const QString& error) {
                if (ok) {
                    qDebug().noquote() << "Successfully appointed moderator:" << userId;
                    return;
                }
                qWarning().noquote() << "Failed to appoint moderator" << userId << ":" << error;
                failed.append(userId);
                m_prompts->warning(this, tr("Failed to Appoint Moderator"),
                    tr("Failed to appoint '%1' as moderator: %2").arg(userId, error));
            });
    }
    m_progressBar->hide();
    if (failed.isEmpty()) {
        m_prompts->information(
            this, tr("Moderators Added"), tr("Successfully processed moderator appointments."));
    } else {
        // The first number is derived from the refusals: with 5 users chosen and 2 entries in
        // `failed`, the text reads "Appointed 3 of 5 moderators" and then lists the two ids.
        m_prompts->information(this, tr("Moderators Added"),
            tr("Appointed %1 of %2 moderators; not appointed: %3")
                .arg(chosen.size() - failed.size())
                .arg(chosen.size())
                .arg(failed.join(QStringLiteral(", "))));
    }
    updateModeratorsList();
}

// Asks the manager to take the moderator role from the user in the current row. Rights are checked
// first, then that a row is current, and then the user must confirm.
void EditCommunityDialog::onRemoveModeratorClicked()
{
    if (!canManageModerators()) {
        m_prompts->warning(
            this, tr("Permission Denied"), tr("You do not have permission to manage moderators."));
        return;
    }
    QTreeWidgetItem* row = m_moderatorsTree->currentItem();
    if (!row) {
        return;
    }
    // Copied out of the row because the reload at the end deletes it, and the callback holds its
    // own copy of the id for the message.
    const QString userId = row->data(0, Qt::UserRole).toString();
    if (!m_prompts->question(
            this, tr("Remove Moderator"), tr("Remove moderator privileges from '%1'?").arg(row->text(0)))) {
        return;
    }
    m_progressBar->show();
    m_communityManager->removeModerator(
        m_community.communityId, userId, currentUserId(), [this, userId](bool ok, const QString& error) {
            m_progressBar->hide();
            if (ok) {
                m_prompts->information(
                    this, tr("Success"), tr("Moderator privileges removed from '%1'").arg(userId));
            } else {
                m_prompts->warning(this, tr("Failed to Remove Moderator"), error);
            }
        });
    // The tree is filled again from the manager's member list instead of deleting the row here, so
    // what it shows does not rest on an assumption that the request was granted.
    updateModeratorsList();
}
