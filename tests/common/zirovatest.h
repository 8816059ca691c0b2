#pragma once

#include "core/keypair.h"

#include <QDateTime>
#include <QMap>
#include <QProcessEnvironment>
#include <QString>
#include <QTest>

namespace ZirovaTest {

// Gives this process a fresh HOME, XDG folders and TMPDIR under the system temporary
// directory, so settings, data locations and lock files of a test never touch the user's
// own or another test's. Call before the application object exists.
QString isolateEnvironment(const char* testName);

// This process's environment with HOME, the XDG folders and TMPDIR moved to folders of their
// own under root (created here, the same layout as isolateEnvironment: TMPDIR is root/tmp),
// for a child program that must share no settings, data or lock files with the test or with
// another run.
QProcessEnvironment isolatedEnvironment(const QString& root);

// Text of a file under tests/fixtures (e.g. "keys/alice_private.pem").
QString fixtureText(const QString& relativePath);

// A fixture key pair ("alice", "bob", "carol", "dave", "erin" or "founder_test", or a lab account's, see
// LabAccounts) with the name as key id and a fixed creation time; fixturePublicKey is its public half,
// PEM text.
ZirovaCrypto::KeyPair fixtureKeyPair(const QString& name);
QString fixturePublicKey(const QString& name);

// An ISO-8601 time with milliseconds ("2025-01-01T00:00:00.000Z"), in UTC.
QDateTime utcTime(const char* text);

// Whole contents of a file, empty when it cannot be read.
QByteArray readFileBytes(const QString& path);
// The page file below the folder (a node's home) whose page has this name, or empty.
QString findPageFile(const QString& folder, const QString& name);
// Replaces a file's contents (for damaging fixtures in place); false when that failed.
bool writeFileBytes(const QString& path, const QByteArray& bytes);
// Every file and folder under a folder, links included, with each file's contents: compare
// two of them to see that an operation changed nothing on disk.
QMap<QString, QByteArray> treeSnapshot(const QString& folder);

} // namespace ZirovaTest

// Like QTEST_MAIN / QTEST_GUILESS_MAIN, with an isolated environment first.
#define ZIROVA_TEST_MAIN_IMPL(TestObject, AppType)                                                           \
    int main(int argc, char** argv)                                                                          \
    {                                                                                                        \
        ZirovaTest::isolateEnvironment(#TestObject);                                                         \
        AppType app(argc, argv);                                                                             \
        app.setAttribute(Qt::AA_Use96Dpi, true);                                                             \
        TestObject tc;                                                                                       \
        QTEST_SET_MAIN_SOURCE_PATH                                                                           \
        return QTest::qExec(&tc, argc, argv);                                                                \
    }

#define ZIROVA_TEST_GUILESS_MAIN(TestObject) ZIROVA_TEST_MAIN_IMPL(TestObject, QCoreApplication)
#define ZIROVA_TEST_GUI_MAIN(TestObject) ZIROVA_TEST_MAIN_IMPL(TestObject, QApplication)
