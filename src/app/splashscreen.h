#pragma once

#include <QSplashScreen>

// The start-up splash: the product name, the current stage's text and a progress bar,
// painted directly so that no image file has to ship with the program.
class SplashScreen : public QSplashScreen
{
    Q_OBJECT

public:
    SplashScreen();

    int percent() const { return m_percent; }
    QString stageText() const { return m_stageText; }

public Q_SLOTS:
    // Matches StartupController::stageChanged.
    void showStage(int stage, const QString& text, int percent);

protected:
    void drawContents(QPainter* painter) override;

private:
    QString m_stageText;
    int m_percent = 0;
};
