#pragma once

#include "ui/accounts/accountprompts.h"

#include <QColor>
#include <QSize>
#include <QString>
#include <QStringList>

class QDialog;
class QMenu;
class QPoint;

// The modal questions, choosers and menus of the page editor and the pages window. They ask
// through this class rather than opening the boxes themselves, so a test can answer for the
// user and see what was offered.
class PagePrompts : public AccountPrompts
{
public:
    static PagePrompts& standardPages();

    virtual int integer(QWidget* parent, const QString& title, const QString& label, int value, int minimum,
        int maximum, bool* accepted);
    // Yes or No with the given default button; true for Yes.
    virtual bool questionWithDefault(
        QWidget* parent, const QString& title, const QString& text, bool yesIsDefault);
    // Empty (or an empty list) when nothing was chosen.
    virtual QString openFile(QWidget* parent, const QString& caption, const QString& filter);
    virtual QStringList openFiles(QWidget* parent, const QString& caption, const QString& filter);
    virtual QString saveFile(
        QWidget* parent, const QString& caption, const QString& suggestion, const QString& filter);
    // An invalid colour on Cancel.
    virtual QColor color(const QColor& initial, QWidget* parent, const QString& title);
    // The image size dialog; false on Cancel.
    virtual bool imageSize(
        QWidget* parent, const QString& title, const QSize& original, const QSize& initial, QSize* chosen);
    // Shows the menu at the global position and returns when it closes.
    virtual void runMenu(QMenu* menu, const QPoint& globalPosition);
    // Runs the dialog modally; its result.
    virtual int runDialog(QDialog* dialog);
};
