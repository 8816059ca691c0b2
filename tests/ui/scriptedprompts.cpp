/*
 * Plays the user at the account dialogs' boxes. Every box goes through record(), which stores it
 * and calls onShown, and only then does an asking box take its entry from answers with
 * nextAnswer(). Notices take no entry, and a null entry means Cancel.
 */
#include "scriptedprompts.h"

QStringList ScriptedPrompts::titles() const
{
    QStringList list;
    for (const Shown& box : shown) {
        list << box.title;
    }
    return list;
}

ScriptedPrompts::Shown ScriptedPrompts::last() const
{
    return shown.isEmpty() ? Shown() : shown.last();
}

// The box is stored before the callback runs, so inside onShown last() is already this box. As the
// answer is fetched after record() returns, the callback can still add one to answers.
void ScriptedPrompts::record(const Shown& box)
{
    shown.append(box);
    if (onShown) {
        onShown(box);
    }
}

QString ScriptedPrompts::nextAnswer()
{
    // A box the script did not foresee is cancelled, as a user closing it would.
    return answers.isEmpty() ? QString() : answers.takeFirst();
}

void ScriptedPrompts::information(QWidget*, const QString& title, const QString& text)
{
    record({ QStringLiteral("information"), title, text });
}

void ScriptedPrompts::warning(QWidget*, const QString& title, const QString& text)
{
    record({ QStringLiteral("warning"), title, text });
}

void ScriptedPrompts::critical(QWidget*, const QString& title, const QString& text)
{
    record({ QStringLiteral("critical"), title, text });
}

bool ScriptedPrompts::question(QWidget*, const QString& title, const QString& text)
{
    record({ QStringLiteral("question"), title, text });
    return nextAnswer() == QLatin1String("yes");
}

int ScriptedPrompts::choose(QWidget*, const QString& title, const QString& text, const QStringList& actions)
{
    record({ QStringLiteral("choose"), title, text + QStringLiteral(" [") + actions.join('|') + ']' });
    const QString answer = nextAnswer();
    // Cancel gives -1; otherwise the answer is the action's index, so "1" picks the second.
    return answer.isNull() ? -1 : answer.toInt();
}

QString ScriptedPrompts::text(
    QWidget*, const QString& title, const QString& label, QLineEdit::EchoMode echo, bool* accepted)
{
    // The "(hidden)" mark lets a test check that a password was asked for without echo.
    record({ QStringLiteral("text"), title,
        label + (echo == QLineEdit::Password ? QStringLiteral(" (hidden)") : QString()) });
    const QString answer = nextAnswer();
    *accepted = !answer.isNull();
    return answer;
}

QString ScriptedPrompts::textWithDefault(
    QWidget*, const QString& title, const QString& label, const QString& initialText, bool* accepted)
{
    record({ QStringLiteral("text"), title, label, initialText });
    const QString answer = nextAnswer();
    *accepted = !answer.isNull();
    return answer;
}
