/*
 * Tests the choice of settings folder and the ini file that stores settings. IsFolderWritable
 * probes a folder through a chk.tmp file and leaves nothing behind, and a chk.tmp already present
 * makes the probe fail. ChooseSettingsFolder returns the program folder when that probe succeeds.
 * Otherwise it creates CompanyName/ProductName under the per-user config folder. TConfigHome
 * points that config folder at a fresh temporary location through XDG_CONFIG_HOME for each test
 * that builds one.
 */
#include "core/settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Points the per-user config folder at a temporary one for the life of the object.
class TConfigHome {
public:
    // FDir is declared first, so it is constructed before this body calls Path(). The old value
    // and whether the variable was set at all are saved for the destructor.
    TConfigHome()
        : FOld(qgetenv("XDG_CONFIG_HOME")), FHad(qEnvironmentVariableIsSet("XDG_CONFIG_HOME")) {
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(Path()));
    }
    // Unsets the variable, rather than setting it empty, when it was absent at the start.
    ~TConfigHome() {
        if (FHad)
            qputenv("XDG_CONFIG_HOME", FOld);
        else
            qunsetenv("XDG_CONFIG_HOME");
    }
    // A subfolder of the temporary directory that is never created here, so tests can tell whether
    // the code under test made it.
    QString Path() const { return FDir.filePath(QStringLiteral("config")); }

private:
    QTemporaryDir FDir;
    QByteArray FOld;
    bool FHad;
};

// Hidden entries are listed too, so a leftover probe file would show up.
QStringList Entries(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
}

} // namespace

TEST(Settings, WritabilityProbeLeavesNothingBehind) {
    QTemporaryDir dir;
    EXPECT_TRUE(IsFolderWritable(dir.path()));
    // A trailing separator on the folder path gives the same answer.
    EXPECT_TRUE(IsFolderWritable(dir.path() + QLatin1Char('/')));
    EXPECT_TRUE(Entries(dir.path()).isEmpty());

    EXPECT_FALSE(IsFolderWritable(dir.filePath(QStringLiteral("missing"))));
    QFile plain(dir.filePath(QStringLiteral("plain")));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    EXPECT_FALSE(IsFolderWritable(plain.fileName())); // a file, not a folder

    // A stray probe makes even a writable folder count as not writable, and it stays put.
    QFile stray(dir.filePath(QStringLiteral("chk.tmp")));
    ASSERT_TRUE(stray.open(QIODevice::WriteOnly));
    stray.write("stray");
    stray.close();
    EXPECT_FALSE(IsFolderWritable(dir.path()));
    // The stray file still has its five bytes, so the probe neither removed nor overwrote it.
    EXPECT_EQ(stray.size(), 5);
}

TEST(Settings, WritableProgramFolderHoldsTheSettings) {
    TConfigHome config;
    QTemporaryDir program;
    // The chosen folder comes back with a trailing separator.
    EXPECT_EQ(
        ChooseSettingsFolder(program.path(), QStringLiteral("QUENTAR"), QStringLiteral("Velmora")),
        program.path() + QLatin1Char('/'));
    EXPECT_TRUE(Entries(program.path()).isEmpty()); // no chk.tmp left behind
    // Using the program folder creates nothing under the per-user config folder.
    EXPECT_FALSE(QFileInfo::exists(config.Path()));
}

