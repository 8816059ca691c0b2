// The community-level actions of the communities window: join, leave, create, edit, delete,
// archive and unarchive. The window refuses early and asks; the community manager decides.

#include "community/communitymanager.h"
#include "identity/globalidentitymanager.h"
#include "identity/permissionmanager.h"
#include "ui/accounts/accountprompts.h"
#include "ui/community/communitywindow.h"
#include "ui/community/editcommunitydialog.h"

#include <QDebug>
#include <QLabel>
#include <QProgressBar>

// Carries out the changes to a whole community behind the window's buttons. Except for creating, a
// handler takes a copy of the selected community at the click, checks the login or the user's
// rights, and passes the id and the acting user to m_communityManager. The answer arrives in a
// callback, which works on captured copies because the selection may have moved on by then, and
// passes the result to finishAction. Joining and leaving chain two calls, the change being sent
// only from the callback of the membership check. Creating and editing run a modal dialog and
// reload the list.
void CommunityWindow::onJoinCommunityClicked()
{
    qDebug().noquote() << "[CommunityWindow] Join button clicked";
    const std::optional<Community> community = getCurrentCommunity();
    if (!community) {
        qDebug().noquote() << "[CommunityWindow] No community selected for join";
        return;
    }
    const QString userId = currentUserId();
    if (userId.isEmpty()) {
        m_prompts->warning(this, tr("Not Logged In"), tr("You must be logged in to join communities."));
        return;
    }
    // The busy state is set once for both requests. Between them only the label text changes, and
    // finishAction gets the result of the second.
    setBusy(tr("Checking membership..."));
    const QString communityId = community->communityId;
    // A public community without approval takes the member at once; any other waits for a
    // moderator, and the request shows as Pending until then.
    const bool joinsAtOnce = community->type == CommunityType::Public && !community->requireApproval;
    const QString name = community->name;
    // The id, user, name and joinsAtOnce are captured by value, since the local community is gone
    // when the reply comes.
    m_communityManager->checkMembership(communityId, userId,
        [this, communityId, userId, joinsAtOnce, name](
            bool ok, bool isMember, CommunityRole, const QString& error) {
            // Both exits come before requestMembership, so finishAction is not reached and the bar
            // and label are reset here by hand. A failed check is reported as such, with no word
            // on whether the user is a member.
            if (!ok || isMember) {
                m_progressBar->hide();
                m_statusLabel->setText(tr("Ready"));
                if (!ok) {
                    m_prompts->warning(this, tr("Check Failed"), tr("Failed to verify membership: ") + error);
                } else {
                    m_prompts->information(
                        this, tr("Already a Member"), tr("You are already a member of this community."));
                }
                return;
            }
            m_statusLabel->setText(tr("Sending join request..."));
            m_communityManager->requestMembership(
                communityId, userId, [this, joinsAtOnce, name](bool joined, const QString& message) {
                    finishAction(
                        joined, tr("Join request sent successfully"), tr("Join Request Failed"), message);
                    // Both messages below speak of a request that went through, so a failed one
                    // must end here.
                    if (!joined) {
                        return;
                    }
                    // A public community that requires approval gives false here, so its applicant
                    // reads that the request is pending, not that they have joined. A public one
                    // without approval gives true.
                    if (joinsAtOnce) {
                        m_prompts->information(
                            this, tr("Joined"), tr("You are now a member of \"%1\".").arg(name));
                    } else {
                        m_prompts->information(this, tr("Join Request Sent"),
                            tr("Your request to join \"%1\" was sent. It shows as Pending until a moderator "
                               "of the community approves it.")
                                .arg(name));
                    }
                });
        });
}

// Works in three steps: check the membership, ask the user, send the request. The question sits
// inside the first callback, so only someone confirmed as a member is asked.
void CommunityWindow::onLeaveCommunityClicked()
{
    const std::optional<Community> community = getCurrentCommunity();
    const QString userId = currentUserId();
    if (!community || userId.isEmpty()) {
        return;
    }
    // Only the label changes during the check. The busy state starts after the user agrees, which
    // is why the exits in between restore the label and leave the progress bar alone.
    m_statusLabel->setText(tr("Checking membership..."));
    // The whole record is copied, since the question needs the name and the request needs the id
    // after this handler has returned.
    const Community selected = *community;
    m_communityManager->checkMembership(selected.communityId, userId,
        [this, selected, userId](bool ok, bool isMember, CommunityRole, const QString& error) {
            if (!ok) {
                m_statusLabel->setText(tr("Ready"));
                m_prompts->warning(this, tr("Error"), tr("Failed to check membership: ") + error);
                return;
            }
            if (!isMember) {
                m_statusLabel->setText(tr("Ready"));
                m_prompts->information(
                    this, tr("Not a Member"), tr("You are not a member of this community."));
                return;
            }
            if (!m_prompts->question(this, tr("Leave Community"),
                    tr("Are you sure you want to leave '%1'?").arg(selected.name))) {
                m_statusLabel->setText(tr("Ready"));
                return;
            }
            setBusy(tr("Leaving community..."));
            m_communityManager->leaveCommunity(
                selected.communityId, userId, [this](bool left, const QString& message) {
                    finishAction(
                        left, tr("Left community successfully"), tr("Leave Community Failed"), message);
                });
        });
}

