/*
 * Checks how playlist files are picked out of a list of dropped paths. The tests expect a kept
 * name to have m3u8 as its last extension, in any letter case, and the list filter to keep the
 * input order. The list filter also drops folders whose names match. The single-name check judges
 * the name alone, so it accepts a path that does not exist.
 */
#include "core/droppednames.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Creates an empty file. A failed open fails the test and names the path.
void Touch(const QString& path) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
}

TEST(DroppedNames, OnlyPlaylistFilesWholePath) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QDir d(dir.path());
    // A path far beyond 255 characters is taken whole.
    const QString deep = QStringLiteral("deep/") + QString(200, QLatin1Char('d'));
    ASSERT_TRUE(d.mkpath(deep));
    // The 200-character folder, the 240-character name and the extension together go well past 400
    // characters, which the assertion below makes sure of.
    const QString longPath = d.filePath(deep + QLatin1Char('/') + QString(240, QLatin1Char('n')) +
                                        QStringLiteral(".m3u8"));
    ASSERT_GT(longPath.size(), 400);
    for (const QString& name :
         {QStringLiteral("a.M3U8"), QStringLiteral("b.m3u8"), QStringLiteral("c.m3u"),
          QStringLiteral("noext"), QStringLiteral("x.m3u8.txt")})
        Touch(d.filePath(name));
    Touch(longPath);
    ASSERT_TRUE(d.mkdir(QStringLiteral("folder.m3u8")));
    ASSERT_TRUE(d.mkdir(QStringLiteral("dotted.m3u8dir")));

    const QStringList dropped = {
        d.filePath(QStringLiteral("a.M3U8")),
        d.filePath(QStringLiteral("b.m3u8")),
        d.filePath(QStringLiteral("c.m3u")),
        d.filePath(QStringLiteral("noext")),
        d.filePath(QStringLiteral("x.m3u8.txt")),
        d.filePath(QStringLiteral("folder.m3u8")),
        d.filePath(QStringLiteral("dotted.m3u8dir/name")),
        longPath,
    };
    // a.M3U8 shows that letter case is ignored. c.m3u and x.m3u8.txt show that the last extension
    // must be exactly m3u8. The folder is left out even though its name matches.
    const QStringList expected = {d.filePath(QStringLiteral("a.M3U8")),
                                  d.filePath(QStringLiteral("b.m3u8")), longPath};
    EXPECT_EQ(DroppedPlaylists(dropped), expected);
}

TEST(DroppedNames, DotInFolderNameIsNoExtension) {
    // The ".m3u8" belongs to a folder name, so the last part, "playlist", has no extension.
    EXPECT_FALSE(IsDroppedPlaylist(QStringLiteral("/tmp/some.m3u8/playlist")));
    EXPECT_TRUE(IsDroppedPlaylist(QStringLiteral("/no/such/folder/list.m3U8")));
    // A trailing space makes the extension "m3u8 ", which does not match.
    EXPECT_FALSE(IsDroppedPlaylist(QStringLiteral("/no/such/folder/list.m3u8 ")));
}

} // namespace
