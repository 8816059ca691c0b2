#pragma once

#include "app/singleinstanceguard.h"

#include <QMessageBox>

// Asks what to do when another ZirovaNet already runs: end it and continue, or exit.
// Closing the box without a choice means exit, which leaves the other instance untouched.
class InstanceConflictDialog : public QMessageBox
{
    Q_OBJECT

public:
    explicit InstanceConflictDialog(qint64 otherPid, QWidget* parent = nullptr);

    // The choice of a finished dialog.
    SingleInstanceGuard::Choice choice() const;

    // Shows the dialog modally; usable as the guard's resolver.
    static SingleInstanceGuard::Choice ask(qint64 otherPid);

    QPushButton* closeOtherButton() const { return m_closeOtherButton; }
    QPushButton* exitButton() const { return m_exitButton; }

private:
    QPushButton* m_closeOtherButton = nullptr;
    QPushButton* m_exitButton = nullptr;
};
