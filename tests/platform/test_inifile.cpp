/*
 * Tests ReadProfileString and WriteProfileString against real files in a temporary folder. Each
 * test writes exact bytes through the fixture, calls one of the two functions, and compares either
 * the returned value or the file's bytes afterwards. The read cases cover case-insensitive names,
 * trimmed blanks, enclosing quotes, several encodings, a 2047-character cut, and files that cannot
 * be read, which give the default. The write cases check that only the key's own line changes,
 * that line endings, encoding, links and permissions are kept, and that no temporary file is left.
 * A refused write must raise EIniFileException and leave the file byte for byte as it was.
 */
#include "platform/inifile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <grp.h>
#include <optional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class IniFile : public ::testing::Test {
protected:
    // Every path used by the tests lies inside the fixture's temporary folder.
    QString Path(const char* name = "settings.ini") const {
        return FDir.filePath(QLatin1String(name));
    }
    // Removes the file first so that each case starts from a new file, not from whatever an
    // earlier case left.
    void Put(const QByteArray& bytes, const QString& path) const {
        QFile::remove(path);
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    QByteArray Get(const QString& path) const {
        QFile f(path);
        // The marker keeps a missing file apart from an empty one when contents are compared.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
    QStringList Entries() const {
        // Hidden names are listed as well, so a dot-named temporary left by a write would still
        // show up in the leftover checks.
        return QDir(FDir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    QTemporaryDir FDir;
};

// Starts with the FF FE byte order mark, then writes each UTF-16 unit low byte first; for example,
// U+20AC becomes AC 20.
QByteArray Utf16LE(const QString& s) {
    QByteArray out("\xFF\xFE");
    for (QChar c : s) {
        out.append(char(c.unicode() & 0xFF));
        out.append(char(c.unicode() >> 8));
    }
    return out;
}

} // namespace

TEST_F(IniFile, ReadsTheKeysValueOrTheDefault) {
    // 2046 'a's followed by a character outside the BMP, whose surrogate pair takes units 2047 and
    // 2048; a cut at 2047 would split the pair, so only the 2046 'a's may be returned.
    const QString surrogateAtCut = QString(2046, QLatin1Char('a')) + QStringLiteral("\U0001F600");
    struct TCase {
        const char* Name;
        QByteArray File;
        const char* Section;
        const char* Key;
        QString Expected;
    };
    // Each case writes File and reads Section/Key with the default "D". In the U+FEFF case, the
    // mark makes the first line's key differ from k, so the second line's 2 is found. The binary
    // case gives its length, 12, because the bytes hold NULs.
    const TCase cases[] = {
        {"names match regardless of case", "[Settings]\nDestination=/x\n", "settings",
         "DESTINATION", "/x"},
        {"blanks around names and value", "[ Settings ]\n\t Destination =  /x y \t\n", "Settings",
         "Destination", "/x y"},
        {"present but empty", "[Settings]\nDestination=\n", "Settings", "Destination", ""},
        {"missing key", "[Settings]\nOther=1\n", "Settings", "Destination", "D"},
        {"missing section", "[Other]\nDestination=1\n", "Settings", "Destination", "D"},
        {"key before any section", "Destination=1\n[Settings]\n", "Settings", "Destination", "D"},
        {"comment is no key", "[Settings]\n;Destination=/c\n", "Settings", "Destination", "D"},
        {"first of two keys", "[S]\nk=1\nk=2\n", "S", "k", "1"},
        {"enclosing quotes removed", "[S]\nk=\"  /q  \"\n", "S", "k", "  /q  "},
        {"equals sign in value", "[S]\nk=a=b\n", "S", "k", "a=b"},
        {"CR LF endings", "[S]\r\nk=v\r\n", "S", "k", "v"},
        {"no final line ending", "[S]\nk=v", "S", "k", "v"},
        {"a CR ending the file is no text", "[S]\nk=v\r", "S", "k", "v"},
        {"UTF-8 with BOM", "\xEF\xBB\xBF[S]\nk=caf\xC3\xA9\n", "S", "k", "caf\u00e9"},
        {"a Latin-1 line", "[S]\nk=caf\xE9\n", "S", "k", "caf\u00e9"},
        {"U+FEFF opening a line belongs to the key", "[S]\n\xEF\xBB\xBFk=1\nk=2\n", "S", "k", "2"},
        {"UTF-16 with BOM", Utf16LE(QStringLiteral("[S]\r\nk=\u20ac1\r\n")), "S", "k", "\u20ac1"},
        {"cut at 2047", "[S]\nk=" + QByteArray(3000, 'a') + "\n", "S", "k",
         QString(2047, QLatin1Char('a'))},
        {"cut never splits a character", "[S]\nk=" + surrogateAtCut.toUtf8() + "\n", "S", "k",
         QString(2046, QLatin1Char('a'))},
        {"binary garbage", QByteArray("\x00\xFF[S\x00]\nk\x01=\xFE\n", 12), "S", "k", "D"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Put(c.File, Path());
        EXPECT_EQ(platform::ReadProfileString(Path(), QLatin1String(c.Section),
                                              QLatin1String(c.Key), QStringLiteral("D")),
                  c.Expected);
    }
}

TEST_F(IniFile, UnreadableFilesGiveTheDefaultWithoutHanging) {
    // A FIFO with no writer would block any plain open or read, so this case also checks that the
    // read returns at all.
    ASSERT_EQ(::mkfifo(QFile::encodeName(Path("fifo.ini")).constData(), 0600), 0);
    ASSERT_TRUE(QDir(FDir.path()).mkdir(QStringLiteral("folder.ini")));
    {
        QFile huge(Path("huge.ini"));
        ASSERT_TRUE(huge.open(QIODevice::WriteOnly));
        huge.write("[S]\nk=v\n");
        // 64 << 20 is 67,108,864 bytes, and the first line still holds a valid k=v, so only the
        // size can make the read give the default.
        ASSERT_TRUE(huge.resize(qint64(64) << 20)); // sparse: cheap to make, too big to load
    }
    for (const char* name : {"missing.ini", "fifo.ini", "folder.ini", "huge.ini"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(platform::ReadProfileString(Path(name), QStringLiteral("S"), QStringLiteral("k"),
                                              QStringLiteral("D")),
                  QStringLiteral("D"));
    }
    // The 2047-character limit applies to a returned default as well: 3000 characters come back as
    // 2047.
    const QString longDefault(3000, QLatin1Char('d'));
    EXPECT_EQ(platform::ReadProfileString(Path("missing.ini"), QStringLiteral("S"),
                                          QStringLiteral("k"), longDefault)
                  .size(),
              2047);
}

TEST_F(IniFile, WriteChangesOnlyTheKeysLine) {
    struct TCase {
        const char* Name;
        // Absent means the file is removed and not recreated, so the write must create it.
        std::optional<QByteArray> Before; // none: no file yet
        QByteArray After;
    };
    const TCase cases[] = {
        {"creates the file", std::nullopt, "[Settings]\nDestination=/d\n"},
        {"fills an empty file", QByteArray(), "[Settings]\nDestination=/d\n"},
        {"appends the section in the file's line endings", "[Other]\r\na=1\r\n",
         "[Other]\r\na=1\r\n[Settings]\r\nDestination=/d\r\n"},
        {"ends an unfinished last line first", "[Other]\na=1",
         "[Other]\na=1\n[Settings]\nDestination=/d\n"},
        {"replaces the line, keeps all else byte for byte",
         "; top\n[other]\nx = 1\n\n[SETTINGS]\r\n  destination = old  "
         "\r\nUnknown=u\n;c\n[Z]\nq=\xE9\n",
         "; top\n[other]\nx = 1\n\n[SETTINGS]\r\nDestination=/d\r\nUnknown=u\n;c\n[Z]\nq=\xE9\n"},
        {"completes a CR LF cut short at the end", "[Other]\r\na=1\r",
         "[Other]\r\na=1\r\n[Settings]\r\nDestination=/d\r\n"},
        {"adds the key after the section's last key",
         "[Settings]\nOther=1\n\n; about Z\n[Z]\nq=1\n",
         "[Settings]\nOther=1\nDestination=/d\n\n; about Z\n[Z]\nq=1\n"},
        {"adds the key under a bare header", "[Settings]\n[Z]\n",
         "[Settings]\nDestination=/d\n[Z]\n"},
        {"adds to a last section without final line ending", "[Settings]\nOther=1",
         "[Settings]\nOther=1\nDestination=/d"},
        {"only the first of two keys", "[Settings]\nDestination=1\nDestination=2\n",
         "[Settings]\nDestination=/d\nDestination=2\n"},
        {"keeps a UTF-8 BOM", "\xEF\xBB\xBF[Settings]\nDestination=x\n",
         "\xEF\xBB\xBF[Settings]\nDestination=/d\n"},
        {"keeps UTF-16", Utf16LE(QStringLiteral("[A]\r\nb=\u20ac\r\n")),
         Utf16LE(QStringLiteral("[A]\r\nb=\u20ac\r\n[Settings]\r\nDestination=/d\r\n"))},
        {"drops the odd last byte of UTF-16 rather than write after it",
         Utf16LE(QStringLiteral("[A]\r\nb=1")) + "\x0D",
         Utf16LE(QStringLiteral("[A]\r\nb=1\r\n[Settings]\r\nDestination=/d\r\n"))},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Removed in every round, because Put only runs when Before is set.
        QFile::remove(Path());
        if (c.Before)
            Put(*c.Before, Path());
        platform::WriteProfileString(Path(), QStringLiteral("Settings"),
                                     QStringLiteral("Destination"), QStringLiteral("/d"));
        EXPECT_EQ(Get(Path()), c.After);
        // Exactly one entry: the write left no temporary or backup file beside settings.ini.
        EXPECT_EQ(Entries(), QStringList{QStringLiteral("settings.ini")}); // no temporary left
    }
}

// Each value is written, then another key in the same section, and both are read back; blanks,
// quotes, separators and a trailing backslash must survive the round trip unchanged.
TEST_F(IniFile, ValuesReadBackExactlyAsWritten) {
    const QString values[] = {
        QString(),
        QStringLiteral("/home/u/V\u00eddeos \u65e5\u672c"),
        QStringLiteral("  outer blanks  "),
        QStringLiteral("\"quoted\""),
        QStringLiteral("'single'"),
        QStringLiteral("a=b;c#d[e]"),
        QStringLiteral("\"half"),
        QStringLiteral("C:\\Users\\x\\"),
    };
    for (const QString& value : values) {
        SCOPED_TRACE(value.toStdString());
        platform::WriteProfileString(Path(), QStringLiteral("S"), QStringLiteral("k"), value);
        platform::WriteProfileString(Path(), QStringLiteral("S"), QStringLiteral("other"),
                                     QStringLiteral("kept"));
        EXPECT_EQ(platform::ReadProfileString(Path(), QStringLiteral("S"), QStringLiteral("k"),
                                              QStringLiteral("D")),
                  value);
        EXPECT_EQ(platform::ReadProfileString(Path(), QStringLiteral("S"), QStringLiteral("other"),
                                              QStringLiteral("D")),
                  QStringLiteral("kept"));
    }
}

// settings.ini is a symlink to real.ini: the write must change the target, leave the link a link,
// keep the target's permissions, and add no file, so two entries remain.
TEST_F(IniFile, WriteKeepsPermissionsAndFollowsLinks) {
    Put("[S]\nk=1\n", Path("real.ini"));
    ASSERT_TRUE(QFile::setPermissions(Path("real.ini"),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
    ASSERT_TRUE(QFile::link(Path("real.ini"), Path()));
    platform::WriteProfileString(Path(), QStringLiteral("S"), QStringLiteral("k"),
                                 QStringLiteral("2"));
    EXPECT_TRUE(QFileInfo(Path()).isSymLink());
    EXPECT_EQ(Get(Path("real.ini")), QByteArray("[S]\nk=2\n"));
    EXPECT_EQ(QFileInfo(Path("real.ini")).permissions() &
                  QFile::Permissions(0x7077) /* not the User bits */,
              QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);
    EXPECT_EQ(Entries().size(), 2);
}

// Covers a folder that cannot hold the file and names or values that would break the line
// structure. In each case nothing is written and the error names the absolute path.
TEST_F(IniFile, FailedWritesRaiseAndLeaveTheFileAlone) {
    Put("[S]\nk=1\n", Path());
    Put("not a folder", Path("plain"));
    struct TCase {
        const char* Name;
        QString File;
        const char* Section;
        const char* Key;
        QString Value;
    };
    const TCase cases[] = {
        {"folder is a file", Path("plain") + QStringLiteral("/settings.ini"), "S", "k", "v"},
        {"folder is missing", Path("none") + QStringLiteral("/settings.ini"), "S", "k", "v"},
        {"line feed in value", Path(), "S", "k", QStringLiteral("a\n[X]\ny=1")},
        {"carriage return in value", Path(), "S", "k", QStringLiteral("a\rb")},
        {"NUL in value", Path(), "S", "k", QString(QChar(0))},
        {"line break in key", Path(), "S", "k\nz", "v"},
        {"equals sign in key", Path(), "S", "k=z", "v"},
        {"bracket in section", Path(), "S]\n[T", "k", "v"},
        {"empty key", Path(), "S", "", "v"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        try {
            platform::WriteProfileString(c.File, QLatin1String(c.Section), QLatin1String(c.Key),
                                         c.Value);
            ADD_FAILURE() << "no error raised";
        } catch (const EIniFileException& e) {
            EXPECT_EQ(e.Message(),
                      QStringLiteral("Unable to write to ") + QFileInfo(c.File).absoluteFilePath());
            EXPECT_STREQ(e.ClassName(), "EIniFileException");
        }
        // settings.ini holds its original bytes after every case, including cases aimed at another
        // path.
        EXPECT_EQ(Get(Path()), QByteArray("[S]\nk=1\n"));
    }
    // Two entries, settings.ini and plain: no failed write left a temporary behind.
    EXPECT_EQ(Entries().size(), 2);
}

namespace {

// Runs body in a child process that has dropped root for the unprivileged account 65534;
// returns the child's exit code, or -1 when it could not be run.
int AsAnotherUser(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        // Groups, then gid, then uid: once the uid is dropped, the process may no longer change
        // its groups or gid. 99 marks a failed drop, and _exit keeps the child from running the
        // parent's exit handlers.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(99);
        ::_exit(body());
    }
    int status = 0;
    // waitpid is retried when a signal interrupts it.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal gives -1, the same as a failed fork.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

// The file is replaced by renaming a new one over it, which needs only a writable folder; a
// settings file that is itself read-only must still refuse the write, root included.
TEST_F(IniFile, AFileWithoutWriteAccessIsRefusedInAWritableFolder) {
    const QByteArray before("[S]\nk=1\n");
    // Each mode has no write bit at all, and each must be refused even when the tests run as root;
    // permissions are set back to 0600 before the file is read.
    for (const mode_t mode : {mode_t(0444), mode_t(0400), mode_t(0)}) {
        SCOPED_TRACE(mode);
        Put(before, Path());
        ASSERT_EQ(::chmod(QFile::encodeName(Path()).constData(), mode), 0);
        try {
            platform::WriteProfileString(Path(), QStringLiteral("S"), QStringLiteral("k"),
                                         QStringLiteral("2"));
            ADD_FAILURE() << "no error raised";
        } catch (const EIniFileException& e) {
            EXPECT_EQ(e.Message(), QStringLiteral("Unable to write to ") + Path());
        }
        ::chmod(QFile::encodeName(Path()).constData(), 0600);
        EXPECT_EQ(Get(Path()), before);
        EXPECT_EQ(Entries(), QStringList({QStringLiteral("settings.ini")})) << "no leftovers";
    }
    // One write bit anywhere is enough for root, which may write any such file.
    if (::geteuid() == 0) {
        Put(before, Path());
        // Only the others-write bit is set, and root must then be allowed to write.
        ASSERT_EQ(::chmod(QFile::encodeName(Path()).constData(), 0404 | S_IWOTH), 0);
        platform::WriteProfileString(Path(), QStringLiteral("S"), QStringLiteral("k"),
                                     QStringLiteral("2"));
        EXPECT_EQ(Get(Path()), QByteArray("[S]\nk=2\n"));
    }
}

// Another user's file, readable but not writable for us, in a folder that everyone may write.
TEST_F(IniFile, AnotherUsersFileIsRefusedEvenWhenTheFolderIsWritable) {
    // The file is made by root and so owned by uid 0; only root can then run the body as another
    // account.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to hand the file to another account";
    const QByteArray before("[S]\nk=1\n");
    Put(before, Path());
    ASSERT_EQ(::chmod(QFile::encodeName(Path()).constData(), 0644), 0);
    // The folder is opened to everyone, so the other account could rename a new file over
    // settings.ini; the write must still be refused.
    ASSERT_EQ(::chmod(QFile::encodeName(FDir.path()).constData(), 0777), 0);
    // The temporary folder's parents must let the other account through as well.
    for (QString folder = QFileInfo(FDir.path()).absolutePath(); folder != QStringLiteral("/");
         folder = QFileInfo(folder).absolutePath()) {
        struct stat st;
        ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &st), 0);
        // Every parent folder needs execute permission for others, or the other account could not
        // reach the file at all.
        if ((st.st_mode & S_IXOTH) == 0)
            GTEST_SKIP() << qPrintable(folder) << " is closed to other accounts";
    }
    const QString file = Path();
    // The lambda's 1 or 0 becomes the child's exit code.
    const int code = AsAnotherUser([&file] {
        try {
            platform::WriteProfileString(file, QStringLiteral("S"), QStringLiteral("k"),
                                         QStringLiteral("2"));
            return 1; // written
        } catch (const EIniFileException&) {
            return 0; // refused
        }
    });
    ASSERT_NE(code, 99) << "could not drop root";
    EXPECT_EQ(code, 0) << "the other account replaced a file it may not write";
    EXPECT_EQ(Get(Path()), before);
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(Path()).constData(), &st), 0);
    // The owner is still root, so the file was not replaced by one belonging to the other account.
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(Entries(), QStringList({QStringLiteral("settings.ini")}));
}
