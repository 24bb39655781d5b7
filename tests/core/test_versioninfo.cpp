/*
 * Tests reading the string table of an executable's version record into TEXEVersionData. Only the
 * first translation listed counts. Its language and code page form the table key of eight
 * upper-case hex digits. Each field whose string is present is filled, and the others keep their
 * previous value. A file with no record, or one that can't be opened, raises EOSError carrying the
 * errno value. Apart from the program's own binary, the inputs are prebuilt executables in the
 * platform fixture folder.
 */
#include "core/versioninfo.h"
#include "platform/syserror.h"
#include "support/wait.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>

namespace {

// Builds a fixture path relative to the test source folder.
QString Fixture(const char* name) {
    return testsupport::SourceDir() + QStringLiteral("/../platform/fixtures/pe/") +
           QLatin1String(name);
}

// Returns true when none of the twelve string fields holds text.
bool AllEmpty(const TEXEVersionData& d) {
    for (const QString* s :
         {&d.CompanyName, &d.FileDescription, &d.FileVersion, &d.InternalName, &d.LegalCopyright,
          &d.LegalTrademarks, &d.OriginalFileName, &d.ProductName, &d.ProductVersion, &d.Comments,
          &d.PrivateBuild, &d.SpecialBuild})
        if (!s->isEmpty())
            return false;
    return true;
}

} // namespace

TEST(VersionInfo, StringTableKeyIsFourUpperCaseHexDigitsEach) {
    // Language comes first, then code page, each zero-padded to four digits.
    EXPECT_EQ(VersionStringTableKey(0x0409, 0x04E4), QStringLiteral("040904E4"));
    EXPECT_EQ(VersionStringTableKey(0x0007, 0x0000), QStringLiteral("00070000"));
    // Lower-case hex input still produces upper-case digits: 0xabcd gives ABCD.
    EXPECT_EQ(VersionStringTableKey(0xFFFF, 0xabcd), QStringLiteral("FFFFABCD"));
}

TEST(VersionInfo, ReadsTheProgramsOwnVersionRecord) {
    TEXEVersionData d;
    // VELMORA_EXECUTABLE is a macro holding the path of the program's binary.
    GetEXEVersionData(QStringLiteral(VELMORA_EXECUTABLE), d);
    EXPECT_EQ(d.CompanyName, QStringLiteral("QUENTAR"));
    EXPECT_EQ(d.ProductName, QStringLiteral("Velmora"));
    EXPECT_EQ(d.FileVersion, QStringLiteral("1.3.0.0"));
    EXPECT_EQ(d.ProductVersion, QStringLiteral("1.3.0.0"));
    EXPECT_EQ(d.OriginalFileName, QStringLiteral("velmora")); // stored as "OriginalFilename"
    EXPECT_FALSE(d.FileDescription.isEmpty());
    EXPECT_FALSE(d.LegalCopyright.isEmpty());
}

TEST(VersionInfo, FillsEveryFieldOfAnOrdinaryResource) {
    TEXEVersionData d;
    GetEXEVersionData(Fixture("ordinary.exe"), d);
    EXPECT_EQ(d.CompanyName, QStringLiteral("Fixture Company"));
    EXPECT_EQ(d.FileDescription, QStringLiteral("Ordinary fixture"));
    EXPECT_EQ(d.FileVersion, QStringLiteral("2.5.1.7"));
    EXPECT_EQ(d.InternalName, QStringLiteral("ordinary"));
    EXPECT_EQ(d.LegalCopyright, QStringLiteral("Copyright (C) Fixture Company"));
    EXPECT_EQ(d.LegalTrademarks, QStringLiteral("Fixture(TM)"));
    EXPECT_EQ(d.OriginalFileName, QStringLiteral("ordinary.exe"));
    EXPECT_EQ(d.ProductName, QStringLiteral("Fixture Product"));
    EXPECT_EQ(d.ProductVersion, QStringLiteral("2.5"));
    // Non-ASCII text in the record is decoded correctly.
    EXPECT_EQ(d.Comments, QStringLiteral("Caf\u00e9 comments"));
    EXPECT_EQ(d.PrivateBuild, QStringLiteral("private-1"));
    EXPECT_EQ(d.SpecialBuild, QStringLiteral("special-2"));
}

TEST(VersionInfo, OnlyTheFirstTranslationCounts) {
    // The first translation (0x0407) has no string table; the second one's is never read.
    TEXEVersionData d;
    d.Comments = QStringLiteral("kept");
    GetEXEVersionData(Fixture("twotranslations.exe"), d);
    EXPECT_TRUE(d.CompanyName.isEmpty());
    EXPECT_TRUE(d.ProductName.isEmpty());
    EXPECT_EQ(d.Comments, QStringLiteral("kept")); // missing strings leave fields alone
}

TEST(VersionInfo, MissingStringsStayEmptyAndNeutralKeyIsFound) {
    TEXEVersionData d;
    GetEXEVersionData(Fixture("nobuilds.exe"), d); // translation 0x0007 / 0x0000
    EXPECT_TRUE(d.PrivateBuild.isEmpty());
    EXPECT_TRUE(d.SpecialBuild.isEmpty());
    for (const QString* s :
         {&d.CompanyName, &d.FileDescription, &d.FileVersion, &d.InternalName, &d.LegalCopyright,
          &d.LegalTrademarks, &d.OriginalFileName, &d.ProductName, &d.ProductVersion, &d.Comments})
        EXPECT_FALSE(s->isEmpty());
    EXPECT_EQ(d.CompanyName, QStringLiteral("Neutral Company"));
}

TEST(VersionInfo, FilesWithoutVersionInformationRaiseTheOsError) {
    QTemporaryDir dir;
    struct TCase {
        QString Path;
        int Code;
    };
    // ENODATA is expected for a file that exists but has no record, and ENOENT for one that does
    // not exist.
    const TCase cases[] = {
        {Fixture("noversion.exe"), ENODATA},
        {dir.filePath(QStringLiteral("missing.exe")), ENOENT},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Path.toStdString());
        TEXEVersionData d;
        try {
            GetEXEVersionData(c.Path, d);
            ADD_FAILURE() << "no error raised";
        } catch (const EOSError& e) {
            EXPECT_EQ(e.ErrorCode(), c.Code);
            // The message is a fixed prefix with the numeric code, then CR LF, then the system's
            // text for that code.
            EXPECT_EQ(e.Message(), QStringLiteral("System Error.  Code: %1.\r\n%2")
                                       .arg(c.Code)
                                       .arg(platform::SysErrorMessage(c.Code)));
        }
        // The record starts empty, so this shows that a failed read fills no field at all.
        EXPECT_TRUE(AllEmpty(d));
    }
}
