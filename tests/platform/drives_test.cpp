// Which mounted volumes are drives, which drive holds a path, and each drive's current folder.
#include "core/path_text.h"
#include "engine/sys/sys.h"
#include "platform/drive_probe.h"
#include "platform/drives.h"
#include "tests/support/window.h"

#include <QDir>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QTest>

#include <atomic>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

using namespace km;

namespace {

// A mount table as a desktop with a USB stick, a phone, a network share, snaps, a flatpak image,
// boot and EFI partitions and a swap subvolume shows it.
const char sampleMountInfo[]
    = "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
      "23 28 0:22 / /sys rw,relatime - sysfs sysfs rw\n"
      "24 28 0:6 / /dev rw - devtmpfs udev rw\n"
      "26 24 0:24 / /dev/shm rw - tmpfs tmpfs rw\n"
      "27 24 0:25 / /dev/pts rw - devpts devpts rw\n"
      "28 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
      "29 28 8:1 / /boot/efi rw shared:2 - vfat /dev/sda1 rw\n"
      "30 28 8:3 / /home rw shared:3 - ext4 /dev/sda3 rw\n"
      "31 23 0:29 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"
      "32 28 0:30 / /run rw - tmpfs tmpfs rw\n"
      "33 32 0:31 / /run/user/1000 rw - tmpfs tmpfs rw\n"
      "34 33 0:32 / /run/user/1000/gvfs rw - fuse.gvfsd-fuse gvfsd-fuse rw\n"
      "35 28 7:0 / /snap/core/1234 ro - squashfs /dev/loop0 ro\n"
      "36 28 8:17 / /media/anna/USB\\040STICK rw - vfat /dev/sdb1 rw\n"
      "37 28 8:33 / /run/media/anna/CARD rw - exfat /dev/sdc1 rw\n"
      "38 28 8:49 / /media/anna/Backup\\040Disk rw - fuseblk /dev/sdd1 rw\n"
      "39 28 0:40 / /mnt/office rw - cifs //server/office rw\n"
      "40 30 8:3 /anna/shared /srv/shared rw - ext4 /dev/sda3 rw\n"
      "41 28 11:0 / /media/anna/DVD ro - iso9660 /dev/sr0 ro\n"
      "42 28 0:41 / /tmp rw - tmpfs tmpfs rw\n"
      "43 28 8:65 / /mnt/old rw - ext4 /dev/sde1 rw\n"
      "44 28 8:81 / /mnt/old rw - ext4 /dev/sdf1 rw\n"
      "45 32 0:44 / /run/user/1000/doc rw - fuse.portal portal rw\n"
      "46 28 8:4 / /boot rw - ext4 /dev/sda4 rw\n"
      "47 28 7:1 / /var/lib/flatpak/runtime/org.x/1 ro - erofs /dev/loop1 ro\n"
      "48 28 8:2 /@swap /swap rw - btrfs /dev/sda2 rw\n";

} // namespace

