#include "labaccounts.h"

#include "core/cryptomanager.h"

#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QMutex>
#include <QRegularExpression>
#include <QSaveFile>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace {

const char* const s_folderVariable = "ZIROVA_LAB_KEYS";

QString keyPath(const QString& folder, const QString& name, const QString& half)
{
    return QStringLiteral("%1/%2_%3.pem").arg(folder, name, half);
}

bool writeAtomically(const QString& path, const QString& text)
{
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text.toUtf8()) == text.toUtf8().size() && file.commit();
}

} // namespace

QString LabAccounts::name(int index)
{
    return QStringLiteral("lab%1").arg(index, 3, 10, QLatin1Char('0'));
}

QString LabAccounts::folder()
{
    return qEnvironmentVariable(s_folderVariable);
}

QString LabAccounts::keyText(const QString& name, const QString& half)
{
    const QString where = folder();
    if (where.isEmpty()) {
        return QString();
    }
    QFile file(keyPath(where, name, half));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QStringList LabAccounts::names()
{
    const QString where = folder();
    if (where.isEmpty()) {
        return {};
    }
    // A node asks for the names on every look-up of a user id: the listing is read once per
    // folder and process, after the test has made every pair it needs.
    static QMutex mutex;
    static QString listed;
    static QStringList cached;
    QMutexLocker locker(&mutex);
    if (listed != where) {
        cached.clear();
        const QRegularExpression pattern(QStringLiteral("^(lab\\d{3})_private\\.pem$"));
        const QStringList files = QDir(where).entryList({ QStringLiteral("lab*_private.pem") }, QDir::Files, QDir::Name);
        for (const QString& file : files) {
            const QRegularExpressionMatch match = pattern.match(file);
            if (match.hasMatch() && QFile::exists(keyPath(where, match.captured(1), QStringLiteral("public")))) {
                cached.append(match.captured(1));
            }
        }
        listed = where;
    }
    return cached;
}

bool LabAccounts::prepare(const QString& where, int count, QString* error)
{
    if (!QDir().mkpath(where)) {
        *error = QStringLiteral("The folder %1 for the lab's keys cannot be made.").arg(where);
        return false;
    }
    // Two runs that share the build folder (a test and a benchmark) make each pair once.
    QLockFile lock(where + QStringLiteral("/.making"));
    // Making every pair can take minutes on a loaded machine; a holder that died frees it at once.
    lock.setStaleLockTime(15 * 60 * 1000);
    if (!lock.tryLock(10 * 60 * 1000)) {
        *error = QStringLiteral("The lab's key folder %1 stayed locked by another run.").arg(where);
        return false;
    }
    std::vector<int> missing;
    for (int index = 0; index < count; ++index) {
        if (!QFile::exists(keyPath(where, name(index), QStringLiteral("private")))
            || !QFile::exists(keyPath(where, name(index), QStringLiteral("public")))) {
            missing.push_back(index);
        }
    }
    std::atomic<size_t> next { 0 };
    std::atomic<bool> failed { false };
    const auto work = [&] {
        ZirovaCrypto::CryptoManager crypto;
        for (size_t taken = next++; taken < missing.size() && !failed; taken = next++) {
            const QString account = name(missing[taken]);
            const ZirovaCrypto::KeyPair pair = crypto.generateKeyPair();
            // The public half first: a pair counts as made once its private half exists.
            if (pair.privateKey.isEmpty() || !writeAtomically(keyPath(where, account, "public"), pair.publicKey)
                || !writeAtomically(keyPath(where, account, "private"), pair.privateKey)) {
                failed = true;
            }
        }
    };
    const unsigned threads = std::clamp(std::thread::hardware_concurrency() / 2, 1U, 4U);
    std::vector<std::thread> workers;
    for (unsigned thread = 0; thread < threads && thread < missing.size(); ++thread) {
        workers.emplace_back(work);
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    if (failed) {
        *error = QStringLiteral("A key pair for the lab's accounts could not be made or written in %1.").arg(where);
        return false;
    }
    qputenv(s_folderVariable, QDir(where).absolutePath().toLocal8Bit());
    return true;
}
