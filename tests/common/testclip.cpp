#include "testclip.h"

#include "programrun.h"

#include <QStandardPaths>

namespace TestClip {

bool isAvailable()
{
    return !QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty();
}

QString make(const QString& path, int seconds, bool sound, QString* error)
{
    QStringList arguments { "-loglevel", "error", "-y", "-f", "lavfi", "-i",
        QStringLiteral("testsrc=duration=%1:size=160x120:rate=10").arg(seconds) };
    if (sound) {
        arguments << "-f" << "lavfi" << "-i" << QStringLiteral("sine=frequency=440:duration=%1").arg(seconds)
                  << "-c:a" << "aac";
    } else {
        arguments << "-an";
    }
    arguments << "-c:v" << "mpeg4" << "-pix_fmt" << "yuv420p" << path;
    const ProgramRun made = ProgramRun::run(QStringLiteral("ffmpeg"), arguments,
        QProcessEnvironment::systemEnvironment(), {}, 60000);
    if (made.exitCode != 0) {
        if (error) {
            *error = QStringLiteral("ffmpeg failed: ") + made.standardError;
        }
        return QString();
    }
    return path;
}

} // namespace TestClip
