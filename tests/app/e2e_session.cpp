// One session of the application as a person would have it on a fresh machine: the main
// window is composed exactly as the entry point composes it, the registration dialog that it
// shows is filled in and submitted through its own widgets, and once the dashboard is up a
// screenshot of it is written to the path given as the first argument. Registration keys come
// from the fixture keys, so no RSA-4096 key is made here.
//
// Prints "DASHBOARD_SHOWN" and exits 0 on success; prints "REGISTRATION_UNAVAILABLE" and exits 3
// when this build has no registration dialog; exits 2 when the dashboard is not up within
// four minutes (a bound for a loaded machine).

#include "app/applicationsetup.h"
#include "core/asynclogger.h"
#include "core/messagehandler.h"
#include "identity/globalidentitymanager.h"
#include "ui/main/tilemainwindow.h"
#include "zirovatest.h"

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <cstdio>

namespace {

class FixtureKeyIdentityManager : public GlobalIdentityManager
{
public:
    using GlobalIdentityManager::GlobalIdentityManager;

protected:
    ZirovaCrypto::KeyPair newRegistrationKeyPair() override
    {
        return ZirovaTest::fixtureKeyPair(QStringLiteral("alice"));
    }
};

void say(const char* line)
{
    std::fputs(line, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

bool fillIn(QDialog* dialog)
{
    const auto edit = [dialog](const char* name, const QString& text) {
        auto* field = dialog->findChild<QLineEdit*>(QLatin1String(name));
        if (field) {
            field->setText(text);
        }
        return field != nullptr;
    };
    const QString password = QStringLiteral("correct-horse-9");
    auto* terms = dialog->findChild<QCheckBox*>(QStringLiteral("termsCheckBox"));
    auto* submit = dialog->findChild<QPushButton*>(QStringLiteral("registerButton"));
    if (!edit("usernameEdit", QStringLiteral("newcomer"))
        || !edit("displayNameEdit", QStringLiteral("New Comer")) || !edit("passwordEdit", password)
        || !edit("confirmPasswordEdit", password) || !terms || !submit) {
        return false;
    }
    terms->setChecked(true);
    submit->click();
    return true;
}

} // namespace

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    ApplicationSetup::applyNames();
    AsyncLogger::create();
    qInstallMessageHandler(customMessageHandler);
    const QString screenshotPath = application.arguments().value(1);

    TileMainWindow::Options options;
    options.identityManagerFactory = [](QObject* owner) { return new FixtureKeyIdentityManager(owner); };
    TileMainWindow window(options);

    int exitCode = 2;
    bool submitted = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &window, [&] {
        AuthenticationFlow* flow = window.authenticationFlow();
        if (flow->decision() == AuthenticationFlow::Decision::Registration && !flow->registrationDialog()) {
            say("REGISTRATION_UNAVAILABLE");
            exitCode = 3;
            QCoreApplication::quit();
            return;
        }
        QDialog* dialog = flow->registrationDialog();
        if (!submitted && dialog && dialog->isVisible()) {
            submitted = fillIn(dialog);
            if (!submitted) {
                say("REGISTRATION_FORM_UNKNOWN");
                QCoreApplication::quit();
            }
            return;
        }
        if (window.isVisible() && !flow->isAuthDialogActive()) {
            poll.stop();
            // Let the dashboard paint before it is photographed.
            QTimer::singleShot(500, &window, [&] {
                if (!screenshotPath.isEmpty() && !window.grab().save(screenshotPath)) {
                    say("SCREENSHOT_FAILED");
                } else {
                    say("DASHBOARD_SHOWN");
                    exitCode = 0;
                }
                window.close();
                QCoreApplication::quit();
            });
        }
    });
    poll.start(100);
    QTimer::singleShot(240000, &application, [] {
        say("TIMED_OUT");
        QCoreApplication::quit();
    });
    application.exec();
    qInstallMessageHandler(nullptr);
    AsyncLogger::destroy();
    return exitCode;
}
