#pragma once

#include <QDialog>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>

class GlobalIdentityManager;
class QListWidgetItem;
class QTimer;
class GlobalIdentity;

namespace Ui {
class UserSelectorDialog;
}

// The modal picker of registered users: every identity the local ledger knows except the
// current user, banned users and the excluded ids, narrowed by typing (300 ms after the last
// keystroke). Ends Accepted only after a confirmed choice.
class UserSelectorDialog : public QDialog
{
    Q_OBJECT

public:
    enum SelectionMode {
        SingleUser = 0,
        MultipleUsers = 1,
    };
    Q_ENUM(SelectionMode)

    static constexpr int SearchDelayMs = 300;

    UserSelectorDialog(GlobalIdentityManager* identityManager, SelectionMode mode, QWidget* parent = nullptr);
    ~UserSelectorDialog() override;

    void setDialogInfo(const QString& title, const QString& description);
    void setExcludedUsers(const QList<QString>& userIds);
    void setSelectionMode(SelectionMode mode);
    QStringList getSelectedUserIds() const;
    // The shown name of each selected user, in the order picked.
    QStringList getSelectedUsernames() const;

    // "Online" while a connection of this node has proved the user's account, "Offline"
    // otherwise, unless the identity carries a status text of its own.
    static QString determineUserStatus(const GlobalIdentity& identity, bool connected);

private Q_SLOTS:
    void onSearchTextChanged();
    void onSearchTimerTimeout();
    void onUserItemClicked(QListWidgetItem* item);
    void onUserItemDoubleClicked(QListWidgetItem* item);
    void updateSelectionCount();

private:
    // The users whose accounts a connection of this node has proved.
    QSet<QString> connectedUserIds() const;
    void loadUsers();
    void loadRealUsers();
    void addUserToList(const QString& userId, const QString& name, const QString& status);
    bool isUserExcluded(const QString& userId) const;
    void filterUsers(const QString& text);
    void updateUserItem(QListWidgetItem* item, bool selected);

    GlobalIdentityManager* m_identityManager;
    std::unique_ptr<Ui::UserSelectorDialog> m_ui;
    SelectionMode m_mode;
    QList<QString> m_excludedUsers;
    QTimer* m_searchTimer;
    QStringList m_selectedUserIds;
};
