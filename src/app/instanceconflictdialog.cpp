/*
 * Builds a warning box with two buttons and turns the button clicked into the answer the
 * single-instance guard acts on. One static call creates the box, runs it modally and reads that
 * answer.
 */
#include "app/instanceconflictdialog.h"

#include <QPushButton>

InstanceConflictDialog::InstanceConflictDialog(qint64 otherPid, QWidget* parent)
    : QMessageBox(parent)
{
    setIcon(QMessageBox::Warning);
    setWindowTitle(tr("ZirovaNet Is Already Running"));
    setText(tr("Another ZirovaNet instance is running. Close it and continue, or exit?"));
    setInformativeText(tr("The other instance has process id %1.").arg(otherPid));
    m_closeOtherButton = addButton(tr("Close Other & Continue"), QMessageBox::AcceptRole);
    m_exitButton = addButton(tr("Exit"), QMessageBox::RejectRole);
    // Exit answers both Enter and Escape, so a key pressed by reflex leaves the other process
    // running.
    setDefaultButton(m_exitButton);
    setEscapeButton(m_exitButton);
}

SingleInstanceGuard::Choice InstanceConflictDialog::choice() const
{
    return clickedButton() == m_closeOtherButton ? SingleInstanceGuard::Choice::CloseOtherAndContinue
                                                 : SingleInstanceGuard::Choice::Exit;
}

SingleInstanceGuard::Choice InstanceConflictDialog::ask(qint64 otherPid)
{
    InstanceConflictDialog dialog(otherPid);
    dialog.exec();
    return dialog.choice();
}
