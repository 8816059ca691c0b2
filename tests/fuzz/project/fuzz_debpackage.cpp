// libFuzzer target over the package reader of the tool installer: each input is written as a
// package file and unpacked, by libarchive and the tree writer, into a fresh folder of a
// scratch folder (in memory where /dev/shm exists), which is then searched and removed.
//
// Properties checked besides the sanitisers:
//   - nothing is created beside the install folder;
//   - the folder holds only files, folders and symbolic links, no file with a set-user-id,
//     set-group-id or sticky bit, and no link that resolves to a place outside it;
//   - the files together take no more than the cap, and the result counts no more;
//   - a package that was not unpacked says why in a sentence, and one that was says nothing.

#include "fuzzsupport.h"
#include "overlay/debpackageextractor.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QSet>

#include <cstdint>
#include <cstdlib>

#include <ftw.h>
#include <sys/stat.h>

namespace {

using FuzzSupport::require;

constexpr qint64 UnpackedCap = 1024 * 1024;

// Made once per run, removed when the run ends.
struct ScratchFolder
{
    QString path;

    ScratchFolder()
    {
        QByteArray pattern = QFile::exists(QStringLiteral("/dev/shm")) ? QByteArray("/dev/shm/fuzz_debpackage.XXXXXX")
                                                                       : QFile::encodeName(QDir::tempPath()) + "/fuzz_debpackage.XXXXXX";
        require(::mkdtemp(pattern.data()) != nullptr);
        path = QFile::decodeName(pattern);
    }
    ~ScratchFolder() { QDir(path).removeRecursively(); }
};

struct TreeFacts
{
    QByteArray root;
    qint64 bytes = 0;
    QSet<QPair<dev_t, ino_t>> files;
    bool sound = true;
};

TreeFacts* s_facts = nullptr;

int visit(const char* path, const struct stat* facts, int kind, FTW*)
{
    if (kind == FTW_D || kind == FTW_DP) {
        return 0;
    }
    if (kind == FTW_SL || kind == FTW_SLN) {
        char resolved[PATH_MAX];
        if (::realpath(path, resolved) != nullptr) {
            const QByteArray target(resolved);
            s_facts->sound &= target == s_facts->root || target.startsWith(s_facts->root + '/');
        }
        return 0;
    }
    if (kind != FTW_F || !S_ISREG(facts->st_mode) || (facts->st_mode & 07000) != 0) {
        s_facts->sound = false;
        return 0;
    }
    if (!s_facts->files.contains({ facts->st_dev, facts->st_ino })) {
        s_facts->files.insert({ facts->st_dev, facts->st_ino });
        s_facts->bytes += facts->st_size;
    }
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = (qInstallMessageHandler(FuzzSupport::quietMessages), true);
    Q_UNUSED(quiet);
    static const ScratchFolder folder;
    const QDir scratch(folder.path);
    const QString run = scratch.filePath(QStringLiteral("run"));
    const QString install = run + QStringLiteral("/install");
    QDir(run).removeRecursively();
    require(QDir().mkpath(install));
    const QString packagePath = scratch.filePath(QStringLiteral("package.deb"));
    QFile package(packagePath);
    require(package.open(QIODevice::WriteOnly | QIODevice::Truncate));
    require(package.write(reinterpret_cast<const char*>(data), qint64(size)) == qint64(size));
    package.close();

    const DebPackageExtractor::Result result = DebPackageExtractor::extract(packagePath, install, nullptr, UnpackedCap);

    require(QDir(run).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)
        == QStringList { QStringLiteral("install") });
    char root[PATH_MAX];
    require(::realpath(QFile::encodeName(install).constData(), root) != nullptr);
    TreeFacts facts;
    facts.root = root;
    s_facts = &facts;
    require(::nftw(root, visit, 16, FTW_PHYS) == 0);
    s_facts = nullptr;
    require(facts.sound);
    require(facts.bytes <= UnpackedCap && result.bytes <= UnpackedCap);
    if (result.status == DebPackageExtractor::Status::Unpacked) {
        require(result.error.isEmpty());
    } else {
        require(result.status == DebPackageExtractor::Status::Failed);
        require(result.error.endsWith(QLatin1Char('.')) && result.error.at(0).isUpper());
    }
    QDir(run).removeRecursively();
    return 0;
}
