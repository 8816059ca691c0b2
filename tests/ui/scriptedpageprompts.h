#pragma once

#include "ui/pages/pageprompts.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <functional>

// Answers the page editor's and pages window's boxes, choosers and menus from a script, and
// keeps what was shown. Answers are taken in order: questions take true or false, texts a
// QString (a null QVariant cancels), integers an int, files a path or a QStringList (empty
// cancels), colours a QColor, image sizes a QSize. A box the script did not foresee is
// cancelled, as a user closing it would.
class ScriptedPagePrompts : public PagePrompts
{
public:
    struct Shown
    {
        QString kind;
        QString title;
        QString text;
    };

    QList<QVariant> answers;
    QList<Shown> shown;
    // Runs on every menu instead of showing it (pick an action with trigger()).
    std::function<void(QMenu*)> onMenu;
    // Runs on every dialog instead of showing it; returns the dialog's result (Rejected when unset).
    std::function<int(QDialog*)> onDialog;

    Shown last() const { return shown.isEmpty() ? Shown() : shown.last(); }
    QStringList kinds() const;

    void information(QWidget* parent, const QString& title, const QString& text) override;
    void warning(QWidget* parent, const QString& title, const QString& text) override;
    void critical(QWidget* parent, const QString& title, const QString& text) override;
    bool question(QWidget* parent, const QString& title, const QString& text) override;
    QString text(QWidget* parent, const QString& title, const QString& label, QLineEdit::EchoMode echo,
        bool* accepted) override;
    QString textWithDefault(QWidget* parent, const QString& title, const QString& label,
        const QString& initialText, bool* accepted) override;
    int integer(QWidget* parent, const QString& title, const QString& label, int value, int minimum,
        int maximum, bool* accepted) override;
    bool questionWithDefault(
        QWidget* parent, const QString& title, const QString& text, bool yesIsDefault) override;
    QString openFile(QWidget* parent, const QString& caption, const QString& filter) override;
    QStringList openFiles(QWidget* parent, const QString& caption, const QString& filter) override;
    QString saveFile(
        QWidget* parent, const QString& caption, const QString& suggestion, const QString& filter) override;
    QColor color(const QColor& initial, QWidget* parent, const QString& title) override;
    bool imageSize(QWidget* parent, const QString& title, const QSize& original, const QSize& initial,
        QSize* chosen) override;
    void runMenu(QMenu* menu, const QPoint& globalPosition) override;
    int runDialog(QDialog* dialog) override;

private:
    QVariant next();
};