// The permission is checked before the dialog is built, so a user who may not create communities
// doesn't fill in a form for nothing. A cancelled dialog leaves the list as it is.
void CommunityWindow::onCreateCommunityClicked()
{
    if (!canCreateCommunity()) {
        m_prompts->warning(
            this, tr("Permission Denied"), tr("You do not have permission to create communities."));
        return;
    }
    EditCommunityDialog dialog(m_communityManager, m_permissionManager, m_identityManager, this);
    dialog.setPrompts(m_prompts);
    dialog.setWindowTitle(tr("Create Community"));
    if (dialog.exec() == QDialog::Accepted) {
        loadCommunities();
    }
}

void CommunityWindow::onEditCommunityClicked()
{
    const std::optional<Community> community = getCurrentCommunity();
    if (!community) {
        return;
    }
    // The right to edit is judged for this one community, so the same user may be refused here and
    // let in for another.
    if (!canEditCommunity(*community)) {
        m_prompts->warning(
            this, tr("Permission Denied"), tr("You do not have permission to edit this community."));
        return;
    }
    EditCommunityDialog dialog(m_communityManager, m_permissionManager, m_identityManager, this);
    dialog.setPrompts(m_prompts);
    dialog.setWindowTitle(tr("Edit Community"));
    // Must come before exec(), which returns only when the dialog closes. This call is what makes
    // the dialog work on an existing community; creating one leaves it out.
    dialog.setCommunity(*community);
    if (dialog.exec() == QDialog::Accepted) {
        loadCommunities();
    }
}

void CommunityWindow::onDeleteCommunityClicked()
{
    const std::optional<Community> community = getCurrentCommunity();
    if (!community) {
        return;
    }
    // Checked before the questions, so a user who can't delete is not led through two
    // confirmations first.
    if (!isAdministrator()) {
        m_prompts->warning(
            this, tr("Permission Denied"), tr("Only ZirovaNet Admins can delete communities."));
        return;
    }
    const QString name = community->name;
    // The || stops at the first No: the final warning is shown only after a Yes to the first
    // question, and nothing is sent unless both are accepted.
    if (!m_prompts->question(this, tr("Delete Community"),
            tr("Are you sure you want to PERMANENTLY DELETE '%1'?\n\nThis action cannot be undone. All "
               "community "
               "data will be removed.\n\nConsider using Archive instead if you may need to restore this "
               "community "
               "later.")
                .arg(name))
        || !m_prompts->question(this, tr("Confirm Permanent Deletion"),
            tr("FINAL WARNING: Permanently delete '%1'?\n\nType 'Yes' to confirm this cannot be undone.")
                .arg(name))) {
        return;
    }
    setBusy(tr("Deleting community..."));
    // The name is captured for the success text, which is built after the community has been
    // deleted.
    m_communityManager->deleteCommunity(
        community->communityId, currentUserId(), [this, name](bool ok, const QString& message) {
            finishAction(ok, tr("Community '%1' deleted permanently").arg(name),
                tr("Delete Community Failed"), message);
        });
}

// Two dialogs come before the request: one takes the reason, the next shows it again for
// confirmation. Cancelling either leaves the community untouched.
void CommunityWindow::onArchiveCommunityClicked()
{
    const std::optional<Community> community = getCurrentCommunity();
    if (!community) {
        return;
    }
    if (!isAdministrator()) {
        m_prompts->warning(
            this, tr("Permission Denied"), tr("Only ZirovaNet Admins can archive communities."));
        return;
    }
    const QString name = community->name;
    bool accepted = false;
    const QString reason = m_prompts->text(this, tr("Archive Community"),
        tr("Reason for archiving '%1':\n(e.g., TOS violation, cleanup, etc.)").arg(name), QLineEdit::Normal,
        &accepted);
    // The flag, not the text, tells Cancel from an empty answer. Accepting with no reason goes on:
    // the question shows "(no reason given)", while the manager still receives the empty string.
    if (!accepted) {
        return;
    }
    // Name and reason go into one arg() call, which fills both places in a single pass. With two
    // chained calls, a name containing "%2" would have the reason put inside it.
    if (!m_prompts->question(this, tr("Archive Community"),
            tr("Archive '%1'?\n\nReason: %2\n\nThe community will be hidden from regular users but can be "
               "restored "
               "later.")
                .arg(name, reason.isEmpty() ? tr("(no reason given)") : reason))) {
        return;
    }
    setBusy(tr("Archiving community..."));
    m_communityManager->archiveCommunity(
        community->communityId, currentUserId(), reason, [this, name](bool ok, const QString& message) {
            finishAction(
                ok, tr("Community '%1' archived").arg(name), tr("Archive Community Failed"), message);
        });
}

// Mirrors archiving with a single question and no reason to enter. Nothing is sent if the user
// declines.
void CommunityWindow::onUnarchiveCommunityClicked()
{
    const std::optional<Community> community = getCurrentCommunity();
    if (!community) {
        return;
    }
    if (!isAdministrator()) {
        m_prompts->warning(
            this, tr("Permission Denied"), tr("Only ZirovaNet Admins can unarchive communities."));
        return;
    }
    const QString name = community->name;
    if (!m_prompts->question(this, tr("Unarchive Community"),
            tr("Restore '%1' from archive?\n\nThe community will become visible to all users again.")
                .arg(name))) {
        return;
    }
    setBusy(tr("Unarchiving community..."));
    m_communityManager->unarchiveCommunity(
        community->communityId, currentUserId(), [this, name](bool ok, const QString& message) {
            finishAction(ok, tr("Community '%1' restored from archive").arg(name),
                tr("Unarchive Community Failed"), message);
        });
}
