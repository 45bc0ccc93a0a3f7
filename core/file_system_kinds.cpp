/*
 * Sorts file systems into kinds by looking a magic number or a type name up in fixed lists. The
 * answers depend on nothing but the argument, so no set-up and no order of calls is needed. What
 * is not listed gets the negative answer, false or ShareBridge::None. The lists overlap: tmpfs is
 * held in memory and also shares one page cache, and every kernel file system counts as a pseudo
 * one too.
 */
#include "core/file_system_kinds.h"

#include "core/mount_info.h"

#include <QSet>

namespace km {

bool isMemoryFileSystem(quint32 magic)
{
    // The parameter keeps the low 32 bits as an unsigned value, so 0x858458f6 matches even when
    // the caller's field is signed and holds it as a negative number.
    switch (magic) {
    case 0x01021994: // tmpfs
    case 0x858458f6: // ramfs
        return true;
    default:
        return false;
    }
}

bool isNetworkFileSystem(quint32 magic)
{
    switch (magic) {
    case 0x6969: // NFS
    case 0xFF534D42: // CIFS
    case 0xFE534D42: // SMB2
    case 0x517B: // SMB
    case 0x564c: // NCP
    case 0x73757245: // Coda
    case 0x5346414F: // AFS
    case 0x6B414653: // kAFS
    case 0x01161970: // GFS2
    case 0x7461636f: // OCFS2
    case 0x00c36400: // Ceph
        return true;
    default:
        return false;
    }
}

bool sharesOnePageCache(quint32 magic)
{
    // Not a superset of the memory file systems: ramfs is absent here, so it answers false while
    // tmpfs answers true.
    switch (magic) {
    case 0xEF53: // ext2, ext3, ext4
    case 0x58465342: // XFS
    case 0x9123683E: // Btrfs
    case 0xF2F52010: // F2FS
    case 0x4d44: // FAT
    case 0x2011BAB0: // exFAT
    case 0x7366746E: // NTFS
    case 0x01021994: // tmpfs
        return true;
    default:
        return false;
    }
}

bool isFatFileSystem(const QString& type)
{
    // Built once, on the first call. The match is exact and case-sensitive, and exFAT is left out
    // because the 4 GiB limit is not its own.
    static const QSet<QString> fat
        = { QStringLiteral("vfat"), QStringLiteral("msdos"), QStringLiteral("fat"),
              QStringLiteral("umsdos"), QStringLiteral("fuse.fusefat"), QStringLiteral("fusefat") };
    return fat.contains(type);
}

bool isKernelFileSystem(const QString& type)
{
    static const QSet<QString> kernel = {
        QStringLiteral("proc"),
        QStringLiteral("sysfs"),
        QStringLiteral("cgroup"),
        QStringLiteral("cgroup2"),
        QStringLiteral("devpts"),
        QStringLiteral("devtmpfs"),
        QStringLiteral("mqueue"),
        QStringLiteral("debugfs"),
        QStringLiteral("tracefs"),
        QStringLiteral("securityfs"),
        QStringLiteral("pstore"),
        QStringLiteral("bpf"),
        QStringLiteral("configfs"),
        QStringLiteral("fusectl"),
        QStringLiteral("hugetlbfs"),
        QStringLiteral("binfmt_misc"),
        QStringLiteral("efivarfs"),
        QStringLiteral("rpc_pipefs"),
        QStringLiteral("nsfs"),
        QStringLiteral("selinuxfs"),
        QStringLiteral("nfsd"),
    };
    return kernel.contains(type);
}

bool isKernelPlace(const QString& path)
{
    // isUnder() compares whole folder names: "/dev/shm/x" is in "/dev", "/device" is not. The path
    // is taken as written, so one with ".." in it has to be cleaned before.
    for (const char* place : { "/proc", "/sys", "/dev" }) {
        if (isUnder(path, QString::fromLatin1(place)))
            return true;
    }
    return false;
}

bool isPseudoFileSystem(const QString& type)
{
    if (isKernelFileSystem(type))
        return true;
    static const QSet<QString> pseudo = {
        QStringLiteral("autofs"),
        QStringLiteral("squashfs"),
        QStringLiteral("fuse.portal"),
        // GVFS's bridge as a whole is no drive; the shares in it are (see shareBridgeOf).
        QStringLiteral("fuse.gvfsd-fuse"),
        QStringLiteral("fuse.lxcfs"),
        QStringLiteral("fuse.snapfuse"),
        QStringLiteral("fuse.doc"),
    };
    return pseudo.contains(type);
}

ShareBridge shareBridgeOf(const QString& type)
{
    // This type is also in the pseudo list, so a caller that drops pseudo file systems before
    // asking here loses the GVFS shares with them. "fuse.kio-fuse" is not in that list.
    if (type == QLatin1StringView("fuse.gvfsd-fuse"))
        return ShareBridge::Gvfs;
    if (type == QLatin1StringView("fuse.kio-fuse"))
        return ShareBridge::KioFuse;
    return ShareBridge::None;
}

} // namespace km
