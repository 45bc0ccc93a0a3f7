// What the program reads into what the system reports: each errno's error number on either side of
// a copy and whether it counts as a missing source, what each kind of file system means, and which
// mounts are the system's own.
#include "core/errno_meaning.h"
#include "core/file_system_kinds.h"
#include "core/system_mounts.h"

#include <QTest>

#include <cerrno>

using namespace km;

// Checks the functions that turn raw system values, such as an errno, a file system's name or
// magic number or a mount's description, into the program's own categories. Qt Test pairs the
// slots by name: a slot ending in _data fills a table, and the slot without that ending runs once
// for each row and fetches its columns by name. The inputs are plain values in the rows, so no
// drive is mounted and no copy is run. A new case is normally one more row, which must stream a
// value for each column in the order the columns were added.
class MeaningsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void errnoMapping_data()
    {
        // The enum for the side travels as an int and is cast back in the test, so the type of the
        // column and the type named in QFETCH stay the same; Qt Test stops the test when the two
        // differ.
        QTest::addColumn<int>("err");
        QTest::addColumn<int>("side");
        QTest::addColumn<int>("number");
        // The number a source failing so is reported with as a missing source; 0 when it is a
        // failure of the drive instead.
        QTest::addColumn<int>("missingSource");
        const int src = int(CopySide::Source);
        const int dst = int(CopySide::Destination);
        // The same errno gets two numbers depending on the side: ENOENT is 53 for the source and
        // 76 for the destination. The last column does not follow the side, because
        // missingSourceNumber() is given the errno alone, so both rows expect 53 there.
        QTest::newRow("missing source") << ENOENT << src << 53 << 53;
        QTest::newRow("missing destination folder") << ENOENT << dst << 76 << 53;
        // ENOTDIR shows that the two functions can differ even for a source: errorNumberForErrno()
        // gives 76 while missingSourceNumber() gives 53.
        QTest::newRow("source path part not a folder") << ENOTDIR << src << 76 << 53;
        QTest::newRow("path part not a folder") << ENOTDIR << dst << 76 << 53;
        // A name that cannot be used counts as a missing source too, but keeps its own number, 52,
        // from both functions instead of turning into 53.
        QTest::newRow("source name too long") << ENAMETOOLONG << src << 52 << 52;
        QTest::newRow("name too long") << ENAMETOOLONG << dst << 52 << 52;
        QTest::newRow("name the drive refuses") << EINVAL << dst << 52 << 52;
        QTest::newRow("name not in the drive's encoding") << EILSEQ << src << 52 << 52;
        // From this row on missingSourceNumber() must return an empty optional, also for rows on
        // the source side such as a read that ends in EIO.
        QTest::newRow("disk full") << ENOSPC << dst << 61 << 0;
        QTest::newRow("quota used up") << EDQUOT << dst << 61 << 0;
        QTest::newRow("i/o error") << EIO << dst << 57 << 0;
        QTest::newRow("i/o error reading the source") << EIO << src << 57 << 0;
        QTest::newRow("no medium") << ENOMEDIUM << dst << 68 << 0;
        QTest::newRow("device gone") << ENODEV << dst << 68 << 0;
        QTest::newRow("fuse daemon gone") << ENOTCONN << dst << 68 << 0;
        QTest::newRow("source drive stopped answering") << ETIMEDOUT << src << 68 << 0;
        QTest::newRow("permission denied") << EACCES << dst << 70 << 0;
        QTest::newRow("source not readable") << EACCES << src << 70 << 0;
        QTest::newRow("not permitted") << EPERM << dst << 70 << 0;
        QTest::newRow("file in use") << ETXTBSY << src << 70 << 0;
        QTest::newRow("read-only drive") << EROFS << dst << 75 << 0;
        QTest::newRow("too large for the drive") << EFBIG << dst << 75 << 0;
        QTest::newRow("links loop") << ELOOP << src << 75 << 0;
        QTest::newRow("too many open files") << EMFILE << src << 67 << 0;
        // EDOM belongs to mathematical functions and not to file work, so this row pins the
        // fallback number, 51.
        QTest::newRow("anything else") << EDOM << src << 51 << 0;
    }

    void errnoMapping()
    {
        QFETCH(int, err);
        QFETCH(int, side);
        QFETCH(int, number);
        QFETCH(int, missingSource);
        QCOMPARE(toInt(errorNumberForErrno(err, CopySide(side))), number);
        const std::optional<ErrorNumber> missing = missingSourceNumber(err);
        // An empty optional is folded to 0 to fit the int column. This works only while 0 is not
        // itself a number for a missing source, since the two would then look the same.
        QCOMPARE(missing ? toInt(*missing) : 0, missingSource);
        QVERIFY(!plainReason(err).isEmpty());
    }

    void fileSystemsByName_data()
    {
        QTest::addColumn<QString>("type");
        // The three answers are independent: a bridge may be pseudo, as fuse.gvfsd-fuse is, or
        // not, as fuse.kio-fuse is. A new type therefore needs a decision for each column.
        QTest::addColumn<bool>("pseudo");
        QTest::addColumn<bool>("fat");
        QTest::addColumn<int>("bridge");
        const int none = int(ShareBridge::None);
        QTest::newRow("ext4") << "ext4" << false << false << none;
        QTest::newRow("exfat holds large files") << "exfat" << false << false << none;
        QTest::newRow("vfat") << "vfat" << false << true << none;
        QTest::newRow("msdos") << "msdos" << false << true << none;
        QTest::newRow("fat through fuse") << "fuse.fusefat" << false << true << none;
        QTest::newRow("proc") << "proc" << true << false << none;
        QTest::newRow("sysfs") << "sysfs" << true << false << none;
        QTest::newRow("cgroup2") << "cgroup2" << true << false << none;
        QTest::newRow("devtmpfs") << "devtmpfs" << true << false << none;
        // tmpfs must not count as pseudo here, although fileSystemsByMagic_data() expects its
        // magic number to count as memory. The two questions are answered apart.
        QTest::newRow("tmpfs is a drive, if a volatile one") << "tmpfs" << false << false << none;
        QTest::newRow("snap images") << "squashfs" << true << false << none;
        QTest::newRow("snap fuse") << "fuse.snapfuse" << true << false << none;
        QTest::newRow("gvfs bridge")
            << "fuse.gvfsd-fuse" << true << false << int(ShareBridge::Gvfs);
        QTest::newRow("kio bridge")
            << "fuse.kio-fuse" << false << false << int(ShareBridge::KioFuse);
        QTest::newRow("sshfs") << "fuse.sshfs" << false << false << none;
        // Types are compared with their case: "VFAT" is not taken for FAT although "vfat" is. The
        // empty type in the next row must match nothing either.
        QTest::newRow("case counts") << "VFAT" << false << false << none;
        QTest::newRow("no type") << "" << false << false << none;
    }

    void fileSystemsByName()
    {
        QFETCH(QString, type);
        QFETCH(bool, pseudo);
        QFETCH(bool, fat);
        QFETCH(int, bridge);
        QCOMPARE(isPseudoFileSystem(type), pseudo);
        QCOMPARE(isFatFileSystem(type), fat);
        QCOMPARE(int(shareBridgeOf(type)), bridge);
    }

    void fileSystemsByMagic_data()
    {
        QTest::addColumn<quint32>("magic");
        QTest::addColumn<bool>("memory");
        QTest::addColumn<bool>("oneCache");
        // The casts make the streamed type equal to the quint32 column. A bare 0xEF53 would be an
        // int, and Qt Test rejects a value whose type differs from its column's.
        QTest::newRow("tmpfs") << quint32(0x01021994) << true << true;
        // ramfs and tmpfs both count as memory, yet of the two only tmpfs is expected to share one
        // page cache, so neither answer can be derived from the other.
        QTest::newRow("ramfs") << quint32(0x858458f6) << true << false;
        QTest::newRow("ext4") << quint32(0xEF53) << false << true;
        QTest::newRow("xfs") << quint32(0x58465342) << false << true;
        QTest::newRow("btrfs") << quint32(0x9123683E) << false << true;
        QTest::newRow("fat") << quint32(0x4d44) << false << true;
        QTest::newRow("exfat") << quint32(0x2011BAB0) << false << true;
        QTest::newRow("fuse") << quint32(0x65735546) << false << false;
        QTest::newRow("nfs") << quint32(0x6969) << false << false;
        QTest::newRow("smb") << quint32(0xFE534D42) << false << false;
    }

    void fileSystemsByMagic()
    {
        QFETCH(quint32, magic);
        QFETCH(bool, memory);
        QFETCH(bool, oneCache);
        QCOMPARE(isMemoryFileSystem(magic), memory);
        QCOMPARE(sharesOnePageCache(magic), oneCache);
    }

    void systemMounts_data()
    {
        QTest::addColumn<QString>("mountPoint");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("source");
        QTest::addColumn<bool>("system");
        // The mount point "/" does not decide by itself: it gives false with ext4 here, and true
        // further down once the type is squashfs or erofs.
        QTest::newRow("the system disk") << "/"
                                         << "ext4"
                                         << "/dev/sda2" << false;
        QTest::newRow("a btrfs system disk") << "/"
                                             << "btrfs"
                                             << "/dev/nvme0n1p2" << false;
        QTest::newRow("home") << "/home"
                              << "ext4"
                              << "/dev/sda3" << false;
        QTest::newRow("a stick") << "/media/anna/STICK"
                                 << "vfat"
                                 << "/dev/sdb1" << false;
        QTest::newRow("a share") << "/mnt/office"
                                 << "cifs"
                                 << "//server/office" << false;
        // Two near misses for /boot: here boot is the last part of a longer path, and in the next
        // row /bootleg merely starts with the same letters. A match has to begin at the root and
        // stop at a whole path part.
        QTest::newRow("a folder named like boot elsewhere") << "/media/anna/boot"
                                                            << "vfat"
                                                            << "/dev/sdb1" << false;
        QTest::newRow("a name that only begins like boot") << "/bootleg"
                                                           << "ext4"
                                                           << "/dev/sdb1" << false;
        QTest::newRow("boot") << "/boot"
                              << "ext4"
                              << "/dev/sda1" << true;
        QTest::newRow("EFI under boot") << "/boot/efi"
                                        << "vfat"
                                        << "/dev/sda1" << true;
        QTest::newRow("EFI on its own") << "/efi"
                                        << "vfat"
                                        << "/dev/sda1" << true;
        // The type is an ordinary btrfs, so the mount point /swap must decide. In the next row it
        // is the type swap that decides, although the mount point lies under /media.
        QTest::newRow("swap subvolume") << "/swap"
                                        << "btrfs"
                                        << "/dev/sda2" << true;
        QTest::newRow("swap by kind") << "/media/swap"
                                      << "swap"
                                      << "/dev/sda4" << true;
        QTest::newRow("a snap") << "/snap/core22/1380"
                                << "squashfs"
                                << "/dev/loop0" << true;
        QTest::newRow("a snap through fuse") << "/snap/firefox/42"
                                             << "fuse.snapfuse"
                                             << "snapfuse" << true;
        QTest::newRow("snapd's own") << "/var/lib/snapd/snap/core/1"
                                     << "squashfs"
                                     << "/dev/loop1" << true;
        QTest::newRow("a flatpak image") << "/var/lib/flatpak/runtime/x"
                                         << "erofs"
                                         << "/dev/loop2" << true;
        QTest::newRow("a read-only image root") << "/"
                                                << "squashfs"
                                                << "/dev/loop0" << true;
        QTest::newRow("an erofs image root") << "/"
                                             << "erofs"
                                             << "/dev/loop0" << true;
        // Mount point and type are the same as in the next row, so the result turns on the source
        // alone: composefs gives true, overlay gives false.
        QTest::newRow("a composefs root") << "/"
                                          << "overlay"
                                          << "composefs" << true;
        QTest::newRow("an overlay root of a container") << "/"
                                                        << "overlay"
                                                        << "overlay" << false;
    }

    void systemMounts()
    {
        QFETCH(QString, mountPoint);
        QFETCH(QString, type);
        QFETCH(QString, source);
        QFETCH(bool, system);
        QCOMPARE(isSystemMount(mountPoint, type, source), system);
    }
};

// Starts a QCoreApplication without a GUI, so no display is needed. The include below brings in
// the moc output, which a Q_OBJECT class defined in a .cpp file needs.
QTEST_GUILESS_MAIN(MeaningsTest)
#include "meanings_test.moc"