TEST(Settings, OtherwiseTheConfigFolderOfCompanyAndProduct) {
    TConfigHome config;
    QTemporaryDir scratch;
    const QString stray = scratch.filePath(QStringLiteral("stray"));
    ASSERT_TRUE(QDir().mkpath(stray));
    QFile probe(stray + QStringLiteral("/chk.tmp"));
    ASSERT_TRUE(probe.open(QIODevice::WriteOnly));
    probe.close();

    // Tests run as root, who may write anywhere: a missing folder and one holding a stray
    // probe are the program folders that can't be written.
    for (const QString& program : {scratch.filePath(QStringLiteral("missing")), stray}) {
        SCOPED_TRACE(program.toStdString());
        const QString folder =
            ChooseSettingsFolder(program, QStringLiteral("QUENTAR"), QStringLiteral("Velmora"));
        EXPECT_EQ(folder, config.Path() + QStringLiteral("/QUENTAR/Velmora/"));
        EXPECT_TRUE(QFileInfo(folder).isDir()); // every missing level created
        EXPECT_TRUE(IsFolderWritable(folder));
    }
    // The stray probe is still the only entry in that folder after both calls.
    EXPECT_EQ(Entries(stray), QStringList{QStringLiteral("chk.tmp")});
    // The mask 0x0077 covers Qt's group and other permission bits. The created config folder must
    // grant none of them.
    EXPECT_EQ(QFileInfo(config.Path()).permissions() & QFile::Permissions(0x0077),
              QFile::Permissions());

    // Names from the version record stay one folder level each.
    EXPECT_EQ(ChooseSettingsFolder(stray, QStringLiteral("../A/B"), QStringLiteral("..")),
              config.Path() + QStringLiteral("/.._A_B/__/"));
}

TEST(Settings, WithoutAConfigFolderTheProgramFolderIsKept) {
    QTemporaryDir scratch;
    // This program folder does not exist, so it can't be written. An empty config folder is passed
    // below, which leaves nowhere to fall back to.
    const QString program = scratch.filePath(QStringLiteral("missing"));
    // Not "/QUENTAR/Velmora/" at the root of the file system.
    EXPECT_EQ(ChooseSettingsFolder(program, QStringLiteral("QUENTAR"), QStringLiteral("Velmora"),
                                   QString()),
              program + QLatin1Char('/'));
    EXPECT_FALSE(QFileInfo::exists(program));
}

TEST(Settings, ShellFolders) {
    TConfigHome config;
    // The app-data folder is exactly the XDG_CONFIG_HOME value, without a trailing separator.
    EXPECT_EQ(GetShellFolderPath(platform::CSIDL_APPDATA), config.Path());
    const QString home = QDir::homePath();
    // Both an empty value and a relative value are ignored in favour of the home-based default.
    for (const char* ignored : {"", "relative/config"}) {
        qputenv("XDG_CONFIG_HOME", ignored);
        EXPECT_EQ(GetShellFolderPath(platform::CSIDL_APPDATA), home + QStringLiteral("/.config"));
    }
    EXPECT_EQ(GetShellFolderPath(platform::CSIDL_DESKTOP),
              QStandardPaths::writableLocation(QStandardPaths::DesktopLocation));
    // An unknown folder id gives an empty path.
    EXPECT_TRUE(GetShellFolderPath(12345).isEmpty());
}

TEST(Settings, SettingsFileReadsDefaultsAndWritesThrough) {
    QTemporaryDir dir;
    TSettingsIni ini(dir.filePath(QStringLiteral("settings.ini")));
    EXPECT_EQ(ini.FileName(), dir.filePath(QStringLiteral("settings.ini")));
    EXPECT_EQ(ini.ReadString(QStringLiteral("Settings"), QStringLiteral("Destination"),
                             QStringLiteral("/desk")),
              QStringLiteral("/desk"));
    EXPECT_FALSE(QFileInfo::exists(ini.FileName())); // reading creates nothing

    ini.WriteString(QStringLiteral("Settings"), QStringLiteral("Destination"), QString());
    EXPECT_EQ(ini.ReadString(QStringLiteral("Settings"), QStringLiteral("Destination"),
                             QStringLiteral("/desk")),
              QString()); // present and empty is not missing

    // The write above created settings.ini as a file, so a path beneath it cannot be written.
    TSettingsIni broken(dir.filePath(QStringLiteral("settings.ini/inner.ini")));
    try {
        broken.WriteString(QStringLiteral("Settings"), QStringLiteral("Destination"),
                           QStringLiteral("/x"));
        ADD_FAILURE() << "no error raised";
    } catch (const EIniFileException& e) {
        // The message is a fixed prefix followed by the full file path.
        EXPECT_EQ(e.Message(), QStringLiteral("Unable to write to ") + broken.FileName());
    }
}