// Checks the path from a mount table to what the user sees of a drive: lines are parsed into
// entries, entries are filtered into drives, a path is matched to its mount or drive, and a volume
// is put into words. Most tests feed in fixed text or made-up volumes, so the result does not hang
// on the machine; systemVolumesHoldTheRoot() asks the real system, and the tests for hanging
// drives and current folders use real folders. Tests with a _data() partner run once for each of
// its rows, and share nothing but the sample mount table.
class DrivesTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // A drive that has left a probe unanswered past the limit holds that one probe only: the
    // next probes of that drive (any path on it) come back at once as not answering, and start
    // no thread; once it has come back, the drive is asked again.
    void aDriveThatHangsHoldsOneProbe()
    {
        // Both folders lie in one test directory and so on one drive, which lets a probe of the
        // second meet the hang of the first.
        test::TestDir dir;
        const QByteArray folder = pathBytes(dir.createDir(QStringLiteral("a")));
        const QByteArray other = pathBytes(dir.createDir(QStringLiteral("b")));
        std::atomic<bool> answer { false };
        std::atomic<int> asked { 0 };
        // Stands for a drive that does not answer. It looks at the flag every 10 ms, at most 1000
        // times, so it gives up after about 10 seconds even if nobody releases it. The counter
        // shows how often a probe really got as far as asking the drive.
        const auto hung = [&answer, &asked] {
            ++asked;
            for (int i = 0; i < 1000 && !answer.load(); ++i)
                ::usleep(10000);
            return 1;
        };
        QElapsedTimer clock;
        clock.start();
        // The call gives up after 50 ms and returns nothing, but the probe itself goes on in the
        // background and keeps the drive busy.
        QCOMPARE(probeWithin<int>(folder, hung, std::chrono::milliseconds(50)), std::nullopt);
        // Waits until 50 ms past probeLimit, counted from the start of the first probe. The time
        // already spent is taken off: after 50 ms above, the wait is probeLimit - 50 + 50, just
        // probeLimit. Any sooner, the drive would not yet count as hanging.
        QTest::qWait(int(probeLimit.count() - clock.elapsed()) + 50);
        clock.start();
        // This probe may take 2000 ms, so coming back in under 1000 ms shows that it did not wait
        // out its own limit. The count still at 1 shows that the function was not called again.
        QCOMPARE(probeWithin<int>(other, hung, std::chrono::milliseconds(2000)), std::nullopt);
        QVERIFY(clock.elapsed() < 1000);
        QCOMPARE(asked.load(), 1);
        // The hanging probe sees the flag only at its next look, up to 10 ms later, hence the
        // retries below. The new probe returns 2 where the old one returns 1, so a late answer of
        // the old one cannot pass for it.
        answer = true;
        QTRY_COMPARE(probeWithin<int>(folder, [] { return 2; }), std::optional<int>(2));
    }

    void volumeFilter()
    {
        // Of the 26 lines, ten remain, in the order of the table. The filter cannot go by type or
        // by parent folder alone: /tmp stays while /run, also a tmpfs, goes, and
        // /run/user/1000/gvfs stays although /run/user/1000 above it goes.
        const QList<MountEntry> drives = selectDrives(parseMountInfo(QByteArray(sampleMountInfo)));
        QStringList mountPoints;
        for (const MountEntry& entry : drives)
            mountPoints << entry.mountPoint;
        // The whole list is compared, so a mount let in by mistake fails the test as surely as one
        // left out. /mnt/old must appear once, though two lines of the table name it.
        QCOMPARE(mountPoints,
            (QStringList { QStringLiteral("/"), QStringLiteral("/home"),
                QStringLiteral("/run/user/1000/gvfs"), QStringLiteral("/media/anna/USB STICK"),
                QStringLiteral("/run/media/anna/CARD"), QStringLiteral("/media/anna/Backup Disk"),
                QStringLiteral("/mnt/office"), QStringLiteral("/media/anna/DVD"),
                QStringLiteral("/tmp"), QStringLiteral("/mnt/old") }));
        // The later of two mounts on one point is the one that can be seen.
        QCOMPARE(drives.last().source, QStringLiteral("/dev/sdf1"));
    }

    // The mount a chosen folder lies on, as recorded when it is chosen and checked at Commence.
    void mountHoldingAFolder_data()
    {
        // QTest stores a plain character literal as a QString, so the rows fit these columns
        // without a conversion.
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("mountPoint");
        QTest::addColumn<QString>("device");
        // The folder has a real blank where the table has \040, so it is found only if the mount
        // point was decoded first.
        QTest::newRow("a folder on a stick under /media/USER") << "/media/anna/USB STICK/backups"
                                                               << "/media/anna/USB STICK"
                                                               << "8:17";
        // No mount lies on /var, so the search has to fall back to the root.
        QTest::newRow("a folder on the system disk") << "/var/backups"
                                                     << "/"
                                                     << "8:2";
        QTest::newRow("a mount point with a trailing separator") << "/home/"
                                                                 << "/home"
                                                                 << "8:3";
        // Matching has to respect whole path components: /homework begins with the letters of
        // /home but does not lie below it.
        QTest::newRow("a name that only starts like a mount point") << "/homework"
                                                                    << "/"
                                                                    << "8:2";
        // Both 8:65 and 8:81 are mounted on /mnt/old; the later one covers the earlier, so a file
        // written there lands on 8:81.
        QTest::newRow("the later of two mounts on one point") << "/mnt/old/x"
                                                              << "/mnt/old"
                                                              << "8:81";
    }

    void mountHoldingAFolder()
    {
        QFETCH(QString, folder);
        QFETCH(QString, mountPoint);
        QFETCH(QString, device);
        // The search gets the full table, not the drives picked by selectDrives, so a folder may
        // also be found on a mount that is not offered as a drive.
        const std::optional<MountEntry> mount
            = mountHolding(parseMountInfo(QByteArray(sampleMountInfo)), folder);
        // The optional must be checked before it is read below; an empty one ends the test here.
        QVERIFY(mount);
        QCOMPARE(mount->mountPoint, mountPoint);
        QCOMPARE(mount->deviceId, device);
    }

    // What one line of a mount table is read as: its escapes decoded, its fields found past any
    // number of optional fields, an empty source kept empty. A source the kernel shows as
    // "/dev/root" stays as it is shown, even on a device the system knows (7:0, a loop device),
    // which libmount would otherwise name after asking sysfs or probing devices.
    void mountTableLines_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QStringList>("fields"); // device, root, mount point, type, source
        // Expected fields go through pathText, not fromUtf8, because one row holds a byte that is
        // not UTF-8 and must come out in the same form as from the parser.
        const auto fields = [](std::initializer_list<const char*> bytes) {
            QStringList texts;
            for (const char* field : bytes)
                texts << pathText(QByteArray(field));
            return texts;
        };
        // The doubled backslash in the source puts a single one into the bytes, so the parser
        // meets the four characters \040. In octal, 040 is 32, a blank; 011 is a tab, 012 a
        // newline and 134 the backslash itself.
        QTest::newRow("a blank, a tab, a newline and a backslash in octal")
            << QByteArray("36 28 8:17 / /media/a\\040b\\011c\\012d\\134e rw - vfat /dev/sdb1 rw\n")
            << fields({ "8:17", "/", "/media/a b\tc\nd\\e", "vfat", "/dev/sdb1" });
        // Decoding is not for mount points alone: \040 in the root becomes a blank, and \043 in
        // the source, 35 in decimal, becomes #.
        QTest::newRow("escapes in a bind mount's root and in the source")
            << QByteArray("40 30 8:3 /anna/my\\040share /srv/shared rw - ext4 /dev/disk\\043x rw\n")
            << fields({ "8:3", "/anna/my share", "/srv/shared", "ext4", "/dev/disk#x" });
        // Octal 351 is 3*64 + 5*8 + 1 = 233, or E9 in hex: an e acute in Latin-1, but no valid
        // UTF-8 on its own.
        QTest::newRow("a byte that is no UTF-8, escaped")
            << QByteArray("36 28 8:17 / /media/caf\\351 rw - vfat /dev/sdb1 rw\n")
            << fields({ "8:17", "/", "/media/caf\xE9", "vfat", "/dev/sdb1" });
        // Three optional fields stand before the lone hyphen here, one or none in other rows. The
        // type and the source can therefore be found only by looking for the hyphen, not by
        // counting fields from the start.
        QTest::newRow("several optional fields")
            << QByteArray("50 28 0:52 / /mnt/x rw shared:2 master:3 propagate_from:1 - "
                          "fuse.sshfs ann@nas:/backup rw\n")
            << fields({ "0:52", "/", "/mnt/x", "fuse.sshfs", "ann@nas:/backup" });
        // The two blanks after tmpfs enclose the empty source. A parser that takes a run of blanks
        // for one separator would read rw as the source.
        QTest::newRow("an empty source") << QByteArray("51 28 0:53 / /mnt/empty rw - tmpfs  rw\n")
                                         << fields({ "0:53", "/", "/mnt/empty", "tmpfs", "" });
        QTest::newRow("the last line without its newline")
            << QByteArray("52 28 8:2 / / rw - ext4 /dev/sda2 rw")
            << fields({ "8:2", "/", "/", "ext4", "/dev/sda2" });
        QTest::newRow("a line that is no mount, passed over")
            << QByteArray("52 28 8:2 / / rw - ext4 /dev/sda2 rw\nno mount here\n")
            << fields({ "8:2", "/", "/", "ext4", "/dev/sda2" });
        QTest::newRow("/dev/root on a device sysfs knows")
            << QByteArray("53 1 7:0 / / rw - ext4 /dev/root rw\n")
            << fields({ "7:0", "/", "/", "ext4", "/dev/root" });
        QTest::newRow("/dev/root on a device of no number")
            << QByteArray("54 1 0:36 / / rw - btrfs /dev/root rw,subvol=/\n")
            << fields({ "0:36", "/", "/", "btrfs", "/dev/root" });
        // Here /dev/root is the mount point and the source differs from it only in case; both must
        // come back unchanged, each in its own field.
        QTest::newRow("a mount point named /dev/root, and a source named like the stand-in")
            << QByteArray("55 28 7:0 / /dev/root rw - ext4 /dev/ROOT rw\n")
            << fields({ "7:0", "/", "/dev/root", "ext4", "/dev/ROOT" });
    }

    void mountTableLines()
    {
        QFETCH(QByteArray, text);
        QFETCH(QStringList, fields);
        const QList<MountEntry> table = parseMountInfo(text);
        // One entry is expected from every row, also from the one with a second line that is no
        // mount. The check comes before first(), which must not be called on an empty list.
        QCOMPARE(table.size(), 1);
        const MountEntry& entry = table.first();
        QCOMPARE((QStringList {
                     entry.deviceId, entry.root, entry.mountPoint, entry.fsType, entry.source }),
            fields);
    }

    // The open-file check reads the same tables through the same parser, with the mount's ID.
    void mountIdsAndDevices()
    {
        std::vector<std::pair<int, dev_t>> mounts;
        // Unlike selectDrives, this hands over each line of the table, /proc and the covered
        // /mnt/old included, so the count is the full 26.
        forEachMount(sampleMountInfo,
            [&mounts](const MountLine& line) { mounts.emplace_back(line.id, line.device); });
        QCOMPARE(mounts.size(), std::size_t(26));
        QCOMPARE(mounts.front(), std::make_pair(22, makedev(0, 21)));
        // Index 13 is not ID 22 + 13 = 35 but 36, as the sample has no mount with ID 25. An ID
        // counted up instead of read would fail here.
        QCOMPARE(mounts[13], std::make_pair(36, makedev(8, 17)));
        QCOMPARE(mounts.back(), std::make_pair(48, makedev(8, 2)));
    }

    // Every byte of a path survives the trip through text; valid UTF-8 reads as itself.
    void pathsKeepEveryByte_data()
    {
        // The valid column says whether the bytes are well-formed UTF-8, which decides what the
        // text is compared with.
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("valid");
        QTest::newRow("plain") << QByteArray("/home/anna/accounts") << true;
        QTest::newRow("UTF-8 e acute") << QByteArray("/caf\xC3\xA9") << true;
        QTest::newRow("four-byte UTF-8") << QByteArray("/\xF0\x9F\x93\x81") << true;
        // E9 opens a three-byte sequence in UTF-8, but a slash follows where a continuation byte
        // is due.
        QTest::newRow("Latin-1 e acute") << QByteArray("/caf\xE9/x") << false;
        QTest::newRow("a sequence cut short") << QByteArray("/\xC3") << false;
        // Decoded without care, C0 AF gives 2F, a slash. The path would gain a separator and could
        // not be turned back into its two bytes.
        QTest::newRow("an overlong slash") << QByteArray("/\xC0\xAF") << false;
        // ED A0 80 would decode to D800, half of a surrogate pair, which UTF-8 does not allow by
        // itself.
        QTest::newRow("an encoded surrogate") << QByteArray("/\xED\xA0\x80") << false;
    }

    void pathsKeepEveryByte()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, valid);
        const QString text = pathText(bytes);
        // The way back has to give the same bytes for valid and invalid input alike, or a file
        // with an odd name could not be opened again.
        QCOMPARE(pathBytes(text), bytes);
        // QString::fromUtf8 puts a replacement character where bytes are invalid, and so forgets
        // them. For such input pathText must give something else, or the bytes could not be
        // restored.
        if (valid)
            QCOMPARE(text, QString::fromUtf8(bytes));
        else
            QVERIFY(text != QString::fromUtf8(bytes));
    }

    // A share the desktop mounted, by the name a user knows it by.
    void shareNames_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("name");
        // The part before the colon is the kind, followed by key=value pairs. A share is named as
        // share on server.
        QTest::newRow("a Windows share") << "smb-share:server=nas,share=backup"
                                         << "backup on nas";
        // The pairs stand in another order here, so they must be found by key. %20 becomes a
        // blank, and the domain and the user are not shown.
        QTest::newRow("a share with a user and a blank")
            << "smb-share:domain=office,server=nas.local,share=year%20end,user=ann"
            << "year end on nas.local";
        QTest::newRow("an sftp server") << "sftp:host=nas,user=ann"
                                        << "nas (sftp)";
        QTest::newRow("an Apple volume") << "afp-volume:host=mac,user=ann,volume=Files"
                                         << "Files on mac";
        // A kind without a rule of its own gives its host, with the kind in brackets; a name with
        // no colon, as in the next row, stays as it is.
        QTest::newRow("anything else") << "mtp:host=Phone"
                                       << "Phone (mtp)";
        QTest::newRow("no kind") << "plain"
                                 << "plain";
    }

    void shareNames()
    {
        QFETCH(QString, folder);
        QFETCH(QString, name);
        QCOMPARE(shareName(folder), name);
    }

    // A drive that gives no size has no known free space; one that is full has none free.
    void freeSpace_data()
    {
        QTest::addColumn<qulonglong>("blocks");
        QTest::addColumn<qulonglong>("available");
        QTest::addColumn<qulonglong>("fragment");
        QTest::addColumn<qint64>("free"); // -1: not known
        // 250 available blocks of 4096 bytes make 1024000 bytes. The 1000 blocks in total do not
        // enter the sum; they only tell a full drive from one that gives no size.
        QTest::newRow("a drive with room") << 1000ULL << 250ULL << 4096ULL << qint64(1024000);
        QTest::newRow("a full drive") << 1000ULL << 0ULL << 4096ULL << qint64(0);
        QTest::newRow("a drive that gives no size") << 0ULL << 0ULL << 512ULL << qint64(-1);
    }

    void freeSpace()
    {
        QFETCH(qulonglong, blocks);
        QFETCH(qulonglong, available);
        QFETCH(qulonglong, fragment);
        QFETCH(qint64, free);
        // The word struct is needed because statvfs is also the name of a function.
        struct ::statvfs space { };
        space.f_blocks = blocks;
        space.f_bavail = available;
        space.f_frsize = fragment;
        // -1 can stand for an unknown size because free space is never negative, so a full drive,
        // with 0, stays distinct from it.
        QCOMPARE(freeBytesOf(space).value_or(-1), free);
    }

    // An entry begins with what tells drives apart, as the closed list shows only its start.
    void entryText_data()
    {
        QTest::addColumn<QString>("mountPoint");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("model");
        QTest::addColumn<bool>("answering");
        QTest::addColumn<QString>("text");
        // Built with the system locale, so the expected text follows the language of the machine;
        // in English it reads 266.0 MB. The size must stay the same as the one given to the Volume
        // in entryText().
        const QString free
            = QLocale::system().formattedDataSize(266'000'000, 1, QLocale::DataSizeSIFormat);
        // The free space takes the place of %1. The row that is not answering has no %1, so its
        // text stays as written.
        auto row = [&](const char* name, const char* mount, const char* label, const char* model,
                       bool answering, const char* text) {
            QTest::newRow(name) << QString::fromUtf8(mount) << QString::fromUtf8(label)
                                << QString::fromUtf8(model) << answering
                                << QString::fromUtf8(text).arg(free);
        };
        // The first words come from the label, then from the model, then from the last part of the
        // mount point, whichever is there first. The rows take these away one by one.
        row("labelled", "/media/ann/STICK", "STICK", "Cruzer", true,
            "STICK \u2014 %1 free (/media/ann/STICK)");
        row("no label: the model", "/media/ann/1234-ABCD", "", "Cruzer", true,
            "Cruzer \u2014 %1 free (/media/ann/1234-ABCD)");
        row("neither: where it is mounted", "/media/ann/1234-ABCD", "", "", true,
            "1234-ABCD \u2014 %1 free (/media/ann/1234-ABCD)");
        // The root has no last part to show, so the entry begins with the slash itself.
        row("the system disk", "/", "", "", true, "/ \u2014 %1 free (/)");
        // The volume still carries a free size in this row, but the text must not show it for a
        // drive that does not answer.
        row("not answering", "/media/ann/NAS", "", "", false,
            "NAS \u2014 not answering (/media/ann/NAS)");
    }

    void entryText()
    {
        QFETCH(QString, mountPoint);
        QFETCH(QString, label);
        QFETCH(QString, model);
        QFETCH(bool, answering);
        QFETCH(QString, text);
        Volume volume(mountPoint, label, model, qint64(266'000'000));
        volume.answering = answering;
        QCOMPARE(volumeText(volume), text);
    }

    void systemVolumesHoldTheRoot()
    {
        // Reads the mounts of the machine the test runs on, so it relies only on what holds
        // everywhere: there is a root, and /no/such/mount does not exist.
        SystemVolumeSource source;
        const QList<Volume> volumes = source.volumes();
        QVERIFY(std::any_of(volumes.begin(), volumes.end(),
            [](const Volume& v) { return v.mountPoint == QLatin1StringView("/"); }));
        QCOMPARE(source.rootFailure(QStringLiteral("/")).error(), 0);
        // A result that tests false is the failing one, although the method is named for a
        // failure.
        QVERIFY(!source.rootFailure(QStringLiteral("/no/such/mount")));
    }

    void driveOfPath_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("drive");
        QTest::newRow("root itself") << "/"
                                     << "/";
        QTest::newRow("a folder on the root drive") << "/home2/anna"
                                                    << "/";
        QTest::newRow("the mount point") << "/media/usb"
                                         << "/media/usb";
        QTest::newRow("below the mount point") << "/media/usb/backups/2026"
                                               << "/media/usb";
        QTest::newRow("a name that only starts like it") << "/media/usb2/x"
                                                         << "/";
        QTest::newRow("the longest leading mount wins") << "/media/usb/inner/deep"
                                                        << "/media/usb/inner";
    }

    void driveOfPath()
    {
        QFETCH(QString, path);
        QFETCH(QString, drive);
        // The test keeps a pointer to the state it hands to the volume source, and fills in the
        // volumes before Drives is built on it.
        auto state = std::make_shared<test::FolderVolumes::State>();
        // Listed from the shortest to the longest: every path tested begins with a slash, so
        // taking the first match would answer / each time.
        state->volumes = { { QStringLiteral("/"), {} }, { QStringLiteral("/media/usb"), {} },
            { QStringLiteral("/media/usb/inner"), {} } };
        Drives drives(std::make_unique<test::FolderVolumes>(state));
        QCOMPARE(drives.driveOf(path), drive);
    }

    void currentFolderFallsBackToMountPoint()
    {
        test::TestDir dir;
        // Real folders are needed, as the fallback depends on whether the remembered folder still
        // exists on disk.
        const QString stick = dir.createDir(QStringLiteral("stick"));
        const QString folder = dir.createDir(QStringLiteral("stick/backups"));
        auto state = std::make_shared<test::FolderVolumes::State>();
        state->volumes = { { stick, {} } };
        Drives drives(std::make_unique<test::FolderVolumes>(state));

        QCOMPARE(drives.currentFolder(stick), stick);
        // Only the folder is given; Drives has to work out that it belongs to the stick.
        drives.rememberFolder(folder);
        QCOMPARE(drives.currentFolder(stick), folder);
        // Removed behind the back of Drives, which is not told. The next call must notice by
        // itself and give the mount point instead of a folder that is gone.
        QVERIFY(QDir(folder).removeRecursively());
        QCOMPARE(drives.currentFolder(stick), stick);
    }

    void readiness_data()
    {
        QTest::addColumn<int>("err");
        QTest::addColumn<int>("number");
        // An error of 0 stands for a drive that is ready, and the test turns a good outcome into
        // number 0 to match.
        QTest::newRow("ready") << 0 << 0;
        QTest::newRow("no medium") << ENOMEDIUM << 68;
        QTest::newRow("i/o error") << EIO << 68;
        QTest::newRow("fuse daemon gone") << ENOTCONN << 68;
        QTest::newRow("no device") << ENODEV << 68;
        QTest::newRow("no such device or address") << ENXIO << 68;
        QTest::newRow("stale network handle") << ESTALE << 68;
        // The six errors above share one number; ELOOP shows that the mapping does not lump every
        // failure together with them.
        QTest::newRow("other failure keeps its own number") << ELOOP << 75;
    }

    void readiness()
    {
        QFETCH(int, err);
        QFETCH(int, number);
        auto state = std::make_shared<test::FolderVolumes::State>();
        state->volumes = { { QStringLiteral("/media/usb"), {} } };
        state->failures.insert(QStringLiteral("/media/usb"), err);
        Drives drives(std::make_unique<test::FolderVolumes>(state));
        const Outcome ready = drives.checkReady(QStringLiteral("/media/usb"));
        // The failure is read only when the outcome is not ok; a ready drive has none to give.
        QCOMPARE(ready.ok() ? 0 : ready.failure().number, number);
        if (!ready.ok())
            QCOMPARE(ready.failure().chosenFolder, QStringLiteral("/media/usb"));
    }
};

// Gives the tests a QCoreApplication, whose events qWait and QTRY_COMPARE process while they wait,
// but needs no display.
QTEST_GUILESS_MAIN(DrivesTest)
#include "drives_test.moc"
